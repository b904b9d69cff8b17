// ctest-labels: tcp
// The TCP card service as a host uses it: tessan with TCP enabled, a mosquitto broker and
// tessan-readersim with an OrvoDESv1 card and the maker's MIFARE SAM, driven by a client
// written here over loopback. Every command that changes the card is checked on the card
// itself (the reader model's state, decoded here byte by byte), and the card is read again
// through the service where that proves the write.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/TCPClient.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/MqttPeer.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TcpCardHost.h"
#include "tests/support/TessanProgram.h"
#include "tests/support/TestSupport.h"

namespace {
namespace tcp_service_test {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using namespace std::chrono_literals;
using TcpCardTest::command;
using TcpCardTest::withChecksum;
using TestSupport::fromHex;
using TestSupport::toHex;

const std::string Uid = "04522C926B1D80";
const std::string Ack = "03D004FF29";

// A response without data, as hex with its checksum.
std::string ok(uint8_t opcode) {
  return toHex(withChecksum({0x03, opcode, 0x04}));
}

std::string zeros(size_t bytes) {
  return std::string(2 * bytes, '0');
}
std::string hexText(const std::string& text) {
  return toHex(Bytes(text.begin(), text.end()));
}

// Command data.
Bytes debitData(uint8_t tickets, uint32_t value) {
  Bytes data = fromHex("0C0C07EA0A0B0C");
  data.push_back(tickets);
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(value >> shift));
  const Bytes rest = fromHex(
      "5431000000"
      "00000007");
  data.insert(data.end(), rest.begin(), rest.end());
  return data;
}
Bytes creditData(uint32_t amount) {
  Bytes data = fromHex(
      "0C0C07EA0A0B0C"
      "1F0C07EE");
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(amount >> shift));
  const Bytes rest = fromHex("5431000000");
  data.insert(data.end(), rest.begin(), rest.end());
  return data;
}
// One 16-byte log entry as the card holds it.
struct Entry {
  std::string terminal;  // the 5 identifier bytes, hex
  std::time_t time;
  int32_t amount;
};
Entry entryOf(const std::string& hex) {
  const Bytes b = fromHex(hex);
  std::tm tm{};
  tm.tm_mday = b[5];
  tm.tm_mon = b[6] - 1;
  tm.tm_year = (b[7] << 8 | b[8]) - 1900;
  tm.tm_hour = b[9];
  tm.tm_min = b[10];
  tm.tm_sec = b[11];
  tm.tm_isdst = -1;
  return {hex.substr(0, 10), std::mktime(&tm),
          int32_t(uint32_t(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15])};
}

class TcpEndToEnd : public testing::Test {
 protected:
  TcpEndToEnd() {
    // Balance 1000, passenger "ANNA", an empty log of 115 entries.
    const auto examples = TestSupport::sourceDir() / "sim/examples";
    std::filesystem::copy_file(examples / "orvodesv1-card.json", run.path() / "card.json");
    std::filesystem::copy_file(examples / "mifare-sam-maker.json", run.path() / "sam.json");
    reader = std::make_unique<TestSupport::ReaderSimProcess>(
        std::vector<std::string>{"elatec", "--framing", "2", "--card", (run.path() / "card.json").string(),
                                 "--sam", (run.path() / "sam.json").string()});
    const auto config = run.path() / "tessan.conf";
    port = TestSupport::startOnFreePort([&](uint16_t candidate) {
      program.reset();  // the one that could not take its port lets go of the reader first
      TestSupport::writeFile(
          config, json{{"mqtt", {{"url", broker.url()}}},
                       {"tcp", {{"enabled", true}, {"listen_port", candidate}}},
                       {"rfid",
                        {{"device", reader->devicePath()},
                         {"samKeyStorePath", (run.path() / "keystore").string()},
                         {"cardTypes",
                          {{"ultralight", {"OrvoLUC", "OrvoLUCv2"}}, {"desfire", {{"000003", "OrvoDESv1"}}}}}}},
                       {"samManager", {{"keyCacheFile", (run.path() / "ks.dat").string()}}}}
                      .dump());
      program = std::make_unique<AppTest::Program>(std::vector<std::string>{"-e", "-v", "-f", config.string()},
                                                   run.path());
      return program->listensOn(candidate);
    });
  }
  ~TcpEndToEnd() override {
    if (HasFailure()) std::cerr << program->err().substr(0, 100000);
  }

