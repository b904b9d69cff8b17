// The EMV token reader on the simulated payment terminal: the tokens and the card brand a read
// makes of the terminal's answer, the terminal's result codes as card manager errors, the trip
// data handed to the terminal on a write and the record that comes back, refused writes, and
// logs that never show a token or a PAN.
// ctest-labels: emv

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Korvel/Cards/EMV/CardReader.h"
#include "Korvel/Cards/EMV/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "NFC/Common/ISO14443.h"
#include "sim/driver/Driver.h"
#include "tests/support/LogCapture.h"

namespace {
namespace EmvCardReader_test {

using LinuxLib::VariantMap;
using Tokens = std::vector<std::string>;

// Four bytes beginning with 08, the form ISO 14443-3 gives to a random UID, so the number
// identifies the session with the card rather than the card itself.
const std::vector<uint8_t> kTerminalUid{0x08, 0x12, 0x34, 0x56};

// Each test gets a simulated terminal whose answers come from the fixture's own members. The hooks
// capture `this` and look at m_tokens and m_error when they are called, so a test sets the next
// answer by assigning those members, also between a read and a write on the same reader.
class EmvReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before the factory call at the end of SetUp, which asks for the "EMV" template by
    // name.
    EMV::registerLayout();
    m_driver->placeEmvCard(kTerminalUid);
    // The first hook serves token requests and only counts them, the second serves writes and
    // keeps the trip data text it was handed. Both answer with the same m_tokens, so a test that
    // reads and then writes must replace the tokens in between if the two answers are to differ. A
    // result code other than 0 makes either hook report failure.
    m_driver->setEmvHooks({[this](Tokens& tokens, int& error) {
                             ++m_tokenRequests;
                             tokens = m_tokens;
                             error = m_error;
                             return m_error == 0;
                           },
                           [this](const std::string& tripData, Tokens& result, int& error) {
                             m_sent.push_back(tripData);
                             result = m_tokens;
                             error = m_error;
                             return m_error == 0;
                           },
                           nullptr});
    int type = 0;
    std::vector<uint8_t> uid, ats;
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test runs
    // with a null m_tag or m_reader.
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    ASSERT_EQ(type, NFC::Tag::EMV);
    m_tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(m_driver), type, uid, ats);
    m_reader = RFID::CardReaderFactory::createFromTemplateName("EMV", m_tag, {}, 0);
    ASSERT_NE(m_reader, nullptr);
  }

  // Nested JSON turns into slash-separated keys: {"tripData":{"tk":[{"id":1}]}} is reached as
  // "tripData/tk/0/id". Text that is not valid JSON throws from the parser and fails the test.
  static VariantMap request(const std::string& json) {
    VariantMap map;
    map.fromJson(nlohmann::json::parse(json));
    return map;
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(0);
  std::shared_ptr<NFC::Tag> m_tag;
  std::shared_ptr<RFID::CardReader> m_reader;
  // The terminal's next answer, by position. What a position means depends on the operation: a
  // read takes token, expiry and PAN, a write takes UID, token, brand and PAN.
  Tokens m_tokens;
  int m_error = 0;
  int m_tokenRequests = 0;
  // Trip data texts in the order the terminal received them. A refused write must leave this list
  // as it was.
  std::vector<std::string> m_sent;
};

// Two ways lead to the same reader class: asking for the template by name, and letting the factory
// choose from the tag with a default configuration.
TEST_F(EmvReader, FactoryBuildsItForTheTemplateAndForTheTerminalsCards) {
  EXPECT_NE(dynamic_cast<EMV::CardReader*>(m_reader.get()), nullptr);
  EXPECT_EQ(m_reader->name(), "EMV");
  const auto chosen = RFID::CardReaderFactory::create(RFID::Config(), m_tag, {});
  EXPECT_NE(dynamic_cast<EMV::CardReader*>(chosen.get()), nullptr);
}

