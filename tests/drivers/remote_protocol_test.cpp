// The remote terminals' protocol core: items, frames and CRC, the start-byte hunt, and how a
// command reads its reply under each family's policy. The line is a scripted one here.
// ctest-labels: remotereaders

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "NFC/Drivers/FeigCVend/Driver.h"
#include "NFC/Drivers/RemoteReader/Reader.h"
#include "NFC/Drivers/YarusT2151/Driver.h"
#include "net/ZModem.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using RemoteReader::Bytes;
using RemoteReader::Message;
using RemoteReader::Reader;
using RemoteReader::Transport;
using TestSupport::fromHex;
using TestSupport::toHex;

namespace {
namespace remote_protocol_test {

// A line whose incoming bytes are prepared by the test; writes are kept.
class ScriptedLink : public RemoteReader::Link {
 public:
  // Timeouts are only recorded, never waited for, so a test can check the values the transport
  // asked for without spending the time.
  void setReadTimeout(int ms) override { timeouts.push_back(ms); }
  // An empty queue answers nullopt at once. The code under test sees that as a line gone silent,
  // so the tests of a missing reply take no real time.
  std::optional<uint8_t> read() override {
    if (incoming.empty()) return std::nullopt;
    const uint8_t byte = incoming.front();
    incoming.pop_front();
    return byte;
  }
  // Stops early when the queue runs out, so the caller can get fewer bytes than it asked for. The
  // check on incoming must stay ahead of the dereference, because read() gives nullopt on an empty
  // queue.
  Bytes readSome(size_t most) override {
    Bytes bytes;
    while (bytes.size() < most && !incoming.empty()) bytes.push_back(*read());
    return bytes;
  }
  // The bytes are kept even when writable is false: a failing write still shows up in written.
  bool write(const Bytes& bytes) override {
    written.push_back(bytes);
    return writable;
  }
  void reopened() override {}
  std::unique_ptr<LinuxLib::ZModem> zmodem() override { return nullptr; }

  void comes(const Bytes& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }
  // Takes the payload alone; the start byte, length and CRC are put around it by the transport's
  // own framing.
  void comesFrame(const std::string& payloadHex) { comes(Transport::frame(fromHex(payloadHex))); }

