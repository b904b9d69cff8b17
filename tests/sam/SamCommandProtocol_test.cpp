// The SAM command envelope: compact request and reply texts with members in byte order,
// upper-case hex, the codes the exchange carries, the serving side's reading of a request and
// the requester's reading of a reply.

#include "Korvel/SAM/SamCommandProtocol.h"

#include <gtest/gtest.h>

namespace {
namespace SamCommandProtocol_test {

using namespace RFID::SamCommand;
using nlohmann::json;

TEST(SamCommandEnvelope, RequestIsCompactWithMembersInByteOrder) {
  Request request;
  request.command = "getKeyEntry";
  request.slot = 2;
  request.channel = 1;
  request.args = json{{"keyNo", 3}, {"DF_AID", 1}, {"ä", "é"}};
  EXPECT_EQ(request.toText(),
            "{\"args\":{\"DF_AID\":1,\"keyNo\":3,\"\xC3\xA4\":\"\xC3\xA9\"},\"channel\":1,"
            "\"command\":\"getKeyEntry\",\"slot\":2}");
  // Null args stay in the text as an explicit null; the member is not dropped.
  request.args = nullptr;
  EXPECT_EQ(request.toText(), "{\"args\":null,\"channel\":1,\"command\":\"getKeyEntry\",\"slot\":2}");
}

TEST(SamCommandEnvelope, TextThatIsNotUtf8StillGivesOneLine) {
  // 0xFF can't occur in UTF-8, and the JSON library's default dump throws on it. The expected
  // bytes EF BF BD are U+FFFD, so the bad byte is replaced and a reply can still be sent.
  EXPECT_EQ(compact(json{{"command", std::string("a\xFF")}}), "{\"command\":\"a\xEF\xBF\xBD\"}");
}

TEST(SamCommandEnvelope, Replies) {
  EXPECT_EQ(compact(successReply(nullptr)), "{\"completed\":true,\"data\":null}");
  // reply() chooses the form by the error: code 0 gives the success form with the data, while any
  // other code, as in the next check, drops the data. With no name or metadata given, the failure
  // carries "sam/command" and null.
  EXPECT_EQ(compact(reply(RFID::Error(), "0A1B")), "{\"completed\":true,\"data\":\"0A1B\"}");
  EXPECT_EQ(compact(reply(RFID::Error(InvalidParameter), "ignored")),
            "{\"completed\":false,\"error\":{\"code\":306,\"command\":\"sam/command\",\"samMetadata\":null,"
            "\"what\":\"Invalid or missing command parameter\"}}");
  // An error built with its own text and metadata keeps both in the reply, in place of the text
  // its code would give.
  RFID::Error samError(SamFailure, "(6982) Security status not satisfied.", json{{"sw", "6982"}});
  EXPECT_EQ(
      compact(failureReply(samError, "sam/getKeyEntry")),
      "{\"completed\":false,\"error\":{\"code\":304,\"command\":\"sam/getKeyEntry\",\"samMetadata\":{\"sw\":"
      "\"6982\"},\"what\":\"(6982) Security status not satisfied.\"}}");
}

TEST(SamCommandEnvelope, CodesAndTheirTexts) {
  const std::pair<RFID::Error::Code, std::string> table[] = {
      {Success, "No error"},
      {MalformedRequest, "Unknown error"},
      {InternalError, "Device I/O error"},
      {DeviceNotInitialized, "Device not initialized"},
      {ProcessingCard, "Cannot execute in current state"},
      {NoSamInSlot, "No active SAM"},
      {NotSupported, "SAM Command is not supported"},
      {InvalidParameter, "Invalid or missing command parameter"},
      {NoReply, "No precise diagnosis."},
  };
  // An error built from a bare code takes its text from the code. SamFailure is absent from the
  // table and is checked by number below.
  for (const auto& [code, text] : table) EXPECT_EQ(RFID::Error(code).what(), text) << code;
  EXPECT_EQ(int(NoReply), 0x6F00);
  EXPECT_EQ(int(WrongReplyData), 0xFF01);
  EXPECT_EQ(int(SamFailure), 304);
}

TEST(SamCommandEnvelope, HexIsWrittenUpperAndReadInEitherCase) {
  EXPECT_EQ(toHex({0x0A, 0xBC, 0xFF}), "0ABCFF");
  EXPECT_EQ(fromHex("0abcFF"), (Bytes{0x0A, 0xBC, 0xFF}));
  // Empty text is a valid value of zero bytes, distinct from the refusal that the bad inputs below
  // get.
  EXPECT_EQ(fromHex(""), Bytes{});
  for (const json& bad : {json("ABC"), json("0G"), json("0A 1B"), json(12), json(nullptr), json::array()})
    EXPECT_FALSE(fromHex(bad)) << bad.dump();
}

TEST(SamCommandEnvelope, ServingSideReadsTheRequest) {
  struct Case {
    std::string text;
    // Stands in when the text names no command: the third row runs "enable" this way, while
    // {"slot":1} with this empty too is malformed.
    std::string topicCommand;
    RFID::Error::Code code;
    std::string command;
    // Slot must be an integer that fits an int, so "1", 1.5 and 99999999999 are refused. An absent
    // channel means 0, but a null one is refused, as is 4.
    int slot, channel;
    json args;
  } cases[] = {
      {R"({"args":{"keyNo":1},"channel":2,"command":"getKeyEntry","slot":3})", "", 0, "getKeyEntry", 3, 2,
       json{{"keyNo", 1}}},
      {R"({"command":"verifyMac","slot":0})", "", 0, "verifyMac", 0, 0, nullptr},
      {R"({"slot":1,"args":[1]})", "enable", 0, "enable", 1, 0, json::array({1})},
      {R"({"command":"x"})", "", MalformedRequest, "", 0, 0, nullptr},
      {R"({"command":"x","slot":"1"})", "", MalformedRequest, "", 0, 0, nullptr},
      {R"({"command":"x","slot":1.5})", "", MalformedRequest, "", 0, 0, nullptr},
      {R"({"command":"x","slot":99999999999})", "", MalformedRequest, "", 0, 0, nullptr},
      {R"({"command":"x","slot":1,"channel":4})", "", MalformedRequest, "", 0, 0, nullptr},
      {R"({"command":"x","slot":1,"channel":null})", "", MalformedRequest, "", 0, 0, nullptr},
      {R"({"command":7,"slot":1})", "", MalformedRequest, "", 0, 0, nullptr},
      {R"({"slot":1})", "", MalformedRequest, "", 0, 0, nullptr},
      {R"([1,2])", "", MalformedRequest, "", 0, 0, nullptr},
      {"", "", MalformedRequest, "", 0, 0, nullptr},
      {R"({"command":"x","slot":1,"args":{"n":9E999999999999}})", "", MalformedRequest, "", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    const ParsedRequest parsed = parseRequest(c.text, c.topicCommand);
    EXPECT_EQ(parsed.error.code(), c.code) << c.text;
    // A refused row fills the remaining fields with placeholders, so the parsed request is not
    // compared.
    if (c.code != 0) continue;
    EXPECT_EQ(parsed.request.command, c.command) << c.text;
    EXPECT_EQ(parsed.request.slot, c.slot) << c.text;
    EXPECT_EQ(parsed.request.channel, c.channel) << c.text;
    EXPECT_EQ(parsed.request.args, c.args) << c.text;
  }
}

// The JSON library's parse errors quote the last text read, so passing its message on could put
// key data into a reply or log.
TEST(SamCommandEnvelope, MalformedRequestTextQuotesNoPartOfThePayload) {
  // The text breaks off inside the key object, after the key value has been read.
  const ParsedRequest parsed =
      parseRequest(R"({"args":{"key":{"data":"00112233445566778899AABBCCDDEEFF","position":1,)");
  EXPECT_EQ(parsed.error.code(), MalformedRequest);
  EXPECT_EQ(parsed.error.what().find("0011"), std::string::npos) << parsed.error.what();
  EXPECT_EQ(parsed.error.what().find("position"), std::string::npos) << parsed.error.what();
}

TEST(SamCommandEnvelope, RequestReadBackAsWritten) {
  Request request;
  request.command = "generateMac";
  request.slot = 12;
  // The highest channel these tests see accepted; 4 is refused above.
  request.channel = 3;
  request.args = json{{"data", "0011"}, {"key", {{"position", 10}, {"version", 5}}}};
  const ParsedRequest parsed = parseRequest(request.toText());
  ASSERT_FALSE(parsed.error);
  // Comparing texts covers all four members at once, since the member order is fixed.
  EXPECT_EQ(parsed.request.toText(), request.toText());
}

TEST(SamCommandEnvelope, RequesterReadsTheReply) {
  struct Case {
    std::string text;
    // A failed reply passes its integer code on, even -1. Code 0 would read as success, so it
    // becomes NoReply, as do a code sent as text, a missing error and a "completed" that is not a
    // boolean.
    RFID::Error::Code status;
    json data;
  } cases[] = {
      {R"({"completed":true,"data":"0A1B"})", 0, "0A1B"},
      {R"({"completed":true})", 0, nullptr},
      {R"({"completed":false,"error":{"code":306,"what":"x"}})", 306, nullptr},
      {R"({"completed":false,"error":{"code":-1}})", -1, nullptr},
      {R"({"completed":false,"error":{"code":0}})", NoReply, nullptr},
      {R"({"completed":false,"error":{"code":"306"}})", NoReply, nullptr},
      {R"({"completed":false})", NoReply, nullptr},
      {R"({"completed":"true","data":1})", NoReply, nullptr},
      {R"({"data":1})", NoReply, nullptr},
      {R"(true)", NoReply, nullptr},
      {R"({"completed":tr)", NoReply, nullptr},
      {R"({"completed":true,"data":9E999999999999})", NoReply, nullptr},
  };
  for (const Case& c : cases) {
    // The overflowing number in the last row makes the whole text unreadable, so its
    // "completed":true does not count and the outcome is NoReply with null data.
    const ReplyOutcome outcome = readReply(c.text);
    EXPECT_EQ(outcome.status, c.status) << c.text;
    EXPECT_EQ(outcome.data, c.data) << c.text;
  }
}

}  // namespace SamCommandProtocol_test
}  // namespace
