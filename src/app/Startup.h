#pragma once
// The program's start-up, from the command line to the card manager's loop.

namespace IPC {

// Everything main does; exceptions (bad options, bad settings, a failed start) reach main.
int runProgram(int argc, char* argv[]);

}  // namespace IPC
