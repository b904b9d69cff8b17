#pragma once
// `tessan-readersim monet`: the Monet payment terminal on loopback sockets.

namespace Sim {

// Runs the terminal until "quit" or a signal sets `stop`; the process's exit status.
int runMonetReaderSim(int argc, char** argv, const volatile int& stop);

const char* monetUsage();

}  // namespace Sim
