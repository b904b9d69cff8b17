// tessan: the card service, or the key tool when started with -k, -r or -m.

#include <cstdio>
#include <exception>

#include "core/Log.h"
#include "src/app/Startup.h"

int main(int argc, char* argv[]) {
  try {
    return IPC::runProgram(argc, argv);
  } catch (const std::exception& e) {
    // The log too: a service started by a supervisor or a script has only its log to tell
    // why it stopped.
    LinuxLib::Log::error("ERROR: %s", e.what());
    std::printf("ERROR: %s\n", e.what());
    return -1;
  }
}
