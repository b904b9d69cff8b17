// The models' journals keep the recent exchanges only, so a simulator can run for days.
#include <gtest/gtest.h>

#include "sim/models/cards/UltralightCard.h"
#include "sim/models/common/Journal.h"

namespace {
namespace journal_test {

// The range is half open: numbers(0, 4) is 0, 1, 2, 3, and equal bounds give an empty list.
std::vector<int> numbers(int from, int to) {
  std::vector<int> out;
  for (int n = from; n < to; ++n) out.push_back(n);
  return out;
}

TEST(RecentEntries, KeepsEverythingUpToItsCapacity) {
  Sim::RecentEntries<int> recent(4);
  for (int n = 0; n < 4; ++n) recent.record(n);
  EXPECT_EQ(recent.entries(), numbers(0, 4));
}

TEST(RecentEntries, KeepsTheMostRecentInOrderAndNeverMoreThanTwiceItsCapacity) {
  Sim::RecentEntries<int> recent(4);
  for (int n = 0; n < 1000; ++n) {
    recent.record(n);
    // The bound is twice the capacity of 4. Between 4 and 8 entries may be held, so the test fixes
    // the limits and not the exact size.
    ASSERT_LE(recent.size(), 8u);
    ASSERT_GE(recent.size(), std::min<size_t>(n + 1, 4));
    const std::vector<int>& kept = recent.entries();
    // Whatever the size, the entries must be the newest ones without a gap: after n = 9 with 6
    // kept, they are 4 to 9.
    ASSERT_EQ(kept, numbers(n + 1 - static_cast<int>(kept.size()), n + 1)) << "after " << n;
  }
}

TEST(RecentEntries, CapacityZeroKeepsNothing) {
  Sim::RecentEntries<int> recent(4);
  recent.record(1);
  // Setting the capacity to zero must drop the entry already held as well as refuse later ones.
  recent.setCapacity(0);
  recent.record(2);
  EXPECT_TRUE(recent.entries().empty());
}

TEST(Journal, AModelsJournalStaysBoundedOverManyExchanges) {
  Sim::UltralightCard card;
  const size_t capacity = card.journal().capacity();
  ASSERT_GT(capacity, 1024u) << "room for the longest operation a test counts";
  const Sim::Bytes getVersion = {0x60, 0xF8, 0x32};
  // Three times the capacity is more than the bound of two, so a journal that kept everything
  // would fail below.
  for (size_t n = 0; n < 3 * capacity; ++n) card.exchange(getVersion);
  EXPECT_LE(card.journal().size(), 2 * capacity);
  EXPECT_EQ(card.journal().last().command, getVersion);
}

}  // namespace journal_test
}  // namespace