  std::deque<uint8_t> incoming;
  std::vector<Bytes> written;
  std::vector<int> timeouts;
  bool writable = true;
};

// On the wire an item is one tag byte, a two-byte length and the value, high byte first: tag 16,
// width 4, value 1000 becomes 10 0004 000003E8.
TEST(RemoteMessage, WritesIntegersBigEndianInTheirWidth) {
  const struct {
    int tag, width, value;
    const char* wire;
  } cases[] = {
      {16, 4, 1000, "10000400 0003E8"},
      {14, 2, 2600, "0E00020A28"},
      {1, 1, 9, "01000109"},
      {16, 6, 0x01020304, "1000040102 0304"},  // a width above 4 counts as 4
  };
  for (const auto& c : cases) {
    Message message;
    message.pushInt(c.tag, c.width, c.value);
    std::string expected = c.wire;
    // The spaces in the table are there for the eye only; toHex writes none.
    std::erase(expected, ' ');
    EXPECT_EQ(toHex(message.serialize()), expected) << c.tag;
  }
}

// The payload holds tag 16 twice, with five bytes and with one. The five bytes 0102030405 keep
// their low 32 bits, and the lone FF reads as 255, not as -1. Each pop removes its item, so the
// third finds nothing.
TEST(RemoteMessage, ReadsIntegersOfAnyLengthIntoThirtyTwoBits) {
  auto message = Message::make(fromHex("1000050102030405100001FF"));
  EXPECT_EQ(message->popInt(16), 0x02030405);
  EXPECT_EQ(message->popInt(16), 255);
  EXPECT_EQ(message->popInt(16), std::nullopt);
}

TEST(RemoteMessage, PopsRepeatedTagsInArrivalOrder) {
  Message message;
  message.pushStr(35, "first").pushInt(2, 1, 0).pushStr(35, "second");
  auto parsed = Message::make(message.serialize());
  ASSERT_TRUE(parsed->valid());
  EXPECT_EQ(parsed->tags(), (std::vector<int>{35, 2, 35}));
  EXPECT_TRUE(parsed->contains({2, 35}));
  EXPECT_FALSE(parsed->contains({2, 36}));
  EXPECT_EQ(parsed->popStr(35), "first");
  EXPECT_EQ(parsed->popStr(35), "second");
  EXPECT_EQ(parsed->popStr(35), std::nullopt);
  // Popping the other tag leaves this item in place, and its value can be taken as raw bytes
  // although it was pushed as an integer.
  EXPECT_EQ(parsed->popVec(2), Bytes{0});
}

TEST(RemoteMessage, FindsTheFirstItemOfATagOrTheEnd) {
  Message message;
  message.pushStr(35, "A").pushInt(2, 1, 0).pushStr(35, "B");
  const auto& items = message.items();
  EXPECT_EQ(message.findTVL(35), items.begin());
  EXPECT_EQ(message.findTVL(2) - items.begin(), 1);
  EXPECT_EQ(message.findTVL(9), items.end());
  message.popStr(35);
  // The lookup and the end are both fetched again here, since popStr has removed an item and
  // iterators taken earlier may no longer hold.
  ASSERT_NE(message.findTVL(35), message.items().end());
  EXPECT_EQ(message.findTVL(35)->value, Bytes{'B'});
}

// Items read before the break stay in the message while valid() turns false. In the last case
// 01000107 and 02000100 are complete, and the single 00 left over is too short for a header. An
// empty payload counts as valid.
TEST(RemoteMessage, ParsingStopsAtTheFirstItemThatDoesNotFit) {
  const struct {
    const char* payload;
    bool valid;
    size_t items;
  } cases[] = {
      {"", true, 0},
      {"01000107", true, 1},
      {"01000207", false, 0},            // value one byte short
      {"010001070200", false, 1},        // header of the second item cut
      {"010001070200010000", false, 2},  // a byte left over after the last item
  };
  for (const auto& c : cases) {
    auto message = Message::make(fromHex(c.payload));
    EXPECT_EQ(message->valid(), c.valid) << c.payload;
    EXPECT_EQ(message->items().size(), c.items) << c.payload;
  }
}

TEST(RemoteFrame, MatchesThePublishedCrcAndThePingFrame) {
  // CRC-16/CCITT-FALSE check value of the CRC catalogue over "123456789".
  EXPECT_EQ(Transport::crc16(0xFFFF, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x29B1);
  EXPECT_EQ(Transport::crc16(0xFFFF, Bytes{0x1A}), 0x528B);
  Message ping;
  ping.pushInt(1, 1, 9).pushVec(21, fromHex("DEADBEEF"));
  // The length 000B counts the payload alone: four bytes for the first item and seven for the
  // second. The start byte, the length itself and the closing CRC 05ED are not in it.
  EXPECT_EQ(toHex(Transport::frame(ping.serialize())), "1A000B01000109150004DEADBEEF05ED");
}

class RemoteTransport : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so family and link must stand
  // before the transport built from them.
  RemoteReader::Family family = YarusRemote::Driver::family();
  ScriptedLink link;
  Transport transport{link, family};
};

// The noise includes 72, the letter r, with no z after it, so it must be skipped like the other
// bytes until 1A turns up.
TEST_F(RemoteTransport, HuntsForTheStartByteOverNoise) {
  link.comes(fromHex("00FF7213"));
  link.comesFrame("02000100");
  auto reply = transport.receive(100);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->popInt(2), 0);
}

// A line that never falls silent: after its opening bytes, a byte of noise each millisecond,
// up to a limit.
class NoisyLink : public ScriptedLink {
 public:
  explicit NoisyLink(const Bytes& opening = {}) { comes(opening); }
  // Hands out one byte at most per call, so a payload arrives in as many small steps as it has
  // bytes. The inherited version would return nothing once the opening bytes are used up, and the
  // line would seem silent.
  Bytes readSome(size_t most) override {
    const std::optional<uint8_t> byte = most > 0 ? read() : std::nullopt;
    return byte ? Bytes{*byte} : Bytes();
  }
  std::optional<uint8_t> read() override {
    if (!incoming.empty()) return ScriptedLink::read();
    // Ends the noise after a fixed number of bytes, so a receive that ignored its timeout would
    // fail the test instead of hanging it.
    if (noiseRead == NoiseLimit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++noiseRead;
    return uint8_t{0x55};
  }
  static constexpr int NoiseLimit = 3000;
  int noiseRead = 0;
};

TEST(RemoteTransportNoise, TheHuntForTheStartByteEndsWithTheTimeOut) {
  NoisyLink link;
  Transport transport{link, YarusRemote::Driver::family()};
  EXPECT_FALSE(transport.receive(50));
  // Each noise byte takes at least a millisecond, so a 50 ms receive reads around 50 of them. The
  // bound of 1500 leaves ample room for a slow machine yet still tells a timeout from a line that
  // ran dry at 3000.
  EXPECT_LT(link.noiseRead, NoisyLink::NoiseLimit / 2);
}

// The announced 65535 bytes are far more than the noise can supply, so the frame can't complete. A
// timeout renewed with each byte would never expire here, so the limit has to cover the whole
// frame.
TEST(RemoteTransportNoise, AFrameTrickledOutForEverEndsWithTheTimeOutToo) {
  // A start byte and the longest length in the noise, then the payload a byte at a time.
  NoisyLink link({Transport::kStartOfFrame, 0xFF, 0xFF});
  Transport transport{link, YarusRemote::Driver::family()};
  EXPECT_FALSE(transport.receive(50));
  EXPECT_LT(link.noiseRead, NoisyLink::NoiseLimit / 2);
}

TEST_F(RemoteTransport, TakesRzForTheReceiverOnlyWhenAFirmwareUpdateWaits) {
  link.comes(Bytes{'r', 'z'});
  link.comesFrame("02000105");
  auto noise = transport.receive(100);  // "rz" is noise to a command's reply
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->popInt(2), 5);

