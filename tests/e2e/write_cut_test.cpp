// ctest-labels: mqtt
// Writes cut at a card-changing command, through the running service as a host meets them:
// tessan, mosquitto and tessan-readersim with the maker's OrvoDESv2 card, the simulator's
// control line arming each fault ("fault 0 lost|unanswered|gone CODE NTH"). A write is answered
// by what the card then holds, and the host's retry takes the fare once.
#include "tests/e2e/ServiceRig.h"

namespace {
namespace write_cut_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string Uid = "04522C926B1D80";

class WriteCut : public E2E::ServiceRig {
 protected:
  WriteCut() {
    start(makerCard());
    EXPECT_TRUE(waitForState(1));
    command("enable", json{{"autoread", false}});
    EXPECT_FALSE(take("card/found").is_null());
    EXPECT_TRUE(waitForState(3));
  }
  // The card as a read gives it, with up to five usage entries.
  json read() {
    const json answer = request("card/read", "r" + std::to_string(++m_requests), json{{"usageLogs", 5}});
    EXPECT_EQ(answer["completed"], true) << answer;
    return answer["data"]["data"];
  }
  json write(const json& data) {
    const json answer = request("card/write", "w" + std::to_string(++m_requests), json{{"uid", Uid}, {"data", data}});
    EXPECT_FALSE(answer.is_null()) << "no answer";
    return answer;
  }
  // The card back in the field after it left, found again.
  void tapAgain() {
    if (reader->command("cards") == "ok 0:in") return;
    ASSERT_EQ(reader->command("place 0"), "ok");
    ASSERT_FALSE(take("card/found").is_null());
  }
  // How many of the card's newest usage entries carry `deviceId`.
  static int entriesOf(const json& card, unsigned deviceId) {
    int count = 0;
    for (const json& entry : card.value("usageLog", json::array()))
      if (entry.is_object() && entry.value("deviceId", 0u) == deviceId) ++count;
    return count;
  }
  static json usage(unsigned deviceId, unsigned before, unsigned after) {
    return {{"deviceType", 5},      {"deviceId", deviceId},        {"productType", 1},
            {"productId", 0x321},   {"timestamp", "2026-03-16T07:00:00Z"}, {"transactionCounter", 0xFFF0},
            {"balanceBefore", before}, {"balanceAfter", after},     {"journeysBefore", 12},
            {"journeysAfter", 12},  {"routeId", 42},               {"routeExecutionId", 7},
            {"fromStopId", 100},    {"toStopId", 200}};
  }

 private:
  int m_requests = 0;
};

// After a write answered done on the same tap, a debit whose commit never reached the card is
// "nothing was written", and the card keeps its balance.
TEST_F(WriteCut, ADebitLostAfterAnEarlierWriteOfTheTapIsNothingWritten) {
  const json card = read();
  const unsigned balance = card["balance"], journeys = card["remainingJourneys"];
  const json first = write(json{{"remainingJourneys", journeys - 1}});
  ASSERT_EQ(first["completed"], true) << first;
  ASSERT_EQ(reader->command("fault 0 lost C7"), "ok");
  const json debit =
      write(json{{"balance", balance - 150}, {"remainingJourneys", journeys - 1}, {"state", card["state"]}});
  EXPECT_EQ(debit["completed"], false) << debit;
  EXPECT_NE(debit.value("error", json::object()).value("what", std::string()).find("nothing was written"),
            std::string::npos)
      << debit;
  EXPECT_EQ(read()["balance"], balance);
}

// A write of two sales (two usage records, one a transaction) cut at each of its records and
// commits in turn, three ways: answered by what the card holds; a failure made again by the host
// takes the fare once.
TEST_F(WriteCut, TwoSalesCutAtEachRecordAndCommitAreAnsweredByTheCard) {
  const struct {
    const char* code;
    int nth;
  } commands[] = {{"3B", 1}, {"C7", 1}, {"3B", 2}, {"C7", 2}};
  unsigned device = 0x500;
  for (const auto& cut : commands)
    for (const std::string kind : {"lost", "unanswered", "gone"}) {
      const std::string where = std::string(cut.code) + " #" + std::to_string(cut.nth) + " " + kind;
      SCOPED_TRACE(where);
      const json card = read();
      const unsigned balance = card["balance"];
      const unsigned older = ++device, newer = ++device;
      json data = card;
      data["balance"] = balance - 20;
      data["transactionCounter"] = card["transactionCounter"].get<unsigned>() - 2;
      data["usageLog"] = json::array({usage(newer, balance - 10, balance - 20), usage(older, balance, balance - 10)});
      ASSERT_EQ(reader->command("fault 0 " + kind + " " + cut.code + " " + std::to_string(cut.nth)), "ok");
      const json answer = write(data);
      const std::string what = answer.value("error", json::object()).value("what", std::string());
      ASSERT_NO_FATAL_FAILURE(tapAgain());
      const json held = read();
      const bool whole = held["balance"] == balance - 20 && entriesOf(held, older) == 1 && entriesOf(held, newer) == 1;
      const bool old = held["balance"] == balance && entriesOf(held, older) == 0 && entriesOf(held, newer) == 0;
      std::string outcome;
      if (answer["completed"] == true) {
        outcome = "done";
        EXPECT_TRUE(whole) << held;
      } else if (what.find("may hold the write") != std::string::npos) {
        outcome = "may hold";
        EXPECT_EQ(kind, "gone") << what;
      } else if (what.find("holds part of the write") != std::string::npos) {
        outcome = "part";
        EXPECT_TRUE(!whole && !old) << held;
      } else {
        outcome = what.find("nothing was written") != std::string::npos ? "nothing" : "plain";
        EXPECT_TRUE(old) << what << " " << held;
      }
      if (answer["completed"] != true) {
        const json again = write(data);
        EXPECT_EQ(again["completed"], true) << again;
      }
      const json after = read();
      EXPECT_EQ(after["balance"], balance - 20) << "the fare taken once";
      EXPECT_EQ(entriesOf(after, older), 1);
      EXPECT_EQ(entriesOf(after, newer), 1);
      std::cout << where << ": " << outcome << ", card " << (whole ? "whole" : old ? "old" : "part") << "; then "
                << after["balance"] << std::endl;
    }
}

}  // namespace write_cut_test
}  // namespace
