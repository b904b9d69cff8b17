// ctest-labels: transfer
// ZModem against lrzsz: rz and sz run as peers over a pair of pseudo terminals (joined by
// socat, so each side has a terminal of its own, as on a serial line) or a loopback TCP
// connection.
#include "net/ZModem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "net/SerialPort.h"
#include "net/TCPClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "zmodem/libzmodem/zm.h"
#include "zmodem/libzmodem/zmodem.h"

using LinuxLib::SerialPort;
using LinuxLib::TCPClient;
using LinuxLib::ZModem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using TestSupport::ChildProcess;
using TestSupport::entries;
using TestSupport::randomBytes;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {
namespace zmodem_test {

constexpr int Timeout = 10;

// What a transfer must leave as it found: descriptors 0 and 1 and the link's terminal.
struct Surroundings {
  explicit Surroundings(int link) {
    fstat(0, &input);
    fstat(1, &output);
    haveTerminal = tcgetattr(link, &terminal) == 0;
  }
  bool operator==(const Surroundings& other) const {
    return input.st_ino == other.input.st_ino && input.st_dev == other.input.st_dev &&
           output.st_ino == other.output.st_ino && output.st_dev == other.output.st_dev &&
           haveTerminal == other.haveTerminal &&
           (!haveTerminal ||
            (terminal.c_iflag == other.terminal.c_iflag && terminal.c_oflag == other.terminal.c_oflag &&
             terminal.c_cflag == other.terminal.c_cflag && terminal.c_lflag == other.terminal.c_lflag &&
             std::equal(std::begin(terminal.c_cc), std::end(terminal.c_cc),
                        std::begin(other.terminal.c_cc))));
  }
  struct stat input {
  }, output{};
  termios terminal{};
  bool haveTerminal = false;
};

// A link with a ZModem on our end; the peer's end is a descriptor for the peer program.
class Link {
 public:
  virtual ~Link() = default;
  virtual ZModem& zmodem() = 0;
  virtual int ours() = 0;
  // Starts the peer program on its end of the link.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      const std::filesystem::path& dir) {
    auto peer = std::make_unique<ChildProcess>(argv, peerEnd(), dir, dir.parent_path() / "peer.log");
    releasePeerEnd();
    return peer;
  }
  virtual int peerEnd() = 0;
  virtual void releasePeerEnd() = 0;
};

class PtyLink : public Link {
 public:
  explicit PtyLink(const std::filesystem::path& dir) {
    auto ourPath = dir / "ours", peerPath = dir / "peer";
    m_socat = std::make_unique<ChildProcess>(std::vector<std::string>{
        "socat", "pty,raw,echo=0,link=" + ourPath.string(), "pty,raw,echo=0,link=" + peerPath.string()});
    for (int i = 0; i < 500 && !(std::filesystem::exists(ourPath) && std::filesystem::exists(peerPath)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!m_port.open(ourPath.string(), 115200, 100, 8, 1, 0))
      throw std::runtime_error("cannot open " + ourPath.string());
    m_peer = ::open(peerPath.c_str(), O_RDWR | O_NOCTTY);
    if (m_peer < 0) throw std::runtime_error("cannot open " + peerPath.string());
    m_zmodem = std::make_unique<ZModem>(m_port);
  }
  ~PtyLink() override {
    ::close(m_peer);
    m_port.close();
  }
  ZModem& zmodem() override { return *m_zmodem; }
  int ours() override { return m_port.getUnderlying(); }
  int peerEnd() override { return m_peer; }
  // Kept open: socat would end the link when the peer program exits, and the terminal
  // checks after a transfer need the link still there.
  void releasePeerEnd() override {}

 private:
  std::unique_ptr<ChildProcess> m_socat;
  SerialPort m_port;
  int m_peer = -1;
  std::unique_ptr<ZModem> m_zmodem;
};

class TcpLink : public Link {
 public:
  TcpLink() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    m_client.connect("127.0.0.1", ntohs(addr.sin_port));
    m_peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    m_zmodem = std::make_unique<ZModem>(m_client);
  }
  ~TcpLink() override {
    releasePeerEnd();
    m_client.close();
  }
  ZModem& zmodem() override { return *m_zmodem; }
  int ours() override { return m_client.getNative(); }
  int peerEnd() override { return m_peer; }
  void releasePeerEnd() override {
    if (m_peer >= 0) ::close(m_peer);
    m_peer = -1;
  }

 private:
  TCPClient m_client;
  int m_peer = -1;
  std::unique_ptr<ZModem> m_zmodem;
};

enum class Kind { Pty, Tcp };

class ZModemTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_outbox);
    std::filesystem::create_directories(m_inbox);
    if (GetParam() == Kind::Pty)
      m_link = std::make_unique<PtyLink>(m_temp.path());
    else
      m_link = std::make_unique<TcpLink>();
    m_link->zmodem().fileEnded.connect([this](const std::string& name, bool success, int size, int) {
      m_ended.push_back(name + (success ? " ok " : " failed ") + std::to_string(size));
    });
  }
  void stopReceiverMidTransfer(int signal);
  // rb takes about a second after each file and may leave without acknowledging the end of
  // the batch, which then costs two read waits: shorter than the usual ten seconds, still
  // well above rb's pauses.
  void waitsForRb() {
    ZModem::Waits waits;
    waits.read = std::chrono::seconds(3);
    m_link->zmodem().setWaits(waits);
  }
  std::string offer(const std::string& name, const std::string& content) {
    writeFile(m_outbox / name, content);
    return (m_outbox / name).string();
  }

  TestSupport::TempDir m_temp;
  std::filesystem::path m_outbox = m_temp.path() / "outbox";
  std::filesystem::path m_inbox = m_temp.path() / "inbox";
  std::unique_ptr<Link> m_link;
  std::vector<std::string> m_ended;
};

