// The academic access application against the card model: access is one authentication with
// the clear application key (a setting, never logged), a write sends nothing and refuses a
// change by name, and create checks the card with a SAM and refuses, recording why, without one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Korvel/Cards/Veltro/AccessCardReader.h"
#include "Korvel/Cards/Veltro/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "Korvel/Values/SecretMask.h"
#include "VeltroRig.h"
#include "tests/support/LogCapture.h"

namespace VeltroTest {
namespace {
namespace VeltroAcc_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

const std::string AccessKeyHex = "1F2E3D4C5B6A79881F2E3D4C5B6A7988";

Json accessApplication(const std::string& keyHex) {
  return Json{{"keySettings", 0x0Bu},
              {"keySettings2", 0x01u},
              {"keys", {CardsTest::key(keyHex)}},
              {"files", Json::object()}};
}
Json accessCard(const std::string& keyHex = AccessKeyHex) {
  return CardsTest::cardImage(zerosHex(16), 0x0F, {{AccessAid, accessApplication(keyHex)}});
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class VeltroAccCard : public VeltroRig {
 protected:
  void SetUp() override { VeltroAcc::applicationKey().set(AccessKeyHex); }
  void TearDown() override { VeltroAcc::applicationKey().set(zerosHex(16)); }

  std::shared_ptr<VeltroAcc::CardReader> makeReader(bool withSam = true) {
    RFID::CardReaderFactory::Sams sams;
    if (withSam) sams.push_back(insertVeltroSam());
    auto reader = std::make_shared<VeltroAcc::CardReader>(m_tag, sams);
    clearJournals();
    return reader;
  }
};

TEST_F(VeltroAccCard, TheApplicationKeyGrantsAccessInOneSelectAndOneAuthentication) {
  placeCard(accessCard());
  auto reader = makeReader();
  TestSupport::LogCapture log;
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(card->data().get("accessGranted").type(), Variant::Bool);
  EXPECT_TRUE(card->data().get("accessGranted").toBool());
  EXPECT_EQ(card->data().size(), 1u);
  EXPECT_EQ(card->name(), "VeltroAcc");
  const std::vector<uint8_t> codes = commandCodes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), 0x5A);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x5A), 1);
  EXPECT_EQ(samExchanges(), 0u);  // the SAM takes no part
  EXPECT_EQ(lower(log.text()).find(lower(AccessKeyHex)), std::string::npos);
  EXPECT_NE(log.text().find("Authenticating (fixed key) : des=00"), std::string::npos) << log.text();
}

struct RefusedCase {
  const char* name;
  Json image;
  const char* operation;
};

class VeltroAccRefused : public VeltroAccCard, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(VeltroAccRefused, ReadAndWriteFailAtTheStepThatRefused) {
  placeCard(GetParam().image);
  auto reader = makeReader();
  EXPECT_FALSE(reader->read(0, 0));
  EXPECT_EQ(reader->error().what().rfind(std::string(GetParam().operation) + ": ", 0), 0u)
      << reader->error().what();
  // A write on a reader that has not read reads first, and fails with it.
  auto writer = makeReader();
  EXPECT_FALSE(writer->write(VariantMap()));
  EXPECT_EQ(writer->error().what().rfind(std::string(GetParam().operation) + ": ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, VeltroAccRefused,
    ::testing::Values(RefusedCase{"NoApplication", CardsTest::cardImage(zerosHex(16), 0x0F, Json::object()),
                                  "selectApplication"},
                      RefusedCase{"OtherKey", accessCard("00112233445566778899AABBCCDDEEFF"),
                                  "authenticate"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(VeltroAccCard, AWriteReadsFirstKeepsTheRecordAndRefusesAChangeByName) {
  placeCard(accessCard());
  const Json before = cardState();
  auto reader = makeReader();
  VariantMap data;
  data.set("accessGranted", Variant(true));
  auto card = reader->write(data);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(card->data(), data);
  // The application holds nothing a change could go to.
  for (const char* key : {"accessGranted", "holder"}) {
    VariantMap changed = data;
    changed.set(key, Variant(key == std::string("holder") ? Variant("anyone") : Variant(false)));
    EXPECT_FALSE(reader->write(changed)) << key;
    EXPECT_EQ(reader->error().what().rfind("write: " + std::string(key) + ": ", 0), 0u)
        << reader->error().what();
  }
  for (uint8_t code : commandCodes())
    EXPECT_TRUE(code == 0x5A || code == 0x0A || code == 0x1A || code == 0xAF) << int(code);
  EXPECT_EQ(cardState(), before);
}

TEST_F(VeltroAccCard, CreateWithASamChecksTheCardAndChangesNothing) {
  placeCard(accessCard());
  const Json before = cardState();
  auto reader = makeReader();
  auto card = reader->create(false);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_TRUE(card->data().get("accessGranted").toBool());
  EXPECT_EQ(cardState(), before);

  placeCard(accessCard("00112233445566778899AABBCCDDEEFF"));
  auto refused = makeReader();
  EXPECT_FALSE(refused->create(false));
  EXPECT_EQ(refused->error().what().rfind("authenticate: ", 0), 0u);
}

TEST_F(VeltroAccCard, CreateWithoutASamRecordsItsErrorAndSendsNothing) {
  placeCard(accessCard());
  auto reader = makeReader(false);
  EXPECT_FALSE(reader->create(false));
  EXPECT_EQ(reader->error().what(), "create: No active SAM");
  EXPECT_EQ(cardExchanges(), 0u);
}

TEST_F(VeltroAccCard, TheAllZeroKeyWorksWithAWarning) {
  VeltroAcc::applicationKey().set(zerosHex(16));
  placeCard(accessCard(zerosHex(16)));
  auto reader = makeReader();
  TestSupport::LogCapture log;
  ASSERT_TRUE(reader->read(0, 0)) << reader->error().what();
  EXPECT_NE(log.text().find("WARN: veltroAccApplicationKey is the all-zero key"), std::string::npos)
      << log.text();
}

TEST_F(VeltroAccCard, TheKeySettingIsASecretOfThePrintedConfiguration) {
  const std::string name = VeltroAcc::applicationKey().name();
  EXPECT_EQ(RFID::maskedSecrets(nlohmann::json{{name, AccessKeyHex}})[name], "********");
}

TEST_F(VeltroAccCard, TheFactoryMakesItForItsName) {
  VeltroAcc::registerLayout();
  placeCard(accessCard());
  auto reader = RFID::CardReaderFactory::createFromTemplateName("VeltroAcc", m_tag, {}, 0);
  ASSERT_TRUE(std::dynamic_pointer_cast<VeltroAcc::CardReader>(reader));
  EXPECT_TRUE(reader->read(0, 0)) << reader->error().what();
}

}  // namespace VeltroAcc_test
}  // namespace
}  // namespace VeltroTest
