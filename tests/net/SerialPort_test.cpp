#include "net/SerialPort.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/SerialSettings.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

using LinuxLib::SerialPort;
using namespace std::chrono_literals;

namespace {
namespace SerialPort_test {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A pseudo terminal: the port opens the slave path, the test plays the device on the
// master. The test keeps a slave descriptor of its own, so the pair lives on while the
// port closes and reopens, and it reads the line settings through it.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    char name[256];
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    m_path = name;
  }
  ~PseudoTerminal() { hangUp(); }
  // The device side goes away, as an unplugged USB reader's does.
  void hangUp() {
    if (m_master >= 0) ::close(std::exchange(m_master, -1));
    if (m_slave >= 0) ::close(std::exchange(m_slave, -1));
  }
  const std::string& path() const { return m_path; }

  termios settings() const {
    termios t{};
    ::tcgetattr(m_slave, &t);
    return t;
  }

  // Writes as the device and waits until the port's input queue holds it, so a test
  // never races the terminal layer's delivery.
  void send(const std::string& bytes) {
    int before = queued();
    ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    for (auto start = Clock::now();
         queued() < before + static_cast<int>(bytes.size()) && msSince(start) < 2000;)
      std::this_thread::sleep_for(1ms);
  }

  // What the port wrote, up to count bytes, waiting at most 2 s.
  std::string receive(size_t count) {
    std::string result;
    pollfd entry{m_master, POLLIN, 0};
    while (result.size() < count && ::poll(&entry, 1, 2000) > 0) {
      char buffer[256];
      ssize_t n = ::read(m_master, buffer, std::min(sizeof buffer, count - result.size()));
      if (n <= 0) break;
      result.append(buffer, n);
    }
    return result;
  }

  int queued() const {
    int count = 0;
    ::ioctl(m_slave, FIONREAD, &count);
    return count;
  }

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_path;
};

class SerialPortTest : public ::testing::Test {
 protected:
  void openPort(int baud = 9600, int timeoutMs = -1, int dataBits = 8, int stopBits = 1, int parity = 0) {
    ASSERT_TRUE(port.open(pty.path(), baud, timeoutMs, dataBits, stopBits, parity)) << port.errorStr();
  }

  PseudoTerminal pty;
  SerialPort port;
};

TEST_F(SerialPortTest, SpeedTableRoundTrips) {
  struct Case {
    unsigned baud;
    speed_t code;
  };
  const Case cases[] = {
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
      {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
      {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
      {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  openPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    ASSERT_TRUE(port.setBaudrate(c.baud));
    EXPECT_EQ(pty.settings().c_cflag & CBAUD, c.code);
    EXPECT_EQ(pty.settings().c_cflag & CIBAUD, 0u) << "one speed for both directions";
    unsigned reported = 0;
    ASSERT_TRUE(port.getBaudrate(reported));
    EXPECT_EQ(reported, c.baud);
  }
}

TEST_F(SerialPortTest, UnknownSpeedsRunAt9600) {
  openPort(12345);
  EXPECT_EQ(pty.settings().c_cflag & CBAUD, static_cast<tcflag_t>(B9600));
  unsigned reported = 0;
  ASSERT_TRUE(port.getBaudrate(reported));
  EXPECT_EQ(reported, 9600u);

  ASSERT_TRUE(port.setBaudrate(115200));
  ASSERT_TRUE(port.setBaudrate(7));
  EXPECT_EQ(pty.settings().c_cflag & CBAUD, static_cast<tcflag_t>(B9600));

  // A speed code outside the table, set by someone else, reads as 9600.
  termios t = pty.settings();
  cfsetospeed(&t, B1200);
  ASSERT_EQ(::tcsetattr(port.getUnderlying(), TCSANOW, &t), 0);
  ASSERT_TRUE(port.getBaudrate(reported));
  EXPECT_EQ(reported, 9600u);
}

TEST_F(SerialPortTest, ReadTimeoutMapsToVminVtime) {
  struct Case {
    int ms;
    int vmin, vtime;
    int reported;  // what getReadTimeout gives back
  };
  const Case cases[] = {
      {-1, 1, 0, -1},         {0, 0, 0, 0},        {50, 0, 1, 100},     {99, 0, 1, 100},
      {100, 0, 1, 100},       {1000, 0, 10, 1000}, {1234, 0, 12, 1200}, {25500, 0, 255, 25500},
      {30000, 0, 255, 25500}, {-50, 0, 1, 100},
  };
  openPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    ASSERT_TRUE(port.setReadTimeout(c.ms));
    termios t = pty.settings();
    EXPECT_EQ(t.c_cc[VMIN], c.vmin);
    EXPECT_EQ(t.c_cc[VTIME], c.vtime);
    int reported = 77777;
    ASSERT_TRUE(port.getReadTimeout(&reported));
    EXPECT_EQ(reported, c.reported);
  }
  // The same mapping applies at open.
  openPort(9600, 1000);
  EXPECT_EQ(pty.settings().c_cc[VMIN], 0);
  EXPECT_EQ(pty.settings().c_cc[VTIME], 10);
}

TEST_F(SerialPortTest, GetReadTimeoutLeavesForeignSettingsAlone) {
  openPort();
  termios t = pty.settings();
  t.c_cc[VMIN] = 5;
  t.c_cc[VTIME] = 3;
  ASSERT_EQ(::tcsetattr(port.getUnderlying(), TCSANOW, &t), 0);
  int reported = 4242;
  ASSERT_TRUE(port.getReadTimeout(&reported));
  EXPECT_EQ(reported, 4242);
}

// A pty forces 8 data bits and no parity, so the framing is checked on the settings
// the port builds; the device test below checks what a pty does keep.
TEST(SerialSettings, LineIsRawWithTheFramingAsked) {
  struct Case {
    int dataBits, stopBits, parity;
    tcflag_t size, framing;
  };
  const Case cases[] = {
      {5, 1, 0, CS5, 0},      {6, 1, 0, CS6, 0},
      {7, 1, 0, CS7, 0},      {8, 1, 0, CS8, 0},
      {9, 1, 0, CS8, 0},      {8, 2, 0, CS8, CSTOPB},
      {8, 0, 0, CS8, 0},      {8, 3, 0, CS8, 0},
      {8, 1, 1, CS8, PARENB}, {8, 1, 2, CS8, PARENB | PARODD},
      {8, 1, 3, CS8, 0},      {7, 2, 2, CS7, CSTOPB | PARENB | PARODD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.dataBits << " data, " << c.stopBits << " stop, parity " << c.parity);
    termios t = LinuxLib::SerialSettings::line(19200, 1000, c.dataBits, c.stopBits, c.parity);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cflag, CREAD | CLOCAL | B19200 | c.size | c.framing);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 10);
  }
}