  // The first r is followed by another r, which must itself be taken as a possible beginning of
  // "rz". No frame follows: the transport makes up the message 01000107 itself.
  link.comes(Bytes{'x', 'r', 'r', 'z'});
  auto started = transport.receive(100, Transport::Trace::Whole, Transport::ReceiverStart::Recognised);
  ASSERT_TRUE(started);
  EXPECT_EQ(toHex(started->serialize()), "01000107");
}

// The byte read to look for a z must still be tested as a start byte. If it were dropped, the 1A
// would be lost and with it the whole frame.
TEST_F(RemoteTransport, AStartByteRightAfterAnRStartsTheFrame) {
  link.comes(Bytes{'r'});
  link.comesFrame("02000100");
  auto reply = transport.receive(100, Transport::Trace::Whole, Transport::ReceiverStart::Recognised);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->popInt(2), 0);
}

TEST_F(RemoteTransport, BrokenFramesGiveNothing) {
  Bytes swapped = Transport::frame(fromHex("02000100"));
  // Length and payload stay intact, so only the CRC comparison can reject this frame. That relies
  // on the two CRC bytes being different from each other.
  std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
  Bytes cut = Transport::frame(fromHex("02000100"));
  cut.pop_back();
  for (const Bytes& wire : {swapped, cut, fromHex("1A00")}) {
    TestSupport::LogCapture log;
    // A rejected frame may leave bytes unread, and these would run into the next case.
    link.incoming.clear();
    link.comes(wire);
    EXPECT_FALSE(transport.receive(100)) << toHex(wire);
    // This frame is complete, so it gets as far as the CRC check and its log line; the other two
    // end too early for that.
    if (wire == swapped) {
      EXPECT_NE(log.text().find("[T2151] CRC Error (exp="), std::string::npos);
    }
  }
}