TEST_P(ZModemTest, SendsFilesThatArriveByteForByte) {
  std::string allBytes;
  for (int i = 0; i < 1024; ++i) allBytes += static_cast<char>(i);
  const std::vector<std::pair<std::string, std::string>> files{{"firmware.bin", randomBytes(1024 * 1024, 7)},
                                                               {"notes.txt", "line one\r\nline two\n"},
                                                               {"all-bytes.bin", allBytes},
                                                               {"empty.dat", ""}};
  std::vector<std::string> paths;
  for (const auto& [name, content] : files) paths.push_back(offer(name, content));
  int progressReports = 0;
  m_link->zmodem().fileProgress.connect(
      [&](const std::string&, long, long, long, int, int) { ++progressReports; });

  Surroundings before(m_link->ours());
  auto rz = m_link->start({"rz", "-y"}, m_inbox);
  EXPECT_TRUE(m_link->zmodem().transmit(paths, Timeout));
  EXPECT_EQ(rz->wait(), 0);
  EXPECT_TRUE(Surroundings(m_link->ours()) == before);

  for (const auto& [name, content] : files) EXPECT_TRUE(readFile(m_inbox / name) == content) << name;
  EXPECT_THAT(m_ended, ElementsAre("firmware.bin ok 1048576", "notes.txt ok 19", "all-bytes.bin ok 1024",
                                   "empty.dat ok 0"));
  EXPECT_GT(progressReports, 0);
}

// A file the receiver skips because it has it already counts as done: terminals skip the
// firmware they hold, and pushing it must not count as a failure. It gets no fileEnded.
TEST_P(ZModemTest, FileTheReceiverSkipsCountsAsDone) {
  writeFile(m_inbox / "keys.dat", "kept");
  auto paths = {offer("new.dat", "fresh"), offer("keys.dat", "replacement")};
  auto rz = m_link->start({"rz"}, m_inbox);
  EXPECT_TRUE(m_link->zmodem().transmit(paths, Timeout));
  rz->wait();
  EXPECT_EQ(readFile(m_inbox / "keys.dat"), "kept");
  EXPECT_EQ(readFile(m_inbox / "new.dat"), "fresh");
  EXPECT_THAT(m_ended, ElementsAre("new.dat ok 5"));
}

// rz cancels the session when terminated (it sends CANs) and says nothing when killed.
void ZModemTest::stopReceiverMidTransfer(int signal) {
  std::unique_ptr<ChildProcess> rz;
  m_link->zmodem().fileProgress.connect([&](const std::string&, long sent, long, long, int, int) {
    if (sent >= 128 * 1024) rz->kill(signal);
  });
  auto path = offer("firmware.bin", randomBytes(4 * 1024 * 1024, 8));
  Surroundings before(m_link->ours());
  rz = m_link->start({"rz", "-y"}, m_inbox);
  // Over the terminals nothing closes: the sender notices when the line stops taking data.
  EXPECT_FALSE(m_link->zmodem().transmit({path}, 2));
  EXPECT_TRUE(Surroundings(m_link->ours()) == before);
  EXPECT_THAT(m_ended, ::testing::IsEmpty());
}

TEST_P(ZModemTest, ReceiverCancellingMidTransferFailsIt) {
  stopReceiverMidTransfer(SIGTERM);
}

