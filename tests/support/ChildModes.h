#pragma once
// A test program is also the child process some of its tests start ("/proc/self/exe" with a
// variable in its environment): a device serving its SAMs, a client that holds a connection
// with a will, the key tool at a terminal. Each such mode is registered by the code that starts
// it, and the test programs' main runs the one the environment asks for instead of the tests.

#include <functional>
#include <optional>

namespace TestSupport {

// What a mode returns: nothing when the environment does not ask for it, else the process's
// exit code.
using ChildMode = std::function<std::optional<int>()>;

// Registers a mode; returns true so that a registration can initialise a variable.
bool registerChildMode(ChildMode mode);

// Runs the first registered mode the environment asks for; its exit code, or nothing.
std::optional<int> runChildMode();

}  // namespace TestSupport
