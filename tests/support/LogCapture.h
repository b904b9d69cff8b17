#pragma once
// Catches what the core log writes while the object lives: opens the log with its stderr
// echo at Debug level and sends stderr to a scratch file. lines() gives each line's text
// without the syslog identity and the elapsed-time stamp. When it ends, the log and stderr
// are as they were before.

#include <string>
#include <vector>

#include "core/Log.h"
#include "tests/support/TestSupport.h"

namespace TestSupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines();
  // Everything caught so far as one text, for "never appears" checks.
  std::string text();

 private:
  TempDir m_dir;
  LinuxLib::Log::Settings m_savedLog;
  int m_savedStderr = -1;
};

}  // namespace TestSupport