// The link is empty, so each receive gives up after its first read and sets exactly one timeout.
// The first may be a little under 50, since time already spent is taken off.
TEST_F(RemoteTransport, EachReadWaitsNoLongerThanTheTimeOutAndAtLeastAMillisecond) {
  transport.receive(50);
  transport.receive(0);  // never "no wait at all" or "for ever"
  ASSERT_EQ(link.timeouts.size(), 2u);
  EXPECT_GT(link.timeouts[0], 0);
  EXPECT_LE(link.timeouts[0], 50);
  EXPECT_EQ(link.timeouts[1], 1);
}

TEST_F(RemoteTransport, TracesOnlyHeaderAndLengthOfFramesThatMayCarryKeys) {
  TestSupport::LogCapture log;
  Message apdu;
  apdu.pushInt(1, 1, 54).pushVec(21, fromHex("00112233445566778899AABBCCDDEEFF"));
  ASSERT_TRUE(transport.transmit(apdu, Transport::Trace::HeaderOnly));
  link.comesFrame("0200010015000300AABB");
  ASSERT_TRUE(transport.receive(100, Transport::Trace::HeaderOnly));
  const std::string text = log.text();
  EXPECT_EQ(text.find("0011223344"), std::string::npos);
  EXPECT_EQ(text.find("00AABB"), std::string::npos);
  // The payload is 4 + 3 + 16 = 23 bytes, hence length 0017, and the whole frame is 3 + 23 + 2 =
  // 28. Seven bytes are shown, up to the command number 36, which leaves 21 that are only counted.
  EXPECT_NE(text.find("[T2151] TX ( 28) : 1A001701000136 + 21 bytes"), std::string::npos);
}

// The length field has two bytes, so a payload can't exceed 65535. The refusal must come before
// any write, or the terminal would be left with part of a frame.
TEST_F(RemoteTransport, RefusesAPayloadTooLongForOneFrame) {
  Message huge;
  huge.pushVec(21, Bytes(0x10000));
  EXPECT_FALSE(transport.transmit(huge));
  EXPECT_TRUE(link.written.empty());
}

// Replies as each family reads them.
class RemoteReplies : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter picks the family: true is the cVEND, false the T2151.
  bool cvend() const { return GetParam(); }
  RemoteReader::Family family = cvend() ? CVendRemote::Driver::family() : YarusRemote::Driver::family();
  ScriptedLink link;
  Transport transport{link, family};
  Reader reader{transport, family};
};

// Item 2 carries the result. The first reply has another item but not that one; the second is
// empty, which parses as valid and still isn't a success.
TEST_P(RemoteReplies, AReplyWithoutItsResultIsAnError) {
  link.comesFrame("1200020100");
  Bytes uid, ats;
  int type = 0;
  EXPECT_EQ(reader.searchTag(100, type, uid, ats), Reader::Malformed);
  link.comesFrame("");
  EXPECT_EQ(reader.enableRF(), Reader::Malformed);
}

// The reply holds the result 0 and item 12 with the type 0100, but neither uid nor ats. Both start
// out filled, which shows whether they were cleared or left alone.
TEST_P(RemoteReplies, AMissingOutputIsEmptyOnTheT2151AndAnErrorOnTheCVend) {
  link.comesFrame("020001001200020100");
  Bytes uid = {1}, ats = {2};
  int type = 0;
  const int result = reader.searchTag(100, type, uid, ats);
  if (cvend()) {
    EXPECT_EQ(result, Reader::Malformed);
    EXPECT_EQ(uid, Bytes{1});
  } else {
    EXPECT_EQ(result, Reader::Success);
    EXPECT_EQ(type, 0x0100);
    EXPECT_TRUE(uid.empty());
    EXPECT_TRUE(ats.empty());
  }
}

TEST_P(RemoteReplies, StrictCommandsRefuseAReplyThatDoesNotParseAndLenientOnesTakeWhatParsed) {
  link.comesFrame("0200010015000301");  // item 21 cut short
  EXPECT_EQ(reader.disableRF(), Reader::Malformed);
  // Item 21 is complete with 0A0B, and the header after it is cut after two bytes. TDX4 still
  // takes the result and the data that came before the break.
  link.comesFrame("020001001500020A0B1800");
  Bytes rx;
  const int result = reader.TDX4(fromHex("60"), rx);
  EXPECT_EQ(result, Reader::Success);
  EXPECT_EQ(toHex(rx), "0A0B");
}

