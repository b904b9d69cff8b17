// Torn IrvaLUCv1 writes. The chip loses power at each non-volatile write of a ticket write in
// turn (page writes, where the chip keeps the first half of the page, and both counter
// increases, which keep the old value), and again at each write of the read that repairs it.
// The next reader's read must give the pass and the value block each exactly as before or
// after the write, the trip block as before, after or with its check failing, and the read
// after it must need no repair. The issue word and the reload record carry no check: what a
// torn page leaves there is recorded in the outcome table.
// ctest-labels: ultralight qjsam tearing

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "tests/cards/IrvaLucRig.h"

namespace {
namespace IrvaLucV1Torn_test {

using namespace QjTicketTest;

VariantMap group(const VariantMap& data, const std::string& prefix) {
  VariantMap out;
  for (const auto& [key, value] : data)
    if (key.rfind(prefix, 0) == 0) out[key] = value;
  return out;
}

class IrvaLucV1Torn : public QjTicketRig {
 protected:
  struct ReadResult {
    std::shared_ptr<RFID::Card> card;
    std::string error;
    size_t repairs = 0;  // page writes and counter increases the read made
  };

  ReadResult readAnew() {
    activate();
    m_card->journal().clear();
    auto ticket = reader("IrvaLUCv1");
    ReadResult result{ticket->read(0, 0), ticket->error().what(), 0};
    result.repairs = count(kCmdWrite) + count(kCmdIncrCnt);
    return result;
  }
  size_t count(uint8_t code) const {
    size_t n = 0;
    for (const auto& command : m_card->journal().commands()) n += !command.empty() && command[0] == code;
    return n;
  }

  // "old", "new" or what else the group holds.
  static std::string outcome(const VariantMap& data, const VariantMap& before, const VariantMap& after,
                             const std::string& prefix) {
    const VariantMap now = group(data, prefix);
    if (now == group(before, prefix)) return "old";
    if (now == group(after, prefix)) return "new";
    return "other";
  }

  // Checks one torn state; returns the line of the outcome table.
  std::string judge(const VariantMap& before, const VariantMap& after, size_t& repairs) {
    const ReadResult first = readAnew();
    repairs = first.repairs;
    if (!first.card) {
      ADD_FAILURE() << "the read after the tear failed: " << first.error;
      return "read failed: " + first.error;
    }
    const VariantMap& data = first.card->data();
    const std::string pass = outcome(data, before, after, "passData/");
    const std::string value = outcome(data, before, after, "value/");
    std::string trip = outcome(data, before, after, "transOD/");
    if (trip == "other" && !data["transOD/bccODresult"].toBool()) trip = "check failed";
    EXPECT_NE(pass, "other");
    EXPECT_NE(value, "other");
    EXPECT_NE(trip, "other");
    const ReadResult second = readAnew();
    EXPECT_NE(second.card, nullptr) << second.error;
    EXPECT_EQ(second.repairs, 0u) << "the read after the repairing one repaired again";
    if (second.card) {
      EXPECT_EQ(group(second.card->data(), "passData/"), group(data, "passData/"));
      EXPECT_EQ(group(second.card->data(), "value/"), group(data, "value/"));
    }
    return "pass " + pass + ", value " + value + ", trip " + trip + ", issue word " +
           outcome(data, before, after, "issueData/") + ", reload " + outcome(data, before, after, "topupLog/") +
           ", repairs " + std::to_string(repairs);
  }
};

TEST_F(IrvaLucV1Torn, EveryWriteOfTheWriteAndOfTheRepairingRead) {
  insertQjSam();
  setCounters(5, 9);
  VariantMap first = irvaSample(6);
  {
    auto issuer = reader("IrvaLUCv1");
    const auto created = issuer->create(false);
    ASSERT_NE(created, nullptr) << issuer->error().what();
    first["issueData/issueDate"] = created->data()["issueData/issueDate"].toString();
    ASSERT_NE(issuer->write(first), nullptr) << issuer->error().what();
  }
  VariantMap next = first;
  next["issueData/cardStatus"] = 2;
  next["passData/passIndex"] = 4;
  next["passData/permittedPeriod"] = 31;
  next["value/counter"] = 7u;
  next["value/cardBalance"] = 100000u;
  next["transOD/endStationId"] = 2000;
  next["topupLog/devIDorProdInfo"] = 0x01020304u;
  const Sim::Json start = m_card->saveState();

  const auto restoreAndWrite = [&](size_t tearAt) {
    m_card->faults().clear();
    m_card->loadState(start);
    activate();
    auto ticket = reader("IrvaLUCv1");
    EXPECT_NE(ticket->read(0, 0), nullptr) << ticket->error().what();
    m_card->journal().clear();
    if (tearAt) m_card->faults().tearAtWrite(tearAt);
    const auto written = ticket->write(next);
    m_card->faults().clear();
    return written;
  };

  ASSERT_NE(restoreAndWrite(0), nullptr);
  const size_t writes = count(kCmdWrite) + count(kCmdIncrCnt);
  std::vector<std::string> steps;
  for (const auto& command : m_card->journal().commands())
    if (command[0] == kCmdWrite) steps.push_back("p" + std::to_string(command[1]));
    else if (command[0] == kCmdIncrCnt) steps.push_back("cnt" + std::to_string(command[1]));
  const ReadResult afterRead = readAnew();
  ASSERT_NE(afterRead.card, nullptr) << afterRead.error;
  const VariantMap after = afterRead.card->data();
  m_card->loadState(start);
  const ReadResult beforeRead = readAnew();
  ASSERT_NE(beforeRead.card, nullptr) << beforeRead.error;
  const VariantMap before = beforeRead.card->data();
  ASSERT_NE(group(before, "passData/"), group(after, "passData/"));
  ASSERT_NE(group(before, "value/"), group(after, "value/"));

  std::ostringstream table;
  table << "IrvaLUCv1 torn write (" << writes << " non-volatile writes):\n";
  for (size_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("torn at write " + std::to_string(n) + " (" + steps[n - 1] + ")");
    EXPECT_EQ(restoreAndWrite(n), nullptr);
    const Sim::Json torn = m_card->saveState();
    size_t repairs = 0;
    table << "  " << n << " " << steps[n - 1] << ": " << judge(before, after, repairs) << "\n";
    // The repairing read torn in turn at each of its own writes.
    for (size_t m = 1; m <= repairs; ++m) {
      SCOPED_TRACE("repairing read torn at its write " + std::to_string(m));
      m_card->loadState(torn);
      activate();
      m_card->faults().tearAtWrite(m);
      auto repairing = reader("IrvaLUCv1");
      repairing->read(0, 0);
      m_card->faults().clear();
      size_t again = 0;
      table << "      repair torn at " << m << ": " << judge(before, after, again) << "\n";
    }
  }
  std::cout << table.str();
}

}  // namespace IrvaLucV1Torn_test
}  // namespace