// Over TCP our next send finds the connection gone: no SIGPIPE may end the process.
TEST_P(ZModemTest, PeerDyingMidTransferFailsItWithoutKillingUs) {
  stopReceiverMidTransfer(SIGKILL);
}

TEST_P(ZModemTest, MissingFileFailsWithoutSignals) {
  int progressReports = 0;
  m_link->zmodem().fileProgress.connect(
      [&](const std::string&, long, long, long, int, int) { ++progressReports; });
  auto rz = m_link->start({"rz", "-y"}, m_inbox);
  EXPECT_FALSE(m_link->zmodem().transmit({(m_outbox / "absent.bin").string()}, Timeout));
  rz->wait();
  EXPECT_EQ(progressReports, 0);
  EXPECT_THAT(m_ended, ::testing::IsEmpty());
  EXPECT_THAT(entries(m_inbox), ::testing::IsEmpty());
}

TEST_P(ZModemTest, ReceivesFromSz) {
  auto firmware = randomBytes(1024 * 1024, 9);
  auto paths = {offer("firmware.bin", firmware), offer("notes.txt", "hello")};
  std::vector<std::string> started;
  m_link->zmodem().fileStarted.connect(
      [&](const std::string& name, int size, int) { started.push_back(name + " " + std::to_string(size)); });
  m_link->zmodem().setStoreDir(m_inbox.string());
  std::vector<std::string> argv{"sz"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  Surroundings before(m_link->ours());
  auto sz = m_link->start(argv, m_outbox);
  std::vector<std::string> received;
  EXPECT_TRUE(m_link->zmodem().receive(received, Timeout));
  EXPECT_EQ(sz->wait(), 0);
  EXPECT_TRUE(Surroundings(m_link->ours()) == before);
  EXPECT_THAT(received, ElementsAre("firmware.bin", "notes.txt"));
  EXPECT_THAT(started, ElementsAre("firmware.bin 1048576", "notes.txt 5"));
  EXPECT_TRUE(readFile(m_inbox / "firmware.bin") == firmware);
  EXPECT_EQ(readFile(m_inbox / "notes.txt"), "hello");
  EXPECT_THAT(entries(m_inbox), ElementsAre("firmware.bin", "notes.txt"));
}

TEST_P(ZModemTest, ReceiveNeverOverwritesAFile) {
  writeFile(m_inbox / "keys.dat", "kept");
  m_link->zmodem().setStoreDir(m_inbox.string());
  auto sz = m_link->start({"sz", offer("keys.dat", "replacement")}, m_outbox);
  std::vector<std::string> received;
  EXPECT_FALSE(m_link->zmodem().receive(received, Timeout));
  sz->wait();
  EXPECT_THAT(received, ::testing::IsEmpty());
  EXPECT_EQ(readFile(m_inbox / "keys.dat"), "kept");
  EXPECT_THAT(entries(m_inbox), ElementsAre("keys.dat"));
}

// A receiver that speaks only YMODEM (rb answers the request with 'C') gets the batch by
// YMODEM: pathname blocks with the size, so every file arrives exactly, however long.
TEST_P(ZModemTest, FallsBackToYmodemForAYmodemReceiver) {
  std::string allBytes;
  for (int i = 0; i < 1024; ++i) allBytes += static_cast<char>(i);
  const std::vector<std::pair<std::string, std::string>> files{{"firmware.bin", randomBytes(300 * 1024 + 77, 11)},
                                                               {"notes.txt", "line one\r\nline two\n"},
                                                               {"all-bytes.bin", allBytes},
                                                               {"tail.bin", randomBytes(1024 + 897, 12)},
                                                               {"empty.dat", ""}};
  std::vector<std::string> paths;
  for (const auto& [name, content] : files) paths.push_back(offer(name, content));
  int progressReports = 0;
  m_link->zmodem().fileProgress.connect(
      [&](const std::string&, long, long, long, int, int) { ++progressReports; });

  waitsForRb();
  Surroundings before(m_link->ours());
  auto rb = m_link->start({"rb"}, m_inbox);
  EXPECT_TRUE(m_link->zmodem().transmit(paths, Timeout));
  EXPECT_EQ(rb->wait(), 0);
  EXPECT_TRUE(Surroundings(m_link->ours()) == before);

  for (const auto& [name, content] : files) EXPECT_TRUE(readFile(m_inbox / name) == content) << name;
  EXPECT_THAT(m_ended, ElementsAre("firmware.bin ok 307277", "notes.txt ok 19", "all-bytes.bin ok 1024",
                                   "tail.bin ok 1921", "empty.dat ok 0"));
  EXPECT_GT(progressReports, 0);
}

// rb rejecting blocks (it fakes a CRC error every so many bytes) makes us send them again.
TEST_P(ZModemTest, YmodemBlocksTheReceiverRejectsAreSentAgain) {
  auto firmware = randomBytes(64 * 1024, 13);
  waitsForRb();
  auto rb = m_link->start({"rb", "--errors", "10000"}, m_inbox);
  EXPECT_TRUE(m_link->zmodem().transmit({offer("firmware.bin", firmware)}, Timeout));
  EXPECT_EQ(rb->wait(), 0);
  EXPECT_TRUE(readFile(m_inbox / "firmware.bin") == firmware);
  EXPECT_THAT(m_ended, ElementsAre("firmware.bin ok 65536"));
}

// A YMODEM receiver that stops answering mid-file: each block waits one time-out for its
// ACK, is sent again a bounded number of times, and the transfer fails.
TEST_P(ZModemTest, YmodemReceiverGoingSilentFailsTheTransfer) {
  ZModem::Waits waits;
  waits.read = std::chrono::milliseconds(200);
  m_link->zmodem().setWaits(waits);
  std::unique_ptr<ChildProcess> rb;
  bool stopped = false;
  m_link->zmodem().fileProgress.connect([&](const std::string&, long sent, long, long, int, int) {
    if (sent >= 64 * 1024 && !stopped) {
      rb->kill(SIGSTOP);
      stopped = true;
    }
  });
  auto path = offer("firmware.bin", randomBytes(1024 * 1024, 14));
  Surroundings before(m_link->ours());
  rb = m_link->start({"rb"}, m_inbox);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_link->zmodem().transmit({path}, Timeout));
  // Ten tries of 200 ms, where the time-out given would have taken 100 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(Surroundings(m_link->ours()) == before);
  EXPECT_THAT(m_ended, ::testing::IsEmpty());
  rb->kill(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Links, ZModemTest, ::testing::Values(Kind::Pty, Kind::Tcp),
                         [](const auto& info) { return info.param == Kind::Pty ? "Pty" : "Tcp"; });

// Two batches at once, each over its own pair of descriptors, both directions through the
// engine: nothing one transfer keeps may be shared with the other (run under ThreadSanitizer
// too). Each file must arrive whole.
TEST(ZModemEngine, TwoTransfersAtOnceShareNothing) {
  TestSupport::TempDir temp;
  struct Pair {
    int link[2] = {-1, -1};
    std::filesystem::path outbox, inbox;
    int sent = -2, received = -2;
  } pairs[2];
  for (int i = 0; i < 2; ++i) {
    auto& p = pairs[i];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.link), 0);
    p.outbox = temp.path() / ("outbox" + std::to_string(i));
    p.inbox = temp.path() / ("inbox" + std::to_string(i));
    std::filesystem::create_directories(p.outbox);
    std::filesystem::create_directories(p.inbox);
    writeFile(p.outbox / "firmware.bin", randomBytes(256 * 1024 + i, 20 + i));
  }
  zm_settings settings;
  zm_default_settings(&settings, Timeout);
  std::vector<std::thread> threads;
  for (auto& p : pairs) {
    threads.emplace_back([&] {
      std::string path = (p.outbox / "firmware.bin").string();
      const char* paths[] = {path.c_str()};
      p.sent = zmodem_send_with(&settings, p.link[0], p.link[0], 1, paths, nullptr, nullptr, nullptr);
    });
    threads.emplace_back([&] {
      p.received = zmodem_receive_with(&settings, p.link[1], p.link[1], p.inbox.c_str(), nullptr, nullptr,
                                       nullptr, nullptr);
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& p : pairs) {
    EXPECT_EQ(p.sent, ZM_COMPLETE);
    EXPECT_EQ(p.received, ZM_COMPLETE);
    EXPECT_TRUE(readFile(p.inbox / "firmware.bin") == readFile(p.outbox / "firmware.bin"));
    ::close(p.link[0]);
    ::close(p.link[1]);
  }
}

// A sender that names files with folders in them, written with the engine's framing.
void sendNamed(int fd, const std::vector<std::pair<std::string, std::string>>& files) {
  auto s = std::make_unique<zm_session>();
  zm_init(s.get(), fd, fd, Timeout);
  auto expect = [&](int wanted) {
    for (int type = zm_get_header(s.get()); type != wanted; type = zm_get_header(s.get()))
      if (type < 0 || type == ZCAN) throw std::runtime_error("receiver gave up");
  };
  zm_set_header_payload(s.get(), 0);
  zm_send_hex_header(s.get(), ZRQINIT);
  expect(ZRINIT);
  s->use_crc32 = 1;
  for (const auto& [name, content] : files) {
    std::string info = name + '\0' + std::to_string(content.size()) + " 0 644 0 0 0";
    zm_set_header_payload(s.get(), 0);
    zm_send_binary_header(s.get(), ZFILE);
    zm_send_data(s.get(), reinterpret_cast<const uint8_t*>(info.data()), info.size() + 1, ZCRCW);
    expect(ZRPOS);
    zm_send_binary_header(s.get(), ZDATA);
    zm_send_data(s.get(), reinterpret_cast<const uint8_t*>(content.data()), content.size(), ZCRCE);
    zm_set_header_payload(s.get(), static_cast<uint32_t>(content.size()));
    zm_send_binary_header(s.get(), ZEOF);
    expect(ZRINIT);
  }
  zm_set_header_payload(s.get(), 0);
  zm_send_hex_header(s.get(), ZFIN);
  expect(ZFIN);
  zm_put_raw(s.get(), "OO", 2);
  zm_flush(s.get());
}

TEST(ZModemReceiver, WritesOnlyUnderItsDirectoryByBaseName) {
  TestSupport::TempDir temp;
  auto inbox = temp.path() / "inbox";
  std::filesystem::create_directories(inbox);
  TcpLink link;
  // An empty store directory means the working directory.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(inbox);
  std::thread sender(
      sendNamed, link.peerEnd(),
      std::vector<std::pair<std::string, std::string>>{
          {"../escape.txt", "up"}, {"/tmp/absolute.txt", "abs"}, {"sub/dir/nested.txt", "deep"}});
  std::vector<std::string> received;
  bool complete = link.zmodem().receive(received, Timeout);
  sender.join();
  std::filesystem::current_path(previous);
  EXPECT_TRUE(complete);
  EXPECT_THAT(received, ElementsAre("escape.txt", "absolute.txt", "nested.txt"));
  EXPECT_THAT(entries(inbox), ElementsAre("absolute.txt", "escape.txt", "nested.txt"));
  EXPECT_THAT(entries(temp.path()), ElementsAre("inbox"));
  EXPECT_EQ(readFile(inbox / "escape.txt"), "up");
}

// What a receiver written with the engine's framing saw of a send.
struct Seen {
  std::vector<std::string> files;  // "name size" of each file received whole
  bool cancelled = false;          // the cancel string arrived
  std::string afterFin;            // the raw bytes after our ZFIN answer, up to the end of the link
};

// finsIgnored: the sender's first ZFINs are answered with ZRINIT, as by a receiver that
// missed them. afterFinBytes: how much to read after the ZFIN answer; by default up to the
// end of the link.
Seen receiveWithEngine(int fd, int finsIgnored = 0, size_t afterFinBytes = std::string::npos) {
  Seen seen;
  auto s = std::make_unique<zm_session>();
  zm_init(s.get(), fd, fd, Timeout);
  auto sendHex = [&](int type, uint32_t value) {
    zm_set_header_payload(s.get(), value);
    zm_send_hex_header(s.get(), type);
  };
  std::string name, content;
  uint8_t buffer[2048];
  for (;;) {
    int type = zm_get_header(s.get());
    if (type == ZCAN) {
      seen.cancelled = true;
      break;
    }
    if (type == ZM_TIMEOUT || type == ZM_CARRIER_LOST) break;
    if (type == ZRQINIT) {
      zm_set_header_payload(s.get(), 0);
      s->tx_header[ZF0] = CANFC32 | CANFDX | ESCCTL;
      zm_send_hex_header(s.get(), ZRINIT);
    } else if (type == ZFILE) {
      size_t length = 0;
      if (zm_receive_data(s.get(), buffer, sizeof buffer, &length) != ZCRCW) break;
      name = reinterpret_cast<const char*>(buffer);
      content.clear();
      sendHex(ZRPOS, 0);
    } else if (type == ZDATA) {
      for (int end = 0; end != ZCRCE;) {
        size_t length = 0;
        end = zm_receive_data(s.get(), buffer, sizeof buffer, &length);
        if (end < 0) return seen;
        content.append(reinterpret_cast<const char*>(buffer), length);
        if (end == ZCRCW) sendHex(ZACK, static_cast<uint32_t>(content.size()));
      }
    } else if (type == ZEOF) {
      seen.files.push_back(name + " " + std::to_string(content.size()));
      zm_set_header_payload(s.get(), 0);
      s->tx_header[ZF0] = CANFC32 | CANFDX | ESCCTL;
      zm_send_hex_header(s.get(), ZRINIT);
    } else if (type == ZFIN && finsIgnored > 0) {
      --finsIgnored;
      zm_set_header_payload(s.get(), 0);
      s->tx_header[ZF0] = CANFC32 | CANFDX | ESCCTL;
      zm_send_hex_header(s.get(), ZRINIT);
    } else if (type == ZFIN) {
      sendHex(ZFIN, 0);
      for (int c; seen.afterFin.size() < afterFinBytes && (c = zm_read_byte(s.get(), Timeout * 10)) >= 0;)
        seen.afterFin += static_cast<char>(c);
      break;
    }
  }
  return seen;
}

// A batch that ends with ZFIN and "OO" puts nothing after them, not even when a file of the
// batch could not be opened (the result still says the batch was incomplete). Only a batch
// that could not be sent cancels.
TEST(ZModemSender, CancelsOnlyABatchThatCouldNotBeSent) {
  struct Case {
    std::vector<std::string> files;  // "-" prefix: a file that does not exist
    bool complete;
    std::vector<std::string> received;
    bool cancelled;
    std::string afterFin;
  };
  const std::vector<Case> cases{
      {{"a.bin", "b.bin"}, true, {"a.bin 3000", "b.bin 3000"}, false, "OO"},
      {{"a.bin", "-missing.bin", "b.bin"}, false, {"a.bin 3000", "b.bin 3000"}, false, "OO"},
      {{"-missing.bin"}, false, {}, true, ""},
  };
  for (const auto& c : cases) {
    TestSupport::TempDir temp;
    std::vector<std::string> paths;
    for (const auto& file : c.files) {
      if (file[0] == '-') {
        paths.push_back((temp.path() / file.substr(1)).string());
      } else {
        writeFile(temp.path() / file, randomBytes(3000, 15));
        paths.push_back((temp.path() / file).string());
      }
    }
    TcpLink link;
    Seen seen;
    std::thread receiver([&] { seen = receiveWithEngine(link.peerEnd()); });
    bool complete = link.zmodem().transmit(paths, Timeout);
    ::shutdown(link.ours(), SHUT_WR);  // the receiver reads up to here
    receiver.join();
    SCOPED_TRACE(c.files.size() == 1 ? "nothing to send" : c.files[1]);
    EXPECT_EQ(complete, c.complete);
    EXPECT_EQ(seen.files, c.received);
    EXPECT_EQ(seen.cancelled, c.cancelled);
    EXPECT_EQ(seen.afterFin, c.afterFin);
  }
}

// ZFIN goes again until the receiver answers it, not a fixed number of times; the log counts
// every file the object has sent.
TEST(ZModemSender, RepeatsZfinUntilTheReceiverAnswers) {
  TestSupport::TempDir temp;
  writeFile(temp.path() / "a.bin", randomBytes(3000, 18));
  TcpLink link;
  TestSupport::LogCapture log;
  for (int round = 1; round <= 2; ++round) {
    Seen seen;
    std::thread receiver([&] { seen = receiveWithEngine(link.peerEnd(), 6, 2); });
    EXPECT_TRUE(link.zmodem().transmit({(temp.path() / "a.bin").string()}, Timeout));
    receiver.join();
    EXPECT_EQ(seen.files, std::vector<std::string>{"a.bin 3000"});
    EXPECT_EQ(seen.afterFin, "OO");
  }
  auto lines = log.lines();
  std::vector<std::string> finished;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(finished),
               [](const std::string& line) { return line.find("Finished.") != std::string::npos; });
  EXPECT_THAT(finished, ElementsAre(::testing::EndsWith("[ZModem] Finished. Transferred 1 file(s)."),
                                    ::testing::EndsWith("[ZModem] Finished. Transferred 2 file(s).")));
}

