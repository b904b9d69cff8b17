// The EMV tag: result texts, and token and transaction codes through the driver's hooks.
#include "NFC/Protocols/EMV.h"

#include <gtest/gtest.h>

#include "sim/driver/Driver.h"
#include "tests/support/TestSupport.h"

using NFC::EMV;
using TestSupport::fromHex;

namespace {
namespace emv_test {

TEST(EmvTexts, TableAndFallback) {
  const std::pair<int, std::string> texts[] = {
      {0, "None"},
      {1, "Transaction terminated buy USER"},
      {26, "EMV card from MENU"},
      {28, "Retry transaction"},
      {39, "PSD2 SCA 2nd TAP (on Device CVM)"},
      {200, "General Error"},
      {204, "Tap Error. Try Again"},
      {209, "IO Error"},
  };
  // A mismatch prints the code as well, because the texts alone would not show which table entry
  // failed.
  for (const auto& [code, text] : texts) EXPECT_EQ(EMV::errorstr(code), text) << code;
  // The fallback is taken from 999 rather than spelled out, so its wording can change without
  // touching the test. The codes below must give the same text, including 27, which lies between
  // two known codes, 199 just under 200, and a negative one.
  const std::string fallback = EMV::errorstr(999);
  EXPECT_FALSE(fallback.empty());
  for (int code : {27, 40, 100, 199, 210, -1, 1000}) EXPECT_EQ(EMV::errorstr(code), fallback) << code;
}

class EmvTag : public ::testing::Test {
 protected:
  void SetUp() override {
    m_driver->placeEmvCard(fromHex("A1B2C3D4"));
    int type = 0;
    std::vector<uint8_t> uid, ats;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with m_tag
    // still null.
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    ASSERT_EQ(type, 0x0200);
    m_tag = EMV::make(std::make_shared<NFC::ISO14443>(m_driver), uid, ats);
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(0);
  std::shared_ptr<EMV> m_tag;
};

TEST_F(EmvTag, IsAnEmvTagWithoutAts) {
  EXPECT_EQ(m_tag->type(), NFC::Tag::EMV);
  EXPECT_EQ(m_tag->uid(), fromHex("A1B2C3D4"));
  EXPECT_TRUE(m_tag->ats().empty());
}

TEST_F(EmvTag, ReadReturnsTheDriversCode) {
  struct Case {
    bool delivered;
    int driverCode;
    std::vector<std::string> appended;
    int result;
  };
  // The delivered flag decides first. True gives 0 even beside driver code 203, false passes 203
  // or 18 through, and false with code 0 turns into 200.
  const Case cases[] = {
      {true, 0, {"9F02A1B2"}, 0}, {true, 0, {}, 0},  // success without a token
      {true, 203, {}, 0},         {false, 203, {}, 203},
      {false, 18, {}, 18},        {false, 0, {}, 200},  // a failure never reads as success
  };
  for (const Case& c : cases) {
    // The hook refers to the current case and is replaced on the next round, so each read() must
    // happen in the same iteration that installed its hook.
    m_driver->setEmvHooks({[&c](std::vector<std::string>& tokens, int& error) {
                             tokens.insert(tokens.end(), c.appended.begin(), c.appended.end());
                             error = c.driverCode;
                             return c.delivered;
                           },
                           nullptr, nullptr});
    std::vector<std::string> tokens;
    EXPECT_EQ(m_tag->read(tokens), c.result);
    EXPECT_EQ(tokens, c.appended);
  }
}

TEST_F(EmvTag, WriteHandsOverTheTripData) {
  std::string seen;
  m_driver->setEmvHooks({nullptr,
                         [&seen](const std::string& trip, std::vector<std::string>& result, int& error) {
                           seen = trip;
                           // An empty trip makes the hook fail with a code of its own, which
                           // write() has to hand back unchanged.
                           if (trip.empty()) {
                             error = 207;
                             return false;
                           }
                           result = {"04A1B2C3", "TOKEN", "VISA", "****1234"};
                           return true;
                         },
                         nullptr});
  std::vector<std::string> tokens;
  EXPECT_EQ(m_tag->write("trip-1", tokens), 0);
  EXPECT_EQ(seen, "trip-1");
  EXPECT_EQ(tokens, (std::vector<std::string>{"04A1B2C3", "TOKEN", "VISA", "****1234"}));
  EXPECT_EQ(m_tag->write("", tokens), 207);

  // The hook would accept trip-2, so the 200 comes from the injected driver failure, which brings
  // no more specific code.
  m_driver->failNext(Sim::Driver::Op::EmvCompleteTransaction);
  EXPECT_EQ(m_tag->write("trip-2", tokens), 200);
}

TEST_F(EmvTag, WithoutHooksTheTerminalDeliversNothingAndWatchesTheField) {
  m_driver->setEmvHooks({});
  std::vector<std::string> tokens;
  // With no read hook the call still succeeds. Callers therefore have to look at the token list as
  // well as at the result.
  EXPECT_EQ(m_tag->read(tokens), 0);
  EXPECT_TRUE(tokens.empty());
  EXPECT_TRUE(m_driver->EMV_checkPresence());
  m_driver->removeCard();
  EXPECT_FALSE(m_driver->EMV_checkPresence());
  EXPECT_TRUE(Sim::Driver().EMV_checkPresence()) << "a reader without payment answers true";
  bool present = true;
  m_driver->setEmvHooks({nullptr, nullptr, [&present] { return present; }});
  present = false;
  EXPECT_FALSE(m_driver->EMV_checkPresence());
}

}  // namespace emv_test
}  // namespace
