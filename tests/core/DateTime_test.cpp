// Expected values were worked out with Python's datetime/zoneinfo and GNU date. The suite
// also runs under TZ=UTC, Europe/Berlin and America/New_York; tests that depend on zone
// rules switch the zone themselves and carry one expected value per zone.
#include "core/DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using LinuxLib::Date;
using LinuxLib::DateTime;
using LinuxLib::Time;

namespace {
namespace DateTime_test {

constexpr const char* ymd = "%Y-%m-%d";
constexpr const char* ymdhms = "%Y-%m-%d %H:%M:%S";

// Switches the process zone for one scope.
class ZoneScope {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // then makes the C library pick up the new TZ.
  explicit ZoneScope(const char* zone) {
    if (const char* current = std::getenv("TZ")) m_saved = current;
    setenv("TZ", zone, 1);
    tzset();
  }
  // An unset TZ must be removed again, not set to an empty string: unset means the system's
  // default zone, while empty means UTC.
  ~ZoneScope() {
    if (m_saved) {
      setenv("TZ", m_saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> m_saved;
};

// The per-zone arrays in the tests below are indexed in this order, so reordering or extending it
// means changing each of them.
constexpr const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York"};

// No offset is given to Time, so the zone rules for that date decide it. at(2024, 7, 1, 12, 0) is
// 7200 seconds ahead of UTC under Europe/Berlin and 0 under UTC, so where the offset matters, call
// this inside the intended ZoneScope.
DateTime at(int year, int month, int day, int hour, int minute, int second = 0) {
  return DateTime(Date(year, month, day), Time(hour, minute, second));
}

// Values that are too high carry over, while months and days below one are raised to one: February
// 30, 2024 becomes March 1, but month 0 stays in the given year. The two-argument form takes a day
// of the year, so day 60 is February 29 in 2024 (31 + 29) and March 1 in 2023.
TEST(Date, ConstructionRollsOverAndClampsBelowOne) {
  const struct {
    Date date;
    const char* text;
  } cases[] = {
      {Date(), "1970-01-01"},
      {Date(2024, 2, 30), "2024-03-01"},
      {Date(2023, 0, 0), "2023-01-01"},
      {Date(2023, 13, 1), "2024-01-01"},
      {Date(2023, 2, 31), "2023-03-03"},
      {Date(2024, 60), "2024-02-29"},
      {Date(2023, 60), "2023-03-01"},
      {Date(2023, -5), "2023-01-01"},
      {Date(1990, 0, 0), "1990-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.date.toString(ymd), c.text);
  EXPECT_EQ(Date(2024, 3, 7).toString("%H:%M:%S"), "00:00:00");
}

// Adding months or years keeps the day number and lets it overflow instead of cutting it to the
// month's end. January 31 plus one month is "February 31", which is March 3 in 2023 and March 2 in
// the leap year 2024.
TEST(Date, ArithmeticAndFields) {
  EXPECT_EQ(Date(2023, 1, 31).addMonths(1).toString(ymd), "2023-03-03");
  EXPECT_EQ(Date(2024, 1, 31).addMonths(1).toString(ymd), "2024-03-02");
  EXPECT_EQ(Date(2024, 2, 29).addYears(1).toString(ymd), "2025-03-01");
  EXPECT_EQ(Date(2024, 3, 1).addDays(-1).toString(ymd), "2024-02-29");
  EXPECT_EQ(Date(2024, 12, 31).addDays(1).toString(ymd), "2025-01-01");
  EXPECT_EQ(Date(2024, 1, 1).addMonths(-1).toString(ymd), "2023-12-01");

  const Date d(2024, 3, 7);
  EXPECT_EQ(d.year(), 2024);
  EXPECT_EQ(d.month(), 3);
  EXPECT_EQ(d.day(), 7);
  // Weekdays run from Monday as 1 to Sunday as 7, unlike tm_wday, where Sunday is 0. Days of the
  // year start at 1, so March 7, 2024 is 31 + 29 + 7 = 67.
  EXPECT_EQ(d.dayOfWeek(), 4);
  EXPECT_EQ(d.dayOfYear(), 67);
  EXPECT_EQ(Date(2024, 3, 10).dayOfWeek(), 7);
  EXPECT_EQ(Date(2023, 1, 1).dayOfWeek(), 7);
  EXPECT_EQ(Date(2024, 12, 31).dayOfYear(), 366);
  EXPECT_EQ(Date(2024, 12, 31).dayOfWeek(), 2);
}

// 1900 and 2100 are divisible by 4 but are not leap years; 2000 is one because it is divisible by
// 400.
TEST(Date, LeapYearsAndValidity) {
  const struct {
    int year;
    bool leap;
  } years[] = {{2024, true}, {2023, false}, {1900, false}, {2000, true}, {2100, false}};
  for (const auto& y : years) {
    EXPECT_EQ(Date::isLeapYear(y.year), y.leap) << y.year;
    EXPECT_EQ(Date(y.year, 2, 1).daysInMonth(), y.leap ? 29 : 28) << y.year;
  }
  EXPECT_EQ(Date(2023, 4, 10).daysInMonth(), 30);
  EXPECT_EQ(Date(2023, 12, 10).daysInMonth(), 31);

  // isValid judges the fields as given. The constructor would turn these same invalid dates into
  // valid ones, so the check has to come before construction.
  EXPECT_FALSE(Date::isValid(2023, 2, 29));
  EXPECT_TRUE(Date::isValid(2024, 2, 29));
  EXPECT_FALSE(Date::isValid(2023, 4, 31));
  EXPECT_FALSE(Date::isValid(2023, 0, 1));
  EXPECT_FALSE(Date::isValid(2023, 1, 0));
  EXPECT_TRUE(Date::isValid(1970, 1, 1));
}

// Dividing elapsed seconds by 86400 is not enough. In Berlin March 30 to April 1, 2024 lasts only
// 47 hours, which would truncate to 1 day instead of 2.
TEST(Date, DaysToCountsCalendarDays) {
  const struct {
    Date from;
    Date to;
    int days;
  } cases[] = {
      {Date(1997, 1, 1), Date(1997, 1, 31), 30},   {Date(1997, 3, 1), Date(1997, 4, 1), 31},
      {Date(1997, 1, 31), Date(1997, 1, 1), -30},  {Date(2024, 1, 1), Date(2024, 12, 31), 365},
      {Date(2024, 5, 17), Date(2024, 1, 1), -137}, {Date(2024, 3, 30), Date(2024, 4, 1), 2},
      {Date(2024, 11, 4), Date(2024, 11, 2), -2},  {Date(2024, 3, 7), Date(2024, 3, 7), 0},
  };
  for (const char* zone : zones) {
    ZoneScope scope(zone);
    for (const auto& c : cases) {
      EXPECT_EQ(c.from.daysTo(c.to), c.days)
          << zone << " " << c.from.toString(ymd) << " -> " << c.to.toString(ymd);
    }
  }
  // A date that carries a time of day (as today's date does) still counts whole days.
  const Date afternoon = Date::fromString("2024-05-17 15:00", "%Y-%m-%d %H:%M");
  EXPECT_EQ(afternoon.toString("%H:%M"), "15:00");
  // The 15:00 must not count in either direction: the forward count stays 137 and the backward one
  // -137, although the real distance is 137 days and 15 hours.
  EXPECT_EQ(Date(2024, 1, 1).daysTo(afternoon), 137);
  EXPECT_EQ(afternoon.daysTo(Date(2024, 1, 1)), -137);
  // Only 136 days and 2 hours pass here, yet the calendar dates are 137 days apart.
  EXPECT_EQ(DateTime(at(2024, 1, 1, 23, 0)).daysTo(at(2024, 5, 17, 1, 0)), 137);
}

// Unlike daysTo, secondsTo measures elapsed time. The spring change leaves Berlin 47 hours
// (169200), and the autumn change gives New York 49 hours (176400). The other zone and date pairs
// contain no clock change and stay at 48 hours.
TEST(Date, SecondsFollowTheZoneRules) {
  const int expected[] = {172800, 169200, 172800};  // 2024-03-30 -> 2024-04-01
  const int autumn[] = {172800, 172800, 176400};    // 2024-11-02 -> 2024-11-04
  for (int i = 0; i < 3; ++i) {
    ZoneScope scope(zones[i]);
    EXPECT_EQ(Date(2024, 3, 30).secondsTo(Date(2024, 4, 1)), expected[i]) << zones[i];
    EXPECT_EQ(Date(2024, 11, 2).secondsTo(Date(2024, 11, 4)), autumn[i]) << zones[i];
    EXPECT_DOUBLE_EQ(Date::diffTime(DateTime(Date(2024, 4, 1), Time()).toCTime(),
                                    DateTime(Date(2024, 3, 30), Time()).toCTime()),
                     expected[i]);
  }
}

// From 1970 to 2100 is 4102444800 seconds, more than a 32-bit int can hold. A comparison that
// narrowed the difference to int would get the sign wrong.
TEST(Date, ComparisonsSpanMoreThanAnIntOfSeconds) {
  EXPECT_LT(Date(1970, 1, 1), Date(2100, 1, 1));
  EXPECT_GT(Date(2100, 1, 1), Date(1970, 1, 1));
  EXPECT_LT(Date(2024, 1, 1), Date(2024, 1, 2));
  EXPECT_EQ(Date(2024, 2, 30), Date(2024, 3, 1));
  EXPECT_NE(Date(2024, 3, 1), Date(2024, 3, 2));
  EXPECT_LE(Date(2024, 3, 1), Date(2024, 3, 1));
  EXPECT_GE(Date(2024, 3, 2), Date(2024, 3, 1));
}

// Each hex digit stands for one decimal digit, so March 7, 2024 is 0x20240307. Decoding follows
// the constructor's rules: zero month and day become 1. The last byte 0x1A is read as 1 * 10 + 10,
// giving day 20.
TEST(Date, BcdForm) {
  EXPECT_EQ(Date(2024, 3, 7).toBCD(), 0x20240307u);
  EXPECT_EQ(Date(1999, 12, 31).toBCD(), 0x19991231u);
  const struct {
    uint32_t bcd;
    const char* text;
  } cases[] = {{0x19991231, "1999-12-31"},
               {0x20240000, "2024-01-01"},
               {0x20240229, "2024-02-29"},
               {0x20241301, "2025-01-01"},   // month 13 rolls over
               {0x2024011A, "2024-01-20"}};  // nibbles are taken at face value
  for (const auto& c : cases) EXPECT_EQ(Date::fromBCD(c.bcd).toString(ymd), c.text) << std::hex << c.bcd;
}

// Empty input gives the default date. For malformed text the only promise is that nothing is
// thrown, so a caller can't detect bad input by catching an exception.
TEST(Date, FromStringNeverThrows) {
  EXPECT_EQ(Date::fromString("", ymd), Date());
  EXPECT_EQ(Date::fromString("2024-05-17", ymd).toString(ymd), "2024-05-17");
  EXPECT_NO_THROW(Date::fromString("2024-13-45", ymd));
  EXPECT_NO_THROW(Date::fromString("garbage", ymd));
}

TEST(Date, CurrentDateIsToday) {
  const time_t now = time(nullptr);
  // The expected fields come from the process zone, as today's date depends on it. tm_year counts
  // from 1900 and tm_mon from 0, hence the additions below.
  struct tm local {};
  localtime_r(&now, &local);
  const Date today = Date::currentDate();
  EXPECT_EQ(today.year(), local.tm_year + 1900);
  EXPECT_EQ(today.month(), local.tm_mon + 1);
  EXPECT_EQ(today.day(), local.tm_mday);
}

// A time of day has no date to carry into, so passing midnight in either direction just wraps:
// 00:10 minus 30 minutes is 23:40. The underlying date stays 1970-01-01, as the "%Y-%m-%d" check
// shows.
TEST(Time, WrapsAtMidnight) {
  const struct {
    Time time;
    const char* text;
  } cases[] = {
      {Time(), "00:00:00"},
      {Time(23, 59, 30).addSeconds(45), "00:00:15"},
      {Time(23, 30, 0).addMinutes(60), "00:30:00"},
      {Time(0, 10, 0).addMinutes(-30), "23:40:00"},
      {Time(25, 0, 0), "01:00:00"},
      {Time(22, 0, 0).addHours(5), "03:00:00"},
      {Time(0, 0, 0).addMinutes(754), "12:34:00"},  // minutes since midnight read from a card
  };
  for (const auto& c : cases) EXPECT_EQ(c.time.toString("%H:%M:%S"), c.text);
  EXPECT_EQ(Time(23, 59, 30).addSeconds(45).toString("%Y-%m-%d"), "1970-01-01");
  // secondsTo is the argument minus the object, while Time::diff is its first argument minus its
  // second.
  EXPECT_EQ(Time(10, 0, 0).secondsTo(Time(9, 0, 0)), -3600);
  EXPECT_DOUBLE_EQ(Time::diff(Time(10, 0, 1), Time(10, 0, 0)), 1.0);
  EXPECT_LT(Time(9, 0, 0), Time(10, 0, 0));
  EXPECT_EQ(Time(9, 60, 0), Time(10, 0, 0));
}

// Time keeps its offset in minutes. When none is given, it is the zone's offset on 1970-01-01, so
// Berlin gives 60 whatever the season. A given offset must survive wrapping past midnight,
// assignment and copying.
TEST(Time, OffsetIsTheGivenOneOrTheZoneOn19700101) {
  const int unsetOffset[] = {0, 60, -300};
  for (int i = 0; i < 3; ++i) {
    ZoneScope scope(zones[i]);
    EXPECT_EQ(Time(12, 0, 0).utcOffset(), unsetOffset[i]) << zones[i];
    EXPECT_EQ(Time(12, 0, 0, 120).utcOffset(), 120) << zones[i];
    EXPECT_EQ(Time(23, 0, 0, -90).addHours(3).utcOffset(), -90) << zones[i];
  }
  Time copy;
  const Time source(10, 0, 0, 120);
  copy = source;
  EXPECT_EQ(copy.utcOffset(), 120);
  EXPECT_EQ(Time(source).utcOffset(), 120);
}

// Hour 24 and minute 60 are invalid here even though the constructor accepts and wraps them.
TEST(Time, ValidityBcdAndParsing) {
  EXPECT_TRUE(Time::isValid(23, 59, 59));
  EXPECT_TRUE(Time::isValid(0, 0, 0));
  EXPECT_FALSE(Time::isValid(24, 0, 0));
  EXPECT_FALSE(Time::isValid(12, 60, 0));
  {
    // 00:59:59 local in Berlin is Unix time -1, which mktime also uses for failure.
    ZoneScope scope("Europe/Berlin");
    EXPECT_TRUE(Time::isValid(0, 59, 59));
  }
  EXPECT_EQ(Time(13, 5, 9).toBCD(), 0x130509u);
  EXPECT_EQ(Time::fromBCD(0x235959).toString("%H:%M:%S"), "23:59:59");
  EXPECT_EQ(Time::fromString("07:08:09", "%H:%M:%S").toString("%H:%M:%S"), "07:08:09");
  EXPECT_EQ(Time::fromString("", "%H:%M:%S"), Time());
}

// The units change at this point: Time takes 60 minutes and DateTime reports 3600 seconds. Without
// the conversion "%z" would show +0001 instead of +0100.
TEST(DateTime, JoinsDateAndTimeWithTheTimesOffset) {
  const DateTime joined(Date(2024, 3, 7), Time(13, 5, 9, 60));
  EXPECT_EQ(joined.utcOffset(), 3600);
  EXPECT_EQ(joined.toBCD(), 0x20240307130509ull);
  EXPECT_EQ(joined.toString(ymdhms), "2024-03-07 13:05:09");
  EXPECT_EQ(joined.toString("%z"), "+0100");
  EXPECT_EQ(DateTime::fromBCD(0x20240307130509ull).toString(ymdhms), "2024-03-07 13:05:09");
  EXPECT_EQ(DateTime::fromBCD(0x20240000000000ull).toString(ymdhms), "2024-01-01 00:00:00");
  EXPECT_EQ(joined.date(), Date(2024, 3, 7));
  EXPECT_EQ(joined.time(), Time(13, 5, 9));
  EXPECT_EQ(DateTime().toString(ymdhms), "1970-01-01 00:00:00");
}

// The offset must be worked out for the joined date, not taken from Time's 1970-01-01 default.
// Berlin on July 1 is 7200 seconds ahead, where the January value would give 3600 and a Unix time
// one hour late.
TEST(DateTime, WithoutOffsetTheZoneRulesOfTheDateApply) {
  const int summerOffset[] = {0, 7200, -14400};
  const bool summerTime[] = {false, true, true};
  const time_t unix[] = {1719835200, 1719828000, 1719849600};  // 2024-07-01 12:00 local
  for (int i = 0; i < 3; ++i) {
    ZoneScope scope(zones[i]);
    const DateTime noon = at(2024, 7, 1, 12, 0);
    EXPECT_EQ(noon.utcOffset(), summerOffset[i]) << zones[i];
    EXPECT_EQ(noon.isDaylightSaving(), summerTime[i]) << zones[i];
    EXPECT_EQ(noon.toUnixTime(), unix[i]) << zones[i];
    EXPECT_EQ(DateTime::fromBCD(0x20240701120000ull).utcOffset(), summerOffset[i]) << zones[i];
  }
}

TEST(DateTime, ArithmeticRollsOver) {
  EXPECT_EQ(at(2024, 12, 31, 23, 59, 59).addSeconds(1).toString(ymdhms), "2025-01-01 00:00:00");
  EXPECT_EQ(at(2024, 2, 29, 10, 0).addYears(1).toString(ymdhms), "2025-03-01 10:00:00");
  EXPECT_EQ(at(2024, 1, 31, 10, 0).addMonths(1).toString(ymdhms), "2024-03-02 10:00:00");
  EXPECT_EQ(at(2024, 3, 1, 0, 30).addMinutes(-60).toString(ymdhms), "2024-02-29 23:30:00");
  // 48 hours lead to March 3, 00:30, and one day back gives March 2.
  EXPECT_EQ(at(2024, 3, 1, 0, 30).addHours(48).addDays(-1).toString(ymdhms), "2024-03-02 00:30:00");

  DateTime value = at(2024, 5, 17, 8, 0);
  // setDate keeps the time of day, while setTime also takes over the offset of the Time it is
  // given, here 0. setUtcOffset expects seconds, not minutes.
  value.setDate(Date(2023, 1, 2));
  EXPECT_EQ(value.toString(ymdhms), "2023-01-02 08:00:00");
  value.setTime(Time(9, 10, 11, 0));
  EXPECT_EQ(value.toString(ymdhms), "2023-01-02 09:10:11");
  EXPECT_EQ(value.utcOffset(), 0);
  value.setUtcOffset(-7200);
  EXPECT_EQ(value.utcOffset(), -7200);
  EXPECT_EQ(at(2024, 5, 17, 8, 0).secondsTo(at(2024, 5, 17, 9, 0, 30)), 3630);
  EXPECT_DOUBLE_EQ(DateTime::diff(at(2024, 5, 17, 9, 0), at(2024, 5, 17, 8, 0)), 3600.0);
  EXPECT_LT(at(2024, 5, 17, 8, 0), at(2024, 5, 17, 8, 1));
}

TEST(DateTime, UnixTimeConversions) {
  const char* local1700000000[] = {"2023-11-14 22:13:20", "2023-11-14 23:13:20", "2023-11-14 17:13:20"};
  // Berlin moved from 02:00 to 03:00 that morning, so 04:30 is already summer time and becomes
  // 02:30 UTC. Using the offset in force at midnight would give 03:30.
  const char* utcOf20240331_0430[] = {"2024-03-31 04:30:00", "2024-03-31 02:30:00", "2024-03-31 08:30:00"};
  for (int i = 0; i < 3; ++i) {
    ZoneScope scope(zones[i]);
    EXPECT_EQ(DateTime::fromUnixTime(1700000000).toString(ymdhms), local1700000000[i]) << zones[i];
    EXPECT_EQ(DateTime::fromUnixTime(1700000000).toUnixTime(), 1700000000) << zones[i];
    const DateTime utc = DateTime::toUTC(at(2024, 3, 31, 4, 30));
    EXPECT_EQ(utc.toString(ymdhms), utcOf20240331_0430[i]) << zones[i];
    EXPECT_EQ(utc.utcOffset(), 0);
  }
}

// Both Berlin rows show 02:30 local time because that hour occurs twice when summer time ends;
// only the offset, 7200 or 3600, tells them apart. The New York rows for November 3 repeat 01:30
// in the same way.
TEST(DateTime, ToLocalConvertsIntoTheNamedZoneAndRestoresTheProcessZone) {
  const struct {
    DateTime utc;
    const char* zone;
    const char* local;
    int offset;
  } cases[] = {
      {at(2024, 10, 27, 0, 30), "Europe/Berlin", "2024-10-27 02:30:00", 7200},
      {at(2024, 10, 27, 1, 30), "Europe/Berlin", "2024-10-27 02:30:00", 3600},
      {at(2024, 11, 3, 5, 30), "America/New_York", "2024-11-03 01:30:00", -14400},
      {at(2024, 11, 3, 6, 30), "America/New_York", "2024-11-03 01:30:00", -18000},
      {at(2024, 7, 1, 12, 0), "America/New_York", "2024-07-01 08:00:00", -14400},
  };
  ZoneScope scope("UTC");
  for (const auto& c : cases) {
    const DateTime local = DateTime::toLocal(c.utc, c.zone);
    EXPECT_EQ(local.toString(ymdhms), c.local) << c.zone;
    EXPECT_EQ(local.utcOffset(), c.offset) << c.zone;
    EXPECT_STREQ(std::getenv("TZ"), "UTC");
    // The TZ variable alone does not prove the restoration, since the C library keeps its own zone
    // state. If that were still Berlin, Unix time 0 would print as 01:00.
    EXPECT_EQ(DateTime::fromUnixTime(0).toString(ymdhms), "1970-01-01 00:00:00");
  }
}

// timegm reads the fields as UTC whatever the process zone is. The result falls between the two
// clock readings only if the fields hold UTC wall time.
TEST(DateTime, CurrentUtcIsTheUtcWallTime) {
  const time_t before = time(nullptr);
  const DateTime now = DateTime::currentDateTimeUTC();
  const time_t after = time(nullptr);
  struct tm fields = now.toCTime();
  EXPECT_GE(timegm(&fields), before);
  EXPECT_LE(timegm(&fields), after);
  EXPECT_EQ(now.utcOffset(), 0);
  EXPECT_EQ(now.toCTime().tm_gmtoff, 0);
}

TEST(DateTime, FromStringAndCTime) {
  EXPECT_EQ(DateTime::fromString("2024-05-17T08:09:10Z", "%Y-%m-%dT%H:%M:%SZ").toString(ymdhms),
            "2024-05-17 08:09:10");
  EXPECT_EQ(DateTime::fromString("", ymdhms), DateTime());
  EXPECT_NO_THROW(DateTime::fromString("2024-99", ymdhms));
  // These fields spell February 30, 2024, which the Date constructor would turn into March 1. The
  // offset passed to fromCTime is in seconds, the unit utcOffset returns.
  struct tm raw {};
  raw.tm_year = 124;
  raw.tm_mon = 1;
  raw.tm_mday = 30;  // kept as given, not normalised
  const DateTime kept = DateTime::fromCTime(raw, 120);
  EXPECT_EQ(kept.toCTime().tm_mday, 30);
  EXPECT_EQ(kept.utcOffset(), 120);
}

// Two midnights lie inside the range, so it splits into three pieces, each starting where the
// previous one ends. The middle day lasts 23 hours in Berlin (82800 seconds), so adding a fixed
// 86400 would miss the next midnight there.
TEST(DateTime, SplitDaysCutsAtLocalMidnight) {
  const int middleSeconds[] = {86400, 82800, 86400};  // 2024-03-31 in each zone
  for (int i = 0; i < 3; ++i) {
    ZoneScope scope(zones[i]);
    const auto ranges = DateTime::splitDays(at(2024, 3, 30, 22, 0), at(2024, 4, 1, 1, 0));
    ASSERT_EQ(ranges.size(), 3u) << zones[i];
    EXPECT_EQ(ranges[0].first.toString(ymdhms), "2024-03-30 22:00:00");
    EXPECT_EQ(ranges[0].second.toString(ymdhms), "2024-03-31 00:00:00");
    EXPECT_EQ(ranges[1].first, ranges[0].second);
    EXPECT_EQ(ranges[1].second.toString(ymdhms), "2024-04-01 00:00:00");
    EXPECT_EQ(ranges[1].first.secondsTo(ranges[1].second), middleSeconds[i]) << zones[i];
    EXPECT_EQ(ranges[2].second.toString(ymdhms), "2024-04-01 01:00:00");
  }
  const auto sameDay = DateTime::splitDays(at(2024, 5, 17, 8, 0), at(2024, 5, 17, 9, 0));
  ASSERT_EQ(sameDay.size(), 1u);
  EXPECT_EQ(sameDay[0].second, at(2024, 5, 17, 9, 0));
}

// The last piece is cut at the range's end: 70 minutes in steps of 30 give 30, 30 and 10. An exact
// multiple must not leave an empty piece behind. A zero step, which would never advance, gives one
// piece for this 24-hour range.
TEST(DateTime, SplitRangeByStep) {
  const auto ranges = DateTime::splitRangeBy(at(2024, 5, 17, 10, 0), at(2024, 5, 17, 11, 10), Time(0, 30, 0));
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].second.toString("%H:%M"), "10:30");
  EXPECT_EQ(ranges[1].second.toString("%H:%M"), "11:00");
  EXPECT_EQ(ranges[2].first.toString("%H:%M"), "11:00");
  EXPECT_EQ(ranges[2].second.toString("%H:%M"), "11:10");

  const auto exact = DateTime::splitRangeBy(at(2024, 5, 17, 10, 0), at(2024, 5, 17, 11, 0), Time(0, 30, 0));
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[1].second.toString("%H:%M"), "11:00");

  const auto whole = DateTime::splitRangeBy(at(2024, 5, 17, 10, 0), at(2024, 5, 18, 10, 0), Time(0, 0, 0));
  ASSERT_EQ(whole.size(), 1u);
}

}  // namespace DateTime_test
}  // namespace
