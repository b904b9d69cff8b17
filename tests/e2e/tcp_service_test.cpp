// ctest-labels: tcp
// The TCP card service as a host uses it: tessan with TCP enabled, a mosquitto broker and
// tessan-readersim with an OrvoDESv1 card and the maker's MIFARE SAM, driven by a client
// written here over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/TCPClient.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TessanProgram.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using TestSupport::fromHex;
using TestSupport::toHex;

const std::string Uid = "04522C926B1D80";
const std::string Ack = "03D004FF29";

Bytes withChecksum(Bytes frame) {
  unsigned sum = 0;
  for (uint8_t b : frame) sum += b;
  sum &= 0xFF;
  frame.push_back(sum ? 0xFF : 0x00);
  frame.push_back(uint8_t((0x100 - sum) & 0xFF));
  return frame;
}
Bytes command(uint8_t opcode, const Bytes& data = {}) {
  Bytes frame{uint8_t(3 + data.size()), opcode, 0x00};
  frame.insert(frame.end(), data.begin(), data.end());
  return withChecksum(frame);
}

std::string zeros(size_t bytes) { return std::string(2 * bytes, '0'); }

// The maker's example card with application 000003 instead of its own, under the same
// diversified keys: balance 1000, passenger "ANNA", an empty log of 115 entries.
json orvoDesV1Card() {
  json card = json::parse(TestSupport::readFile(TestSupport::sourceDir() / "sim/examples/orvodesv2-card.json"));
  json app = card["applications"]["A9C002"];
  const auto data = [](unsigned access, const std::string& hex) {
    return json{{"type", 0}, {"commSet", 3}, {"access", access}, {"data", hex}};
  };
  app["files"] = json{
      {"0", {{"type", 2}, {"commSet", 3}, {"access", 0x1120}, {"lower", 0}, {"upper", 0xFFFFFF}, {"value", 1000},
             {"limitedCredit", 0}, {"limitedCreditEnabled", true}, {"freeGetValue", false}}},
      {"1", data(0x1220, "00" "414E4E41" + zeros(26) + zeros(20) + "1E0607EB")},
      {"2", data(0x1120, "007300000000" + zeros(115 * 16))},
      {"3", data(0x1120, zeros(35))}};
  card["applications"] = json{{"000003", app}};
  return card;
}

class TcpEndToEnd : public testing::Test {
 protected:
  TcpEndToEnd() {
    TestSupport::writeFile(run.path() / "card.json", orvoDesV1Card().dump());
    std::filesystem::copy_file(TestSupport::sourceDir() / "sim/examples/mifare-sam-maker.json", run.path() / "sam.json");
    reader = std::make_unique<TestSupport::ReaderSimProcess>(std::vector<std::string>{
        "elatec", "--framing", "2", "--card", (run.path() / "card.json").string(), "--sam", (run.path() / "sam.json").string()});
    const auto config = run.path() / "tessan.conf";
    TestSupport::writeFile(
        config,
        json{{"mqtt", {{"url", broker.url()}}},
             {"tcp", {{"enabled", true}, {"listen_port", port}}},
             {"rfid",
              {{"device", reader->devicePath()},
               {"samKeyStorePath", (run.path() / "keystore").string()},
               {"cardTypes", {{"ultralight", {"OrvoLUC", "OrvoLUCv2"}}, {"desfire", {{"000003", "OrvoDESv1"}}}}}}},
             {"samManager", {{"keyCacheFile", (run.path() / "ks.dat").string()}}}}
            .dump());
    program = std::make_unique<AppTest::Program>(std::vector<std::string>{"-e", "-v", "-f", config.string()}, run.path());
  }
  ~TcpEndToEnd() override {
    if (HasFailure()) std::cerr << program->err().substr(0, 100000);
  }

  bool connect() {
    for (int i = 0; i < 300; ++i) {
      try {
        host.setReadTimeout(15000);
        host.connect("127.0.0.1", port);
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return false;
  }
  void send(const Bytes& bytes) { ASSERT_EQ(host.write(bytes), int(bytes.size())); }
  std::string frame() {
    const int length = host.read();
    if (length < 0) return "";
    Bytes rest;
    if (host.read(rest, unsigned(length) + 1) != length + 1) return "short";
    Bytes all{uint8_t(length)};
    all.insert(all.end(), rest.begin(), rest.end());
    return toHex(all);
  }
  // Get Info's answer after its ACK.
  std::string info() {
    send(command(0xE6));
    EXPECT_EQ(frame(), Ack);
    return frame();
  }

  TestSupport::TempDir run;
  TestSupport::MosquittoBroker broker;
  uint16_t port = TestSupport::freeLoopbackPort();
  std::unique_ptr<TestSupport::ReaderSimProcess> reader;
  std::unique_ptr<AppTest::Program> program;
  LinuxLib::TCPClient host;
};

Bytes debitData(uint8_t tickets, uint32_t value) {
  Bytes data = fromHex("0C0C07EA0A0B0C");
  data.push_back(tickets);
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(value >> shift));
  const Bytes rest = fromHex("5431000000" "00000007");
  data.insert(data.end(), rest.begin(), rest.end());
  return data;
}

TEST_F(TcpEndToEnd, SearchReportsTheCardThenDebitAndCreditMoveItsBalance) {
  ASSERT_TRUE(connect());
  send(command(0xEA));
  EXPECT_EQ(frame(), Ack);
  EXPECT_EQ(frame().substr(0, 6), "2CC804");
  EXPECT_EQ(info().substr(0, 8), "0BC00401");

  send(command(0xE1));
  EXPECT_EQ(frame(), Ack);
  const std::string found = frame();
  ASSERT_EQ(found.size(), 2u * 73) << found;
  EXPECT_EQ(found.substr(0, 20), "47C104" + Uid);
  EXPECT_EQ(found.substr(20, 10), "03000003E8");
  EXPECT_EQ(found.substr(42, 8), "414E4E41");

  EXPECT_EQ(info().substr(20, 10), "03000003E8");

  send(command(0xE2, debitData(2, 150)));
  EXPECT_EQ(frame(), Ack);
  EXPECT_EQ(frame(), "03C204FF37");
  std::string after = info();
  EXPECT_EQ(after.substr(20, 10), "03000002BC");  // 700
  EXPECT_EQ(after.substr(142, 8), "00730001");    // capacity 115, one entry

  send(command(0xE7, {0, 0}));
  EXPECT_EQ(frame(), Ack);
  const std::string entry = frame();
  EXPECT_EQ(entry.substr(0, 20), "15C504" "0000" "5431000000");
  EXPECT_EQ(entry.substr(34, 8), "FFFFFED4");  // -300

  // More than the balance: refused, nothing written.
  send(command(0xE2, debitData(1, 701)));
  EXPECT_EQ(frame(), Ack);
  EXPECT_EQ(frame().substr(0, 8), "0BC0040E");

  Bytes credit = fromHex("0C0C07EA0A0B0C" "1F0C07EE" "00000064" "5431000000");
  send(command(0xE5, credit));
  EXPECT_EQ(frame(), Ack);
  EXPECT_EQ(frame(), "03C304FF36");
  after = info();
  EXPECT_EQ(after.substr(20, 10), "0300000320");  // 800
  EXPECT_EQ(after.substr(142, 8), "00730002");
}

}  // namespace
