#include "core/DateTime.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/Clock.h"

namespace LinuxLib {

namespace {

time_t mktimeOf(struct tm tm) {
  return mktime(&tm);
}

double diffOf(const struct tm& a, const struct tm& b) {
  return difftime(mktimeOf(a), mktimeOf(b));
}

// mktime returns -1 both for failure and for one valid second; a failed call leaves the
// day of week alone, a successful one always sets it.
bool acceptedUnchanged(struct tm tm) {
  const struct tm given = tm;
  tm.tm_isdst = -1;
  tm.tm_wday = -1;
  mktime(&tm);
  return tm.tm_wday >= 0 && tm.tm_year == given.tm_year && tm.tm_mon == given.tm_mon &&
         tm.tm_mday == given.tm_mday && tm.tm_hour == given.tm_hour && tm.tm_min == given.tm_min &&
         tm.tm_sec == given.tm_sec;
}

std::string formatOf(const struct tm& tm, const std::string& format) {
  char buffer[128] = {};
  const std::size_t length = strftime(buffer, sizeof buffer, format.c_str(), &tm);
  return std::string(buffer, length);
}

// A failed parse is not reported: fields read before the failure keep their values.
void parseInto(struct tm& tm, const std::string& text, const std::string& format) {
  if (text.empty()) return;
  std::istringstream stream(text);
  stream >> std::get_time(&tm, format.c_str());
}

uint32_t toBcd(int value) {
  return static_cast<uint32_t>((value / 10 % 10) << 4 | value % 10);
}

// Two nibbles, each taken at face value (no digit check).
int fromBcd(uint32_t byte) {
  return static_cast<int>((byte >> 4 & 0xF) * 10 + (byte & 0xF));
}

uint32_t dateBcd(int year, int month, int day) {
  return toBcd(year / 100) << 24 | toBcd(year % 100) << 16 | toBcd(month) << 8 | toBcd(day);
}

uint32_t timeBcd(int hour, int minute, int second) {
  return toBcd(hour) << 16 | toBcd(minute) << 8 | toBcd(second);
}

long civilDay(const struct tm& tm) {
  using namespace std::chrono;
  const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  return sys_days{date}.time_since_epoch().count();
}

void resetToEpochDay(struct tm& tm) {
  tm.tm_mday = 1;
  tm.tm_mon = 0;
  tm.tm_year = 70;
  tm.tm_wday = 0;
  tm.tm_yday = 0;
}

// Runs convert with the process zone switched to zoneName, then restores the zone.
// Local-time calls on other threads during the switch see the named zone.
struct tm inZone(const std::string& zoneName, time_t instant) {
  static std::mutex switching;
  const std::lock_guard<std::mutex> lock(switching);
  const char* current = std::getenv("TZ");
  const std::optional<std::string> saved = current ? std::optional<std::string>(current) : std::nullopt;
  setenv("TZ", zoneName.c_str(), 1);
  tzset();
  struct tm local {};
  localtime_r(&instant, &local);
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return local;
}

}  // namespace

// ---- Date ----

Date::Date() {
  set(1970, 1, 1);
}

Date::Date(int year, int month, int day) {
  set(year, month, day);
}

Date::Date(int year, int dayOfYear) {
  set(year, dayOfYear);
}

Date& Date::set(int year, int month, int day) {
  m_tm = {};
  m_tm.tm_year = year - 1900;
  m_tm.tm_mon = std::max(month, 1) - 1;
  m_tm.tm_mday = std::max(day, 1);
  normalize(m_tm);
  return *this;
}

Date& Date::set(int year, int dayOfYear) {
  return set(year, 1, dayOfYear);
}

Date& Date::addDays(int n) {
  m_tm.tm_mday += n;
  normalize(m_tm);
  return *this;
}

Date& Date::addMonths(int n) {
  m_tm.tm_mon += n;
  normalize(m_tm);
  return *this;
}

Date& Date::addYears(int n) {
  m_tm.tm_year += n;
  normalize(m_tm);
  return *this;
}

int Date::dayOfWeek() const {
  return m_tm.tm_wday == 0 ? 7 : m_tm.tm_wday;
}

int Date::daysInMonth() const {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month() == 2 && isLeapYear(year()) ? 29 : days[m_tm.tm_mon];
}

int Date::daysTo(const Date& other) const {
  return static_cast<int>(civilDay(other.m_tm) - civilDay(m_tm));
}

int Date::secondsTo(const Date& other) const {
  return static_cast<int>(other.instant() - instant());
}

std::string Date::toString(const std::string& format) const {
  return formatOf(m_tm, format);
}

uint32_t Date::toBCD() const {
  return dateBcd(year(), month(), day());
}

Date Date::fromBCD(uint32_t value) {
  const int year = fromBcd(value >> 24) * 100 + fromBcd(value >> 16 & 0xFF);
  return Date(year, fromBcd(value >> 8 & 0xFF), fromBcd(value & 0xFF));
}

Date Date::currentDate() {
  Date today;
  today.m_tm = Clock::getTime();
  return today;
}

bool Date::isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool Date::isValid(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return acceptedUnchanged(tm);
}

time_t Date::normalize(struct tm& tm) {
  tm.tm_isdst = -1;
  return mktime(&tm);
}

double Date::diffTime(const struct tm& a, const struct tm& b) {
  return diffOf(a, b);
}

Date Date::fromString(const std::string& text, const std::string& format) {
  Date date;
  parseInto(date.m_tm, text, format);
  normalize(date.m_tm);
  return date;
}

time_t Date::instant() const {
  return mktimeOf(m_tm);
}

// ---- Time ----

Time::Time() {
  set(0, 0, 0);
}

Time::Time(int hour, int minute, int second, int utcOffsetMinutes) {
  set(hour, minute, second, utcOffsetMinutes);
}

Time& Time::set(int hour, int minute, int second, int utcOffsetMinutes) {
  m_tm = {};
  resetToEpochDay(m_tm);
  m_tm.tm_hour = hour;
  m_tm.tm_min = minute;
  m_tm.tm_sec = second;
  m_utcOffset = utcOffsetMinutes;
  return normalized();
}

Time& Time::addSeconds(int n) {
  m_tm.tm_sec += n;
  return normalized();
}

Time& Time::addMinutes(int n) {
  m_tm.tm_min += n;
  return normalized();
}

Time& Time::addHours(int n) {
  m_tm.tm_hour += n;
  return normalized();
}

time_t Time::seconds() const {
  return mktimeOf(m_tm);
}

int Time::secondsTo(const Time& other) const {
  return static_cast<int>(other.seconds() - seconds());
}

std::string Time::toString(const std::string& format) const {
  return formatOf(m_tm, format);
}

uint32_t Time::toBCD() const {
  return timeBcd(hour(), minute(), second());
}

Time Time::fromBCD(uint32_t value) {
  return Time(fromBcd(value >> 16 & 0xFF), fromBcd(value >> 8 & 0xFF), fromBcd(value & 0xFF));
}

Time Time::currentTime() {
  const struct tm now = Clock::getTime();
  return Time(now.tm_hour, now.tm_min, now.tm_sec);
}

Time Time::currentTimeUTC() {
  const struct tm now = Clock::getTimeUTC();
  return Time(now.tm_hour, now.tm_min, now.tm_sec, 0);
}

double Time::diff(const Time& a, const Time& b) {
  return diffOf(a.m_tm, b.m_tm);
}

bool Time::isValid(int hour, int minute, int second) {
  struct tm tm {};
  resetToEpochDay(tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return acceptedUnchanged(tm);
}

time_t Time::normalize(struct tm& tm, int utcOffsetMinutes) {
  tm.tm_isdst = -1;
  const time_t result = mktime(&tm);
  resetToEpochDay(tm);
  if (utcOffsetMinutes != UtcOffsetUnset) tm.tm_gmtoff = utcOffsetMinutes * 60L;
  return result;
}

double Time::diffTime(const struct tm& a, const struct tm& b) {
  return diffOf(a, b);
}

Time Time::fromString(const std::string& text, const std::string& format) {
  Time time;
  parseInto(time.m_tm, text, format);
  return time.normalized();
}

Time& Time::normalized() {
  normalize(m_tm, m_utcOffset);
  return *this;
}

// ---- DateTime ----

DateTime::DateTime() {
  resetToEpochDay(m_tm);
  normalized();
}

DateTime::DateTime(const Date& date, const Time& time) {
  m_tm.tm_year = date.year() - 1900;
  m_tm.tm_mon = date.month() - 1;
  m_tm.tm_mday = date.day();
  m_tm.tm_hour = time.hour();
  m_tm.tm_min = time.minute();
  m_tm.tm_sec = time.second();
  takeOffsetOf(time);
}

DateTime::DateTime(const Time& time) : DateTime(Date::currentDate(), time) {}

DateTime& DateTime::addDays(int n) {
  m_tm.tm_mday += n;
  return normalized();
}

DateTime& DateTime::addMonths(int n) {
  m_tm.tm_mon += n;
  return normalized();
}

DateTime& DateTime::addYears(int n) {
  m_tm.tm_year += n;
  return normalized();
}

DateTime& DateTime::addSeconds(int n) {
  m_tm.tm_sec += n;
  return normalized();
}

DateTime& DateTime::addMinutes(int n) {
  m_tm.tm_min += n;
  return normalized();
}

DateTime& DateTime::addHours(int n) {
  m_tm.tm_hour += n;
  return normalized();
}

Date DateTime::date() const {
  return Date(m_tm.tm_year + 1900, m_tm.tm_mon + 1, m_tm.tm_mday);
}

Time DateTime::time() const {
  return Time(m_tm.tm_hour, m_tm.tm_min, m_tm.tm_sec);
}

int DateTime::utcOffset() const {
  return m_utcOffset != UtcOffsetUnset ? m_utcOffset : static_cast<int>(m_tm.tm_gmtoff);
}

DateTime& DateTime::setDate(const Date& date) {
  m_tm.tm_year = date.year() - 1900;
  m_tm.tm_mon = date.month() - 1;
  m_tm.tm_mday = date.day();
  return normalized();
}

DateTime& DateTime::setTime(const Time& time) {
  m_tm.tm_hour = time.hour();
  m_tm.tm_min = time.minute();
  m_tm.tm_sec = time.second();
  return takeOffsetOf(time);
}

DateTime& DateTime::setUtcOffset(int seconds) {
  m_utcOffset = seconds;
  return normalized();
}

std::string DateTime::toString(const std::string& format) const {
  return formatOf(m_tm, format);
}

uint64_t DateTime::toBCD() const {
  return static_cast<uint64_t>(dateBcd(m_tm.tm_year + 1900, m_tm.tm_mon + 1, m_tm.tm_mday)) << 24 |
         timeBcd(m_tm.tm_hour, m_tm.tm_min, m_tm.tm_sec);
}

DateTime DateTime::fromBCD(uint64_t value) {
  return DateTime(Date::fromBCD(static_cast<uint32_t>(value >> 24)), Time::fromBCD(value & 0xFFFFFF));
}

time_t DateTime::toUnixTime() const {
  return mktimeOf(m_tm);
}

int DateTime::daysTo(const DateTime& other) const {
  return date().daysTo(other.date());
}

int DateTime::secondsTo(const DateTime& other) const {
  return static_cast<int>(other.toUnixTime() - toUnixTime());
}

DateTime DateTime::fromCTime(const struct tm& tm, int offsetSeconds) {
  DateTime result;
  result.m_tm = tm;
  result.m_utcOffset = offsetSeconds;
  return result;
}

DateTime DateTime::fromUnixTime(time_t seconds) {
  struct tm local {};
  localtime_r(&seconds, &local);
  return fromCTime(local);
}

DateTime DateTime::currentDateTime() {
  return fromCTime(Clock::getTime());
}

DateTime DateTime::currentDateTimeUTC() {
  return fromCTime(Clock::getTimeUTC(), 0);
}

double DateTime::diff(const DateTime& a, const DateTime& b) {
  return diffOf(a.m_tm, b.m_tm);
}

DateTime DateTime::toLocal(const DateTime& utc, const std::string& zoneName) {
  struct tm fields = utc.m_tm;
  return fromCTime(inZone(zoneName, timegm(&fields)));
}

DateTime DateTime::toUTC(const DateTime& local) {
  struct tm fields = local.m_tm;
  const time_t instant = timegm(&fields) - local.utcOffset();
  struct tm utc {};
  gmtime_r(&instant, &utc);
  return fromCTime(utc, 0);
}

time_t DateTime::normalize(struct tm& tm, int offsetSeconds) {
  tm.tm_isdst = -1;
  const time_t result = mktime(&tm);
  if (offsetSeconds != UtcOffsetUnset) tm.tm_gmtoff = offsetSeconds;
  return result;
}

double DateTime::diffTime(const struct tm& a, const struct tm& b) {
  return diffOf(a, b);
}

DateTime DateTime::fromString(const std::string& text, const std::string& format) {
  DateTime result;
  parseInto(result.m_tm, text, format);
  return result.normalized();
}

std::vector<DateTime::Range> DateTime::splitDays(const DateTime& start, const DateTime& end) {
  std::vector<Range> ranges;
  DateTime from = start;
  for (DateTime midnight(from.date().addDays(1), Time()); midnight <= end;
       midnight = DateTime(midnight.date().addDays(1), Time())) {
    ranges.emplace_back(from, midnight);
    from = midnight;
  }
  ranges.emplace_back(from, end);
  return ranges;
}

std::vector<DateTime::Range> DateTime::splitRangeBy(const DateTime& start, const DateTime& end,
                                                    const Time& step) {
  std::vector<Range> ranges;
  DateTime from = start;
  if (step.hour() != 0 || step.minute() != 0 || step.second() != 0) {
    for (;;) {
      DateTime boundary = from;
      boundary.addSeconds(step.second()).addMinutes(step.minute()).addHours(step.hour());
      if (!(boundary < end)) break;
      ranges.emplace_back(from, boundary);
      from = boundary;
    }
  }
  ranges.emplace_back(from, end);
  return ranges;
}

DateTime& DateTime::normalized() {
  normalize(m_tm, m_utcOffset);
  return *this;
}

DateTime& DateTime::takeOffsetOf(const Time& time) {
  m_utcOffset = time.hasUtcOffset() ? time.utcOffset() * 60 : UtcOffsetUnset;
  return normalized();
}

}  // namespace LinuxLib