TEST_F(SerialPortTest, OpenPutsTheDeviceInRawMode) {
  openPort(19200, -1, 8, 2, 2);
  termios t = pty.settings();
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CREAD | CLOCAL | CRTSCTS), CSTOPB | PARODD | CREAD | CLOCAL);
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(B19200));
}

TEST_F(SerialPortTest, ReadsAndWritesBytes) {
  openPort(115200, 100);
  EXPECT_EQ(port.writeBytes(std::vector<uint8_t>{}), 0);
  EXPECT_EQ(port.error(), 0) << "nothing to write is no failure";
  EXPECT_EQ(port.writeBytes(std::string("hello")), 5);
  EXPECT_EQ(port.write(0x00), 1);
  EXPECT_EQ(port.writeBytes(std::vector<uint8_t>{0xFF, 0x80}), 2);
  EXPECT_EQ(pty.receive(8), std::string("hello\0\xFF\x80", 8));

  pty.send(std::string("\x00\xFE", 2));
  EXPECT_EQ(port.available(), 2);
  EXPECT_EQ(port.read(), 0x00);
  EXPECT_EQ(port.read(), 0xFE);
  EXPECT_EQ(port.read(), -1) << "time-out";
}

TEST_F(SerialPortTest, ReadBytesStopsAtTheReadTimeout) {
  openPort(9600, 100);
  pty.send("abcd");
  auto start = Clock::now();
  std::vector<uint8_t> bytes = port.readBytes(10);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_GE(msSince(start), 80) << "waited one VTIME of silence";
  EXPECT_TRUE(port.readBytes(0).empty());
}

TEST_F(SerialPortTest, ZeroTimeoutNeverWaits) {
  openPort(9600, 0);
  auto start = Clock::now();
  EXPECT_EQ(port.read(), -1);
  EXPECT_TRUE(port.readBytes(5).empty());
  EXPECT_LT(msSince(start), 80);
}

TEST_F(SerialPortTest, BlockingReadWaitsForTheFirstByte) {
  openPort(9600, -1);
  std::thread device([&] {
    std::this_thread::sleep_for(150ms);
    pty.send("Z");
  });
  auto start = Clock::now();
  EXPECT_EQ(port.read(), 'Z');
  EXPECT_GE(msSince(start), 100);
  device.join();
}

TEST_F(SerialPortTest, ReadBytesIntoABufferTakesOneReadOfAtMost250) {
  openPort(9600, 100);
  pty.send(std::string(300, 'x'));
  std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(port.readBytes(bytes), 250);
  EXPECT_EQ(bytes, std::vector<uint8_t>(250, 'x'));
  std::string text;
  EXPECT_EQ(port.readBytes(text), 50);
  EXPECT_EQ(text, std::string(50, 'x'));
  EXPECT_EQ(port.readBytes(text), 0) << "time-out";
  EXPECT_TRUE(text.empty());
}