// The terminal's list is read by position. Positions it leaves out become empty texts and a fourth
// token is ignored. The brand is worked out from the PAN: 4111111111111111 and 5500000000000004
// get one, while 371449635398431 and an empty PAN leave it empty.
TEST_F(EmvReader, ReadTurnsTheTerminalsTokensIntoTokenExpiryPanAndBrand) {
  struct Case {
    Tokens tokens;
    const char* token;
    const char* expiry;
    const char* pan;
    const char* brand;
  };
  const Case cases[] = {
      {{"TOK-1", "2712", "4111111111111111"}, "TOK-1", "2712", "4111111111111111", "VISA"},
      {{"TOK-2", "2801", "5500000000000004"}, "TOK-2", "2801", "5500000000000004", "MASTERCARD"},
      {{"TOK-3", "2902", "371449635398431"}, "TOK-3", "2902", "371449635398431", ""},
      {{"TOK-4", "3003", ""}, "TOK-4", "3003", "", ""},
      {{"TOK-5", "3104", "4111111111111111", "extra"}, "TOK-5", "3104", "4111111111111111", "VISA"},
      {{"TOK-6", "3205"}, "TOK-6", "3205", "", ""},
      {{"TOK-7"}, "TOK-7", "", "", ""},
      {{}, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tokens));
    m_tokens = c.tokens;
    const auto card = m_reader->read(0, 0);
    ASSERT_NE(card, nullptr);
    const VariantMap& data = card->data();
    // All four keys are there even when the terminal answers with an empty list, and no further
    // key slips into the record.
    EXPECT_EQ(data.size(), 4u);
    EXPECT_EQ(data["EMVtoken"].toString(), c.token);
    EXPECT_EQ(data["expDate"].toString(), c.expiry);
    EXPECT_EQ(data["PAN"].toString(), c.pan);
    EXPECT_EQ(data["cardBrand"].toString(), c.brand);
    // The type is checked as well as the text, because toString() would hide a PAN or an expiry
    // stored as a number.
    for (const char* key : {"EMVtoken", "expDate", "PAN", "cardBrand"})
      EXPECT_EQ(data[key].type(), LinuxLib::Variant::String) << key;
    EXPECT_EQ(card->name(), "EMV");
    EXPECT_EQ(card->type(), NFC::Tag::EMV);
  }
}

// Creating takes the same path as reading: the explicit read and the two creates make three token
// requests, whatever the prePerso flag says, and no trip data is sent.
TEST_F(EmvReader, CreateIsARead) {
  m_tokens = {"TOK", "2712", "5500000000000004"};
  const auto read = m_reader->read(3, 4);
  ASSERT_NE(read, nullptr);
  for (const bool prePerso : {true, false}) {
    const auto created = m_reader->create(prePerso);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->data(), read->data());
    EXPECT_EQ(created->uidstr(), read->uidstr());
  }
  EXPECT_EQ(m_tokenRequests, 3);
  EXPECT_TRUE(m_sent.empty());
}

// Codes from 0 move up by 400 (12 becomes 412, 39 becomes 439) and those from 200 move up by 270
// (205 becomes 475, 208 becomes 478). 209 and 999 stand outside both rules and become 100 and 900.
TEST_F(EmvReader, TerminalResultCodesBecomeCardManagerErrors) {
  EXPECT_EQ(EMV::CardReader::mapEMVerror(209), 100);
  EXPECT_EQ(EMV::CardReader::mapEMVerror(999), 900);
  EXPECT_EQ(EMV::CardReader::mapEMVerror(200), 470);
  EXPECT_EQ(EMV::CardReader::mapEMVerror(208), 478);
  EXPECT_EQ(EMV::CardReader::mapEMVerror(0), 400);
  EXPECT_EQ(EMV::CardReader::mapEMVerror(39), 439);

  struct Case {
    int terminal;
    RFID::Error::Code code;
  };
  for (const Case c : {Case{209, 100}, Case{205, 475}, Case{12, 412}, Case{999, 900}, Case{1, 401}}) {
    SCOPED_TRACE(c.terminal);
    m_error = c.terminal;
    EXPECT_EQ(m_reader->read(0, 0), nullptr);
    EXPECT_EQ(m_reader->error().code(), c.code);
    EXPECT_EQ(m_reader->error().what(), "readEMVtoken: " + NFC::EMV::errorstr(c.terminal));

    // A write needs a card read before it, so the terminal succeeds once here before it is made to
    // fail again. The same code then has to give the same error number on both operations, with
    // only the operation's name in front of the text differing.
    m_error = 0;
    m_tokens = {"TOK"};
    ASSERT_NE(m_reader->read(0, 0), nullptr);
    m_error = c.terminal;
    EXPECT_EQ(m_reader->write(request(R"({"tripData":{"tk":[{"id":1}]}})")), nullptr);
    EXPECT_EQ(m_reader->error().code(), c.code);
    EXPECT_EQ(m_reader->error().what(), "writeTripData: " + NFC::EMV::errorstr(c.terminal));
  }
}