TEST_P(RemoteReplies, TheTerminalsOwnResultIsPassedOnAndSilenceIsNoReply) {
  link.comesFrame("02000109");
  EXPECT_EQ(reader.checkPresence(), 9);
  // Nothing is queued any more, so this call meets a silent line; the next one fails already at
  // the write. The caller gets the same code for both.
  EXPECT_EQ(reader.checkPresence(), Reader::NoReply);
  link.writable = false;
  EXPECT_EQ(reader.checkPresence(), Reader::NoReply);
  // The line still refuses writes here, so NotSupported instead of NoReply shows that the answer
  // doesn't depend on the line.
  EXPECT_EQ(reader.setTagTypes(0xFFFF), Reader::NotSupported);
}

TEST_P(RemoteReplies, InfoTakesTheOptionalUpdateTexts) {
  link.comesFrame("020001000300010404000102050001310600014607000144");
  RemoteReader::Info info;
  // Set beforehand to show that a reply without the update texts leaves the field as it was, on
  // both families, although the cVEND treats other missing outputs as errors.
  info.appUpdateResult = "kept";
  ASSERT_EQ(reader.getInfo(info), Reader::Success);
  EXPECT_EQ(info.numberOfSlots, 4);
  EXPECT_EQ(info.firmware, "1");
  EXPECT_EQ(info.model, "D");
  EXPECT_EQ(info.appUpdateResult, "kept");
  // Tag 23 comes twice at the end, and only the order tells the texts apart: the first, 41, is the
  // application's result "A", the second, 42, the system's "B".
  link.comesFrame("0200010003000104040001020500013106000146070001442300014123000142");
  ASSERT_EQ(reader.getInfo(info), Reader::Success);
  EXPECT_EQ(info.appUpdateResult, "A");
  EXPECT_EQ(info.sysUpdateResult, "B");
}

TEST_P(RemoteReplies, TheRequestsCarryTheirItemsInOrder) {
  // Replies are queued before the request, because the scripted line can't answer later and a call
  // without one would end as NoReply.
  link.comesFrame("02000100");
  reader.beep(2600, 70);
  link.comesFrame("02000100");
  NFC::Driver::APDUHeader apdu{.cla = 0x80, .ins = 0x60, .p1 = 0, .p2 = 0, .lc = 0, .le = 0, .sendLe = true};
  int sw = 0;
  Bytes response;
  reader.exchangeAPDU(2, apdu, {}, sw, response);
  ASSERT_EQ(link.written.size(), 2u);
  // Cuts off the three bytes of start and length and the two of CRC. What remains is command 05,
  // then 0A28 for 2600 and 0046 for 70, each two bytes wide.
  EXPECT_EQ(toHex(Bytes(link.written[0].begin() + 3, link.written[0].end() - 2)),
            "010001050E00020A280F00020046");
  // Command 36 is followed by slot 02 and the header fields one by one. The empty data is still
  // sent, as item 15 with length 0000.
  EXPECT_EQ(toHex(Bytes(link.written[1].begin() + 3, link.written[1].end() - 2)),
            "0100013617000102190001801A0001601B0001001C0001001E000200001F00020000150000");
}

TEST_P(RemoteReplies, ConfigurationAndRemoveTagCarryTheirItems) {
  link.comesFrame("02000100");
  // Both kinds of configuration go out as command 04 and differ only in the items after it. Here
  // 115200 is 0001C200 in item 0C and the option 01 in item 0D.
  EXPECT_EQ(reader.setConfig(RemoteReader::LineConfig{115200, 1}), Reader::Success);
  link.comesFrame("02000100");
  EXPECT_EQ(reader.setConfig(RemoteReader::TextConfig{"ABC", 0x0102}), Reader::Success);
  link.comesFrame("02000100");
  EXPECT_EQ(reader.removeTag(1000), Reader::Success);
  ASSERT_EQ(link.written.size(), 3u);
  const auto payload = [&](size_t i) {
    return toHex(Bytes(link.written[i].begin() + 3, link.written[i].end() - 2));
  };
  EXPECT_EQ(payload(0), "010001040C00040001C2000D000101");
  EXPECT_EQ(payload(1),
            "0100010421000341424322000201"
            "02");
  EXPECT_EQ(payload(2), "01000114100004000003E8");
}