// A YMODEM receiver written from the protocol for the modes rb cannot be asked for: it asks
// with NAK (checksums), 'C' (CRC-16) or 'G' (no acknowledgements), rejects the first data
// block and the first EOT once (except in 'G'), and checks every block's framing.
struct YmodemSeen {
  std::vector<std::pair<std::string, std::string>> files;
  std::string problem;  // empty when every block was well formed
};

// askTwice: the first pathname block is taken for lost and asked for again at once, as rb
// does when the block arrives before it has emptied its line.
YmodemSeen receiveYmodem(int fd, char ask, bool askTwice = false) {
  YmodemSeen seen;
  auto readByte = [&]() -> int {
    pollfd p{fd, POLLIN, 0};
    uint8_t c;
    if (::poll(&p, 1, 5000) <= 0 || ::read(fd, &c, 1) != 1) throw std::runtime_error("sender went silent");
    return c;
  };
  auto put = [&](uint8_t c) { (void)!::write(fd, &c, 1); };
  auto crc16 = [](const std::string& data) {  // CRC-16/XMODEM, bit by bit
    uint16_t crc = 0;
    for (unsigned char c : data) {
      crc ^= static_cast<uint16_t>(c << 8);
      for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : crc << 1;
    }
    return crc;
  };
  // One block or EOT; returns the sector number (-1 for EOT) and the data.
  auto readBlock = [&](std::string& data) -> int {
    int head = readByte();
    if (head == 0x04) return -1;
    if (head != 0x01 && head != 0x02) throw std::runtime_error("no block start: " + std::to_string(head));
    int sector = readByte(), complement = readByte();
    if ((sector ^ complement) != 0xFF) seen.problem = "sector complement";
    data.clear();
    for (int i = 0; i < (head == 0x02 ? 1024 : 128); ++i) data += static_cast<char>(readByte());
    if (ask == 0x15) {
      uint8_t sum = 0;
      for (unsigned char c : data) sum = static_cast<uint8_t>(sum + c);
      if (readByte() != sum) seen.problem = "checksum";
    } else {
      int high = readByte(), low = readByte();
      if ((high << 8 | low) != crc16(data)) seen.problem = "crc";
    }
    return sector;
  };
  // The sender's opening ends with the XON of its ZRQINIT; asking earlier could be discarded.
  while (readByte() != 0x11) {
  }
  for (;;) {
    put(static_cast<uint8_t>(ask));
    std::string block;
    if (readBlock(block) != 0) throw std::runtime_error("expected block 0");
    if (askTwice) {
      askTwice = false;
      put(static_cast<uint8_t>(ask));
      if (readBlock(block) != 0) throw std::runtime_error("expected block 0 again");
    }
    put(0x06);
    std::string name = block.c_str();
    if (name.empty()) return seen;
    size_t size = std::stoul(block.substr(name.size() + 1));
    std::string content;
    put(static_cast<uint8_t>(ask));
    bool rejected = false, eotRejected = false;
    for (int expected = 1;;) {
      int sector = readBlock(block);
      if (sector < 0) {
        if (ask != 'G' && !eotRejected) {
          eotRejected = true;
          put(0x15);
          continue;
        }
        put(0x06);
        break;
      }
      if (ask != 'G' && !rejected) {
        rejected = true;
        put(0x15);
        continue;
      }
      if (sector != (expected & 0xFF)) seen.problem = "sector order";
      ++expected;
      content += block;
      if (ask != 'G') put(0x06);
    }
    if (content.size() < size) seen.problem = "short file";
    if (content.find_first_not_of('\x1A', size) != std::string::npos) seen.problem = "padding";
    seen.files.emplace_back(name, content.substr(0, size));
  }
}

