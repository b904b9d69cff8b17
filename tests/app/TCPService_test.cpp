// ctest-labels: tcp
// The TCP card service in this process, driven by a client written here over loopback, with
// a card manager whose loop does not run (its requests fail) and whose signals the tests
// emit: framing, acknowledgements, rejected frames, the host takeover, a host that never
// reads, the card responses and the balance checks made before anything would reach the card.
#include "src/app/TCPService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/TCPServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TcpCardHost.h"
#include "tests/support/TestSupport.h"

namespace {
namespace TCPService_test {

using Bytes = std::vector<uint8_t>;
using LinuxLib::TCPClient;
using TcpCardTest::command;
using TcpCardTest::withChecksum;
using TestSupport::fromHex;
using TestSupport::toHex;

const std::string Ack = "03D004FF29";
const std::string Nack = "03D104FF28";

class Host {
 public:
  explicit Host(uint16_t port, int readTimeoutMs = 3000) {
    m_client.setReadTimeout(readTimeoutMs);
    m_client.connect("127.0.0.1", port);
  }
  void send(const Bytes& bytes) { ASSERT_EQ(m_client.write(bytes), int(bytes.size())); }
  // One whole frame with its checksum as hex, or "" when none came.
  std::string frame() {
    const std::string hex = TcpCardTest::readFrame(m_client);
    if (!hex.empty() && hex != "short") {
      const Bytes all = fromHex(hex);
      EXPECT_EQ(toHex(withChecksum(Bytes(all.begin(), all.end() - 2))), hex) << "checksum";
    }
    return hex;
  }
  // Whether the service closed this connection.
  bool closedByService() {
    m_client.setReadTimeout(3000);
    return m_client.read() < 0 && !m_client.connected();
  }

 private:
  TCPClient m_client;
};

class TcpServiceTest : public testing::Test {
 protected:
  TcpServiceTest() {
    RFID::ManagerOptions options;
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>((dir.path() / "SAMstatuses").string());
    rfid.setDevice((dir.path() / "no-reader").string());
    manager = std::make_unique<RFID::Manager>(rfid, nullptr, options);
  }
  ~TcpServiceTest() override {
    service.reset();
    manager.reset();
  }

  void start(bool localonly = true) {
    port = TestSupport::startOnFreePort([&](uint16_t candidate) {
      service.reset();
      service = std::make_unique<IPC::TCP::Service>(
          IPC::TCP::Config({{"enabled", true}, {"listen_port", candidate}, {"localonly", localonly}}), *manager);
      service->run(false);
      // A port it could not take is retried every second: one it still lacks is another's.
      return waitFor([&] { return service->listeningPort() == candidate; });
    });
  }
  template <typename Condition>
  static bool waitFor(Condition condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  }

  // A card as the reader reports it: UID 04A1B2C3D4E5F6, balance given, a passenger, one entry.
  std::shared_ptr<OrvoDESv1::Card> placeCard(unsigned balance) {
    auto tag = NFC::Tag::make(nullptr, 0, fromHex("04A1B2C3D4E5F6"), {});
    auto card = OrvoDESv1::Card::make(tag);
    card->setBalance(balance);
    card->setUserGroup(OrvoDESv1::Student);
    card->setPassengerName("ANNA");
    card->setStudentSN("S123");
    card->setExpiryDate(LinuxLib::Date(2027, 6, 30));
    card->setBlockDate(LinuxLib::Date(2024, 3, 5));
    OrvoDESv1::LogEntry entry;
    entry.setAmount(-250);
    entry.setTerminalID("AB");
    entry.setTimestamp(LinuxLib::DateTime(LinuxLib::Date(2024, 3, 5), LinuxLib::Time(14, 7, 9)));
    card->setLastLogEntry(entry);
    card->data().set("logInfo/size", 2);
    manager->onCardAutoRead.emit(card, nullptr);
    return card;
  }

