// The PinexDESv1 reader on the DESFire and MIFARE SAM models, on card images written by hand
// from the layout's tables: what each file's bits become in the card data, the read order
// and where a failure ends it (under which name), and a write that sends nothing: the record
// read goes back as it is, a change is refused by name.
// ctest-labels: pinex desfire

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Korvel/Cards/PinexDESv1/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "NFC/Protocols/QJsam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/cards/PinexRig.h"
#include "tests/support/LogCapture.h"

namespace {
namespace PinexDESv1_test {

using namespace PinexTest;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using Fields = std::vector<std::pair<unsigned, uint64_t>>;
using View = std::map<std::string, std::string>;

// The entries under `prefix`, each as "u:<number>" or "s:<text>", for readable differences.
View view(const VariantMap& data, const std::string& prefix = "") {
  View out;
  for (const auto& [key, value] : data) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const char* type = value.type() == Variant::UInt ? "u:" : value.type() == Variant::String ? "s:" : "?:";
    out[key] = type + value.toString();
  }
  return out;
}

// A text field's bytes: `bytes` whole, then the last `bits` bits of `last`.
void appendText(Fields& fields, const Bytes& bytes, unsigned bits, uint8_t last) {
  for (const uint8_t b : bytes) fields.push_back({8, b});
  fields.push_back({bits, last});
}

class PinexReader : public PinexRig {
 protected:
  std::shared_ptr<RFID::Card> readImage(const PinexImage& image) {
    loadImage(image);
    m_reader = makeReader(insertSam());
    return m_reader->read(0, 0);
  }

