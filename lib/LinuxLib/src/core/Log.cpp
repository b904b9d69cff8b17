#include "core/Log.h"

#include <syslog.h>

#include <atomic>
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
  openlog(identity.c_str(), LOG_CONS | LOG_NDELAY | (toStderr ? LOG_PERROR : 0), LOG_LOCAL1);
  opened = true;
  echoToStderr = toStderr;
}

}  // namespace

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
  syslog(priority(level), "%s", line(level, text).c_str());
}

void Log::vprint(Level level, const char* format, va_list args) {
  const std::string lineFormat = line(level, format);
  vsyslog(priority(level), lineFormat.c_str(), args);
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
