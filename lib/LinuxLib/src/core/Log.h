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

  Log() = delete;

  static bool open(const char* ident, bool toStderr, bool colour);
  static bool close();
  static void setLevel(Level level);
  static void setLogfmt(bool on);
  static std::string levelToStr(Level level);

  static void print(Level level, const std::string& text);
  static void print(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void vprint(Level level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

}  // namespace LinuxLib