TEST_F(EmvReader, WriteHandsTheTripDataToTheTerminalAndRecordsItsTokens) {
  m_tokens = {"TOK", "2712", "4111111111111111"};
  ASSERT_NE(m_reader->read(0, 0), nullptr);
  // A write's answer is ordered differently from a read's: UID first, then token, brand and PAN.
  // The brand is taken as the terminal gives it, and there is no expiry among the four.
  m_tokens = {"UID-FROM-TERMINAL", "TOK-NEW", "MASTERCARD", "5500000000000004"};
  const VariantMap trip =
      request(R"({"tripData":{"tk":[{"id":7,"fare":250}],"route":"12"},"PAN":"4111111111111111"})");
  const auto card = m_reader->write(trip);
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(m_sent.size(), 1u);
  // The text holds only what lies under tripData, so the PAN given beside it is not sent.
  // nlohmann's objects keep their keys sorted, which puts "route" before "tk" and "fare" before
  // "id" although the request had them the other way round.
  EXPECT_EQ(m_sent[0], R"({"route":"12","tk":[{"fare":250,"id":7}]})");
  EXPECT_EQ(card->uidstr(), "UID-FROM-TERMINAL");
  const VariantMap& data = card->data();
  EXPECT_EQ(data["EMVtoken"].toString(), "TOK-NEW");
  EXPECT_EQ(data["cardBrand"].toString(), "MASTERCARD");
  // The terminal's PAN replaces the one the caller put in the request.
  EXPECT_EQ(data["PAN"].toString(), "5500000000000004");
  EXPECT_EQ(data["expDate"].toString(), "");
  EXPECT_EQ(data[EMV::CardReader::SentTripDataKey].toString(), m_sent[0]);
  EXPECT_EQ(data["tripData/tk/0/id"], trip["tripData/tk/0/id"]);
  // The record, request and trip data text together, still makes one JSON document.
  const nlohmann::json json = data.toJson();
  EXPECT_EQ(json["tripData"]["route"], "12");
  // The variant map's JSON form shows a text holding an object as that object.
  const nlohmann::json& sent = json[EMV::CardReader::SentTripDataKey];
  EXPECT_EQ(sent.is_string() ? sent.get<std::string>() : sent.dump(), m_sent[0]);
  // The written record becomes the reader's active card, in place of the one from the earlier
  // read.
  EXPECT_EQ(m_reader->activeCard()->data(), data);
}

// The record starts from the request and not from the earlier read, so the token and PAN read
// before do not reappear when the terminal leaves them out. The expiry is emptied even though the
// request carried "2712".
TEST_F(EmvReader, WriteWithOneTokenChangesOnlyTheUidAndClearsTheExpiry) {
  m_tokens = {"TOK", "2712", "4111111111111111"};
  ASSERT_NE(m_reader->read(0, 0), nullptr);
  m_tokens = {"NEW-UID"};
  const auto card = m_reader->write(request(R"({"tripData":{"tk":[1]},"expDate":"2712"})"));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->uidstr(), "NEW-UID");
  EXPECT_FALSE(card->data().exists("EMVtoken"));
  EXPECT_FALSE(card->data().exists("PAN"));
  EXPECT_EQ(card->data()["expDate"].toString(), "");
}

