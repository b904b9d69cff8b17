// How a write's outcome is read off a card read back (writeShown), and the card a tap knows once
// a write is answered done (writtenOver): the record every later write on the tap is planned,
// checked and judged against.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Korvel/Layouts/RecordChanges.h"

namespace {
namespace RecordChanges_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

VariantMap record(std::initializer_list<std::pair<const char*, Variant>> entries) {
  VariantMap map;
  for (const auto& [key, value] : entries) map.set(key, value);
  return map;
}

TEST(WriteShown, OnlyWhatTheCardCanCompareCountsAndLogEntriesAreCompared) {
  const struct {
    const char* name;
    VariantMap given, before, read;
    std::optional<std::string> written, unwritten;
  } cases[] = {
      {"a value the record lacks tells nothing, though the card shows it as given",
       record({{"balance", 850u}, {"remainingJourneys", 11u}}), record({{"balance", 1000u}}),
       record({{"balance", 1000u}, {"remainingJourneys", 11u}}), std::nullopt, "balance"},
      {"a value the record holds, shown as given", record({{"balance", 850u}}), record({{"balance", 1000u}}),
       record({{"balance", 850u}}), "balance", std::nullopt},
      {"a new entry the card lacks beside a value it holds as given",
       record({{"balance", 850u}, {"log/_size", 1u}, {"log/0/x", 5u}}),
       record({{"balance", 1000u}, {"log/_size", 1u}, {"log/0/x", 1u}}),
       record({{"balance", 850u}, {"log/_size", 1u}, {"log/0/x", 1u}}), "balance", "log/0/x"},
      {"the second of two new entries missing",
       record({{"log/_size", 2u}, {"log/0/x", 6u}, {"log/1/x", 5u}}), record({{"log/_size", 1u}, {"log/0/x", 1u}}),
       record({{"log/_size", 2u}, {"log/0/x", 5u}, {"log/1/x", 1u}}), "log/1", "log/0/x"},
      {"both new entries there", record({{"log/_size", 2u}, {"log/0/x", 6u}, {"log/1/x", 5u}}),
       record({{"log/_size", 1u}, {"log/0/x", 1u}}),
       record({{"log/_size", 3u}, {"log/0/x", 5u}, {"log/1/x", 6u}, {"log/2/x", 1u}}), "log/0", std::nullopt},
      {"an entry the card held before tells nothing", record({{"log/_size", 1u}, {"log/0/x", 1u}}),
       record({{"log/_size", 1u}, {"log/0/x", 1u}}), record({{"log/_size", 1u}, {"log/0/x", 1u}}), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RFID::WriteShown shown = RFID::writeShown(c.given, c.before, c.read);
    EXPECT_EQ(shown.written, c.written);
    EXPECT_EQ(shown.unwritten, c.unwritten);
  }
}

TEST(WrittenOver, TheCardAsTheTapKnowsItHoldsTheRecordReadWithTheWriteMergedIn) {
  const VariantMap before = record({{"balance", 1000u},
                                    {"remainingJourneys", 12u},
                                    {"state/status", 2u},
                                    {"log/_size", 2u},
                                    {"log/0/x", 2u},
                                    {"log/1/x", 1u}});
  // A write of some values: the rest stays as read.
  EXPECT_EQ(RFID::writtenOver(before, record({{"remainingJourneys", 11u}})),
            record({{"balance", 1000u},
                    {"remainingJourneys", 11u},
                    {"state/status", 2u},
                    {"log/_size", 2u},
                    {"log/0/x", 2u},
                    {"log/1/x", 1u}}));
  // Two new entries and one the card holds: appended in index order, the last the newest, then
  // those it held.
  EXPECT_EQ(RFID::writtenOver(before, record({{"balance", 850u},
                                              {"log/_size", 3u},
                                              {"log/0/x", 4u},
                                              {"log/1/x", 3u},
                                              {"log/2/x", 2u}})),
            record({{"balance", 850u},
                    {"remainingJourneys", 12u},
                    {"state/status", 2u},
                    {"log/_size", 4u},
                    {"log/0/x", 3u},
                    {"log/1/x", 4u},
                    {"log/2/x", 2u},
                    {"log/3/x", 1u}}));
}

}  // namespace RecordChanges_test
}  // namespace
