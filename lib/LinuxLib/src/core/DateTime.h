#pragma once
// Calendar dates, times of day and their combination, as local time of the process zone,
// normalised by mktime after every change; plus the BCD forms written to cards and sent
// to SAMs (date 0xYYYYMMDD, time 0x00hhmmss, date and time 0x00YYYYMMDDhhmmss).

#include <compare>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace LinuxLib {

// Marks a Time or DateTime without a UTC offset of its own.
inline constexpr int UtcOffsetUnset = 0xffff;

class Date {
 public:
  Date();
  Date(int year, int month, int day);
  Date(int year, int dayOfYear);

  // Month 1 to 12; a month or day below 1 becomes 1, larger values roll over.
  Date& set(int year, int month, int day);
  Date& set(int year, int dayOfYear);
  Date& addDays(int n);
  Date& addMonths(int n);
  Date& addYears(int n);

  int year() const { return m_tm.tm_year + 1900; }
  int month() const { return m_tm.tm_mon + 1; }
  int day() const { return m_tm.tm_mday; }
  int dayOfWeek() const;  // 1 Monday to 7 Sunday
  int dayOfYear() const { return m_tm.tm_yday + 1; }
  int daysInMonth() const;

  // Whole calendar days from this date to other (negative when other is earlier); the
  // time of day and daylight-saving changes do not count.
  int daysTo(const Date& other) const;
  int secondsTo(const Date& other) const;

  std::string toString(const std::string& format) const;
  uint32_t toBCD() const;
  static Date fromBCD(uint32_t value);

  // Today; the time-of-day fields keep the current time.
  static Date currentDate();
  static bool isLeapYear(int year);
  static bool isValid(int year, int month, int day);
  static time_t normalize(struct tm& tm);
  static double diffTime(const struct tm& a, const struct tm& b);
  static Date fromString(const std::string& text, const std::string& format);

  // Ordered by the instant mktime gives.
  bool operator==(const Date& other) const { return instant() == other.instant(); }
  auto operator<=>(const Date& other) const { return instant() <=> other.instant(); }

 private:
  time_t instant() const;

  struct tm m_tm {};
};

// A time of day on 1970-01-01, so arithmetic wraps at midnight.
class Time {
 public:
  Time();
  Time(int hour, int minute, int second, int utcOffsetMinutes = UtcOffsetUnset);

  Time& set(int hour, int minute, int second, int utcOffsetMinutes = UtcOffsetUnset);
  Time& addSeconds(int n);
  Time& addMinutes(int n);
  Time& addHours(int n);

  int hour() const { return m_tm.tm_hour; }
  int minute() const { return m_tm.tm_min; }
  int second() const { return m_tm.tm_sec; }
  // The offset given, or the local zone's offset on 1970-01-01 when none was given.
  int utcOffset() const { return static_cast<int>(m_tm.tm_gmtoff / 60); }
  bool hasUtcOffset() const { return m_utcOffset != UtcOffsetUnset; }
  time_t seconds() const;
  int secondsTo(const Time& other) const;

  std::string toString(const std::string& format) const;
  uint32_t toBCD() const;
  static Time fromBCD(uint32_t value);

  static Time currentTime();
  static Time currentTimeUTC();
  static double diff(const Time& a, const Time& b);
  static bool isValid(int hour, int minute, int second);
  static time_t normalize(struct tm& tm, int utcOffsetMinutes);
  static double diffTime(const struct tm& a, const struct tm& b);
  static Time fromString(const std::string& text, const std::string& format);

  // Ordered by the instant mktime gives.
  bool operator==(const Time& other) const { return instant() == other.instant(); }
  auto operator<=>(const Time& other) const { return instant() <=> other.instant(); }

 private:
  time_t instant() const { return seconds(); }
  Time& normalized();

  struct tm m_tm {};
  int32_t m_utcOffset = UtcOffsetUnset;
};

class DateTime {
 public:
  DateTime();
  DateTime(const Date& date, const Time& time);
  explicit DateTime(const Time& time);

  DateTime& addDays(int n);
  DateTime& addMonths(int n);
  DateTime& addYears(int n);
  DateTime& addSeconds(int n);
  DateTime& addMinutes(int n);
  DateTime& addHours(int n);

  Date date() const;
  Time time() const;
  // Seconds east of UTC: the offset set, else the local zone's offset at this time.
  int utcOffset() const;
  DateTime& setDate(const Date& date);
  DateTime& setTime(const Time& time);
  DateTime& setUtcOffset(int seconds);

  std::string toString(const std::string& format) const;
  uint64_t toBCD() const;
  static DateTime fromBCD(uint64_t value);

  struct tm toCTime() const {
    return m_tm;
  }
  time_t toUnixTime() const;
  bool isDaylightSaving() const { return m_tm.tm_isdst == 1; }
  int daysTo(const DateTime& other) const;
  int secondsTo(const DateTime& other) const;

  static DateTime fromCTime(const struct tm& tm, int offsetSeconds = UtcOffsetUnset);
  static DateTime fromUnixTime(time_t seconds);
  static DateTime currentDateTime();
  static DateTime currentDateTimeUTC();
  static double diff(const DateTime& a, const DateTime& b);
  // The UTC time in utc's fields as local time of the named zone (such as "Europe/Berlin").
  static DateTime toLocal(const DateTime& utc, const std::string& zoneName);
  static DateTime toUTC(const DateTime& local);
  static time_t normalize(struct tm& tm, int offsetSeconds);
  static double diffTime(const struct tm& a, const struct tm& b);
  static DateTime fromString(const std::string& text, const std::string& format);

  using Range = std::pair<DateTime, DateTime>;
  // start to end cut at each local midnight.
  static std::vector<Range> splitDays(const DateTime& start, const DateTime& end);
  // start to end cut every step (a Time read as a duration); a zero step gives one range.
  static std::vector<Range> splitRangeBy(const DateTime& start, const DateTime& end, const Time& step);

  // Ordered by the instant mktime gives.
  bool operator==(const DateTime& other) const { return instant() == other.instant(); }
  auto operator<=>(const DateTime& other) const { return instant() <=> other.instant(); }

 private:
  time_t instant() const { return toUnixTime(); }
  DateTime& normalized();
  DateTime& takeOffsetOf(const Time& time);

  struct tm m_tm {};
  int32_t m_utcOffset = UtcOffsetUnset;
};

}  // namespace LinuxLib