// Each case sends all input at once, then reads lines until the input is used up.
TEST_F(SerialPortTest, GetlineSplitsLines) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"OK\r\nNEXT\r", {"OK", "NEXT"}},
      {"A\rB\r", {"A", "B"}},
      {"A\n\rB\n", {"A", "B"}},
      {"A\r\rB\r", {"A", "", "B"}},
      {"A\n\nB\n", {"A", "", "B"}},
      {"\r\nX\r\n", {"", "X"}},
      {std::string("a\0b\r", 4), {std::string("a\0b", 3)}},
      {"tail", {"tail"}},
  };
  openPort(9600, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    pty.send(c.input);
    for (const std::string& expected : c.lines) EXPECT_EQ(port.getline(), expected);
    EXPECT_EQ(port.available(), 0);
    EXPECT_EQ(port.getline(), "") << "nothing left but a time-out";
  }
}

TEST_F(SerialPortTest, GetlineTakesALateLineFeedAsPartOfTheLineEnd) {
  openPort(9600, 100);
  pty.send("OK\r");
  EXPECT_EQ(port.getline(), "OK");
  pty.send("\nNEXT\r");
  EXPECT_EQ(port.getline(), "NEXT");

  // Late even after a getline() that timed out in between.
  pty.send("A\r");
  EXPECT_EQ(port.getline(), "A");
  EXPECT_EQ(port.getline(), "");
  pty.send("\nB\n");
  EXPECT_EQ(port.getline(), "B");

  // Only the other half is skipped: after LF, a second LF is an empty line.
  pty.send("\nC\r");
  EXPECT_EQ(port.getline(), "");
  EXPECT_EQ(port.getline(), "C");
}

TEST_F(SerialPortTest, LateLineFeedIsDataForOtherReads) {
  openPort(9600, 100);
  pty.send("OK\r");
  EXPECT_EQ(port.getline(), "OK");
  pty.send("\n");
  EXPECT_EQ(port.read(), '\n');
}

TEST_F(SerialPortTest, ByteKeptByGetlineComesFirst) {
  openPort(9600, 100);
  pty.send("A\rBC");
  EXPECT_EQ(port.getline(), "A");
  EXPECT_EQ(port.available(), 2) << "the byte read ahead counts";
  EXPECT_EQ(port.read(), 'B');

  pty.send("D\rEF");
  EXPECT_EQ(port.getline(), "CD");
  EXPECT_EQ(port.readBytes(5), (std::vector<uint8_t>{'E', 'F'}));

  pty.send("G\rHI");
  EXPECT_EQ(port.getline(), "G");
  std::string chunk;
  EXPECT_EQ(port.readBytes(chunk), 2);
  EXPECT_EQ(chunk, "HI");

  pty.send("J\rK");
  EXPECT_EQ(port.getline(), "J");
  EXPECT_TRUE(port.flush());
  EXPECT_EQ(port.available(), 0) << "flush drops the kept byte too";
  EXPECT_EQ(port.read(), -1);
}

TEST_F(SerialPortTest, GetlineWithDelimiter) {
  openPort(9600, 100);
  pty.send("ab\r\nc>rest");
  std::string line = "x";
  EXPECT_TRUE(port.getline(line, '>'));
  EXPECT_EQ(line, "xabc") << "appends, dropping CR and LF";

  line.clear();
  EXPECT_FALSE(port.getline(line, '>')) << "time-out before the delimiter";
  EXPECT_EQ(line, "rest");
}

TEST_F(SerialPortTest, ConfigureDiscardsPendingInput) {
  openPort(9600, 100);
  pty.send("stale");
  ASSERT_TRUE(port.configure(38400, 100, 8, 1, 0));
  EXPECT_EQ(port.available(), 0);
  EXPECT_EQ(pty.settings().c_cflag & CBAUD, static_cast<tcflag_t>(B38400));
}

TEST_F(SerialPortTest, CloseRestoresTheSettingsFoundAtOpen) {
  const termios before = pty.settings();
  ASSERT_NE(before.c_lflag & ICANON, 0u) << "a fresh pty starts in canonical mode";
  openPort(115200, 100);
  EXPECT_EQ(pty.settings().c_lflag, 0u);
  EXPECT_TRUE(port.close());
  EXPECT_EQ(port.getUnderlying(), -1);
  termios after = pty.settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_TRUE(port.close()) << "closing a closed port";
}