  // Connects `client` to the service once it listens.
  bool connect(LinuxLib::TCPClient& client) {
    for (int i = 0; i < 300; ++i) {
      try {
        client.setReadTimeout(15000);
        client.connect("127.0.0.1", port);
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return false;
  }
  void send(const Bytes& bytes) { ASSERT_EQ(host.write(bytes), int(bytes.size())); }
  std::string frame() { return TcpCardTest::readFrame(host); }
  // A command's answer after its ACK.
  std::string answer(const Bytes& bytes) {
    send(bytes);
    EXPECT_EQ(frame(), Ack);
    return frame();
  }
  std::string info() { return answer(command(0xE6)); }
  // Search; the card found answer that follows it.
  std::string search() {
    send(command(0xE1));
    EXPECT_EQ(frame(), Ack);
    return frame();
  }
  // Takes the card out of the field and, once the manager noticed, puts it back: the service
  // reports it as read anew.
  std::string replaceCard() {
    peer.clear();
    EXPECT_EQ(reader->command("remove 0"), "ok");
    EXPECT_FALSE(peer.take("orvo/rfid/card/removed", 15s).topic.empty());
    EXPECT_EQ(reader->command("place 0"), "ok");
    return frame();
  }

  // The card's application as the reader model holds it now.
  json application() {
    const auto saved = run.path() / "saved.json";
    EXPECT_EQ(reader->command("save 0 " + saved.string()), "ok");
    return json::parse(TestSupport::readFile(saved))["applications"]["000003"];
  }
  static std::string fileHex(const json& app, int file) {
    std::string hex = app["files"][std::to_string(file)]["data"].get<std::string>();
    for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }
  static uint32_t balance(const json& app) { return app["files"]["0"]["value"].get<uint32_t>(); }
  // Log slot n of file 2.
  static std::string slot(const json& app, int n) { return fileHex(app, 2).substr(12 + 32 * size_t(n), 32); }

  // Waits for the manager's state in the service's status messages.
  bool stateReported(int state) {
    return peer.waitFor(
        [state](const AppTest::Received& m) {
          return m.topic == "orvo/rfid/status" &&
                 m.payload.find("\"state\":" + std::to_string(state)) != std::string::npos;
        },
        1, 15s);
  }

  TestSupport::TempDir run;
  TestSupport::MosquittoBroker broker;
  AppTest::MqttPeer peer{broker.url(), {"orvo/rfid/#"}};
  uint16_t port = 0;
  std::unique_ptr<TestSupport::ReaderSimProcess> reader;
  std::unique_ptr<AppTest::Program> program;
  LinuxLib::TCPClient host;
};

TEST_F(TcpEndToEnd, SearchReportsTheCardThenDebitAndCreditMoveItsBalanceAndLog) {
  ASSERT_TRUE(connect(host));
  EXPECT_EQ(info().substr(0, 8), "0BC00401");

  const std::string found = search();
  ASSERT_EQ(found.size(), 2u * 73) << found;
  EXPECT_EQ(found.substr(0, 20), "47C104" + Uid);
  EXPECT_EQ(found.substr(20, 10), "03000003E8");
  EXPECT_EQ(found.substr(42, 8), "414E4E41");

  const std::time_t before = std::time(nullptr);
  EXPECT_EQ(answer(command(0xE2, debitData(2, 150))), ok(0xC2));
  const std::time_t after = std::time(nullptr);
  json app = application();
  EXPECT_EQ(balance(app), 700u);
  EXPECT_EQ(fileHex(app, 2).substr(0, 12), "007300010001");  // capacity 115, one entry, next slot 1
  const std::string debitSlot = slot(app, 0);
  const Entry debit = entryOf(debitSlot);
  EXPECT_EQ(debit.terminal, "5431000000");
  EXPECT_EQ(debit.amount, -300);
  EXPECT_GE(debit.time, before - 1);  // the service's own clock, not the command's time
  EXPECT_LE(debit.time, after + 1);
  EXPECT_EQ(info().substr(20, 10), "03000002BC");
  // The newest entry is answered in the card's own byte form.
  EXPECT_EQ(answer(command(0xE7, {0, 0})), toHex(withChecksum(fromHex("15C504"
                                                                      "0000" +
                                                                      debitSlot))));

  // More than the balance: refused, nothing written.
  EXPECT_EQ(answer(command(0xE2, debitData(1, 701))).substr(0, 8), "0BC0040E");
  EXPECT_EQ(application(), app);

  EXPECT_EQ(answer(command(0xE5, creditData(100))), ok(0xC3));
  app = application();
  EXPECT_EQ(balance(app), 800u);
  EXPECT_EQ(fileHex(app, 2).substr(0, 12), "007300020002");
  EXPECT_EQ(slot(app, 0), debitSlot);
  const Entry credit = entryOf(slot(app, 1));
  EXPECT_EQ(credit.terminal, "5431000000");
  EXPECT_EQ(credit.amount, 100);
  const std::string infoAfter = info();
  EXPECT_EQ(infoAfter.substr(20, 10), "0300000320");
  EXPECT_EQ(infoAfter.substr(142, 8), "00730002");  // capacity, size

  // Read from the card again, the balance is what the card holds.
  EXPECT_EQ(replaceCard().substr(0, 30), "47C104" + Uid + "0300000320");
}

TEST_F(TcpEndToEnd, VersionBeepAndResetNeedNoCard) {
  ASSERT_TRUE(connect(host));
  ASSERT_TRUE(stateReported(1));  // the reader is open: Idle
  EXPECT_EQ(answer(command(0xEA)),
            toHex(withChecksum(fromHex("2CC804" + hexText("1.6.1-2-v0") + zeros(31)))));

  // A beep is answered with its ACK alone; the reader sounds the OK tone, then the error tone.
  struct Beep {
    uint8_t kind;
    std::string tone;
  };
  const std::string before = reader->command("beeps");  // "ok COUNT HZ": the start-up beep
  int beeps = std::stoi(before.substr(3));
  for (const Beep& beep : {Beep{0, "2600"}, Beep{1, "1300"}, Beep{7, "1300"}}) {
    send(command(0xEC, {beep.kind}));
    EXPECT_EQ(frame(), Ack);
    const std::string expected = "ok " + std::to_string(++beeps) + " " + beep.tone;
    std::string heard;
    for (int i = 0; i < 300 && (heard = reader->command("beeps")) != expected; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(heard, expected) << int(beep.kind);
  }

  // Reset switches the search off again: the manager goes back to Idle.
  ASSERT_EQ(search().substr(0, 20), "47C104" + Uid);
  ASSERT_TRUE(stateReported(3));
  peer.clear();
  send(command(0xE0));
  EXPECT_EQ(frame(), Ack);
  EXPECT_TRUE(stateReported(1));
}

// Personalize and Block on a card whose log is empty, then Format of the card so personalised.
// Each is read back from the card model and from the card read anew through the service.
TEST_F(TcpEndToEnd, PersonalizeAndBlockAnUnusedCardThenFormatIt) {
  ASSERT_TRUE(connect(host));
  ASSERT_EQ(search().substr(0, 20), "47C104" + Uid);
  ASSERT_EQ(fileHex(application(), 2).substr(0, 8), "00730000");  // capacity 115, no entry

  Bytes personal{0x01};  // a student
  const auto field = [&personal](const std::string& text, size_t width) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(width, 0);
    personal.insert(personal.end(), bytes.begin(), bytes.end());
  };
  field("BOB", 30);
  field("S-77", 20);
  const Bytes expiry = fromHex("1F0C07EE");  // 2030-12-31
  personal.insert(personal.end(), expiry.begin(), expiry.end());
  EXPECT_EQ(answer(command(0xE8, personal)), ok(0xC6));
  const std::string passenger = toHex(personal);
  json app = application();
  EXPECT_EQ(fileHex(app, 1), passenger);
  EXPECT_EQ(balance(app), 1000u);
  EXPECT_EQ(fileHex(app, 2).substr(0, 8), "00730000");  // no log entry for a personalisation

  EXPECT_EQ(answer(command(0xE9, fromHex("050307E802"))), ok(0xC7));  // 2024-03-05, reason 2
  app = application();
  EXPECT_EQ(fileHex(app, 3), "050307E801" + zeros(30));
  EXPECT_EQ(fileHex(app, 1), passenger);

  // Read from the card again: type, expiry, blocked flag, name and serial number; the block date.
  const std::string block =
      "01"
      "1F0C07EE"
      "01" +
      passenger.substr(2, 100);
  const std::string found = replaceCard();
  EXPECT_EQ(found.substr(0, 30), "47C104" + Uid + "03000003E8");
  EXPECT_EQ(found.substr(30, 112), block);
  const std::string information = info();
  EXPECT_EQ(information.substr(30, 112), block);
  EXPECT_EQ(information.substr(142, 16),
            "00730000"
            "050307E8");

  // Format makes the application anew: an empty purse, record and log, readable as before.
  EXPECT_EQ(answer(command(0xED)), ok(0xC9));
  app = application();
  EXPECT_EQ(balance(app), 0u);
  EXPECT_EQ(fileHex(app, 1), zeros(55));
  EXPECT_EQ(fileHex(app, 2).substr(0, 12), "007300000000");
  EXPECT_EQ(fileHex(app, 3), zeros(35));
  const std::string formatted = replaceCard();
  EXPECT_EQ(formatted.substr(0, 30), "47C104" + Uid + "0300000000");
  EXPECT_EQ(formatted.substr(30, 112), zeros(56));
}

// A host that sends commands and never reads the answers: the service drops it, the card
// manager goes on reading the cards placed meanwhile, and the next host is served.
TEST_F(TcpEndToEnd, AHostThatNeverReadsHoldsNeitherTheCardManagerNorTheNextHost) {
  LinuxLib::TCPClient silent;
  for (int i = 0; i < 300 && !silent.connected(); ++i) {
    try {
      silent = TcpCardTest::connectTakingLittle(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(silent.connected());
  // Search: the card is read and reported to the silent host; then Get Version (a long
  // answer and one log line) over and over until the service has no room left for the answers.
  Bytes burst = command(0xE1);
  for (int i = 0; i < 200; ++i) {
    const Bytes frame = command(0xEA);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  silent.setWriteTimeout(1000);
  int sent = 0;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit && (sent = silent.write(burst)) >= 0) {
  }
  EXPECT_LT(sent, 0) << "the service still holds a host that does not read";

  // The card leaves the field and comes back: it is read again and reported over MQTT.
  peer.clear();
  EXPECT_EQ(reader->command("remove 0"), "ok");
  EXPECT_FALSE(peer.take("orvo/rfid/card/removed", 15s).topic.empty());
  EXPECT_EQ(reader->command("place 0"), "ok");
  EXPECT_FALSE(peer.take("orvo/rfid/card/autoread", 15s).topic.empty()) << "the card manager waits";

  // The service takes the card from the same report, which may reach it just after MQTT's;
  // the search the silent host started may then report the card found to this host as well.
  // A report goes out between two frames, whichever they are: before a command's ACK, or
  // between the ACK and the answer.
  ASSERT_TRUE(connect(host));
  const auto framePastReports = [this] {
    std::string next = frame();
    while (next.size() > 4 && next.substr(2, 2) == "C1") next = frame();
    return next;
  };
  const auto infoPastReports = [&] {
    send(command(0xE6));
    EXPECT_EQ(framePastReports(), Ack);
    return framePastReports();
  };
  std::string information = infoPastReports();
  for (int i = 0; i < 100 && information.substr(0, 6) != "6DC404"; ++i) {
    std::this_thread::sleep_for(100ms);
    information = infoPastReports();
  }
  EXPECT_EQ(information.substr(0, 30), "6DC404" + Uid + "03000003E8");
  silent.close();
}

}  // namespace tcp_service_test
}  // namespace
