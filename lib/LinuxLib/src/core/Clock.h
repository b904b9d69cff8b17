#pragma once
// Wall-clock and monotonic time. Time stamps come from the wall clock; anything that
// measures a time-out must use the monotonic form, because the wall clock steps when
// NTP sets it after boot.

#include <ctime>

namespace LinuxLib {

class Clock {
 public:
  Clock() = delete;

  // Wall clock (CLOCK_REALTIME) in milliseconds since the epoch, with the fraction.
  static double millis();
  static double elapsedMillis(double start);

  // Monotonic clock (CLOCK_MONOTONIC) in milliseconds, for time-outs and deadlines.
  static double monotonicMillis();
  static double elapsedMonotonicMillis(double start);

  static time_t seconds();
  static int elapsedSeconds(time_t start);

  static struct tm getTime();
  static struct tm getTimeUTC();

  // Sets the system clock to the local time tm; a refusal is reported on stderr.
  static void setTime(const struct tm& localTime);
  static void setOffsetFromUTC(int minutes);
};

}  // namespace LinuxLib