TEST_P(RemoteReplies, ConfigurationRepliesAreReadUnderTheFamilysPolicy) {
  link.comesFrame("020001000C00040001C2000D000101");
  RemoteReader::LineConfig line;
  ASSERT_EQ(reader.getConfig(line), Reader::Success);
  EXPECT_EQ(line.baudRate, 115200);
  EXPECT_EQ(line.option, 1);
  link.comesFrame(
      "0200010021000341424322000201"
      "02");
  RemoteReader::TextConfig text;
  ASSERT_EQ(reader.getConfig(text), Reader::Success);
  EXPECT_EQ(text.text, "ABC");
  EXPECT_EQ(text.value, 0x0102);

  // A reply with the result alone: zeros on the T2151, an error that changes nothing on the cVEND.
  link.comesFrame("02000100");
  // text still holds "ABC" and 0x0102 from the reply before, so the checks can tell a reset from
  // an untouched structure.
  const int result = reader.getConfig(text);
  if (cvend()) {
    EXPECT_EQ(result, Reader::Malformed);
    EXPECT_EQ(text.text, "ABC");
  } else {
    EXPECT_EQ(result, Reader::Success);
    EXPECT_EQ(text.text, "");
    EXPECT_EQ(text.value, 0);
  }
  // The result 00 is readable, but the stray 04 makes the message invalid. The call must fail on
  // both families and leave the earlier baud rate in place.
  link.comesFrame("0200010004");  // strict: a reply that does not parse
  EXPECT_EQ(reader.getConfig(line), Reader::Malformed);
  EXPECT_EQ(line.baudRate, 115200);
  link.comesFrame("02000103");  // the terminal's refusal
  EXPECT_EQ(reader.getConfig(line), 3);
}

// Anything but a non-empty string under rfid.firmwarePath falls back to ".": no file, a number, an
// empty text, an array in place of the object, or JSON that doesn't parse.
TEST(RemoteFirmwareDirectory, IsTheServicesConfiguredOneOrTheWorkingDirectory) {
  const struct {
    const char* config;  // nullptr: no file
    const char* directory;
  } cases[] = {
      {nullptr, "."},
      {R"({"rfid": {"firmwarePath": "/var/lib/tessan/firmware/"}})", "/var/lib/tessan/firmware/"},
      {R"({"rfid": {"firmwarePath": 7}})", "."},
      {R"({"rfid": {"firmwarePath": ""}})", "."},
      {R"({"rfid": ["firmwarePath"]})", "."},
      {R"({"rfid": {"firmwarePath": "/x/")", "."},  // cut short
  };
  const std::filesystem::path before = std::filesystem::current_path();
  for (const auto& c : cases) {
    TestSupport::TempDir dir;
    if (c.config) TestSupport::writeFile(dir.path() / "tessan.conf", c.config);
    // The configuration is looked up in the working directory, which belongs to the whole process.
    // It is set back before the check and before the temporary directory goes out of scope, so
    // later cases and tests don't run from a removed directory.
    std::filesystem::current_path(dir.path());
    const std::string directory = RemoteReader::FirmwareFile::configuredDirectory();
    std::filesystem::current_path(before);
    EXPECT_EQ(directory, c.directory) << (c.config ? c.config : "no file");
  }
}

// Runs every RemoteReplies test once per family. The name function replaces the default index, so
// a failure shows T2151 or cvend; GoogleTest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Families, RemoteReplies, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "cvend" : "T2151"; });

}  // namespace remote_protocol_test
}  // namespace