TEST_F(SerialPortTest, OpenOnAnOpenPortMovesToTheNewDevice) {
  PseudoTerminal other;
  openPort(9600, 100);
  ASSERT_TRUE(port.open(other.path(), 9600, 100, 8, 1, 0));
  EXPECT_NE(pty.settings().c_lflag & ICANON, 0u) << "the first device got its settings back";

  other.send("new");
  EXPECT_EQ(port.readBytes(3), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(port.writeBytes(std::string("out")), 3);
  EXPECT_EQ(other.receive(3), "out");
}

TEST(SerialPort, MissingDeviceKeepsTheSystemError) {
  SerialPort port;
  EXPECT_EQ(port.error(), 0);
  EXPECT_FALSE(port.open("/nonexistent/ttyTESSAN0", 9600, -1, 8, 1, 0));
  EXPECT_EQ(port.error(), ENOENT);
  EXPECT_EQ(port.errorStr(), "No such file or directory");
  EXPECT_EQ(port.getUnderlying(), -1);
  EXPECT_TRUE(port.close());
}

TEST(SerialPort, NonTerminalIsRefusedAndClosedAgain) {
  TestSupport::TempDir dir;
  const auto file = dir.path() / "plain";
  { std::ofstream(file) << "x"; }
  SerialPort port;
  EXPECT_FALSE(port.open(file.string(), 9600, -1, 8, 1, 0));
  EXPECT_EQ(port.error(), ENOTTY);
  EXPECT_EQ(port.getUnderlying(), -1);
}

TEST(SerialPort, ClosedPortFailsWithoutThrowing) {
  SerialPort port;
  unsigned baud = 1;
  EXPECT_FALSE(port.getBaudrate(baud));
  EXPECT_EQ(port.error(), EBADF);
  EXPECT_EQ(port.read(), -1);
  EXPECT_EQ(port.write('x'), 0);
  EXPECT_EQ(port.available(), 0);
  EXPECT_TRUE(port.readBytes(3).empty());
  EXPECT_EQ(port.getline(), "");
}

TEST_F(SerialPortTest, AVanishedDeviceMarksThePortLostUntilItOpensAgain) {
  openPort(9600, 100);
  EXPECT_EQ(port.read(), -1);
  EXPECT_FALSE(port.lost()) << "a time-out is no loss";
  pty.hangUp();
  EXPECT_EQ(port.writeBytes(std::string("x")), 0);
  EXPECT_TRUE(port.lost());
  EXPECT_EQ(port.error(), EIO);
  EXPECT_FALSE(port.flush());
  EXPECT_TRUE(port.lost());

  PseudoTerminal next;
  ASSERT_TRUE(port.open(next.path(), 9600, 100, 8, 1, 0));
  EXPECT_FALSE(port.lost());
  EXPECT_EQ(port.writeBytes(std::string("x")), 1);
}

// A pty has no serial driver information and no modem lines.
TEST_F(SerialPortTest, CallsAPtyCannotHonourFailAndKeepTheError) {
  openPort();
  bool lowLatency = true;
  auto expectKeptError = [&](const char* call) {
    SCOPED_TRACE(call);
    EXPECT_NE(port.error(), 0);
    EXPECT_EQ(port.errorStr(), std::strerror(port.error()));
  };
  EXPECT_FALSE(port.setLowLatency(true));
  expectKeptError("setLowLatency");
  EXPECT_FALSE(port.getLowLatency(lowLatency));
  expectKeptError("getLowLatency");
  EXPECT_FALSE(port.SetRTS(true));
  expectKeptError("SetRTS on");
  EXPECT_FALSE(port.SetRTS(false));
  expectKeptError("SetRTS off");

  const int kept = port.error();
  EXPECT_EQ(port.write('x'), 1);
  EXPECT_TRUE(port.drain());
  EXPECT_EQ(port.error(), kept) << "a later success does not clear the error";
}

// Two ptys joined by socat, as a null-modem cable between two ports.
TEST(SerialPortPair, TalksThroughSocat) {
  TestSupport::TempDir dir;
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
  TestSupport::ChildProcess socat({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
  for (auto start = Clock::now(); msSince(start) < 5000; std::this_thread::sleep_for(10ms)) {
    if (std::filesystem::exists(a) && std::filesystem::exists(b)) break;
  }

  {
    SerialPort left, right;
    ASSERT_TRUE(left.open(a, 115200, 1000, 8, 1, 0)) << left.errorStr();
    ASSERT_TRUE(right.open(b, 115200, 1000, 8, 1, 0)) << right.errorStr();
    EXPECT_EQ(left.writeBytes(std::string("PING\r\n")), 6);
    EXPECT_EQ(right.getline(), "PING");
    EXPECT_EQ(right.writeBytes(std::vector<uint8_t>{0x02, 0x00, 0xFF, 0x03}), 4);
    EXPECT_EQ(left.readBytes(4), (std::vector<uint8_t>{0x02, 0x00, 0xFF, 0x03}));
    EXPECT_TRUE(left.drain());
    EXPECT_TRUE(left.close());
    EXPECT_TRUE(right.close());
  }
  socat.kill(SIGTERM);
  socat.wait();
}

}  // namespace SerialPort_test
}  // namespace
