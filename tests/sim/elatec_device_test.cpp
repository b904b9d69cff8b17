// The Elatec TWN device model: its wire behaviour on the pseudo terminal (line speed, framing,
// half-sent frames) and its answers to malformed function calls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "sim/models/readers/ElatecDevice.h"
#include "tests/support/TestSupport.h"

using Sim::Bytes;
using Sim::ElatecFraming;
using TestSupport::fromHex;
using TestSupport::toHex;

namespace {
namespace elatec_device_test {

constexpr int kAnswerWaitMs = 2000;
constexpr int kSilenceWaitMs = 120;

// The host's end, set up with plain termios so nothing of the product is involved.
class HostLine {
 public:
  HostLine(const std::string& path, speed_t speed) : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    setSpeed(speed);
  }
  ~HostLine() { ::close(m_fd); }

  void setSpeed(speed_t speed) {
    termios line{};
    ::tcgetattr(m_fd, &line);
    ::cfmakeraw(&line);
    ::cfsetspeed(&line, speed);
    ::tcsetattr(m_fd, TCSANOW, &line);
  }
  void send(const Bytes& bytes) {
    ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void send(const std::string& text) { send(Bytes(text.begin(), text.end())); }
  // What arrives within `waitMs`, until a quiet gap. Answers the test expects get a long wait
  // (it ends with the answer); silence is checked with a short one.
  Bytes receive(int waitMs = kAnswerWaitMs) {
    Bytes all;
    pollfd fd = {m_fd, POLLIN, 0};
    while (::poll(&fd, 1, all.empty() ? waitMs : 30) > 0) {
      uint8_t buffer[256];
      ssize_t count = ::read(m_fd, buffer, sizeof buffer);
      if (count <= 0) break;
      all.insert(all.end(), buffer, buffer + count);
    }
    return all;
  }

 private:
  int m_fd;
};

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The USB-type query in each framing, in the order the host's detection tries them, and the
// device's answer (USB type 1) in the same framing.
struct Probe {
  ElatecFraming::Kind framing;
  Bytes query;
  Bytes answer;
};

const std::vector<Probe>& probes() {
  static const std::vector<Probe> all = {
      {ElatecFraming::Binary, fromHex("02000005"), fromHex("02000001")},
      {ElatecFraming::BinaryCrc, fromHex("0400000515A7"), fromHex("0400000131E1")},
      {ElatecFraming::Ascii, bytesOf("0005\r"), bytesOf("0001\r\n")},
      {ElatecFraming::AsciiCrc, bytesOf("000515A7\r"), bytesOf("000131E1\r\n")},
  };
  return all;
}

// Silent to every probe the detection sends before its own framing's. (Later probes need no
// silence: a device without CRC reads a CRC as parameters too many and says so.)
TEST(ElatecDevice, AnswersOnlyInItsOwnFraming) {
  for (const Probe& device : probes()) {
    SCOPED_TRACE(int(device.framing));
    Sim::ElatecDevice model(device.framing, std::make_shared<Sim::ElatecTwn>());
    HostLine host(model.devicePath(), B115200);
    size_t sent = 0;
    for (const Probe& probe : probes()) {
      SCOPED_TRACE(int(probe.framing));
      host.send(probe.query);
      Bytes answer = host.receive(probe.framing == device.framing ? kAnswerWaitMs : kSilenceWaitMs);
      if (probe.framing == device.framing) {
        EXPECT_EQ(toHex(answer), toHex(device.answer));
        break;
      }
      EXPECT_TRUE(answer.empty()) << toHex(answer);
      // Whatever was left half-read goes with the pause between probes, which counts from the
      // moment the device has the probe.
      sent += probe.query.size();
      ASSERT_TRUE(TestSupport::eventually([&] { return model.lineBytes() >= sent; }));
      std::this_thread::sleep_for(Sim::ElatecDevice::kFramePause * 2);
    }
  }
}

TEST(ElatecDevice, IgnoresBytesSentAtAnotherLineSpeed) {
  Sim::ElatecDevice model(ElatecFraming::Binary, std::make_shared<Sim::ElatecTwn>());
  HostLine host(model.devicePath(), B9600);
  EXPECT_EQ(model.lineSpeed(), 9600u);
  host.send(fromHex("02000005"));
  EXPECT_TRUE(host.receive(kSilenceWaitMs).empty());
  host.setSpeed(B115200);
  EXPECT_EQ(model.lineSpeed(), 115200u);
  host.send(fromHex("02000005"));
  EXPECT_EQ(toHex(host.receive()), "02000001");
}

TEST(ElatecDevice, DropsAHalfSentFrameAfterAPause) {
  Sim::ElatecDevice model(ElatecFraming::Binary, std::make_shared<Sim::ElatecTwn>());
  HostLine host(model.devicePath(), B115200);
  host.send(fromHex("020000"));
  ASSERT_TRUE(TestSupport::eventually([&] { return model.lineBytes() == 3; }));
  std::this_thread::sleep_for(Sim::ElatecDevice::kFramePause * 3);
  host.send(fromHex("02000005"));
  EXPECT_EQ(toHex(host.receive()), "02000001");
}

TEST(ElatecDevice, SpoilsTheNextAnswerOnRequest) {
  Sim::ElatecDevice model(ElatecFraming::BinaryCrc, std::make_shared<Sim::ElatecTwn>());
  HostLine host(model.devicePath(), B115200);
  model.spoilNextAnswer(Sim::Fault::badCrc());
  host.send(fromHex("0400000515A7"));
  Bytes spoilt = host.receive();
  ASSERT_EQ(spoilt.size(), 6u);
  EXPECT_NE(toHex(spoilt), "0400000131E1");
  model.spoilNextAnswer(Sim::Fault::shortAnswer(3));
  host.send(fromHex("0400000515A7"));
  EXPECT_EQ(toHex(host.receive()), "040000");
  host.send(fromHex("0400000515A7"));
  EXPECT_EQ(toHex(host.receive()), "0400000131E1");
}

struct CallCase {
  const char* name;
  std::string command;
  std::string answer;
};

TEST(ElatecTwnModel, ChecksEachFunctionsParameters) {
  const CallCase cases[] = {
      {"unknown function", "0F0F", "01"},
      {"missing parameter", "0004", "02"},
      {"unused parameter", "000500", "03"},
      {"version", "0004FF", "001A" + toHex(bytesOf("TWN4/B1.64/NCF4.06/PRS1.04"))},
      {"beep short of its off time", "04073228", "02"},
      {"no card in the field", "0500FF", "0000"},
      {"power on an empty slot", "100120FF00", "0000"},
      {"power on slot byte 0x22", "100122FF00", "0000"},
  };
  Sim::ElatecTwn reader;
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sim::Reply reply = reader.exchange(fromHex(c.command));
    ASSERT_TRUE(reply.frame);
    EXPECT_EQ(toHex(*reply.frame), c.answer);
  }
  EXPECT_EQ(reader.beeps(), 0);
}

TEST(ElatecTwnModel, StateFileRoundTripsAndRefusesOtherKinds) {
  Sim::ElatecTwn::Identity identity;
  identity.version = "TWN4/B1.06/K1.04/PRS1.01";
  identity.usbType = 0;
  Sim::ElatecTwn original(identity);
  EXPECT_EQ(original.sdkNumber(), 104);
  Sim::ElatecTwn copy;
  EXPECT_EQ(copy.sdkNumber(), 406);
  copy.loadState(original.saveState());
  EXPECT_EQ(copy.identity().version, identity.version);
  EXPECT_EQ(copy.identity().usbType, 0);
  EXPECT_THROW(copy.loadState(Sim::Json{{"kind", "desfire"}}), Sim::StateError);
}

}  // namespace elatec_device_test
}  // namespace