TEST(ZModemSender, YmodemInEveryModeTheReceiverAsksFor) {
  const std::vector<std::pair<std::string, std::string>> files{
      {"firmware.bin", randomBytes(5 * 1024 + 300, 16)}, {"small.txt", "hello"}, {"empty.dat", ""}};
  for (char ask : {'\x15', 'C', 'G'}) {
    SCOPED_TRACE(ask == 0x15 ? "NAK" : std::string(1, ask));
    TestSupport::TempDir temp;
    std::vector<std::string> paths;
    for (const auto& [name, content] : files) {
      writeFile(temp.path() / name, content);
      paths.push_back((temp.path() / name).string());
    }
    TcpLink link;
    YmodemSeen seen;
    std::string failure;
    std::thread receiver([&] {
      try {
        seen = receiveYmodem(link.peerEnd(), ask);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    EXPECT_TRUE(link.zmodem().transmit(paths, Timeout));
    receiver.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(seen.problem, "");
    EXPECT_TRUE(seen.files == files);
  }
}

// A receiver that asks for the pathname block again gets it again at once, not after the
// sender's time-out (which would fall into step with the receiver's own time-out, so that
// rb under load lost every copy).
TEST(ZModemSender, YmodemBlockAskedForAgainIsSentAgainAtOnce) {
  TestSupport::TempDir temp;
  writeFile(temp.path() / "small.txt", "hello");
  TcpLink link;
  YmodemSeen seen;
  std::string failure;
  std::thread receiver([&] {
    try {
      seen = receiveYmodem(link.peerEnd(), 'C', true);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  EXPECT_TRUE(link.zmodem().transmit({(temp.path() / "small.txt").string()}, 30));
  receiver.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(seen.problem, "");
  EXPECT_TRUE((seen.files == std::vector<std::pair<std::string, std::string>>{{"small.txt", "hello"}}));
}

// The file for a lossy line: random bytes without what rz (lrzsz) can take for the start of a
// header. After a bad subpacket rz looks for the next header through the data still in flight,
// and takes '*' followed by an escaped 0x01, 0x02 or 0x03 (ZDLE 'A', 'B' or 'C') for the start of
// one: each costs another reposition, and when a subpacket end comes within a binary one's bytes
// rz gives up the whole transfer at once. This sender escapes every control byte, so random data
// holds such starts every few kilobytes, and the more data is in flight after an error (on a
// loaded machine, all that the terminals buffer), the more of them rz meets: beside other tests
// about one transfer in a hundred failed so. The CRCs of this file's 1024-byte subpackets hold
// none either (seed 17).
std::string firmwareForALossyLine() {
  std::string bytes = randomBytes(512 * 1024, 17);
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    const unsigned first = uint8_t(bytes[i]) & 0x7F, next = uint8_t(bytes[i + 1]) & 0x7F;
    if (first == '*' && next >= 0x01 && next <= 0x03) bytes[i + 1] = char(uint8_t(bytes[i + 1]) ^ 0x40);
  }
  return bytes;
}

// rz faking a CRC error every 100000 bytes it reads asks for a reposition after each; the file
// still arrives whole. Over a terminal only: rz counts the data still in flight after an error
// too and gives up after many such reads, and over loopback TCP hundreds of kilobytes are in
// flight.
TEST(ZModemSender, LineThatLosesSubpacketsStillDeliversTheFile) {
  TestSupport::TempDir temp;
  auto inbox = temp.path() / "inbox";
  std::filesystem::create_directories(inbox);
  const auto firmware = firmwareForALossyLine();
  writeFile(temp.path() / "firmware.bin", firmware);
  PtyLink link(temp.path());
  std::vector<std::string> ended;
  link.zmodem().fileEnded.connect([&](const std::string& name, bool success, int size, int) {
    ended.push_back(name + (success ? " ok " : " failed ") + std::to_string(size));
  });
  auto rz = link.start({"rz", "-y", "-v", "--errors", "100000"}, inbox);
  EXPECT_TRUE(link.zmodem().transmit({(temp.path() / "firmware.bin").string()}, Timeout));
  EXPECT_EQ(rz->wait(), 0);
  EXPECT_TRUE(readFile(inbox / "firmware.bin") == firmware);
  EXPECT_THAT(ended, ElementsAre("firmware.bin ok 524288"));
  // The line did lose subpackets: rz logs each one it threw away.
  const std::string log = readFile(temp.path() / "peer.log");
  size_t lost = 0;
  for (size_t at = log.find("Bad CRC"); at != std::string::npos; at = log.find("Bad CRC", at + 1)) ++lost;
  EXPECT_GE(lost, 5u) << log;
}

// A receiver that never answers: three waits for its first byte, then the transfer fails
// with the cancel string on the link.
TEST(ZModemSender, SilentReceiverTimesOutOnThePathname) {
  TestSupport::TempDir temp;
  writeFile(temp.path() / "a.bin", "data");
  TcpLink link;
  ZModem::Waits waits;
  waits.firstAnswer = std::chrono::milliseconds(500);
  link.zmodem().setWaits(waits);
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  bool complete = link.zmodem().transmit({(temp.path() / "a.bin").string()}, Timeout);
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(complete);
  EXPECT_THAT(log, ::testing::HasSubstr("Timeout on pathname"));
  EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
  EXPECT_LT(elapsed, std::chrono::seconds(10));  // the usual waits would take 30 s
  ::shutdown(link.ours(), SHUT_WR);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = ::read(link.peerEnd(), buffer, sizeof buffer)) > 0;) line.append(buffer, n);
  const std::string request = std::string("rz\r\n**\x18" "B00000000000000\r\x8a\x11");
  const std::string cancel = std::string(10, '\x18') + std::string(10, '\b');
  ASSERT_GE(line.size(), request.size() + cancel.size());
  EXPECT_EQ(line.substr(0, request.size()), request);
  EXPECT_EQ(line.substr(line.size() - cancel.size()), cancel);
}

}  // namespace zmodem_test
}  // namespace
