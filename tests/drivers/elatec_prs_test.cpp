// The Elatec simple protocol: CRC, the four framings on the wire, answer decoding and its
// failures, and detection of the framing a device speaks.

#include <gtest/gtest.h>

#include <chrono>

#include "NFC/Drivers/ElatecTWN/PRS.h"
#include "sim/models/readers/ElatecDevice.h"
#include "tests/support/ScriptedLine.h"
#include "tests/support/TestSupport.h"

using ElatecTWN::Bytes;
using ElatecTWN::PRS;
using TestSupport::fromHex;
using TestSupport::toHex;

namespace {
namespace elatec_prs_test {

Bytes ascii(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

TEST(ElatecCrc, MatchesTheCatalogueAndTheProbeFrame) {
  // CRC-16/MCRF4XX check value over "123456789", and the USB-type probe 00 05.
  EXPECT_EQ(PRS::CRC(ascii("123456789")), 0x6F91);
  // Frames carry the CRC low byte first, so this value shows up as 15A7 in the wire tests below.
  EXPECT_EQ(PRS::CRC(fromHex("0005")), 0xA715);
  // With no input the CRC is its start value. Feeding single bytes from that start, as in the next
  // check, must give the same result as the whole buffer.
  EXPECT_EQ(PRS::CRC(Bytes{}), 0xFFFF);
  EXPECT_EQ(PRS::CRC(PRS::CRC(0xFFFF, 0x00), 0x05), 0xA715);
}

struct WireCase {
  uint8_t mode;
  uint16_t command;
  std::string payload;
  Bytes wire;
};

TEST(ElatecPrs, SendsEachFramingExactly) {
  // The binary length is low byte first and leaves itself out: two command bytes and seven payload
  // bytes give 0900, and a CRC raises it to 0B00. The CRC covers command and payload but not the
  // length. The ASCII framings send hex text ended by a carriage return, with no length.
  const WireCase cases[] = {
      {PRS::Binary, 0x0407, "32280A46000000", fromHex("0900040732280A46000000")},
      {PRS::BinaryCrc, 0x0407, "32280A46000000", fromHex("0B00040732280A46000000BFB9")},
      {PRS::Ascii, 0x0005, "", ascii("0005\r")},
      {PRS::AsciiCrc, 0x0005, "", ascii("000515A7\r")},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(int(c.mode));
    TestSupport::ScriptedLine line;
    PRS prs(line.devicePath(), c.mode);
    EXPECT_EQ(prs.mode(), c.mode);
    // Mode bit 0x02 marks the binary framings. The reply just gives xfer() something to read; its
    // result is not checked.
    line.reply(c.mode & 0x02 ? fromHex("01000000") : ascii("00\r"));
    Bytes payload = fromHex(c.payload);
    prs.xfer(c.command, &payload, nullptr);
    EXPECT_EQ(toHex(line.takeReceived()), toHex(c.wire));
  }
}

struct AnswerCase {
  const char* name;
  uint8_t mode;
  Bytes reply;
  int result;
  std::string answer;  // hex of the answer payload when the result is not negative
};

TEST(ElatecPrs, DecodesAnswersAndRefusesBrokenOnes) {
  // A result of 0 or more is the device's status byte, -1 means an unusable answer and -2 a wrong
  // CRC. In 0400000131E1 the length 4 covers status 00, payload 01 and the CRC. The frame 0200FFFF
  // has the right CRC for an empty body but no status byte, so it gives -1, not -2.
  const AnswerCase cases[] = {
      {"ascii status 0", PRS::Ascii, ascii("0001\r"), 0, "01"},
      {"ascii status 2", PRS::Ascii, ascii("0201\r\n"), 2, "01"},
      {"ascii not hex", PRS::Ascii, ascii("00ZZ\r"), -1, ""},
      {"ascii empty line", PRS::Ascii, ascii("\r"), -1, ""},
      {"binary status 0", PRS::Binary, fromHex("03000001AA"), 0, "01AA"},
      {"binary status 2", PRS::Binary, fromHex("010002"), 2, ""},
      {"binary empty answer", PRS::Binary, fromHex("0000"), -1, ""},
      {"binary shorter than its length", PRS::Binary, fromHex("05000001AA"), -1, ""},
      {"binary crc good", PRS::BinaryCrc, fromHex("0400000131E1"), 0, "01"},
      {"binary crc bad", PRS::BinaryCrc, fromHex("0400000131E2"), -2, ""},
      {"binary crc only", PRS::BinaryCrc, fromHex("0200FFFF"), -1, ""},
      {"ascii crc good", PRS::AsciiCrc, ascii("00AB61EB\r"), 0, "AB"},
      {"ascii crc bad", PRS::AsciiCrc, ascii("00AB61EC\r"), -2, ""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::ScriptedLine line;
    PRS prs(line.devicePath(), c.mode);
    line.reply(c.reply);
    // The old content must be replaced even when the payload is empty, as with binary status 2.
    // After a negative result the buffer is not checked.
    Bytes answer = fromHex("EE");
    EXPECT_EQ(prs.xfer(0x0005, nullptr, &answer), c.result);
    if (c.result >= 0) {
      EXPECT_EQ(toHex(answer), c.answer);
    }
  }
}

TEST(ElatecPrs, ALateAnswerIsNotTakenForTheNextOne) {
  TestSupport::ScriptedLine line;
  PRS prs(line.devicePath(), PRS::Binary);
  // The delay lies just past the read timeout, so the first exchange gives up before its answer
  // arrives.
  line.reply(fromHex("02000011"), std::chrono::milliseconds(1100));
  Bytes answer;
  EXPECT_EQ(prs.xfer(0x0005, nullptr, &answer), -1);  // nothing within the 1 s read timeout
  // The late answer waits on the host's side before the next exchange starts.
  ASSERT_TRUE(TestSupport::eventually([&] { return line.unreadByHost() == 4; }));
  line.reply(fromHex("02000022"));
  EXPECT_EQ(prs.xfer(0x0005, nullptr, &answer), 0);
  // The late frame is well formed and has status 0, so the payload is what tells the answers
  // apart: 11 would mean the old bytes were not discarded before sending.
  EXPECT_EQ(toHex(answer), "22");
}

struct DetectionCase {
  Sim::ElatecFraming::Kind framing;
  int silentProbes;  // probes that go unanswered before the device's own framing is tried
};

TEST(ElatecPrs, DetectsEachFramingAfterTheProbesBeforeIt) {
  const DetectionCase cases[] = {
      {Sim::ElatecFraming::Binary, 0},
      {Sim::ElatecFraming::BinaryCrc, 1},
      {Sim::ElatecFraming::Ascii, 2},
      {Sim::ElatecFraming::AsciiCrc, 3},
  };
  for (const DetectionCase& c : cases) {
    SCOPED_TRACE(int(c.framing));
    auto reader = std::make_shared<Sim::ElatecTwn>();
    Sim::ElatecDevice device(c.framing, reader);
    const auto start = std::chrono::steady_clock::now();
    // Detection runs inside the constructor, which is why the clock is read around it. For
    // AsciiCrc three probes fail first, so it takes at least 300 ms.
    PRS prs(device.devicePath(), PRS::Unknown);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The simulator's framing values are compared directly with PRS modes, so the two enumerations
    // must keep the same numbers.
    EXPECT_EQ(prs.mode(), c.framing);
    // Each unanswered probe costs one 100 ms read timeout.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100 * c.silentProbes));
    // The device answered exactly one probe: its own framing's.
    EXPECT_EQ(device.locked([](Sim::ElatecTwn& r) { return r.journal().size(); }), 1u);

    Bytes answer;
    // A further exchange shows that the detected framing is really in use and that nothing left
    // over from the probes disturbs it.
    EXPECT_EQ(prs.xfer(0x0005, nullptr, &answer), 0);
    EXPECT_EQ(toHex(answer), "01");
  }
}

TEST(ElatecPrs, SilentDeviceEndsDetectionInFailureAndAscii) {
  TestSupport::ScriptedLine line;
  PRS prs(line.devicePath(), PRS::Unknown);
  EXPECT_EQ(prs.mode(), PRS::DetectionFailed);
  // All four probes appear in the order they are tried: binary, binary with CRC, ASCII, ASCII with
  // CRC. Each one asks for function 0005.
  EXPECT_EQ(toHex(line.takeReceived()),
            "02000005"
            "0400000515A7" +
                toHex(ascii("0005\r000515A7\r")));
  // After failed detection exchanges still work, in plain ASCII, so a device that wakes up late
  // can be reached.
  line.reply(ascii("0007\r"));
  Bytes answer;
  EXPECT_EQ(prs.xfer(0x0005, nullptr, &answer), 0);
  EXPECT_EQ(toHex(answer), "07");
}

TEST(ElatecPrs, UnopenablePortFailsEveryExchange) {
  // The constructor does not throw for a port it cannot open. The failure shows in mode() and in
  // the -1 from later exchanges.
  PRS prs("/nonexistent/tty", PRS::Unknown);
  EXPECT_EQ(prs.mode(), PRS::DetectionFailed);
  EXPECT_EQ(prs.xfer(0x0005, nullptr, nullptr), -1);
}

}  // namespace elatec_prs_test
}  // namespace
