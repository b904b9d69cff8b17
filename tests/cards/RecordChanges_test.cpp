// How a write's outcome is read off a card read back (writeShown), the card a tap knows once a
// write is answered done (writtenOver) and the answer (keptWrite): the record every later write on
// the tap is planned, checked and judged against; and how data are judged against that card (the
// entries given back, the counters that move one way).
#include <gtest/gtest.h>

#include <optional>
#include <vector>
#include <stdexcept>
#include <string>

#include "Korvel/Layouts/RecordChanges.h"
#include "Korvel/Values/Card.h"

namespace {
namespace RecordChanges_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

VariantMap record(std::initializer_list<std::pair<const char*, Variant>> entries) {
  VariantMap map;
  for (const auto& [key, value] : entries) map.set(key, value);
  return map;
}

// A log of entries x, newest first: "log/0/x" the first of `xs`.
VariantMap logOf(std::initializer_list<unsigned> xs, VariantMap into = {}) {
  unsigned n = 0;
  for (unsigned x : xs) into.set("log/" + std::to_string(n++) + "/x", Variant(x));
  into.set("log/_size", Variant(n));
  return into;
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
  const RFID::LogCapacities logs{{"log", 0}};
  // A write of some values: the rest stays as read.
  EXPECT_EQ(RFID::writtenOver(before, record({{"remainingJourneys", 11u}}), logs),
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
                                              {"log/2/x", 2u}}),
                              logs),
            record({{"balance", 850u},
                    {"remainingJourneys", 12u},
                    {"state/status", 2u},
                    {"log/_size", 4u},
                    {"log/0/x", 3u},
                    {"log/1/x", 4u},
                    {"log/2/x", 2u},
                    {"log/3/x", 1u}}));
  const VariantMap rest = record({{"balance", 1000u}, {"remainingJourneys", 12u}, {"state/status", 2u}});
  // A log that keeps two: the oldest goes.
  EXPECT_EQ(RFID::writtenOver(before, logOf({3}), {{"log", 2}}), logOf({3, 2}, rest));
  // An array that is no log (a group given whole) stands as given.
  EXPECT_EQ(RFID::writtenOver(before, logOf({7}), {}), logOf({7}, rest));
}