TEST_F(EmvReader, WriteWithNoTicketsHandsAnEmptyTripDataText) {
  m_tokens = {"TOK"};
  ASSERT_NE(m_reader->read(0, 0), nullptr);
  VariantMap empty;
  // The key is present with a null value. That is enough to pass the check for tickets, but the
  // terminal gets an empty text, without the route, and the record keeps no sent trip data.
  empty["tripData/tk"] = LinuxLib::Variant();
  empty["tripData/route"] = std::string("12");
  const auto card = m_reader->write(empty);
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(m_sent.size(), 1u);
  EXPECT_EQ(m_sent[0], "");
  EXPECT_FALSE(card->data().exists(EMV::CardReader::SentTripDataKey));
}

TEST_F(EmvReader, RefusedWritesRecordWhyAndNeverReachTheTerminal) {
  // No card read yet on this reader.
  EXPECT_EQ(m_reader->write(request(R"({"tripData":{"tk":[1]}})")), nullptr);
  // The missing read is reported even though the request itself is well formed.
  EXPECT_EQ(m_reader->error().code(), 202);
  EXPECT_EQ(m_reader->error().what(), "writeTripData: No card was read on the terminal before the write");

  m_tokens = {"TOK"};
  ASSERT_NE(m_reader->read(0, 0), nullptr);
  // Neither request has anything under tripData/tk: the first holds only a route, the second has a
  // text where the group should be.
  for (const char* json : {R"({"tripData":{"route":"12"}})", R"({"tripData":"text"})"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(m_reader->write(request(json)), nullptr);
    EXPECT_EQ(m_reader->error().code(), 202);
    EXPECT_EQ(m_reader->error().what(), "writeTripData: The request holds no tickets under 'tripData/tk'");
  }
  // A key that is neither trip data nor a key of the record, beside the tickets or alone; a
  // sibling whose name only starts as "tripData" does is not trip data either.
  for (const auto& [json, key] : {std::pair{R"({"other":1})", "other"},
                                  {R"({"tripData":{"tk":[1]},"other":1})", "other"},
                                  {R"({"tripData":{"tk":[1]},"tripDataX":1})", "tripDataX"},
                                  {R"({"tripData":{"tk":[1]},"tripDataX":{"tk":[1]}})", "tripDataX/tk/0"}}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(m_reader->write(request(json)), nullptr);
    EXPECT_EQ(m_reader->error().code(), 202);
    // The prefix "write:" instead of "writeTripData:" shows that unknown keys are looked for
    // first: {"other":1} has no tickets either, yet the key is what gets named. The key is given
    // with its full path, as in "tripDataX/tk/0".
    EXPECT_EQ(m_reader->error().what(),
              std::string("write: ") + key + ": no such key in EMV card data; nothing was written");
  }
  // A map that cannot become JSON: a key that is a value and a group at once.
  VariantMap clash;
  // The flat map accepts both keys side by side. The conflict only shows when they are nested into
  // JSON, where tripData cannot be a text and an object at once.
  clash["tripData"] = std::string("x");
  clash["tripData/tk"] = 1;
  EXPECT_EQ(m_reader->write(clash), nullptr);
  EXPECT_EQ(m_reader->error().what().rfind("writeTripData: The request cannot be read as JSON", 0), 0u)
      << m_reader->error().what();
  EXPECT_TRUE(m_sent.empty());
}

TEST_F(EmvReader, TokensAndPansNeverReachTheLog) {
  TestSupport::LogCapture capture;
  m_tokens = {"TOKSECRET123", "2712", "4111222233334444"};
  ASSERT_NE(m_reader->read(0, 0), nullptr);
  m_tokens = {"UIDSECRET9", "TOKSECRET456", "VISA", "4999888877776666"};
  ASSERT_NE(m_reader->write(request(R"({"tripData":{"tk":[{"id":1}]}})")), nullptr);
  const std::string log = capture.text();
  // Proves that the capture received the reader's output. Without it, an empty log would pass the
  // search for secrets below.
  EXPECT_NE(log.find("Operation completed in"), std::string::npos) << log;
  for (const char* secret :
       {"TOKSECRET123", "4111222233334444", "UIDSECRET9", "TOKSECRET456", "4999888877776666"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

}  // namespace EmvCardReader_test
}  // namespace
