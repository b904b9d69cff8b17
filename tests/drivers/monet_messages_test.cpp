// The Monet terminal's message formats: B/N-protocol header and body, side-channel frames,
// CRC_A and the compressed trip data, checked against Python's zlib and base64.
// ctest-labels: monet

#include <gtest/gtest.h>

#include "NFC/Drivers/Monet/BprotocolReader.h"
#include "NFC/Drivers/Monet/BprotocolTransport.h"
#include "NFC/Drivers/Monet/Masking.h"
#include "NFC/Drivers/Monet/Messages.h"
#include "NFC/Drivers/Monet/SideChannelReader.h"
#include "NFC/Drivers/Monet/TripData.h"
#include "tests/support/Shell.h"
#include "tests/support/TestSupport.h"

using MonetReader::BprotocolMsg;
using MonetReader::Bytes;
using MonetReader::SideChannelMsg;
using TestSupport::fromHex;
using TestSupport::toHex;

namespace {
namespace monet_messages_test {

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(MonetBprotocolHeader, IsBuiltFromTypeTerminalIdClockAndBodyLength) {
  LinuxLib::UDPClient client;
  LinuxLib::UDPServer server;
  // The injected clock returns a fixed text, so the header can be compared in full. Its first two
  // digits are dropped: 20261214093005 goes out as 261214093005.
  MonetReader::BprotocolTransport transport(client, server, "127.0.0.2", [] { return "20261214093005"; });
  BprotocolMsg message;
  message.setMessageType(1);
  // The second character is the message type. The blanks hold the place of a terminal id not yet
  // known, and the body length 0x1A stands in hex as 001A just before the closing A5A5.
  EXPECT_EQ(transport.prepareHeader(message, 0x1A), "B101        2612140930050000001AA5A5");
  message.setNprotocol(true);
  message.setMessageType(0);
  // The length is taken modulo 65536.
  EXPECT_EQ(transport.prepareHeader(message, 0x10003), "N001        26121409300500000003A5A5");
  // The header has a fixed size: 4 characters of protocol and type, 8 of terminal id, 12 of clock,
  // 8 that end in the length, and the 4 of A5A5.
  EXPECT_EQ(transport.prepareHeader(message, 0).size(), 36u);
}

TEST(MonetBprotocolBody, SerializesFieldsThenTheSubFieldBlock) {
  BprotocolMsg message;
  message.pushFID('T', "87");
  message.pushFID('k', "");
  message.pushsFID('F', "H4sI");
  message.pushsFID('u', "0411");
  // A field is 1C, its letter and its value; the empty 'k' leaves just 1C6B. The marker 1C39 is
  // never pushed here: serialize() adds it ahead of the sub-fields, which start with 1D.
  EXPECT_EQ(toHex(message.serialize()),
            "1C54"
            "3837"
            "1C6B"
            "1C39"
            "1D46"
            "48347349"
            "1D75"
            "30343131");
  EXPECT_TRUE(BprotocolMsg().serialize().empty());

  const BprotocolMsg parsed(message.serialize());
  ASSERT_TRUE(parsed.valid());
  EXPECT_EQ(parsed.popFID('T'), "87");
  // Reading 'T' did not take it out, since T and k are both still counted. The marker is not
  // counted as a field.
  EXPECT_EQ(parsed.fields().size(), 2u);
  EXPECT_EQ(parsed.popsFID('F'), "H4sI");
  EXPECT_EQ(parsed.popsFID('u'), "0411");
  // A missing field reads as empty text, so popFID() alone cannot tell it from a field sent
  // without a value.
  EXPECT_EQ(parsed.popFID('R'), "");
}

TEST(MonetBprotocolBody, ParsesOrRefusesBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool valid;
    // The counts are checked for refused bodies too: what was read before the broken part stays in
    // the message.
    size_t fields;
    size_t subFields;
  };
  // The separators are strings of their own because a hex escape takes in every hex digit after
  // it; "\x1C" and "9" in one literal would not give two characters.
  const std::string fs = "\x1C", gs = "\x1D";
  // An empty value is accepted between two fields but not at the end, where 1C and a letter are
  // too short. Once the marker has been seen, whatever follows is a sub-field: after it, 1C before
  // c3 counts the same as 1D.
  const std::vector<Case> cases = {
      {"empty body", "", true, 0, 0},
      {"one field", fs + "T80", true, 1, 0},
      {"field with empty value between two", fs + "T80" + fs + "g" + fs + "R000", true, 3, 0},
      {"a field of two bytes at the end", fs + "T80" + fs + "R", false, 1, 0},
      {"sub-fields after the marker", fs + "R000" + fs + "9" + gs + "u04" + gs + "F", false, 1, 1},
      {"sub-fields read whatever separates them", fs + "9" + gs + "u04" + fs + "c3", true, 0, 2},
      {"marker with too little after it", fs + "9" + gs + "u", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BprotocolMsg message(text(c.body));
    EXPECT_EQ(message.valid(), c.valid);
    EXPECT_EQ(message.fields().size(), c.fields);
    EXPECT_EQ(message.subFields().size(), c.subFields);
  }
}

TEST(MonetBprotocolResult, ReadsAllThreeDigits) {
  // The code is the decimal value of exactly three digits, and an empty result counts as 0. "-01"
  // and "0000" would pass a plain number conversion, so they show that length and digits are both
  // checked.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0},      {"000", 0},    {"005", 0},  {"009", 0},
      {"022", 22},  {"030", 30},   {"099", 99}, {"122", 122},  // the first digit counts too
      {"1A2", 201},                                            // no number: malformed, never success
      {"-01", 201}, {"0000", 201},
  };
  for (const auto& [result, code] : cases) {
    SCOPED_TRACE(result);
    BprotocolMsg message;
    message.pushFID('R', result);
    EXPECT_EQ(MonetReader::BprotocolReader::getResult(message), code);
  }
  // No message at all gives 202, while a message that came but cannot be parsed gives 201.
  EXPECT_EQ(MonetReader::BprotocolReader::checkMsgResponse(nullptr), 202);
  EXPECT_EQ(MonetReader::BprotocolReader::checkMsgResponse(BprotocolMsg::make(text("\x1CT"))), 201);
}

TEST(MonetSideChannelFrame, ParsesCommandStatusAndData) {
  struct Case {
    const char* frame;
    bool valid;
    const char* command;
    const char* status;  // "" when absent
    const char* data;
  };
  // The top bit of the first byte marks an answer and is taken off the command: 0xE2 becomes 0x62
  // with the next byte as status. Without that bit, as in 0301, the next byte is already data. B1
  // still yields its command 31 although the frame is not valid.
  const std::vector<Case> cases = {
      {"800099", true, "00", "00", "99"},  // an answer: flag cleared, status, data
      {"B1", false, "31", "", ""},         // an answer without its status
      {"E20012349000", true, "62", "00", "12349000"},
      {"0301", true, "03", "", "01"},  // a notification has no status
      {"50", true, "50", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const SideChannelMsg message(fromHex(c.frame));
    EXPECT_EQ(message.valid(), c.valid);
    EXPECT_EQ(toHex(message.popTAG(MonetReader::Cmd)), c.command);
    EXPECT_EQ(toHex(message.popTAG(MonetReader::Status)), c.status);
    EXPECT_EQ(toHex(message.popTAG(MonetReader::Data)), c.data);
  }
  SideChannelMsg request;
  request.pushTAG(MonetReader::Cmd, {0x0C});
  request.pushTAG(MonetReader::Data, {0x03});
  // A request carries neither the answer bit nor a status byte, so the data follow the command at
  // once.
  EXPECT_EQ(toHex(request.serialize()), "0C03");
}

TEST(MonetCrcA, MatchesTheCatalogueAndTheKnownFrames) {
  const auto& checksums = TestSupport::vectors()["checksums"];
  const uint16_t check = MonetReader::SideChannelReader::CRC(fromHex(checksums["input"]));
  EXPECT_EQ(check, std::stoi(checksums["crc16_iso14443a"]["check"].get<std::string>(), nullptr, 16));
  EXPECT_EQ(MonetReader::SideChannelReader::CRC(fromHex("0000")), 0x1EA0);
  EXPECT_EQ(MonetReader::SideChannelReader::CRC(fromHex("60")), 0x32F8);
  // The low byte goes first on the line, so 0xEE26 belongs to the frame 3004 26EE.
  EXPECT_EQ(MonetReader::SideChannelReader::CRC(fromHex("3004")), 0xEE26);
}

// What Python's zlib (gzip wrapper, default level) and base64 make of the text.
std::string pythonTripData(const std::string& tripData) {
  // The value 31 is zlib's largest window, 15, plus 16 for the gzip wrapper. Level, memory level
  // and strategy must match the encoder's, as they can change the compressed bytes.
  const std::string script =
      "import sys,zlib,base64\n"
      "c=zlib.compressobj(-1,zlib.DEFLATED,31,8,0)\n"
      "d=sys.stdin.buffer.read()\n"
      "sys.stdout.write(base64.b64encode(c.compress(d)+c.flush()).decode())\n";
  const TestSupport::TempDir dir;
  // The text goes through a file, not the command line, because the noisy text may hold quotes and
  // other characters the shell would act on.
  TestSupport::writeFile(dir.path() / "trip.py", script);
  TestSupport::writeFile(dir.path() / "trip.txt", tripData);
  return TestSupport::runShell(TestSupport::systemPython() + " " + (dir.path() / "trip.py").string() + " < " +
                               (dir.path() / "trip.txt").string());
}

// Text that compresses badly, so that its length steers the encoded length.
std::string noisyText(size_t length) {
  std::string out;
  // The fixed seed makes the text the same on every run, and a longer text begins with the shorter
  // one.
  uint32_t state = 12345;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1103515245 + 12345;
    // The upper bits are used because the low bits of such a generator repeat quickly. The result
    // lies between '!' and 'z'.
    out.push_back(static_cast<char>('!' + (state >> 16) % 90));
  }
  return out;
}

TEST(MonetTripData, CompressesAsPythonsZlibAndBase64Do) {
  // Gzip adds a 10-byte header and an 8-byte trailer to the 5 bytes of deflate data, which makes
  // 23. Base64 turns 23 bytes into 8 groups of four, so 32 characters.
  EXPECT_EQ(MonetReader::gzipCompress("abc").size(), 23u);
  EXPECT_EQ(MonetReader::encodeTripData("abc").size(), 32u);
  for (const std::string& trip : {std::string("abc"), std::string(R"({"route":"12","zone":3,"fare":250})"),
                                  std::string(5000, 'x'), noisyText(300)}) {
    SCOPED_TRACE(trip.substr(0, 20));
    EXPECT_EQ(MonetReader::encodeTripData(trip), pythonTripData(trip));
  }
}

TEST(MonetTripData, ReachesTheLimitAt256Base64CharactersAsPythonComputesThem) {
  // Base64 grows in steps of four, so 260 is the first length above 256. Zero means that no text
  // of that encoded length was found.
  size_t at256 = 0, at260 = 0;
  for (size_t length = 150; length < 220 && (!at256 || !at260); ++length) {
    const size_t encoded = MonetReader::encodeTripData(noisyText(length)).size();
    if (encoded == 256 && !at256) at256 = length;
    if (encoded == 260 && !at260) at260 = length;
  }
  ASSERT_NE(at256, 0u);
  ASSERT_NE(at260, 0u);
  EXPECT_EQ(pythonTripData(noisyText(at256)).size(), 256u);
  EXPECT_EQ(pythonTripData(noisyText(at260)).size(), 260u);
}

TEST(MonetMasking, KeepsOnlyTheLastFourCharacters) {
  EXPECT_EQ(MonetReader::masked("4761739001010119"), "************0119");
  // A text of just four characters is masked completely, as its last four would be all of it.
  EXPECT_EQ(MonetReader::masked("0119"), "****");
  EXPECT_EQ(MonetReader::masked(""), "");
}

}  // namespace monet_messages_test
}  // namespace
