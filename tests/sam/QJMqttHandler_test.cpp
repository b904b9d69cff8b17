// The QJ SAM command handler against the QJ SAM model behind Sim::Driver: the 34 commands as
// one case table of good, missing and bad arguments, the order in which the card and ticket
// commands read theirs, a SAM reload through both halves of its host exchange, the status map,
// the host serial number's byte order and the BCD dates, also under another local time zone.

#include "Korvel/SAM/QJMqttHandler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "Korvel/SAM/SamCommandProtocol.h"
#include "sim/driver/Driver.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {
namespace QJMqttHandler_test {

using NFC::QJsam;
using nlohmann::json;
using RFID::QJMqttHandler;
using TestSupport::fromHex;
using TestSupport::toHex;
using Bytes = std::vector<uint8_t>;

// SetUp stores the master keys under kCardKeyNo and kTicketKeyNo, and the commands pass the same
// numbers as "key" and "IDkey". If a number changes in only one of the two places, the command
// asks for a key the model was not given here.
constexpr uint8_t kIdCenter = 0x11, kVkset = 0x22, kCardKeyNo = 0x02, kTicketKeyNo = 0x05;
const Bytes kCardMaster = fromHex("101112131415161718191A1B1C1D1E1F");
const Bytes kTicketMaster = fromHex("202122232425262728292A2B2C2D2E2F");
const Bytes kHostKey = fromHex("303132333435363738393A3B3C3D3E3F");
// Byte strings travel as two hex digits per byte, so this is 8 bytes, kUid is 7 and kPlain12 is
// 12.
const std::string kDivInput = "0011223344556677";
const std::string kUid = "04A1B2C3D4E5F6";
const std::string kPlain12 = "A0A1A2A3A4A5A6A7A8A9AAAB";
const std::string kPurse = "5050505050505001";
const std::string kParamValue(130, '0');  // a parameter value fills 65 bytes

// Four bytes, most significant first: 500 is 0x1F4 and gives 00 00 01 F4. The reload signature is
// computed over amounts in this form.
Bytes be32(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// Appends the parts in the order given, with no separators or lengths, so the caller's order is
// the byte order of the result.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A selected QJ SAM model in slot 0 with card, ticket and host keys and some balance.
class QjSamCommands : public ::testing::Test {
 protected:
  // The steps depend on each other: the model is inserted before the channel powers it on,
  // power-on yields the ATR that QJsam is built with, and selectFile goes through that QJsam. The
  // case table also calls this again for each case, which replaces the model and the QJsam while
  // the driver stays.
  void SetUp() override {
    m_model = std::make_shared<Sim::QjSam>();
    m_model->keys().cardMaster[kCardKeyNo] = kCardMaster;
    m_model->keys().ticket[kTicketKeyNo] = kTicketMaster;
    m_model->keys().host = kHostKey;
    // The reload and balance tests compute their expected figures from these, for example 5000 +
    // 500 = 5500, so a change here has to be carried over to them.
    m_model->balances() = {
        .samTransSN = 41, .valueBal = 5000, .countBal = 12, .daysBal = 30, .minutesBal = 600};
    m_driver->insertSam(0, m_model, m_model->atr());
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, 0);
    Bytes atr;
    ASSERT_TRUE(channel->powerOn(&atr));
    m_sam = std::make_shared<QJsam>(channel, atr);
    QJsam::SAMinfo info;
    ASSERT_EQ(m_sam->selectFile(info), 0u);
    // Selecting the file leaves entries in the journal. Clearing it last lets a test read an empty
    // journal as "this command sent nothing" and entry 0 as the first command it sent.
    m_model->journal().clear();
  }

  // Each call builds a new handler around the same QJsam, so what the second half of an exchange
  // needs from the first has to live in the QJsam or the model, not in the handler. The reply
  // comes back through data, the outcome as the returned error.
  RFID::Error run(const std::string& command, const json& args, json& data) {
    return QJMqttHandler(m_sam).command(0, command, args, data);
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<Sim::QjSam> m_model;
  std::shared_ptr<QJsam> m_sam;
};

// Expected outcome of a case: a code, or any refusal of the SAM itself.
constexpr RFID::Error::Code kSamRefuses = -2;

// Code 0 stands for success, 306 for arguments the handler refuses, 305 for a command name it does
// not know, and kSamRefuses for arguments that pass the handler but are turned down afterwards.
// Besides the code, the loop checks whether a reply was written and whether the SAM was reached.
TEST_F(QjSamCommands, EveryCommandWithGoodMissingAndBadArguments) {
  struct Case {
    std::string command;
    json args;
    RFID::Error::Code code;
  };
  // Sixteen digits are 8 bytes; encRndAI takes the string twice and so has 16 bytes.
  const std::string rndB = std::string(16, '0');
  // These base objects hold well-formed arguments, and most variants below change or drop a single
  // one, so that a 306 can be traced to that argument.
  const json cardAuth = {{"key", kCardKeyNo},
                         {"rndB", rndB},
                         {"divinput", kDivInput},
                         {"IDcenter", kIdCenter},
                         {"VKSETissuer", kVkset}};
  // The encData here is 16 bytes of 0xAA: valid hex that reaches the SAM but was not encrypted for
  // this ticket. There is no "trt" or "plainData", so the encrypt cases have to add them.
  const json ticket = {{"IDkey", kTicketKeyNo}, {"IDcenter", kIdCenter}, {"VKSETissuer", kVkset},
                       {"uid", kUid},           {"counter", "00000007"}, {"encData", std::string(32, 'A')}};
  const json keySet = {{"algoId", 1},  {"issuerId", 1}, {"keyData", std::string(56, '0')},
                       {"keyVer", 2},  {"keyNum", 1},   {"samId", "0102030405060708"},
                       {"keyType", 1}, {"samType", 1}};
  // Well-formed but not signed with the host key, and no initLoadSAMbalance precedes it in its
  // case. The handler therefore passes it on and the refusal comes after the SAM has been reached.
  const json reload = {{"loadType", 1},
                       {"valueBal", 500},
                       {"countBal", 3},
                       {"daysBal", 0},
                       {"minutesBal", 0},
                       {"hostTransSN", 77},
                       {"date", "2026-12-14T09:30:00Z"},
                       {"sign2", "00000000"},
                       {"hostRandom", "1122334455667788"}};
  // balEp lies above the largest signed 32-bit number, so the good case also shows that the upper
  // half of the unsigned range is accepted.
  const json sind = {{"idCenter", kIdCenter}, {"vkset", kVkset}, {"trt", 9},           {"idEp", kPurse},
                     {"ntEp", 0x01020304},    {"mDa", 250},      {"balEp", 0xFFFFFFF0}};
  // The object is taken by value, so the shared base stays as it is for later rows. An existing
  // name is overwritten and a new one added: "key" becomes 257 in one row, while "trt" is added in
  // another.
  auto with = [](json args, const std::string& name, const json& value) {
    args[name] = value;
    return args;
  };
  auto without = [](json args, const std::string& name) {
    args.erase(name);
    return args;
  };
  // The bad values probe different limits: 257 is too big for a byte and 4294967296 is one more
  // than 32 bits hold; "abc" and the 15-digit samId have odd lengths and "0G" has a digit that is
  // not hex; 1 is no boolean, true no number and "1" no integer; the date has month 13. Commands
  // that need no arguments are tried with null, an empty object and an unused name.
  const Case cases[] = {
      {"authenticatePICCPart1", cardAuth, 0},
      {"authenticatePICCPart1", with(cardAuth, "key", 257), 306},
      {"authenticatePICCPart1", with(cardAuth, "rndB", "abc"), 306},
      {"authenticatePICCPart1", without(cardAuth, "VKSETissuer"), 306},
      {"authenticatePICCPart2", {{"encRndAI", rndB + rndB}}, kSamRefuses},
      {"authenticatePICCPart2", {{"encRndAI", 5}}, 306},
      {"generateMac", {{"data", "0011"}}, kSamRefuses},
      {"generateMac", {{"data", ""}}, 306},
      {"generateMac", {{"data", nullptr}}, 306},
      {"generateMACforReload", {{"data", "0011"}}, kSamRefuses},
      {"generateMACforReload", {{"data", ""}}, 306},
      {"verifyMac", {{"data", nullptr}}, 306},
      {"verifyMac", {{"data", "0G"}}, 306},
      {"initSAMforCardReload", with(cardAuth, "trt", 9), 0},
      {"initSAMforCardReload", cardAuth, 306},
      {"initSAMforCardReload", with(cardAuth, "trt", true), 306},
      {"debitSAMforCardReload",
       {{"IDcenter", kIdCenter},
        {"VKSETissuer", kVkset},
        {"trt", 9},
        {"divinput", kDivInput},
        {"transCnt", "00000001"},
        {"balanceOrPriceAmt", "00000064"},
        {"encRndAI", rndB + rndB},
        {"nativeCMD", "C00100000A"}},
       kSamRefuses},
      {"debitSAMforCardReload", {{"IDcenter", kIdCenter}}, 306},
      {"checkIssueCertUL48", with(without(ticket, "encData"), "issueDate", "2A51") /* no cert */, 306},
      {"checkIssueCertUL48",
       {{"IDkey", kTicketKeyNo},
        {"IDcenter", kIdCenter},
        {"VKSETissuer", kVkset},
        {"uid", kUid},
        {"issueDate", "2A51"},
        {"issueCert", "0000"}},
       kSamRefuses},
      {"encryptDecryptData",
       {{"IDkey", kTicketKeyNo},
        {"IDcenter", kIdCenter},
        {"VKSETissuer", kVkset},
        {"IDep", kPurse},
        {"encrypt", true},
        {"encDecData", std::string(32, '1')}},
       0},
      {"encryptDecryptData",
       {{"IDkey", kTicketKeyNo},
        {"IDcenter", kIdCenter},
        {"VKSETissuer", kVkset},
        {"IDep", kPurse},
        {"encrypt", 1},
        {"encDecData", std::string(32, '1')}},
       306},
      {"decryptTpassData", ticket, kSamRefuses},  // not a cryptogram of this card
      {"decryptTpassData", without(ticket, "counter"), 306},
      {"decryptTvalueData", ticket, kSamRefuses},  // carries no counter of this card
      {"decryptTvalueData", with(ticket, "IDkey", -1), 306},
      {"encryptTpassData", with(with(without(ticket, "encData"), "trt", 9), "plainData", kPlain12), 0},
      {"encryptTpassData", with(without(ticket, "encData"), "plainData", kPlain12), 306},
      {"encryptTvalueData",
       {{"IDkey", kTicketKeyNo},
        {"IDcenter", kIdCenter},
        {"VKSETissuer", kVkset},
        {"trt", 9},
        {"uid", kUid},
        {"passPrice", "00000064"},
        {"remainValue", "000003E8"},
        {"plainData", kPlain12}},
       0},
      {"encryptTvalueData", with(ticket, "trt", 9), 306},
      {"initAddCommonKey", nullptr, 0},
      {"initAddIssuerKey", json::object(), 0},
      {"initUpdateCommonKey", {{"ignored", 1}}, 0},
      {"initUpdateIssuerKey", nullptr, 0},
      {"initUpdateParameter", nullptr, 0},
      {"initUpdateIssuer", nullptr, 0},
      {"initOnlineAuth", nullptr, 0},
      {"addCommonKey", keySet, kSamRefuses},
      {"addIssuerKey", without(keySet, "keyType"), 306},
      {"addIssuerKey", nullptr, 306},
      {"updateCommonKey", with(keySet, "samId", "010203040506070"), 306},
      {"updateIssuerKey", with(keySet, "keyNum", "1"), 306},
      {"updateParameter",
       {{"samId", "0102030405060708"},
        {"samType", 1},
        {"paramId", "01"},
        {"paramValue", kParamValue},
        {"hostRandom", "1122334455667788"},
        {"hostSN", 305419896},
        {"sign2", "00000000"}},
       kSamRefuses},
      {"updateParameter",
       {{"samId", "0102030405060708"},
        {"samType", 1},
        {"paramId", "01"},
        {"paramValue", kParamValue},
        {"hostRandom", "1122334455667788"},
        {"hostSN", 4294967296LL},
        {"sign2", "00000000"}},
       306},
      {"initLoadSAMbalance", {{"loadType", 1}}, 0},
      {"initUnloadSAMbalance", {{"loadType", 1}}, 0},
      {"initLoadSAMbalance", nullptr, 306},
      {"loadSAMbalance", reload, kSamRefuses},
      {"loadSAMbalance", with(reload, "date", 20261214), 306},
      {"unloadSAMbalance", with(reload, "date", "2026-13-14T09:30:00Z"), 306},
      {"unloadSAMbalance", with(reload, "valueBal", -1), 306},
      {"updateIssuer", {{"samId", "0102030405060708"}, {"issuerId", 2}, {"sign2", "00000000"}}, kSamRefuses},
      {"updateIssuer", {{"samId", "0102030405060708"}, {"issuerId", 2}}, 306},
      {"onlineAuth",
       {{"samId", "0102030405060708"}, {"hostRandom", "1122334455667788"}, {"sign2", "00000000"}},
       kSamRefuses},
      {"onlineAuth", {{"samId", "0102030405060708"}, {"sign2", "00000000"}}, 306},
      {"getSAMbalance", nullptr, 0},
      {"getSind", sind, 0},
      {"getSind", with(sind, "idEp", "ABC"), 306},
      {"getSind", with(sind, "ntEp", 1.5), 306},
      {"getIssuerKeyVersion", nullptr, 0},
      // Commands of the MIFARE set and names of no set.
      {"getKeyEntry", {{"keyNo", 1}}, 305},
      {"unlock", nullptr, 305},
  };
  for (const Case& c : cases) {
    // A fresh model for each row keeps an exchange begun or a balance changed by one row from
    // deciding the outcome of the next, and starts the journal empty so that its size speaks for
    // this row alone.
    SetUp();
    // Starts as null, so a value that is not null afterwards was written by this command.
    json data;
    const RFID::Error error = run(c.command, c.args, data);
    const std::string label = c.command + " " + c.args.dump();
    // The exact status is left open. It must be none of success, 305 and 306, and the journal must
    // have an entry, which together show that the handler accepted the arguments and sent
    // something.
    if (c.code == kSamRefuses) {
      EXPECT_NE(error.code(), 0) << label;
      EXPECT_NE(error.code(), 305) << label;
      EXPECT_NE(error.code(), 306) << label;
      EXPECT_GT(m_model->journal().size(), 0u) << label;
    } else {
      EXPECT_EQ(error.code(), c.code) << label << ": " << error.what();
    }
    if (c.code == 0) {
      EXPECT_FALSE(data.is_null()) << label;
      continue;
    }
    // A refused command must leave the reply untouched, whether the handler or the SAM refused it.
    EXPECT_TRUE(data.is_null()) << label;
    // Both codes are decided before the first byte is sent, so a malformed request cannot leave
    // the SAM halfway through an exchange.
    if (c.code == 305 || c.code == 306) {
      EXPECT_EQ(m_model->journal().size(), 0u) << label;
    }
  }
}

TEST_F(QjSamCommands, RecordsAndHexReplies) {
  json data;
  ASSERT_FALSE(run("getSAMbalance", nullptr, data));
  EXPECT_EQ(
      data,
      (json{{"samTransSN", 41}, {"valueBal", 5000}, {"countBal", 12}, {"daysBal", 30}, {"minutesBal", 600}}));

  // The same data object is passed to one command after another. The size checks therefore also
  // show that a reply replaces the earlier object instead of adding its fields to it.
  ASSERT_FALSE(run("getSind",
                   {{"idCenter", kIdCenter},
                    {"vkset", kVkset},
                    {"trt", 9},
                    {"idEp", "5050505050505001"},
                    {"ntEp", 0x01020304},
                    {"mDa", 250},
                    {"balEp", 0xFFFFFFF0}},
                   data));
  EXPECT_EQ(data["idEp"], kPurse);
  // Must come back as 4294967280; handled as a signed 32-bit number it would turn into -16.
  EXPECT_EQ(data["balEp"], 0xFFFFFFF0u);
  EXPECT_EQ(data["idSam"], toHex(m_model->samId()));
  EXPECT_EQ(data.size(), 12u);

  ASSERT_FALSE(run("initAddCommonKey", nullptr, data));
  EXPECT_TRUE(data.contains("keyType"));
  EXPECT_EQ(data["samId"], toHex(m_model->samId()));
  EXPECT_EQ(data.size(), 9u);
  ASSERT_FALSE(run("initUpdateParameter", nullptr, data));
  // data still held the initAddCommonKey reply with its keyType before this call, so the missing
  // name also shows that the old record is gone.
  EXPECT_FALSE(data.contains("keyType"));
  ASSERT_FALSE(run("initOnlineAuth", nullptr, data));
  EXPECT_EQ(data["authRequired"], 1);
  EXPECT_EQ(data["authMaxCnt"], 3);
  EXPECT_EQ(data.size(), 10u);

  // Ticket data back and forth; the hex is upper case.
  json cipher, plain;
  // The plain data is given in lower case on purpose: the digits compared at the end are upper
  // case, so they come from the decrypted bytes and not from an echo of the input.
  const json ticket = {{"IDkey", kTicketKeyNo},
                       {"IDcenter", kIdCenter},
                       {"VKSETissuer", kVkset},
                       {"trt", 9},
                       {"uid", kUid},
                       {"counter", "00000007"},
                       {"plainData", "a0a1a2a3a4a5a6a7a8a9aaab"}};
  ASSERT_FALSE(run("encryptTpassData", ticket, cipher));
  ASSERT_TRUE(cipher.is_string());
  // Decryption gets the same key number, uid and counter as encryption; only the plain data and
  // trt make way for the cryptogram.
  json back = ticket;
  back.erase("plainData");
  back.erase("trt");
  back["encData"] = cipher;
  ASSERT_FALSE(run("decryptTpassData", back, plain));
  // Only the first 24 digits, the 12 bytes put in, are compared; the answer may be longer.
  EXPECT_EQ(plain.get<std::string>().substr(0, 24), "A0A1A2A3A4A5A6A7A8A9AAAB");
}

// The parameter is the value for TZ, with a null pointer meaning that TZ is unset.
class QjSamReload : public QjSamCommands, public ::testing::WithParamInterface<const char*> {};

// Both halves of a SAM reload through the handler, with the host's signature over the date
// bytes; the local time zone must not move a digit of the date.
TEST_P(QjSamReload, LoadThroughBothHalvesOfTheHostExchange) {
  const char* const zone = GetParam();
  const char* const saved = std::getenv("TZ");
  // The text is copied because setenv and unsetenv may invalidate what getenv returned. After this
  // line the pointer serves only to tell whether TZ was set at all.
  const std::string savedZone = saved ? saved : "";
  if (zone)
    setenv("TZ", zone, 1);
  else
    unsetenv("TZ");
  // Makes the C library take up the changed TZ before a date is converted.
  tzset();

  json start;
  // The first half must come first because the host's signature is computed with the random number
  // it returns. It does not change the balance: valueBal is still 5000.
  ASSERT_FALSE(run("initLoadSAMbalance", {{"loadType", 1}}, start));
  EXPECT_EQ(start["valueBal"], 5000);
  EXPECT_EQ(start["valueMaxBal"], 1000000);
  ASSERT_TRUE(start["lastLoadRec"].is_object());
  const Bytes samRandom = fromHex(start["random"].get<std::string>());
  // BCD holds two decimal digits per byte, so 2024-03-05 10:20:30 becomes the seven bytes 20 24 03
  // 05 10 20 30.
  const Bytes date = fromHex("20240305102030");
  // The signed message is value, count, days, minutes and host serial number at four bytes each,
  // then the seven date bytes, 27 in all. These figures and their order must match the arguments
  // of loadSAMbalance below, or the signature belongs to a different load.
  const Bytes sign2 = Sim::QjSam::hostSignature(kHostKey, samRandom,
                                                join({be32(500), be32(3), be32(0), be32(0), be32(77), date}));
  json record;
  const RFID::Error error = run("loadSAMbalance",
                                {{"loadType", 1},
                                 {"valueBal", 500},
                                 {"countBal", 3},
                                 {"daysBal", 0},
                                 {"minutesBal", 0},
                                 {"hostTransSN", 77},
                                 {"date", "2024-03-05T10:20:30Z"},
                                 {"sign2", toHex(sign2)},
                                 {"hostRandom", "1122334455667788"}},
                                record);
  ASSERT_FALSE(error) << error.what();
  EXPECT_EQ(record["date"], "2024-03-05T10:20:30Z");
  // The record gives balances after the load: value 5000 + 500, count 12 + 3 = 15, days and
  // minutes unchanged by adding 0. The fields starting with "trans" give the amounts added, and
  // samTransSN moves from 41 to 42.
  EXPECT_EQ(record["valueBal"], 5500);
  EXPECT_EQ(record["hostTransSN"], 77);
  EXPECT_EQ(record["samId"], toHex(m_model->samId()));
  EXPECT_EQ(record.size(), 18u);

  EXPECT_EQ(record["transType"], 1);
  EXPECT_EQ(record["loadType"], 1);
  EXPECT_EQ(record["samTransSN"], 42);
  EXPECT_EQ(record["countBal"], 15);
  EXPECT_EQ(record["daysBal"], 30);
  EXPECT_EQ(record["minutesBal"], 600);
  EXPECT_EQ(record["transValueBal"], 500);
  EXPECT_EQ(record["transCountBal"], 3);

  // The SAM's record of its last load carries the same figures as the load's answer.
  json again;
  // Starting another load is how the stored record is read back; its second half is not run, so no
  // further amount is added.
  ASSERT_FALSE(run("initLoadSAMbalance", {{"loadType", 1}}, again));
  const json& last = again["lastLoadRec"];
  EXPECT_EQ(last["date"], "2024-03-05T10:20:30Z");
  for (const char* name :
       {"transType", "samTransSN", "hostTransSN", "valueBal", "countBal", "daysBal", "minutesBal",
        "transValueBal", "transCountBal", "transDaysBal", "transMinutesBal", "date", "keyVer", "algoId"})
    EXPECT_EQ(last[name], record[name]) << name;
  // The two records name this value differently, so it is compared outside the loop. With the 14
  // names above it makes up the 15 fields counted next.
  EXPECT_EQ(last["transSubType"], record["loadType"]);
  EXPECT_EQ(last.size(), 15u);

  // TZ belongs to the whole process, so it is put back for the tests that run after this one,
  // including the case where it was not set before.
  if (saved)
    setenv("TZ", savedZone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// New York is five hours behind UTC on the test date, so a detour through local time would turn
// 10:20:30 into 05:20:30 and show up in both the signature and the returned date.
INSTANTIATE_TEST_SUITE_P(Zones, QjSamReload, ::testing::Values(nullptr, "UTC", "America/New_York"));

// 305419896 is 0x12345678, four different bytes, so the two byte orders look different in the
// command. Whether the SAM accepts the update does not matter, since the bytes are read from the
// journal.
TEST_F(QjSamCommands, HostSerialNumberGoesMostSignificantByteFirst) {
  json data;
  (void)run("updateParameter",
            {{"samId", toHex(m_model->samId())},
             {"samType", 1},
             {"paramId", "01"},
             {"paramValue", kParamValue},
             {"hostRandom", "1122334455667788"},
             {"hostSN", 305419896},
             {"sign2", "00000000"}},
            data);
  ASSERT_GT(m_model->journal().size(), 0u);
  const std::string sent = toHex(m_model->journal().entries()[0].command);
  EXPECT_NE(sent.find("12345678"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("78563412"), std::string::npos) << sent;
}

// Each card and ticket command reads its arguments in one order: with the arguments given one
// by one in that order, each refusal names the next one, and nothing reaches the SAM.
TEST_F(QjSamCommands, RefusalNamesTheFirstMissingArgumentInReadingOrder) {
  using Arguments = std::vector<std::pair<std::string, json>>;
  // A vector of pairs keeps the order written here; a json object would sort its names and lose
  // the reading order under test.
  const Arguments cardAuth = {{"key", kCardKeyNo},
                              {"rndB", std::string(16, '0')},
                              {"divinput", kDivInput},
                              {"IDcenter", kIdCenter},
                              {"VKSETissuer", kVkset}};
  // Appends to a copy, so cardAuth and issuer can be the common start of several lists.
  auto then = [](Arguments args, std::initializer_list<std::pair<std::string, json>> more) {
    args.insert(args.end(), more);
    return args;
  };
  const Arguments issuer = {{"IDkey", kTicketKeyNo}, {"IDcenter", kIdCenter}, {"VKSETissuer", kVkset}};
  const Arguments ticketRead = then(issuer, {{"uid", kUid}, {"counter", "00000007"}, {"encData", kPlain12}});
  const std::pair<std::string, Arguments> commands[] = {
      {"authenticatePICCPart1", cardAuth},
      {"initSAMforCardReload", then(cardAuth, {{"trt", 9}})},
      {"checkIssueCertUL48", then(issuer, {{"uid", kUid}, {"issueDate", "2A51"}, {"issueCert", "0000"}})},
      {"encryptDecryptData", then(issuer, {{"IDep", kPurse}, {"encrypt", true}, {"encDecData", kPlain12}})},
      {"decryptTpassData", ticketRead},
      {"decryptTvalueData", ticketRead},
      {"encryptTpassData",
       then(issuer, {{"trt", 9}, {"uid", kUid}, {"counter", "00000007"}, {"plainData", kPlain12}})},
      {"encryptTvalueData", then(issuer, {{"trt", 9},
                                          {"uid", kUid},
                                          {"passPrice", "00000064"},
                                          {"remainValue", "000003E8"},
                                          {"plainData", kPlain12}})},
  };
  // Before each step args holds the arguments that precede name. For authenticatePICCPart1 the
  // empty object must be refused over "key", then {"key"} over "rndB", and so on. The value is
  // added only after the check, so a complete set is never sent and the last value of each list
  // goes unused.
  for (const auto& [command, arguments] : commands) {
    json args = json::object();
    for (const auto& [name, value] : arguments) {
      // A new capture for each step keeps the message of an earlier refusal from satisfying this
      // one.
      TestSupport::LogCapture log;
      json data;
      EXPECT_EQ(run(command, args, data).code(), 306) << command << " " << args.dump();
      EXPECT_NE(log.text().find(command + ": invalid or missing argument \"" + name + "\""),
                std::string::npos)
          << command << " " << args.dump() << "\n"
          << log.text();
      args[name] = value;
    }
  }
  // Checked once at the end, since nothing clears the journal between the commands.
  EXPECT_EQ(m_model->journal().size(), 0u);
}

TEST(QjSamStatusMap, SixtySixStatusesKeptAndAnyOtherIs100) {
  int kept = 0;
  for (QJsam::ErrorCode status = 1; status <= 0xFFFF; ++status) {
    // Status 100 maps to 100 whether or not it is a kept status, so it would be counted by
    // mistake; it goes to the other branch, where 100 is the expected result.
    if (status != 100 && QJMqttHandler::qjSAMtoRFIDerror(status) == static_cast<RFID::Error::Code>(status)) {
      ++kept;
    } else {
      EXPECT_EQ(QJMqttHandler::qjSAMtoRFIDerror(status), 100) << std::hex << status;
    }
  }
  // The count catches a status added to or dropped from the map, which the samples below might
  // miss. A deliberate change to the map has to change this number too.
  EXPECT_EQ(kept, 66);
  for (const QJsam::ErrorCode status : {0x6A82u, 0x91A1u, 0x915Cu, 0xFF08u, 0x6986u, 0x901Eu})
    EXPECT_EQ(QJMqttHandler::qjSAMtoRFIDerror(status), static_cast<RFID::Error::Code>(status))
        << std::hex << status;
  // Three of these sit directly after a kept status, 0x6987 after 0x6986 for instance, so a map
  // that kept whole ranges would fail here.
  for (const QJsam::ErrorCode status : {0x1234u, 0x6987u, 0x915Du, 0xFF09u, 0x9000u})
    EXPECT_EQ(QJMqttHandler::qjSAMtoRFIDerror(status), 100) << std::hex << status;

  const RFID::Error known = QJMqttHandler::convertSamError(0x6A82);
  EXPECT_EQ(known.code(), 0x6A82);
  EXPECT_EQ(known.what(), QJsam::errorToStr(0x6A82));
  EXPECT_EQ(known.what().substr(0, 7), "(6a82) ");
  // The code collapses to 100, but the text still carries the SAM's own status in hex, so the log
  // reader does not lose it.
  const RFID::Error unknown = QJMqttHandler::convertSamError(0x1234);
  EXPECT_EQ(unknown.code(), 100);
  EXPECT_EQ(unknown.what(), "(1234) Unknown error code.");
  EXPECT_TRUE(unknown.samMetadata().is_null());
}

// A QJ SAM whose administration answers are set by the test; it records what reached it.
class AnsweringSam : public QJsam {
 public:
  // There is no channel behind this object, so the tests use only commands that end in the two
  // overridden methods.
  AnsweringSam() : QJsam(nullptr, QJsam::ExpectedATR) {}
  ErrorCode status = 0;
  int keySetCalls = 0;
  // Starts at a value the test does not send, so that a recorded 0 means the call arrived with 0.
  uint8_t keyNum = 0xFF;
  // The output is filled whatever the status, which lets the test see that the handler drops these
  // bytes when it reports an error.
  ErrorCode updateIssuer(const Bytes&, uint8_t, const Bytes&, Bytes& out) override {
    out = {0xAB, 0xCD};
    return status;
  }
  ErrorCode addUpdateKeySet(bool, bool, uint8_t, const Bytes&, uint8_t, uint8_t, uint8_t, uint8_t,
                            uint8_t count, const Bytes&, Bytes&) override {
    ++keySetCalls;
    keyNum = count;
    return 0;
  }
};

// 0x91A1 is a kept status and would normally be returned as an error; updateIssuer instead logs
// it, reports success and hands over the SAM's answer as hex.
TEST(QjSamHostAnswers, IdCenterErrorIsSuccessOnlyForUpdateIssuer) {
  auto sam = std::make_shared<AnsweringSam>();
  const json args = {{"samId", "0102030405060708"}, {"issuerId", 2}, {"sign2", "00000000"}};
  json data;
  TestSupport::LogCapture log;
  sam->status = 0x91A1;
  const RFID::Error accepted = QJMqttHandler(sam).command(0, "updateIssuer", args, data);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(data, "ABCD");
  EXPECT_NE(log.text().find("ID_CENTER_ERR received ===> Ignore error"), std::string::npos);

  // data still holds "ABCD" from the accepted call and must be null again for the last check to
  // mean anything.
  data = nullptr;
  sam->status = 0x9120;
  const RFID::Error refused = QJMqttHandler(sam).command(0, "updateIssuer", args, data);
  EXPECT_EQ(refused.code(), 0x9120);
  EXPECT_EQ(refused.what(), QJsam::errorToStr(0x9120));
  EXPECT_TRUE(data.is_null());
}

// A count of 0 is unusual but not refused: the handler logs a warning and still makes the call
// exactly once with 0.
TEST(QjSamHostAnswers, KeyCountZeroIsWarnedAndStillSent) {
  auto sam = std::make_shared<AnsweringSam>();
  TestSupport::LogCapture log;
  json data;
  const json args = {{"algoId", 1},  {"issuerId", 1}, {"keyData", "C0FFEE00C0FFEE00"},
                     {"keyVer", 2},  {"keyNum", 0},   {"samId", "0102030405060708"},
                     {"keyType", 1}, {"samType", 1}};
  EXPECT_FALSE(QJMqttHandler(sam).command(0, "addIssuerKey", args, data));
  EXPECT_EQ(sam->keySetCalls, 1);
  EXPECT_EQ(sam->keyNum, 0);
  EXPECT_NE(log.text().find("Received keyNum==0 from host ===> SAM keys will not be updated"),
            std::string::npos);
  // The key data starts with these digits so that a leak into the log is easy to find; the warning
  // must not bring the key material with it.
  EXPECT_EQ(log.text().find("C0FFEE"), std::string::npos);
}

// The command name is looked up before the SAM is needed: a known command gives 301 and a log
// line, an unknown one gives 305 without mentioning the SAM.
TEST(QjSamCommandFailures, NoSamAnswersWithoutTouchingOne) {
  TestSupport::LogCapture log;
  QJMqttHandler handler(nullptr);
  json data;
  EXPECT_EQ(handler.command(0, "getSAMbalance", nullptr, data).code(), 301);
  EXPECT_EQ(handler.command(0, "getKeyEntry", {{"keyNo", 1}}, data).code(), 305);
  EXPECT_TRUE(data.is_null());
  const std::string text = log.text();
  EXPECT_NE(text.find("[SAMCommand] getSAMbalance: no QJ SAM in the slot"), std::string::npos) << text;
  EXPECT_EQ(text.find("getKeyEntry: no QJ SAM"), std::string::npos) << text;
}

TEST(QjSamDates, TextAndBcdDigitForDigit) {
  EXPECT_EQ(QJMqttHandler::dateToBCD("2024-03-05T10:20:30Z"), fromHex("20240305102030"));
  EXPECT_EQ(QJMqttHandler::dateFromBCD(fromHex("20240305102030")), "2024-03-05T10:20:30Z");
  // One defect each: a space for the T, no final Z, month 0, hour 24, a one-digit month, and a
  // letter in the year. The result is then empty and not a guessed date.
  for (const std::string bad : {"2024-03-05 10:20:30", "2024-03-05T10:20:30", "2024-00-05T10:20:30Z",
                                "2024-03-05T24:00:00Z", "2024-3-05T10:20:30Z", "x024-03-05T10:20:30Z"})
    EXPECT_FALSE(QJMqttHandler::dateToBCD(bad)) << bad;
  // The last byte, 3A, has a half that is not a decimal digit; the next input has six bytes where
  // a date needs seven.
  EXPECT_FALSE(QJMqttHandler::dateFromBCD(fromHex("2024030510203A")));
  EXPECT_FALSE(QJMqttHandler::dateFromBCD(fromHex("202403051020")));
}

}  // namespace QJMqttHandler_test
}  // namespace