  TestSupport::TempDir dir;
  RFID::Config rfid;
  std::unique_ptr<RFID::Manager> manager;
  std::unique_ptr<IPC::TCP::Service> service;
  uint16_t port = 0;
};

const std::string NoCardError = "0BC00401" + std::string(14, '0') + "FF30";

TEST_F(TcpServiceTest, GetInfoWithoutACardIsAcknowledgedThenAnsweredCardNotFound) {
  start();
  Host host(port);
  host.send(fromHex("03E600FF17"));
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(host.frame(), NoCardError);
}

TEST_F(TcpServiceTest, RejectedFramesGetANackAndTheNextFrameIsServed) {
  start();
  TestSupport::LogCapture log;
  Host host(port);
  struct Case {
    const char* what;
    Bytes frame;
  };
  Bytes tooLong(257, 0);
  tooLong[0] = 0xFF;
  const std::vector<Case> cases{
      {"bad checksum", fromHex("03E600FF18")},
      {"direction 04", withChecksum({0x03, 0xE6, 0x04})},
      {"length 2", withChecksum({0x02, 0xE6})},
      {"length 1", withChecksum({0x01})},
      {"length 0", fromHex("0000")},
      {"length 255", tooLong},
      {"opcode below E0", withChecksum({0x03, 0xC5, 0x00})},
  };
  for (const auto& c : cases) {
    host.send(c.frame);
    EXPECT_EQ(host.frame(), Nack) << c.what;
    host.send(command(0xEA));
    EXPECT_EQ(host.frame(), Ack) << c.what;
    EXPECT_EQ(host.frame().size(), 2u * (44 + 2)) << c.what;
  }
  EXPECT_NE(log.text().find("[Protocol] Packet too large (cur=255, max=254)."), std::string::npos);
}

TEST_F(TcpServiceTest, UnknownOpcodesAndHostAcksAreAcknowledgedThenNotSupported) {
  start();
  TestSupport::LogCapture log;
  Host host(port);
  for (uint8_t opcode : {0xE3, 0xD0, 0xD1}) {
    host.send(command(opcode));
    EXPECT_EQ(host.frame(), Ack);
    EXPECT_EQ(host.frame(), "0BC00416" + std::string(14, '0') + "FF1B") << int(opcode);
  }
  EXPECT_NE(log.text().find("[Korvel] ERROR: (0016) Command is not supported."), std::string::npos);
}

TEST_F(TcpServiceTest, VersionIsCutToTenCharacters) {
  start();
  Host host(port);
  host.send(command(0xEA));
  EXPECT_EQ(host.frame(), Ack);
  const std::string version = host.frame();
  ASSERT_EQ(version.size(), 2u * 46);
  EXPECT_EQ(version.substr(0, 6), "2CC804");
  EXPECT_EQ(version.substr(6, 20), toHex(Bytes{'1', '.', '6', '.', '1', '-', '2', '-', 'v', '0'}));
  EXPECT_EQ(version.substr(26, 62), std::string(62, '0'));
}

TEST_F(TcpServiceTest, AWriterPausingMidFrameGetsItsNack) {
  start();
  Host host(port);
  const Bytes frame = command(0xEA);
  host.send(Bytes(frame.begin(), frame.begin() + 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(host.frame(), Nack);
  // What arrived of it is dropped; the next whole frame is served.
  host.send(frame);
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(host.frame().substr(0, 6), "2CC804");
}

// A host that sends a frame a byte at a time, each within the read time-out of the last, held
// the service for as long as the frame took (255 bytes at 150 ms: about 38 s), and every other
// host with it. A frame not whole within the time-out is dropped with a NACK, as one that stops
// arriving is, and another host is served meanwhile.
TEST_F(TcpServiceTest, AHostTricklingAFrameHoldsNoOtherHost) {
  start();
  TestSupport::LogCapture log;
  TCPClient trickler;
  trickler.connect("127.0.0.1", port);
  Bytes frame(254, 0);
  frame[0] = 0xFE;
  frame[1] = 0xEA;
  frame = withChecksum(frame);
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    for (size_t i = 0; i < frame.size() && !stop && trickler.write(frame[i]) == 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
  });
  // The service is reading the trickled frame by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  Host second(port);
  const auto asked = std::chrono::steady_clock::now();
  second.send(command(0xEA));
  EXPECT_EQ(second.frame(), Ack);
  EXPECT_EQ(second.frame().substr(0, 6), "2CC804");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  stop = true;
  feed.join();
  EXPECT_NE(log.text().find("[Protocol] Incomplete packet received (exp=255, rcv="), std::string::npos);
}

TEST_F(TcpServiceTest, ASecondHostTakesOverFromTheFirst) {
  start();
  TestSupport::LogCapture log;
  Host first(port);
  first.send(command(0xEA));
  EXPECT_EQ(first.frame(), Ack);
  first.frame();
  Host second(port);
  second.send(command(0xEA));
  EXPECT_EQ(second.frame(), Ack);
  EXPECT_EQ(second.frame().substr(0, 6), "2CC804");
  EXPECT_TRUE(first.closedByService());
  EXPECT_NE(log.text().find("Client disconnected."), std::string::npos);
}

TEST_F(TcpServiceTest, ACardReadAutomaticallyIsReportedAndServed) {
  start();
  Host host(port);
  host.send(command(0xEA));  // the service takes this host first
  EXPECT_EQ(host.frame(), Ack);
  host.frame();
  placeCard(1000);
  const std::string uid = "04A1B2C3D4E5F6";
  const std::string block = uid + "03" + "000003E8" + "01" + "1E0607EB" + "00" + "414E4E41" +
                            std::string(52, '0') + "53313233" + std::string(32, '0');
  EXPECT_EQ(host.frame(), toHex(withChecksum(fromHex("47C104" + block))));

  host.send(command(0xE6));
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(
      host.frame(),
      toHex(withChecksum(fromHex("6DC404" + block + "0073" + "0002" + "050307E8" + std::string(60, '0')))));

  host.send(command(0xE7, {0x00, 0x00}));
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(host.frame(), toHex(withChecksum(fromHex("15C504"
                                                     "0000"
                                                     "4142000000"
                                                     "050307E8"
                                                     "0E0709"
                                                     "FFFFFF06"))));
  host.send(command(0xE7, {0x00, 0x01}));
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(host.frame().substr(0, 8), "0BC00416");

  // Another template is not reported, and the card stays.
  auto other = RFID::Card::make(NFC::Tag::make(nullptr, 0, fromHex("0102030405"), {}), "OrvoDESv2");
  manager->onCardAutoRead.emit(other, nullptr);
  manager->onCardAutoRead.emit(nullptr, nullptr);
  host.send(command(0xE6));
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(host.frame().substr(0, 20), "6DC404" + uid);

  manager->onCardRemoved.emit(nullptr);
  host.send(command(0xE6));
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(host.frame(), NoCardError);
}

TEST_F(TcpServiceTest, ACommandFailingOnAnIncompleteCardRecordIsAnsweredWithItsReadError) {
  start();
  Host host(port);
  host.send(command(0xEA));
  EXPECT_EQ(host.frame(), Ack);
  host.frame();
  // A record that counts log entries but holds none: reading the newest entry throws.
  auto card = OrvoDESv1::Card::make(NFC::Tag::make(nullptr, 0, fromHex("04A1B2C3D4E5F6"), {}));
  card->setBalance(5);
  card->data().set("logInfo/size", 1);
  card->data().erase("lastLog/amount");
  manager->onCardAutoRead.emit(card, nullptr);
  host.frame();

  host.send(command(0xE7, {0x00, 0x00}));
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(host.frame(), toHex(withChecksum(fromHex("0BC00408"
                                                     "04A1B2C3D4E5F6"))));
  // The service goes on serving the host.
  host.send(command(0xE6));
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(host.frame().substr(0, 20), "6DC40404A1B2C3D4E5F6");
}

// The passenger's name and serial number never reach the log, neither as Get Info shows them
// nor as Personalize sets them; the lines stay, at Debug and masked.
TEST_F(TcpServiceTest, PersonalDataIsMaskedInTheLog) {
  start();
  Host host(port);
  host.send(command(0xEA));
  EXPECT_EQ(host.frame(), Ack);
  host.frame();
  TestSupport::LogCapture log;
  placeCard(1000);  // "ANNA", "S123"
  host.frame();
  host.send(command(0xE6));
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(host.frame().substr(0, 6), "6DC404");
  Bytes personal{0x01};
  for (const auto& [text, width] : {std::pair<std::string, size_t>{"ZOLTAN", 30}, {"SN-9876", 20}}) {
    Bytes field(text.begin(), text.end());
    field.resize(width, 0);
    personal.insert(personal.end(), field.begin(), field.end());
  }
  const Bytes expiry = fromHex("1F0C07EE");
  personal.insert(personal.end(), expiry.begin(), expiry.end());
  host.send(command(0xE8, personal));
  EXPECT_EQ(host.frame(), Ack);
  host.frame();  // the manager's loop does not run: the write fails

  const std::string text = log.text();
  for (const char* personalData : {"ANNA", "S123", "ZOLTAN", "SN-9876"})
    EXPECT_EQ(text.find(personalData), std::string::npos) << personalData;
  for (const char* line :
       {"Passenger Name    : ********", "Student S/N       : ********", "Student Serial No : ********"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

Bytes debitData(uint8_t tickets, uint32_t value) {
  Bytes data = fromHex("0C0C07EA0A0B0C");  // 2026-12-12 10:11:12
  data.push_back(tickets);
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(value >> shift));
  const Bytes rest = fromHex(
      "5431000000"
      "00000007");  // terminal "T1", route 7
  data.insert(data.end(), rest.begin(), rest.end());
  return data;
}
Bytes creditData(uint32_t amount) {
  Bytes data = fromHex(
      "0C0C07EA0A0B0C"
      "1F0C07EE");  // expires 2030-12-31
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(amount >> shift));
  const Bytes rest = fromHex("5431000000");
  data.insert(data.end(), rest.begin(), rest.end());
  return data;
}

TEST_F(TcpServiceTest, DebitAndCreditBeyondTheLimitsAreRefusedBeforeAnyWrite) {
  start();
  TestSupport::LogCapture log;
  Host host(port);
  host.send(command(0xEA));
  EXPECT_EQ(host.frame(), Ack);
  host.frame();
  placeCard(0xFFFFF0);
  host.frame();
  const std::string uid = "04A1B2C3D4E5F6";
  const auto error = [&](int code) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", code);
    return toHex(withChecksum(fromHex(std::string("0BC004") + hex + uid)));
  };
  struct Case {
    const char* what;
    Bytes frame;
    int code;
  };
  const std::vector<Case> cases{
      {"debit of one more than the balance", command(0xE2, debitData(1, 0xFFFFF1)), 14},
      {"debit whose product passes 32 bits", command(0xE2, debitData(255, 0xFFFFFFFF)), 14},
      {"credit one past the limit", command(0xE5, creditData(0x10)), 16},
      {"credit that passes 32 bits", command(0xE5, creditData(0xFFFFFFFF)), 16},
      {"debit data too short", command(0xE2, Bytes(20, 0)), 23},
      {"credit data too short", command(0xE5, Bytes(19, 0)), 23},
      {"personalize data too short", command(0xE8, Bytes(54, 0)), 23},
      {"block data too short", command(0xE9, Bytes(4, 0)), 23},
      {"log entry data too short", command(0xE7, Bytes(1, 0)), 23},
      // Within the limits: the write reaches the card manager, whose loop does not run.
      {"debit of the whole balance", command(0xE2, debitData(1, 0xFFFFF0)), 10},
      {"credit up to the limit", command(0xE5, creditData(0x0F)), 10},
  };
  for (const auto& c : cases) {
    host.send(c.frame);
    EXPECT_EQ(host.frame(), Ack) << c.what;
    EXPECT_EQ(host.frame(), error(c.code)) << c.what;
  }
  // Nothing changed the current card.
  host.send(command(0xE6));
  EXPECT_EQ(host.frame(), Ack);
  EXPECT_EQ(host.frame().substr(20, 10), "0300FFFFF0");
}

// A host that sends frames and never reads the answers: the service's writes stop, but the
// manager's thread reporting a card does not wait for them, the silent host is dropped, and
// the next host is served with the card that was reported meanwhile.
TEST_F(TcpServiceTest, AHostThatNeverReadsHoldsNeitherTheCardManagerNorTheNextHost) {
  start();
  // Tens of thousands of frames pass before the buffers are full: without a line each they
  // pass sooner.
  const LinuxLib::Log::Settings logSettings = LinuxLib::Log::settings();
  LinuxLib::Log::setLevel(LinuxLib::Log::Warning);
  placeCard(1000);  // Get Info has the longest answer
  LinuxLib::TCPClient silent = TcpCardTest::connectTakingLittle(port);
  Bytes burst;
  for (int i = 0; i < 200; ++i) {
    const Bytes frame = command(0xE6);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  // Frames go out until the service has no room left for its answers: then it drops the host,
  // and the write fails, or it waits for the host for ever.
  silent.setWriteTimeout(1000);
  int sent = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit && (sent = silent.write(burst)) >= 0) {
  }
  EXPECT_LT(sent, 0) << "the service still holds a host that does not read";

  // Another card, reported from another thread as the manager's would be.
  std::atomic<bool> reported{false};
  std::thread managerThread([&] {
    placeCard(2000);
    reported = true;
  });
  EXPECT_TRUE(waitFor([&] { return reported.load(); })) << "the manager's thread waits for the silent host";

  Host next(port, 15000);
  next.send(command(0xE6));
  EXPECT_EQ(next.frame(), Ack);
  EXPECT_EQ(next.frame().substr(0, 30), "6DC40404A1B2C3D4E5F603000007D0");

  silent.close();  // lets a service that waits for it go on, so the test ends either way
  managerThread.join();
  LinuxLib::Log::restore(logSettings);
}

// The service goes while the manager's thread keeps reporting cards to it and a host waits for
// the reports: it leaves the manager's signals before it stops, so no report reaches what it
// has freed (which the address sanitizer would show).
TEST_F(TcpServiceTest, GoingWhileTheManagerReportsCardsTouchesNothingItFreed) {
  start();
  const LinuxLib::Log::Settings logSettings = LinuxLib::Log::settings();
  LinuxLib::Log::setLevel(LinuxLib::Log::Warning);
  Host host(port);
  host.send(command(0xEA));  // the service takes this host first
  EXPECT_EQ(host.frame(), Ack);
  host.frame();
  std::atomic<bool> going{true};
  std::atomic<int> reports{0};
  std::thread managerThread([&] {
    while (going) {
      placeCard(1000);
      ++reports;
    }
  });
  EXPECT_EQ(host.frame().substr(0, 6), "47C104");  // the reports reach the host
  service.reset();
  const int before = reports;
  EXPECT_TRUE(waitFor([&] { return reports > before + 10; })) << "the manager's thread is held";
  going = false;
  managerThread.join();
  LinuxLib::Log::restore(logSettings);
}

TEST_F(TcpServiceTest, APortInUseIsRetriedUntilItIsFree) {
  TestSupport::LogCapture log;
  LinuxLib::TCPServer squatter;
  squatter.listen(0, "127.0.0.1");
  port = squatter.port();
  service = std::make_unique<IPC::TCP::Service>(
      IPC::TCP::Config({{"enabled", true}, {"listen_port", port}, {"localonly", true}}), *manager);
  service->run(false);
  ASSERT_TRUE(waitFor([&] { return log.text().find("Retrying.") != std::string::npos; }));
  EXPECT_EQ(service->listeningPort(), 0);
  squatter.close();
  ASSERT_TRUE(waitFor([&] { return service->listeningPort() == port; }));
  Host host(port);
  host.send(command(0xEA));
  EXPECT_EQ(host.frame(), Ack);
}

TEST_F(TcpServiceTest, ListeningOnEveryAddressWarnsThatThereIsNoAuthentication) {
  TestSupport::LogCapture log;
  start(false);
  EXPECT_NE(log.text().find("Listening on 0.0.0.0:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(log.text().find("no authentication"), std::string::npos);
}

TEST_F(TcpServiceTest, ListensOnLoopbackOnlyByDefault) {
  TestSupport::LogCapture log;
  start();
  EXPECT_NE(log.text().find("Listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(log.text().find("no authentication"), std::string::npos);
}

}  // namespace TCPService_test
}  // namespace