// A tap's reader that read the card with entries of a log (however many) is not made to read it
// again: only one that shows none does.
TEST(ShowsLogsGiven, ARecordShowsEachLogTheDataGiveEntriesOfOrIsReadAgain) {
  const struct {
    const char* name;
    VariantMap record, given;
    bool shows;
  } cases[] = {
      {"no log given", record({{"balance", 1000u}}), record({{"balance", 850u}}), true},
      {"a count without entries", record({}), record({{"log/_size", 0u}}), true},
      {"read without the log", record({{"balance", 1000u}}), logOf({4, 3, 2, 1}), false},
      {"read with an empty log", logOf({}), logOf({4}), false},
      {"read with fewer entries", logOf({3, 2, 1}), logOf({4, 3, 2, 1}), true},
      {"read with as many", logOf({3, 2, 1}), logOf({4, 3, 2}), true},
      {"read with more", logOf({3, 2, 1, 0}), logOf({4, 3}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RFID::showsLogsGiven(c.record, c.given), c.shows);
  }
}

// An entry the card does not show is new, but one given behind entries given back that are all
// the card shows: that is the card's own (beyond what was read) or one it dropped, never new.
TEST(LogGiven, EntriesGivenAheadOfThoseGivenBackAreNewAndGivenBackMustBeTheNewestTheCardHolds) {
  using Indexes = std::vector<unsigned>;
  const struct {
    const char* name;
    VariantMap given, card;
    Indexes fresh, back, gone;
    bool changed;
  } cases[] = {
      {"one new entry, the entries read given back", logOf({4, 3, 2, 1}), logOf({3, 2, 1}), {0}, {1, 2, 3}, {}, false},
      {"the new entry alone", logOf({4}), logOf({3, 2, 1}), {0}, {}, {}, false},
      {"given back in part, the newest first", logOf({4, 3, 2}), logOf({3, 2, 1}), {0}, {1, 2}, {}, false},
      {"written back as read", logOf({3, 2, 1}), logOf({3, 2, 1}), {}, {0, 1, 2}, {}, false},
      {"the same write again, the card holding it", logOf({4, 3, 2, 1}), logOf({4, 3, 2, 1}), {}, {0, 1, 2, 3}, {},
       false},
      {"read from more entries than the card shows", logOf({4, 3, 2, 1}), logOf({3, 2}), {0}, {1, 2}, {3}, false},
      {"an entry the full card dropped, given back", logOf({5, 4, 3, 2, 1}), logOf({4, 3, 2}), {0}, {1, 2, 3}, {4},
       false},
      {"a write of two entries the card holds the first of", logOf({5, 4}), logOf({5, 3, 2}), {1}, {0}, {}, false},
      {"an empty card", logOf({4, 3}), logOf({}), {0, 1}, {}, {}, false},
      {"the log not read", logOf({4, 3}), record({{"balance", 1u}}), {0, 1}, {}, {}, false},
      {"no entry given", record({{"balance", 1u}}), logOf({3, 2, 1}), {}, {}, {}, false},
      {"another entry taken since", logOf({4, 3, 2, 1}), logOf({5, 3, 2, 1}), {0}, {1, 2, 3}, {}, true},
      {"two taken since", logOf({4, 3, 2}), logOf({6, 5, 3, 2, 1}), {0}, {1, 2}, {}, true},
      {"the same entry taken twice since", logOf({4, 3, 2, 1}), logOf({4, 4, 3, 2, 1}), {}, {0, 1, 2, 3}, {}, true},
      {"a second write planned on the first one's read", logOf({5, 3, 2, 1}), logOf({4, 3, 2, 1}), {0}, {1, 2, 3}, {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RFID::LogGiven log = RFID::logGiven(c.given, c.card, "log");
    EXPECT_EQ(log.fresh, c.fresh);
    EXPECT_EQ(log.back, c.back);
    EXPECT_EQ(log.gone, c.gone);
    EXPECT_EQ(log.changed, c.changed);
  }
  // Each log on its own.
  VariantMap given = logOf({4, 3});
  VariantMap card = logOf({3});
  given.set("other/_size", Variant(1u));
  given.set("other/0/x", Variant(7u));
  card.set("other/_size", Variant(2u));
  card.set("other/0/x", Variant(8u));
  card.set("other/1/x", Variant(7u));
  EXPECT_FALSE(RFID::logGiven(given, card, "log").changed);
  EXPECT_TRUE(RFID::logGiven(given, card, "other").changed);
}

// The answer of a write is the card as it now holds each log: the entries added as the card reads
// them, then those given back; never more than the log keeps, and never one the card dropped.
TEST(KeptWrite, TheAnswerShowsEachLogAsTheCardNowHoldsIt) {
  const struct {
    const char* name;
    VariantMap before, given;
    unsigned keeps;
    VariantMap answer, known;
  } cases[] = {
      {"one new entry, the entries read given back", logOf({3, 2, 1}), logOf({4, 3, 2, 1}), 9, logOf({4, 3, 2, 1}),
       logOf({4, 3, 2, 1})},
      {"the new entry alone", logOf({3, 2, 1}), logOf({4}), 9, logOf({4}), logOf({4, 3, 2, 1})},
      {"a full log: the oldest goes", logOf({3, 2, 1}), logOf({4, 3, 2, 1}), 3, logOf({4, 3, 2}), logOf({4, 3, 2})},
      {"planned on an answer that showed one more", logOf({4, 3, 2}), logOf({5, 4, 3, 2, 1}), 3, logOf({5, 4, 3}),
       logOf({5, 4, 3})},
      {"two new entries: answered as given, known as the card reads them", logOf({2, 1}), logOf({4, 3, 2, 1}), 0,
       logOf({4, 3, 2, 1}), logOf({3, 4, 2, 1})},
      {"written back", logOf({3, 2, 1}), logOf({3, 2, 1}), 3, logOf({3, 2, 1}), logOf({3, 2, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto active = RFID::Card::make();
    active->setData(c.before);
    const auto answer = RFID::keptWrite(*active, c.given, {{"log", c.keeps}});
    EXPECT_EQ(answer->data(), c.answer);
    EXPECT_EQ(active->data(), c.known);
  }
}

// A counter that moves one way: data naming it behind the card's value, or at it while adding a
// transaction's entry, were planned on an older reading; the retry of a write made (the counter
// at the card's, its entry held) and a write naming no counter or adding no transaction are not.
TEST(PlannedBefore, ACounterBehindTheCardsOrAtItWithANewTransactionIsAnOlderReading) {
  const RFID::OneWayCounter up{"writeCounter", "counter", true, {"log"}};
  const RFID::OneWayCounter down{"writeCounter", "counter", false, {"log"}};
  const auto counted = [](unsigned counter, VariantMap data) {
    data.set("counter", Variant(counter));
    return data;
  };
  const VariantMap card = counted(5, logOf({3, 2, 1}));
  const struct {
    const char* name;
    VariantMap given;
    bool upBefore, downBefore;
  } cases[] = {
      {"one counted past it, its entry new", counted(6, logOf({4, 3, 2, 1})), false, true},
      {"at it, its entry new", counted(5, logOf({4, 3, 2, 1})), true, true},
      {"at it, the new entry alone", counted(5, logOf({4})), true, true},
      {"one counted behind it, its entry new", counted(4, logOf({4, 3, 2, 1})), true, false},
      {"behind it, no entry", counted(4, record({})), true, false},
      {"at it, the log given back", counted(5, logOf({3, 2, 1})), false, false},
      {"at it, no log", counted(5, record({{"balance", 1u}})), false, false},
      {"at it, completing a write of two entries it holds the first of", counted(5, logOf({3, 9})), false, false},
      {"no counter, a new entry", logOf({4, 3, 2, 1}), false, false},
      {"a counter that is no number", record({{"counter", Variant("five")}}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RFID::plannedBefore(c.given, card, up), c.upBefore);
    EXPECT_EQ(RFID::plannedBefore(c.given, card, down), c.downBefore);
  }
  // A log that counts no transaction.
  EXPECT_FALSE(RFID::plannedBefore(counted(5, logOf({4, 3, 2, 1})), card, {"writeCounter", "counter", true, {}}));
  // The retry of a write made: the card counted it and holds its entry.
  EXPECT_FALSE(RFID::plannedBefore(counted(6, logOf({4, 3, 2, 1})), counted(6, logOf({4, 3, 2, 1})), up));
}

}  // namespace RecordChanges_test
}  // namespace
