#include "core/Clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace LinuxLib {

namespace {

int utcOffsetMinutes = 0;

double readMillis(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return (static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec)) / 1e6;
}

}  // namespace

double Clock::millis() {
  return readMillis(CLOCK_REALTIME);
}

double Clock::elapsedMillis(double start) {
  return millis() - start;
}

double Clock::monotonicMillis() {
  return readMillis(CLOCK_MONOTONIC);
}

double Clock::elapsedMonotonicMillis(double start) {
  return monotonicMillis() - start;
}

time_t Clock::seconds() {
  return time(nullptr);
}

int Clock::elapsedSeconds(time_t start) {
  return static_cast<int>(difftime(seconds(), start));
}

struct tm Clock::getTime() {
  const time_t now = seconds();
  struct tm result {};
  localtime_r(&now, &result);
  return result;
}

struct tm Clock::getTimeUTC() {
  const time_t now = seconds();
  struct tm result {};
  gmtime_r(&now, &result);
  return result;
}

void Clock::setTime(const struct tm& localTime) {
  struct tm copy = localTime;
  const timespec target{mktime(&copy), 0};
  if (clock_settime(CLOCK_REALTIME, &target) != 0) {
    std::fprintf(stderr, "ERROR: Clock::setTime() failed : %s\n", std::strerror(errno));
  }
}

void Clock::setOffsetFromUTC(int minutes) {
  utcOffsetMinutes = minutes;
}

}  // namespace LinuxLib
