// How a write's outcome is read off a card read back (writeShown), and the card a tap knows once
// a write is answered done (writtenOver): the record every later write on the tap is planned,
// checked and judged against.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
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

// A log of entries x, newest first: "log/0/x" the first of `xs`.
VariantMap logOf(std::initializer_list<unsigned> xs, VariantMap into = {}) {
  unsigned n = 0;
  for (unsigned x : xs) into.set("log/" + std::to_string(n++) + "/x", Variant(x));
  into.set("log/_size", Variant(n));
  return into;
}

TEST(ShowsLogsGiven, ARecordShowsAsManyEntriesAsTheDataGiveOrIsReadAgain) {
  const struct {
    const char* name;
    VariantMap record, given;
    bool shows;
  } cases[] = {
      {"no log given", record({{"balance", 1000u}}), record({{"balance", 850u}}), true},
      {"a count without entries", record({}), record({{"log/_size", 0u}}), true},
      {"read without the log", record({{"balance", 1000u}}), logOf({4, 3, 2, 1}), false},
      {"read with an empty log", logOf({}), logOf({4}), false},
      {"read with fewer entries", logOf({3, 2, 1}), logOf({4, 3, 2, 1}), false},
      {"read with as many", logOf({3, 2, 1}), logOf({4, 3, 2}), true},
      {"read with more", logOf({3, 2, 1, 0}), logOf({4, 3}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RFID::showsLogsGiven(c.record, c.given), c.shows);
  }
}

// The log "log" of `given` judged against the card: "" when it passes, else the refusal.
std::string readFromThisCard(const VariantMap& given, const VariantMap& card, const std::string& array = "log") {
  try {
    RFID::requireReadFromThisCard(given, card, array);
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(ReadFromThisCard, EntriesGivenBackMustBeTheNewestTheCardHolds) {
  const std::string changed = "log: the card changed since it was read: read it again";
  const struct {
    const char* name;
    VariantMap given, card;
    std::string refusal;
  } cases[] = {
      {"one new entry, the entries read given back", logOf({4, 3, 2, 1}), logOf({3, 2, 1}), ""},
      {"the new entry alone", logOf({4}), logOf({3, 2, 1}), ""},
      {"given back in part, the newest first", logOf({4, 3, 2}), logOf({3, 2, 1}), ""},
      {"written back as read", logOf({3, 2, 1}), logOf({3, 2, 1}), ""},
      {"the same write again, the card holding it", logOf({4, 3, 2, 1}), logOf({4, 3, 2, 1}), ""},
      {"read from more entries than the card shows", logOf({4, 3, 2, 1}), logOf({3, 2}), ""},
      {"an empty card", logOf({4, 3}), logOf({}), ""},
      {"the log not read", logOf({4, 3}), record({{"balance", 1u}}), ""},
      {"no entry given", record({{"balance", 1u}}), logOf({3, 2, 1}), ""},
      {"another entry taken since", logOf({4, 3, 2, 1}), logOf({5, 3, 2, 1}), changed},
      {"two taken since", logOf({4, 3, 2}), logOf({6, 5, 3, 2, 1}), changed},
      {"the same entry taken twice since", logOf({4, 3, 2, 1}), logOf({4, 4, 3, 2, 1}), changed},
      {"a second write planned on the first one's read", logOf({5, 3, 2, 1}), logOf({4, 3, 2, 1}), changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readFromThisCard(c.given, c.card), c.refusal);
  }
  // Each log on its own, named.
  VariantMap given = logOf({4, 3});
  VariantMap card = logOf({3});
  given.set("other/_size", Variant(1u));
  given.set("other/0/x", Variant(7u));
  card.set("other/_size", Variant(2u));
  card.set("other/0/x", Variant(8u));
  card.set("other/1/x", Variant(7u));
  EXPECT_EQ(readFromThisCard(given, card), "");
  EXPECT_EQ(readFromThisCard(given, card, "other"), "other: the card changed since it was read: read it again");
}

}  // namespace RecordChanges_test
}  // namespace
