#pragma once
// tessan-readersim's remote terminals: "t2151" on a pseudo terminal and "cvend" on a loopback
// TCP port, with their cards, SAMs and firmware downloads.

#include <csignal>
#include <string>

namespace Sim::RemoteTerminals {

bool handles(const std::string& family);
const char* usage();
// Runs the terminal until "quit", the end of `stop` or a signal; the process's exit status.
int run(int argc, char** argv, volatile std::sig_atomic_t& stop);

}  // namespace Sim::RemoteTerminals
