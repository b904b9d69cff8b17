#pragma once
// The programs the driver runs for the PPP link and the service restart. Every program is
// started by argument vector, never through a shell, so no character of an argument is
// interpreted. The default runs them on this system; tests hand in stand-in programs by path.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace Monet {

class Processes {
 public:
  virtual ~Processes() = default;

  // Runs the program to its end; its exit status, -1 when it could not run or was signalled.
  virtual int run(const std::vector<std::string>& argv) = 0;
  // The same, but a program still running after `boundMs` is ended as stop() ends it: -1.
  virtual int runWithin(const std::vector<std::string>& argv, int boundMs, int graceMs) = 0;
  // Starts the program in the background; its pid, -1 when it could not start.
  virtual pid_t start(const std::vector<std::string>& argv) = 0;
  // Ends a program this object started: SIGTERM, then SIGKILL after `graceMs`; reaps it.
  virtual void stop(pid_t pid, int graceMs) = 0;
  // Whether a program this object started still runs (reaps it when it has ended).
  virtual bool running(pid_t pid) = 0;

  static std::shared_ptr<Processes> system();
};

}  // namespace Monet
