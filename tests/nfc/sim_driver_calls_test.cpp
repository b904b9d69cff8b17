// Sim::Driver's call list keeps the recent calls only; its counts stay exact.
#include <gtest/gtest.h>

#include "sim/driver/Driver.h"

namespace {
namespace sim_driver_calls_test {

using Op = Sim::Driver::Op;

// Runs a simulated driver for three times its default call-list capacity, two calls a round, and
// checks that the counts for each operation miss nothing while the stored list stays within twice
// that capacity.
TEST(SimDriverCalls, CountsStayExactWhileTheListStaysBounded) {
  Sim::Driver driver;
  const size_t rounds = 3 * Sim::RecentEntries<Sim::Driver::Call>::kDefaultCapacity;
  for (size_t n = 0; n < rounds; ++n) {
    driver.setLEDs(1);
    driver.status();
  }
  EXPECT_EQ(driver.callCount(Op::SetLEDs), rounds);
  EXPECT_EQ(driver.callCount(Op::Status), rounds);
  EXPECT_LE(driver.calls().size(), 2 * Sim::RecentEntries<Sim::Driver::Call>::kDefaultCapacity);
  EXPECT_EQ(driver.calls().back().op, Op::Status);
  // Clearing resets the counts as well as the list.
  driver.clearCalls();
  EXPECT_EQ(driver.callCount(Op::Status), 0u);
  EXPECT_TRUE(driver.calls().empty());
}

}  // namespace sim_driver_calls_test
}  // namespace
