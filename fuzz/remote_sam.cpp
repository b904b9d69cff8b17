// What SAM servers (or anyone on their broker) send to a device that uses their SAMs: a run
// of status and removal messages from a few servers goes through the SAM manager, which must
// keep every remote SAM under a number of its own after the reader's slots, within its bound,
// and never fail inside; then one operation of a MIFARE and of a QJ proxy is answered with the
// input's reply text, and an operation that fails must leave its output as it was.
//
// Input: a count byte, then per message a byte (bit 0: removal, bits 1-2: the server) and a
// text of a 16-bit length; then an operation byte, a parameter byte and the reply text (the
// rest).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "Korvel/SAM/MqttAdapter.h"
#include "Korvel/SAM/QJMqttAdapter.h"
#include "Korvel/SAM/SAMManager.h"
#include "fuzz/support/FuzzInput.h"
#include "sim/driver/Driver.h"

namespace {
namespace remote_sam_fuzz {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

const Bytes kUntouched{0xEE};

// A proxy whose serving device answers every request with the same text.
template <typename Proxy>
class Answered : public Proxy {
 public:
  Answered(std::shared_ptr<MQTT::Client> client, std::string reply)
      : Proxy(std::move(client), "fuzz/rfid", json{{"slot", 0}}), m_reply(reply) {}

 protected:
  std::pair<bool, std::string> exchange(const std::string&, const std::string&) override {
    return {true, m_reply};
  }

 private:
  std::string m_reply;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// An operation that failed changed its output.
void checkOutput(uint32_t status, const Bytes& out) {
  if (status != 0 && out != kUntouched) fail("a failed operation changed its output");
}

void mifareOperation(NFC::MifareSAM& sam, uint8_t operation, uint8_t parameter) {
  const Bytes data(parameter % 64, 0x5A);
  Bytes out = kUntouched;
  uint32_t status = 0;
  switch (operation % 12) {
    case 0: {
      NFC::MifareSAM::KeyEntry entry;
      status = sam.getKeyEntry(parameter, entry);
      return;
    }
    case 1: {
      NFC::MifareSAM::KUCEntry entry;
      status = sam.getKUCEntry(parameter, entry);
      return;
    }
    case 2: {
      int value = 0;
      status = sam.getRandom(value);
      return;
    }
    case 3:
      status = sam.authenticatePICCPart1(1, parameter, Bytes(16, 1), data, out, 0);
      break;
    case 4:
      status = sam.generateMAC(data, out, parameter);
      if (status == 0 && (out.empty() || out.size() > 16 || (parameter != 0 && out.size() > parameter)))
        fail("a MAC of a length the SAM cannot give");
      break;
    case 5:
      status = sam.verifyMAC(data, parameter);
      return;
    case 6:
      status = sam.decipherData(data, out, parameter);
      if (status == 0 && out.size() > data.size()) fail("a plain text longer than its cryptogram");
      break;
    case 7:
      status = sam.encipherData(data, out, parameter);
      break;
    case 8:
      status = sam.decipherOfflineDataRaw(data, out);
      break;
    case 9:
      status = sam.encipherOfflineData(data, out);
      break;
    case 10:
      status = sam.changeKeyPICC(0, parameter, parameter & 1, 1, 0, 2, 0, data, out);
      break;
    default:
      status = sam.generateKeyMAC(data, out, parameter);
      break;
  }
  checkOutput(status, out);
}

void qjOperation(NFC::QJsam& sam, uint8_t operation, uint8_t parameter) {
  const Bytes data(parameter % 32, 0xA5);
  Bytes out = kUntouched;
  uint32_t status = 0;
  switch (operation % 10) {
    case 0:
      status = sam.getIssuerKeyVersion(out);
      break;
    case 1:
      status = sam.authenticatePICCPart1(1, data, Bytes(8, 2), 1, 1, out);
      if (status == 0 && out.size() != 2 * data.size()) fail("a challenge answer of another length");
      break;
    case 2:
      status =
          sam.debitSAMforCardReload(1, 1, parameter, Bytes(8, 3), Bytes(4, 4), Bytes(4, 5), data, data, out);
      break;
    case 3:
      status = sam.generateMAC(data, out);
      if (status == 0 && out.size() != 8) fail("a QJ MAC that is not 8 bytes");
      break;
    case 4: {
      NFC::QJsam::SindResponse sind;
      status = sam.getSind({}, sind);
      if (status == 0 && (sind.idEp.size() != 8 || sind.idSam.size() != 8))
        fail("a purse id of another length");
      return;
    }
    case 5:
      status = sam.encryptDecryptData(1, 2, 3, Bytes(8, 6), parameter & 1, data, out);
      break;
    case 6:
      status = sam.encryptTpassData(1, 2, 3, parameter, Bytes(7, 7), Bytes(2, 8), data, out);
      break;
    case 7:
      status = sam.decryptTvalueData(1, 2, 3, Bytes(7, 7), Bytes(2, 8), data, out);
      break;
    case 8: {
      NFC::QJsam::SAMbalanceData balance;
      status = sam.getSAMbalance(balance);
      return;
    }
    default:
      status = sam.verifyMAC(data);
      return;
  }
  checkOutput(status, out);
}

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("fuzz_remote_sam_" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

}  // namespace remote_sam_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace remote_sam_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  static const auto client = std::make_shared<MQTT::Client>("", "Fuzz");
  static const auto reader = [] {
    auto driver = std::make_shared<Sim::Driver>(2);
    driver->open("sim", 0, nullptr);
    return std::make_shared<NFC::Reader>(driver);
  }();
  Fuzz::Input input(data, size);

  RFID::Config config;
  config.setSamServer({"", "", "", {"orvo/+/rfid"}});
  RFID::SAMManager::Options options;
  options.keyCacheFile = (scratch() / "ks.dat").string();
  RFID::SAMManager manager(reader, config, options,
                           std::make_shared<RFID::SAMStatusFile>((scratch() / "SAMstatuses").string()));
  const int messages = input.byte() % 9;
  for (int i = 0; i < messages; ++i) {
    const uint8_t kind = input.byte();
    const std::string topic = "orvo/dev" + std::to_string((kind >> 1) & 3) + "/rfid";
    const Bytes payload = input.bytes(input.u16());
    const MQTT::Message message{topic + ((kind & 1) ? "/sam/removed" : "/status"),
                                std::string(payload.begin(), payload.end()), MQTT::Retained::No,
                                MQTT::QoS::AtMostOnce};
    if (kind & 1)
      manager.handleRfidRemovedMessage(message);
    else
      manager.handleRfidStatusMessage(message);
    const auto sams = manager.sams();
    if (sams.size() > RFID::SAMManager::MaxRemoteSams) fail("more remote SAMs than the bound");
    for (const auto& sam : sams) {
      const int number = sam->info().slot;
      if (number < RFID::SAMManager::FirstRemoteSlot) fail("a remote SAM in a slot of the reader");
      if (manager.sam(number) != sam) fail("a SAM not under its own number");
    }
  }

  const uint8_t operation = input.byte();
  const uint8_t parameter = input.byte();
  const Bytes reply = input.rest();
  const std::string text(reply.begin(), reply.end());
  Answered<RFID::MqttAdapter> mifare(client, text);
  mifareOperation(mifare, operation, parameter);
  Answered<RFID::QJMqttAdapter> qj(client, text);
  qjOperation(qj, operation, parameter);
  return 0;
}
