#pragma once
// The system's one logging front end: syslog on LOG_LOCAL1, optionally echoed to stderr
// and coloured. Each line starts with the seconds since the last open().
// Text that comes from outside goes through print(level, text) or a "%s" argument,
// never as a format.

#include <cstdarg>
#include <string>

namespace LinuxLib {

class Log {
 public:
  enum Level : int { Error = 0, Warning = 1, Info = 2, Debug = 3 };

  // Everything open, setLevel and setLogfmt change, so a temporary change (a test catching
  // the log) can be undone. syslog cannot report its options, hence the copy kept here.
  struct Settings {
    bool opened = false;
    std::string ident;
    bool toStderr = false;
    bool colour = false;
    int mask = 255;  // syslog's default: everything
    bool logfmt = false;
    double start = 0;
  };

  Log() = delete;

  static bool open(const char* ident, bool toStderr, bool colour);
  static bool close();
  static void setLevel(Level level);
  static void setLogfmt(bool on);
  static std::string levelToStr(Level level);
  static Settings settings();
  // Puts back what settings() returned; a log never opened goes back to syslog's defaults.
  static void restore(const Settings& settings);

  // The options the log is opened with: LOG_CONS (a line the system logger did not take goes
  // to the console) only without the echo to standard error.
  static int syslogOptions(bool toStderr);

  // A text of several lines is written as one record per line, each with the prefix.
  static void print(Level level, const std::string& text);
  static void print(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void vprint(Level level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

}  // namespace LinuxLib
