#include "core/Log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "core/Clock.h"
#include "core/String.h"

namespace LinuxLib {

namespace {

// Written at start-up, read by every logging thread.
std::atomic<double> timeStart{0};
std::atomic<bool> logfmtMode{false};
std::atomic<bool> colourEnabled{false};
std::atomic<bool> opened{false};
std::atomic<bool> echoToStderr{false};
// openlog keeps the pointer it is given, so the identity must outlive every later call.
std::string identity;

constexpr const char* defaultColour = "\033[39m";

struct LevelInfo {
  int priority;
  const char* name;
  const char* colour;
  int mask;
};

constexpr LevelInfo levels[] = {
    {LOG_ERR, "error", "\033[31m", 15},
    {LOG_WARNING, "warn", "\033[33m", 31},
    {LOG_INFO, "info", defaultColour, 127},
    {LOG_DEBUG, "debug", "\033[35m", 255},
};

const LevelInfo* find(Log::Level level) {
  return level >= Log::Error && level <= Log::Debug ? &levels[level] : nullptr;
}

std::string prefix(Log::Level level) {
  if (logfmtMode) {
    const struct tm now = Clock::getTimeUTC();
    char stamp[32] = {};
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &now);
    return std::string("ts=") + stamp + " level=" + Log::levelToStr(level) + " ";
  }
  return String::format("[%9.03f] ", Clock::elapsedMillis(timeStart) / 1000.0);
}

// The prefix followed by the body, the body wrapped in colour codes when enabled.
std::string line(Log::Level level, const std::string& body) {
  if (!colourEnabled) return prefix(level) + body;
  const LevelInfo* info = find(level);
  return prefix(level) + (info ? info->colour : "") + body + defaultColour;
}

int priority(Log::Level level) {
  const LevelInfo* info = find(level);
  return info ? info->priority : LOG_DEBUG;
}

void reopen(const std::string& ident, bool toStderr) {
  closelog();
  identity = ident;
  openlog(identity.c_str(), Log::syslogOptions(toStderr), LOG_LOCAL1);
  opened = true;
  echoToStderr = toStderr;
}

bool enabled(Log::Level level) {
  return (setlogmask(0) & LOG_MASK(priority(level))) != 0;
}

// The module tag ("[SAMManager] ") that opens the first row of a text, or nothing.
std::string moduleTag(const std::string& text) {
  if (text.empty() || text[0] != '[') return std::string();
  const std::size_t close = text.find("] ");
  if (close == std::string::npos || close > text.find('\n')) return std::string();
  return text.substr(0, close + 2);
}

// One syslog record per row, each with the text's module tag: a table or a box logged as one
// text would reach the reader as one record whose later rows lack the prefix. A first row that
// is the tag alone only introduced the rows below it.
void emit(Log::Level level, const std::string& text) {
  const std::string tag = moduleTag(text);
  bool written = false;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string row = text.substr(start, end - start);
    if (start > 0 && !row.empty()) row.insert(0, tag);
    const bool tagAlone = start == 0 && !tag.empty() && row == tag && end < text.size();
    if (!row.empty() && !tagAlone) {
      syslog(priority(level), "%s", line(level, row).c_str());
      written = true;
    }
    start = end + 1;
  }
  if (!written) syslog(priority(level), "%s", line(level, std::string()).c_str());
}

std::string formatted(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

int Log::syslogOptions(bool toStderr) {
  // LOG_CONS sends a line the system logger did not take to /dev/console, which drains at a
  // few tens of KB/s: with the echo on standard error the line already reaches a person, so
  // the console copy would only slow every caller down.
  return LOG_NDELAY | (toStderr ? LOG_PERROR : LOG_CONS);
}

bool Log::open(const char* ident, bool toStderr, bool colour) {
  reopen(ident != nullptr ? ident : "", toStderr);
  colourEnabled = colour;
  timeStart = Clock::millis();
  return true;
}

bool Log::close() {
  // The options, LOG_PERROR among them, outlive closelog: the next line reopens with them.
  closelog();
  return true;
}

Log::Settings Log::settings() {
  return {opened, identity, echoToStderr, colourEnabled, setlogmask(0), logfmtMode, timeStart};
}

void Log::restore(const Settings& settings) {
  if (settings.opened) {
    reopen(settings.ident, settings.toStderr);
  } else {
    // openlog without LOG_NDELAY only resets the options; closelog drops the identity.
    closelog();
    openlog(nullptr, 0, LOG_USER);
    closelog();
    opened = false;
    echoToStderr = false;
  }
  colourEnabled = settings.colour;
  setlogmask(settings.mask);
  logfmtMode = settings.logfmt;
  timeStart = settings.start;
}

void Log::setLevel(Level level) {
  const LevelInfo* info = find(level);
  setlogmask(info ? info->mask : levels[Debug].mask);
}

void Log::setLogfmt(bool on) {
  logfmtMode = on;
}

std::string Log::levelToStr(Level level) {
  const LevelInfo* info = find(level);
  return info ? info->name : String::format("<unknown-level(%d)>", static_cast<int>(level));
}

void Log::print(Level level, const std::string& text) {
  if (enabled(level)) emit(level, text);
}

void Log::vprint(Level level, const char* format, va_list args) {
  if (enabled(level)) emit(level, formatted(format, args));
}

void Log::print(Level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(level, format, args);
  va_end(args);
}

#define TESSAN_LOG_AT(name, level)          \
  void Log::name(const char* format, ...) { \
    va_list args;                           \
    va_start(args, format);                 \
    vprint(level, format, args);            \
    va_end(args);                           \
  }

TESSAN_LOG_AT(error, Error)
TESSAN_LOG_AT(warning, Warning)
TESSAN_LOG_AT(info, Info)
TESSAN_LOG_AT(debug, Debug)

#undef TESSAN_LOG_AT

}  // namespace LinuxLib
