#pragma once
// Runs reference tools (such as the openssl command) from tests.

#include <string>

namespace TestSupport {

// Runs command through /bin/sh and returns its standard output; throws std::runtime_error
// with the command when it exits non-zero.
std::string runShell(const std::string& command);

}  // namespace TestSupport
