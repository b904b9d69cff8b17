// tessan: the card service, or the key tool when started with -k, -r or -m.

#include <cstdio>
#include <exception>

#include "src/app/Startup.h"

int main(int argc, char* argv[]) {
  try {
    return IPC::runProgram(argc, argv);
  } catch (const std::exception& e) {
    std::printf("ERROR: %s\n", e.what());
    return -1;
  }
}
