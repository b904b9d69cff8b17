// ctest-labels: crypto
// The DESFire secure channels on their own, against exchanges NXP publishes byte for byte.

#include <gtest/gtest.h>

#include <deque>

#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/DESFireSecureChannel.h"
#include "tests/support/TestSupport.h"

namespace {
namespace desfire_channel_test {

using NFC::Bytes;
using NFC::DESFire;
using TestSupport::fromHex;
using TestSupport::toHex;

// NXP AN12343 (MIFARE DESFire Light features and hints), tables 23 and 24: a WriteData of
// 25 bytes 0x22 to file 0 in MAC mode at command counter 0, then a ReadData of 48 bytes at
// counter 1, in a session with the given MAC key and TI. The card there takes the ISO
// command codes 8D and AD; the MACs cover whatever command byte is sent.
struct PublishedMacTrace {
  const char* step;
  std::string frame;  // command byte and header, data
  std::string commandMac;
  std::string answerData;
  std::string answerMac;
  uint16_t counterAfter;
};

const Bytes kMacKey = fromHex("9366FA195EB566F5BD2BAD4020B83002");
const Bytes kEncKey = fromHex("C4C9F2A734F32967FAC80A0F37C764F0");
const Bytes kTi = fromHex("E2D3AF69");

std::string repeat(const std::string& hexByte, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += hexByte;
  return text;
}

const PublishedMacTrace kAn12343MacTrace[] = {
    {"table 23, WriteData", "8D00000000190000" + repeat("22", 25), "68F2C28C575A1628", "", "0820F68898C2A7F1",
     1},
    {"table 24, ReadData", "AD00000000300000", "0D9BE191D5960834", repeat("22", 25) + repeat("00", 23),
     "A49A44222D926666", 2},
};

TEST(DesfireEv2Channel, PublishedMacModeTraceCommandByCommand) {
  NFC::desfire::Ev2Channel channel(kMacKey, kEncKey, kTi);
  for (const auto& step : kAn12343MacTrace) {
    std::vector<std::string> sent;
    const NFC::desfire::PlainSend card = [&](const Bytes& frame, Bytes& data, const NFC::desfire::Exchange&) {
      sent.push_back(toHex(frame));
      const Bytes answer = fromHex(step.answerData + step.answerMac);
      data.insert(data.end(), answer.begin(), answer.end());
      return DESFire::Success;
    };
    Bytes data;
    ASSERT_EQ(channel.command(card, fromHex(step.frame), data, {}), DESFire::Success) << step.step;
    EXPECT_EQ(sent, std::vector<std::string>{step.frame + step.commandMac}) << step.step;
    EXPECT_EQ(toHex(data), step.answerData) << step.step;
    EXPECT_EQ(channel.counter(), step.counterAfter) << step.step;
    EXPECT_TRUE(channel.open()) << step.step;
  }
}

TEST(DesfireEv2Channel, AnAnswerMacOneBitOffClosesTheChannelWithoutData) {
  NFC::desfire::Ev2Channel channel(kMacKey, kEncKey, kTi);
  const auto& step = kAn12343MacTrace[0];
  Bytes answer = fromHex(step.answerMac);
  answer.back() ^= 0x01;
  const NFC::desfire::PlainSend card = [&](const Bytes&, Bytes& data, const NFC::desfire::Exchange&) {
    data = answer;
    return DESFire::Success;
  };
  Bytes data{0x77};
  EXPECT_EQ(channel.command(card, fromHex(step.frame), data, {}), DESFire::MacMismatch);
  EXPECT_EQ(data, Bytes{0x77});
  EXPECT_FALSE(channel.open());
}

}  // namespace desfire_channel_test
}  // namespace
