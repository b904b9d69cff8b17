/*
 * Checks card records, the entries of the info value and the conversion of JSON into card data.
 * The card tests build a tag from a type and a hex UID, make a record of it and read it back
 * through the getters. The clone tests then change one record and look at the other, so state
 * shared between the two would show.
 */
#include "Korvel/Values/Card.h"

#include <gtest/gtest.h>

#include "Korvel/Values/Info.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using RFID::Card;
using TestSupport::fromHex;

namespace {
namespace Card_test {

// Two hex digits make one byte, so "04a1b2c3d4e5f6" is a UID of seven bytes. The null first and
// empty last argument leave type and UID as all that a record can take from the tag.
std::shared_ptr<NFC::Tag> tagOf(int type, const std::string& uidHex) {
  return NFC::Tag::make(nullptr, type, fromHex(uidHex), {});
}

TEST(CardTest, RecordOfATagHasItsTypeAndUpperCaseUid) {
  const auto card = Card::make(tagOf(NFC::Tag::MifareDESFire, "04a1b2c3d4e5f6"), "OrvoDESv2");
  EXPECT_EQ(card->type(), 0x100);
  EXPECT_EQ(card->uidstr(), "04A1B2C3D4E5F6");
  EXPECT_EQ(card->name(), "OrvoDESv2");
  EXPECT_TRUE(card->data().empty());

  const auto blank = Card::make(tagOf(NFC::Tag::MifareUltralight, ""), "OrvoLUC");
  EXPECT_EQ(blank->uidstr(), "");
  EXPECT_EQ(blank->type(), 0x40);

  // A null tag is an error and does not fall back to the default record that make() without
  // arguments gives.
  EXPECT_THROW(Card::make(nullptr, "OrvoLUC"), std::invalid_argument);
}

TEST(CardTest, DefaultRecordIsEmptyAndLoggedAsAWarning) {
  // The capture has to exist before make(), which writes the line it is to catch.
  TestSupport::LogCapture log;
  const auto card = Card::make();
  EXPECT_EQ(card->type(), 0);
  EXPECT_EQ(card->uidstr(), "");
  EXPECT_EQ(card->name(), "");
  EXPECT_TRUE(card->data().empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Card] created default @ 0x"), std::string::npos) << lines[0];
}

TEST(CardTest, CloneIsAnIndependentCopy) {
  const auto card = Card::make(tagOf(NFC::Tag::MifareDESFire, "0102030405060708"), "ZelDES");
  card->data()["balance"] = 1500;
  card->data()["holder/name"] = "ANNA";

  const auto clone = card->clone();
  EXPECT_EQ(clone->data(), card->data());
  EXPECT_EQ(clone->uidstr(), card->uidstr());
  EXPECT_EQ(clone->name(), "ZelDES");
  EXPECT_EQ(clone->type(), card->type());

  // With a shared map this write would turn the card's 1500 into 0.
  clone->data()["balance"] = 0;
  clone->setUID("AABBCCDD");
  EXPECT_EQ(card->data()["balance"].toInt(), 1500);
  EXPECT_EQ(card->uidstr(), "0102030405060708");

  LinuxLib::VariantMap replaced;
  replaced["state"] = "blocked";
  card->setData(replaced);
  EXPECT_EQ(card->data(), replaced);
}

// A layout's own record stays what it is through clone().
TEST(CardTest, DerivedRecordsCloneAsThemselves) {
  struct TicketCard : Card {
    using Card::Card;
    int trips = 3;
    std::shared_ptr<Card> clone() const override { return std::make_shared<TicketCard>(*this); }
  };
  const std::shared_ptr<Card> ticket =
      std::make_shared<TicketCard>(tagOf(NFC::Tag::MifareUltralight, "04"), "ZelLUC");
  // The call goes through a Card pointer, so a clone() that made a plain Card would give null
  // here.
  const auto copy = std::dynamic_pointer_cast<TicketCard>(ticket->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->trips, 3);
}

TEST(InfoTest, EveryEntryEmptyUntilSetAndEachSetterWritesOnlyItsOwn) {
  using Getter = std::string (RFID::Info::*)() const;
  using Setter = void (RFID::Info::*)(const std::string&);
  const std::pair<Getter, Setter> entries[] = {
      {&RFID::Info::path, &RFID::Info::setPath},   {&RFID::Info::manufacturer, &RFID::Info::setManufacturer},
      {&RFID::Info::model, &RFID::Info::setModel}, {&RFID::Info::firmware, &RFID::Info::setFirmware},
      {&RFID::Info::type, &RFID::Info::setType},   {&RFID::Info::deviceUID, &RFID::Info::setDeviceUID},
  };
  // Each setter gets a fresh object and is compared with all six getters: for i = 2 just model()
  // may return text, and it must be the second value written.
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    RFID::Info info;
    for (const auto& [get, set] : entries) EXPECT_EQ((info.*get)(), "");
    (info.*entries[i].second)("TWN4 MultiTech 2 HF");
    (info.*entries[i].second)("TWN4 MultiTech 3");
    for (std::size_t j = 0; j < std::size(entries); ++j) {
      EXPECT_EQ((info.*entries[j].first)(), i == j ? "TWN4 MultiTech 3" : "") << i << " " << j;
    }
  }
}

// Card data from their JSON form keep each empty object as an empty group, which the flat record
// leaves out: a key given {} is still a key the layout must know. The rest is the flat record's,
// and the record's own JSON form gives the text back.
TEST(CardTest, CardDataFromJsonKeepEmptyObjectsAsEmptyGroups) {
  using LinuxLib::Variant;
  const nlohmann::json text = nlohmann::json::parse(
      R"({"a":1,"g":{},"l":[{},null,{"x":{}}],"p":[null,{"n":-1}],"e":[]})");
  const LinuxLib::VariantMap data = RFID::cardDataFromJson(text);
  LinuxLib::VariantMap expected;
  // The flat record's own reading is the base and the loop adds the three groups to it, so the
  // final comparison proves that they are the whole difference. Array elements are named by index:
  // {"x":{}} at index 2 of "l" becomes "l/2/x".
  expected.fromJson(text);
  for (const char* group : {"g", "l/0", "l/2/x"}) {
    SCOPED_TRACE(group);
    ASSERT_TRUE(data.exists(group));
    EXPECT_EQ(data[group], Variant("{}", Variant::Map));
    EXPECT_FALSE(expected.exists(group));
    expected[group] = data[group];
  }
  EXPECT_EQ(data, expected);
  EXPECT_EQ(data["l/1"], Variant());
  EXPECT_EQ(data.toJson(), text);
  // A document the flat record refuses is refused the same.
  EXPECT_THROW(RFID::cardDataFromJson(nlohmann::json::parse(R"({"a/b":{}})")), std::invalid_argument);
  EXPECT_TRUE(RFID::cardDataFromJson(nlohmann::json::object()).empty());
}

}  // namespace Card_test
}  // namespace