  std::shared_ptr<PinexDESv1::CardReader> m_reader;
};

// ---- Reading ----

TEST_F(PinexReader, AllZeroFilesGiveOnlyTheFieldsThatAreAlwaysThere) {
  PinexImage image;
  image.counters = {5, 0, 7, 0x7FFFFFFF};
  const auto card = readImage(image);
  ASSERT_TRUE(card) << m_reader->error().what();
  View expected{{"env/applicationVersionNumber", "u:0"},
                {"activeContracts/contractsNr", "u:0"},
                {"counter1", "u:5"},
                {"counter2", "u:0"},
                {"counter3", "u:7"},
                {"counter4", "u:2147483647"}};
  for (int n = 1; n <= 4; ++n) {
    const std::string log = "eventLog" + std::to_string(n) + "/";
    expected[log + "eventDateStamp"] = "s:1997-01-01";
    expected[log + "eventTimeStamp"] = "s:00:00:00";
    expected[log + "specialEventNumber"] = "u:0";
  }
  for (int n = 1; n <= 3; ++n) {
    const std::string event = "specialEvent" + std::to_string(n) + "/";
    expected[event + "eventDateStamp"] = "s:1997-01-01";
    expected[event + "eventTimeStamp"] = "s:00:00:00";
  }
  EXPECT_EQ(view(card->data()), expected);
  EXPECT_EQ(card->name(), "PinexDESv1");

  // Environment, contract list, event logs, special events, counters, contracts.
  const std::vector<unsigned> order{0,  2,  3,  4,  5,  6,  9,  10, 11, 12, 13,
                                    14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
  EXPECT_EQ(filesRead(), order);
  // One counter authentication (two card frames) serves all four counters.
  size_t authentications = 0;
  for (const uint8_t code : commandCodes()) authentications += code == 0x0A;
  EXPECT_EQ(authentications, 1u);
}

struct EnvironmentCase {
  const char* name;
  Fields fields;
  View expected;  // every "env/" and "holder/" entry
};

std::ostream& operator<<(std::ostream& out, const EnvironmentCase& c) {
  return out << c.name;
}

class PinexEnvironment : public PinexReader, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(PinexEnvironment, DecodesTheFieldsItsBitmapsAnnounce) {
  PinexImage image;
  image.files[0] = bitStream(GetParam().fields);
  const auto card = readImage(image);
  ASSERT_TRUE(card) << m_reader->error().what();
  View env = view(card->data(), "env/");
  View holder = view(card->data(), "holder/");
  env.insert(holder.begin(), holder.end());
  EXPECT_EQ(env, GetParam().expected);
}

Fields namesFields() {
  Fields fields{{6, 1}, {7, 0}, {8, 0x03}, {2, 0b01}};
  appendText(fields, fromHex("4DFC6C6C657220202020"), 5, 0);  // surname "Müller    "
  fields.push_back({2, 0b10});
  appendText(fields, fromHex("4BF862656E6861766E0000000000"), 3, 5);  // birth place "København"
  return fields;
}

INSTANTIATE_TEST_SUITE_P(
    Files, PinexEnvironment,
    ::testing::Values(
        // Environment bitmap 0x41: the network id, then the 2-bit data bitmap and both its
        // fields; holder bitmap 0x40: two profiles, with different fields each.
        EnvironmentCase{"EnvironmentBitmap41AndTwoProfiles",
                        {{6, 5},
                         {7, 0x41},
                         {24, 0x000301},
                         {2, 0b11},
                         {1, 1},
                         {10, 0b1010101011},
                         {8, 0x40},
                         {4, 2},
                         {3, 0b011},
                         {24, 0x000A0B},
                         {8, 7},
                         {3, 0b100},
                         {14, 365}},
                        {{"env/applicationVersionNumber", "u:5"},
                         {"env/networkId", "s:301"},
                         {"env/dataCardStatus", "u:1"},
                         {"env/data2", "s:AA03"},
                         {"holder/profilesNr", "u:2"},
                         {"holder/profiles/0/networkId", "u:2571"},
                         {"holder/profiles/0/profileNumber", "u:7"},
                         {"holder/profiles/1/profileValidityEndDate", "s:1998-01-01"}}},
        // Every environment field but the data bitmap, in card order.
        EnvironmentCase{"EveryEnvironmentField",
                        {{6, 63},
                         {7, 0x3F},
                         {24, 0xABCDEF},
                         {8, 0x12},
                         {14, 16383},
                         {11, 2047},
                         {16, 0xBEEF},
                         {32, 0xDEADBEEF},
                         {8, 0}},
                        {{"env/applicationVersionNumber", "u:63"},
                         {"env/networkId", "s:ABCDEF"},
                         {"env/applicationIssuerId", "u:18"},
                         {"env/applicationValidityEndDate", "s:2041-11-09"},
                         {"env/payMethod", "u:2047"},
                         {"env/authenticator", "u:48879"},
                         {"env/selectList", "u:3735928559"}}},
        // Holder bits 1 and 7: the birth date (BCD), then the 12-bit data bitmap with the card
        // status and the first and last profile start dates.
        EnvironmentCase{
            "BirthDateAndHolderData",
            {{6, 2}, {7, 0}, {8, 0x82}, {2, 0b01}, {32, 0x19750402}, {12, 0x901}, {4, 9}, {14, 1}, {14, 2}},
            {{"env/applicationVersionNumber", "u:2"},
             {"holder/birthDate", "s:1975-04-02"},
             {"holder/dataCardStatus", "u:9"},
             {"holder/dataProfileStartDate1", "s:1997-01-02"},
             {"holder/dataProfileStartDate4", "s:1997-01-03"}}},
        // Name and place bytes are ISO-8859-1 characters, byte for byte.
        EnvironmentCase{"NamesAreLatin1",
                        namesFields(),
                        {{"env/applicationVersionNumber", "u:1"},
                         {"holder/surname", std::string("s:M\xC3\xBCller    ") + '\0'},
                         {"holder/birthPlace",
                          std::string("s:K\xC3\xB8") + "benhavn" + std::string(5, '\0') + "\x05"}}}));

TEST_F(PinexReader, TheEnvironmentFixtureIsTheBitStreamWrittenOut) {
  // The first case's fields, packed by hand.
  EXPECT_EQ(toHex(bitStream({{6, 5},
                             {7, 0x41},
                             {24, 0x000301},
                             {2, 0b11},
                             {1, 1},
                             {10, 0b1010101011},
                             {8, 0x40},
                             {4, 2},
                             {3, 0b011},
                             {24, 0x000A0B},
                             {8, 7},
                             {3, 0b100},
                             {14, 365}})),
            "160800180FAAD00980050583C05B400000000000000000000000000000");
}

TEST_F(PinexReader, NamesWithBytesAbove7FStillConvertToJson) {
  PinexImage image;
  image.files[0] = bitStream(namesFields());
  const auto card = readImage(image);
  ASSERT_TRUE(card) << m_reader->error().what();
  nlohmann::json json;
  ASSERT_NO_THROW(json = card->data().toJson());
  EXPECT_EQ(json["holder"]["surname"].get<std::string>().substr(0, 7), "M\xC3\xBCller");
  EXPECT_NO_THROW(json.dump());
}

TEST_F(PinexReader, ContractListEntries) {
  PinexImage image;
  // Three entries: provider and type announced; neither; bit 0 only, which announces nothing
  // that is read, so priority and index follow at once.
  image.files[2] = bitStream({{4, 3},
                              {3, 0b110},
                              {4, 5},
                              {8, 0x21},
                              {4, 1},
                              {5, 9},
                              {3, 0b000},
                              {4, 2},
                              {5, 31},
                              {3, 0b001},
                              {4, 15},
                              {5, 0}});
  const auto card = readImage(image);
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_EQ(view(card->data(), "activeContracts/"),
            (View{{"activeContracts/contractsNr", "u:3"},
                  {"activeContracts/contractList/0/providerId", "u:5"},
                  {"activeContracts/contractList/0/type", "u:33"},
                  {"activeContracts/contractList/0/priority", "u:1"},
                  {"activeContracts/contractList/0/index", "u:9"},
                  {"activeContracts/contractList/1/priority", "u:2"},
                  {"activeContracts/contractList/1/index", "u:31"},
                  {"activeContracts/contractList/2/priority", "u:15"},
                  {"activeContracts/contractList/2/index", "u:0"}}));
}

TEST_F(PinexReader, EventLogAndSpecialEventFields) {
  PinexImage image;
  // Event log 2: network id, result and the event data (first stamp date and time, route
  // direction); special event 3 after it with provider and pointer.
  image.files[4] = bitStream({{14, 365},
                              {11, 90},
                              {28, (1u << 27) | (1u << 3) | (1u << 1)},
                              {24, 0x123456},
                              {8, 0x2A},
                              {5, 0b10011},
                              {14, 0},
                              {11, 1439},
                              {2, 2},
                              {4, 3},
                              {4, 0b1010},
                              {8, 0x55},
                              {5, 17}});
  // Special event 2: display data and location type; its last field is the event data bitmap.
  image.files[10] = bitStream({{14, 2}, {11, 2047}, {28, (1u << 16) | 1u}, {8, 9}, {5, 31}});
  const auto card = readImage(image);
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_EQ(view(card->data(), "eventLog2/"), (View{{"eventLog2/eventDateStamp", "s:1998-01-01"},
                                                    {"eventLog2/eventTimeStamp", "s:01:30:00"},
                                                    {"eventLog2/eventNetworkId", "u:1193046"},
                                                    {"eventLog2/eventResult", "u:42"},
                                                    {"eventLog2/eventData/dateFirstStamp", "s:1997-01-01"},
                                                    {"eventLog2/eventData/timeFirstStamp", "s:23:59:00"},
                                                    {"eventLog2/eventData/routeDirection", "u:2"},
                                                    {"eventLog2/specialEventNumber", "u:3"},
                                                    {"eventLog2/specialEvent/provider", "u:85"},
                                                    {"eventLog2/specialEvent/pointer", "u:17"}}));
  EXPECT_EQ(view(card->data(), "specialEvent2/"), (View{{"specialEvent2/eventDateStamp", "s:1997-01-03"},
                                                        {"specialEvent2/eventTimeStamp", "s:10:07:00"},
                                                        {"specialEvent2/eventDisplayData", "u:9"},
                                                        {"specialEvent2/eventLocationType", "u:31"}}));
}

TEST_F(PinexReader, ContractFields) {
  PinexImage image;
  // Contract 2: provider, validity end date, status is absent; the data bitmap announces the
  // validity zones, the start time and the validity journeys.
  image.files[17] = bitStream({{7, 0b1010001},
                               {8, 0x11},
                               {2, 0b10},
                               {14, 16383},
                               {17, (1u << 16) | (1u << 10) | (1u << 2)},
                               {8, 3},
                               {8, 4},
                               {11, 1440},
                               {16, 0xBEEF}});
  const auto card = readImage(image);
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_EQ(view(card->data(), "contract"), (View{{"contract2/provider", "u:17"},
                                                  {"contract2/validityEndDate", "s:2041-11-09"},
                                                  {"contract2/dataValidityZone1", "u:3"},
                                                  {"contract2/dataValidityZone2", "u:4"},
                                                  {"contract2/validityStartTime", "s:00:00:00"},
                                                  {"contract2/dataValidityJourneys", "u:48879"}}));
}

// The data bitmap is 17 bits wide, as the card's issuer gives it, so its 18th field (behind
// bit 17) can never be announced: the first data field starts right after the 17 bits.
TEST_F(PinexReader, TheContractDataBitmapIsSeventeenBitsWide) {
  PinexImage image;
  image.files[16] = bitStream({{7, 1u << 6}, {17, 1}, {16, 0x1111}, {16, 0x2222}, {16, 0x3333}});
  const auto card = readImage(image);
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_EQ(view(card->data(), "contract1/"), (View{{"contract1/dataValidityZones48_1", "u:4369"},
                                                    {"contract1/dataValidityZones48_2", "u:8738"},
                                                    {"contract1/dataValidityZones48_3", "u:13107"}}));
}

// ---- Where a read ends ----

struct FailureCase {
  const char* name;
  unsigned file;
  Fields fields;
  const char* operation;  // the error's operation
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
  return out << c.name;
}

class PinexTakePastTheEnd : public PinexReader, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PinexTakePastTheEnd, EndsTheReadUnderTheDecodingStepsName) {
  PinexImage image;
  image.files[GetParam().file] = bitStream(GetParam().fields);
  TestSupport::LogCapture log;
  EXPECT_FALSE(readImage(image));
  const RFID::Error& error = m_reader->error();
  EXPECT_EQ(error.code(), 202);
  const std::string text = error.what();
  EXPECT_EQ(text.rfind(std::string(GetParam().operation) + ": Cannot take ", 0), 0u) << text;
  EXPECT_NE(log.text().find(std::string("ERROR: Operation '") + GetParam().operation + "' failed"),
            std::string::npos);
  // Nothing after the failing file was read.
  EXPECT_EQ(filesRead().back(), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PinexTakePastTheEnd,
    ::testing::Values(
        // Every environment field and both names: 6+7+24+8+14+11+16+32+2+8+2+85+85 bits.
        FailureCase{
            "Environment",
            0,
            {{6, 0}, {7, 0x3F}, {24, 0}, {8, 0}, {14, 0}, {11, 0}, {16, 0}, {32, 0}, {8, 0x01}, {2, 0b11}},
            "readEnvFile"},
        // A take fails only where a field is wider than what is left of the buffer, which
        // shrinks by the whole bytes of each take: the environment and holder numbers take
        // whole bytes, three profiles one byte each, and the fourth's date finds none left.
        FailureCase{"Profiles",
                    0,
                    {{6, 0},
                     {7, 0b0110011},
                     {24, 0},
                     {8, 0},
                     {16, 0},
                     {32, 0},
                     {8, 0b01111000},
                     {32, 0},
                     {24, 0},
                     {32, 0},
                     {4, 4},
                     {3, 0b010},
                     {8, 0},
                     {3, 0b010},
                     {8, 0},
                     {3, 0b010},
                     {8, 0},
                     {3, 0b111}},
                    "fillHolderProfile"},
        // Every event field: 342 bits behind the bitmap.
        FailureCase{"EventLog", 5, {{14, 0}, {11, 0}, {28, 0xFFFFFFF}}, "fillEventLog"},
        FailureCase{"SpecialEvent", 11, {{14, 0}, {11, 0}, {28, 0xFFFFFFF}}, "fillSpecialEvent"},
        // A contract with every data bit set: 306 bits behind the data bitmap.
        FailureCase{"ContractData", 16, {{7, 1u << 6}, {17, 0x1FFFF}}, "fillContractData"}));

// Fifteen entries shrink a 29-byte file by at most 15 bytes, so only a shorter stream shows
// under which name an entry's take past the end is recorded.
TEST(PinexDecoder, AContractListEntryPastTheEndIsTheEntrysFailure) {
  LinuxLib::VariantMap data;
  try {
    PinexDESv1::decodeFile(PinexDESv1::contractListLayout(), 0, bitStream({{4, 2}, {3, 0b110}}, 1), data);
    ADD_FAILURE() << "no failure";
  } catch (const PinexDESv1::FieldError& e) {
    EXPECT_EQ(e.step(), "fillContractList");
  }
  EXPECT_EQ(data["activeContracts/contractsNr"].toString(), "2");
}

// The decoder writes date and time texts by calendar arithmetic; they must be the codecs'.
TEST(PinexDecoder, DateAndTimeTextsAreTheCodecs) {
  for (unsigned days = 0; days < 16384; days += days < 16370 ? 13 : 1) {
    const Bytes stream = bitStream({{14, days}});
    LinuxLib::VariantMap data;
    PinexDESv1::decodeFile(PinexDESv1::eventLogLayout(), 1, stream, data);
    Bytes copy = stream;
    ASSERT_EQ(data["eventLog1/eventDateStamp"].toString(),
              PinexDESv1::popDateDataC(copy).toString("%Y-%m-%d"))
        << days;
  }
  for (unsigned minutes = 0; minutes < 2048; ++minutes) {
    const Bytes stream = bitStream({{14, 0}, {11, minutes}});
    LinuxLib::VariantMap data;
    PinexDESv1::decodeFile(PinexDESv1::eventLogLayout(), 1, stream, data);
    Bytes copy(stream.begin() + 1, stream.end());
    PinexDESv1::popBits(copy, 6);
    ASSERT_EQ(data["eventLog1/eventTimeStamp"].toString(), PinexDESv1::popTime2(copy).toString("%H:%M:%S"))
        << minutes;
  }
}

TEST_F(PinexReader, CountersTheSamKeyCannotAuthenticateEndTheReadAfterTheSpecialEvents) {
  loadImage(PinexImage{});
  m_reader = makeReader(insertSam(fromHex("FFEEDDCCBBAA99887766554433221100")));
  EXPECT_FALSE(m_reader->read(0, 0));
  EXPECT_EQ(std::string(m_reader->error().what()).rfind("authenticate: ", 0), 0u) << m_reader->error().what();
  EXPECT_EQ(filesRead(), (std::vector<unsigned>{0, 2, 3, 4, 5, 6, 9, 10, 11}));
}

// ---- write ----

TEST_F(PinexReader, TheRecordReadWrittenBackSendsNothingAndAChangeIsRefusedByName) {
  PinexImage image;
  image.counters = {1, 2, 3, 4};
  const auto read = readImage(image);
  ASSERT_TRUE(read);
  const Json before = m_card->saveState();
  m_card->journal().clear();
  const auto card = m_reader->write(read->data());
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_EQ(card->data(), read->data());

  // This side does not write the card's files: a change fails, naming it, and is not kept.
  const struct {
    const char* key;
    Variant value;
  } changes[] = {{"counter1", Variant(99u)}, {"anything/else", Variant("text")}};
  for (const auto& change : changes) {
    VariantMap given = read->data();
    given.set(change.key, change.value);
    EXPECT_FALSE(m_reader->write(given)) << change.key;
    EXPECT_EQ(m_reader->error().what().rfind(std::string("write: ") + change.key + ": ", 0), 0u)
        << m_reader->error().what();
  }
  EXPECT_TRUE(m_card->journal().commands().empty());
  EXPECT_EQ(m_card->saveState(), before);
  EXPECT_EQ(m_reader->activeCard()->data(), read->data());
}

TEST_F(PinexReader, WriteWithoutAnEarlierReadReadsFirst) {
  loadImage(PinexImage{});
  m_reader = makeReader(insertSam());
  VariantMap given;
  given["counter2"] = 0u;
  const auto card = m_reader->write(given);
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_EQ(card->data(), given);
  EXPECT_EQ(filesRead().size(), 21u);
}

// ---- The factory ----

TEST_F(PinexReader, TheFactoryHandsTheFirstMifareSamAndTheDefaultApplication) {
  PinexDESv1::registerLayout();
  loadImage(PinexImage{});
  const auto mifare = insertSam();
  m_driver->insertSam(1, std::make_shared<Sim::QjSam>());
  auto channel = std::make_shared<NFC::ISO7816>(m_driver, 1);
  Bytes atr;
  ASSERT_TRUE(channel->powerOn(&atr));
  const RFID::CardReaderFactory::Sams sams{std::make_shared<NFC::QJsam>(channel, atr), mifare};

  auto reader = RFID::CardReaderFactory::createFromTemplateName("PinexDESv1", m_tag, sams, 0);
  ASSERT_TRUE(reader);
  const auto card = reader->read(0, 0);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(card->data()["counter1"].toString(), "0");

  // Another application asked for is the one selected.
  reader = RFID::CardReaderFactory::createFromTemplateName("PinexDESv1", m_tag, sams, 0x123456);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->read(0, 0));
  EXPECT_EQ(std::string(reader->error().what()).rfind("selectApplication: ", 0), 0u);
}

}  // namespace PinexDESv1_test
}  // namespace
