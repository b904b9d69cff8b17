// Messages from the broker into the MQTT service: any payload on every command and request
// topic (and on topics of no handler), dispatched as the service's thread does, with a card
// manager searching on a simulated reader, its card found and read once, as a device reads the
// card it writes. Two such devices: one with a blank DESFire card, read as a PXW card (whose
// write checks its values as given), one with an OrvoLUCv2 ticket (whose numbers may come as
// hexadecimal text). A write then checks its values against the card read. Whatever arrives is
// answered or refused; nothing escapes the dispatch and nothing crashes. The service is not
// connected, so its answers go nowhere.
// Every input starts from the same state: what one changes (the settings, and with them the base
// topic the next is sent under; the search and its autoread; the card and what the manager
// knows of it) is set back before the next, and only that: putting back what no input changed
// (the settings, a card only read) cost each input milliseconds, most of the fuzzer's time.
#include <openssl/crypto.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "Korvel/Manager/Manager.h"
#include "fuzz/support/FuzzInput.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/common/Model.h"
#include "src/app/Layouts.h"
#include "src/app/MQTTService.h"

namespace {
namespace mqtt_handlers_fuzz {

const char* const Base = "fuzz/rfid";

// Made once: the manager's loop keeps running across inputs, as in the service. `card` in the
// field; `issue`, if any, writes it first through the manager; `templateName` reads it.
class Setting {
 public:
  Setting(std::shared_ptr<Sim::CardModel> card, std::string templateName,
          const std::function<void(RFID::Manager&)>& issue = {})
      : m_card(std::move(card)), m_template(std::move(templateName)) {
    // No OpenSSL clean-up at exit: it ran before this setting was gone and dropped the key
    // of the per-thread state, so the manager's thread could no longer free its random
    // generator as it ended (a leak report for every input that reached the SAM manager).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    IPC::registerLayouts();
    char scratch[] = "/tmp/fuzz_mqtt_handlers.XXXXXX";
    const std::string dir = ::mkdtemp(scratch) ? scratch : "/tmp";
    auto driver = std::make_shared<Sim::Driver>(1);
    driver->placeCard(m_card);
    RFID::Config config;
    config.setDevice("sim");
    config.setSamEnabled(false);
    config.setSamServer({});
    config.setFirmwarePath(dir + "/firmware");
    config.setSamKeyStorePath(dir + "/keystore");
    RFID::ManagerOptions options;
    options.driver = driver;
    options.searchPace = std::chrono::milliseconds(2);
    options.samManager.keyCacheFile = dir + "/ks.dat";
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>(dir + "/SAMstatuses");
    manager = std::make_unique<RFID::Manager>(config, nullptr, options);
    manager->runAsync();
    service = std::make_unique<IPC::MQTT::Service>(IPC::MQTT::Config(m_settings), *manager);
    findCard();
    if (issue) {
      issue(*manager);
      m_blank = m_card->state();
    }
    readCard();
  }

  // After an input handled under `topic` (relative to the base).
  void restore(const std::string& topic) {
    const std::string command = IPC::MQTT::Service::extractRpcCommand(topic);
    // Only "config/set" changes them; put back through the handler, as a host would.
    if (command == "config/set") service->onMessage(IPC::MQTT::Message{"config/set", m_settings.dump()});
    // The card set back only when it changed (a read or a refused write leaves it as it was),
    // the search only when a command changed it or the card is no longer found.
    const bool cardChanged = !m_card->holds(*m_blank);
    const bool searchChanged = command == "enable" || command == "disable";
    if (!cardChanged && !searchChanged && manager->status().state == RFID::Manager::CardFound) return;
    // With the search off nothing talks to the card, which can then be set back.
    manager->disableRF();
    if (cardChanged) m_card->setState(*m_blank);
    findCard();
    readCard();
  }

  std::unique_ptr<RFID::Manager> manager;
  std::unique_ptr<IPC::MQTT::Service> service;

 private:
  // Searching without autoread, until the card is found (or a while has passed: the input
  // after it then starts without the card, never waits for ever).
  void findCard() {
    manager->enableRF(false, 1, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (manager->status().state != RFID::Manager::CardFound && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The card read once as the device's layout reads it: the manager's reader holds it.
  void readCard() { manager->readCard(m_template, 1, 0); }

  const nlohmann::json m_settings{{"url", "tcp://127.0.0.1:1"}, {"base", Base}};
  const std::shared_ptr<Sim::CardModel> m_card;
  const std::string m_template;
  std::shared_ptr<const Sim::ModelState> m_blank = m_card->state();
};

// An OrvoLUCv2 ticket in use, written by the service on a new chip (without a SAM, as a
// development ticket: zero MACs, no password).
void issueTicket(RFID::Manager& manager) {
  LinuxLib::VariantMap ticket;
  ticket.fromJson(nlohmann::json::parse(R"({
    "state": {"status": 1, "passengerType": 2, "statusDeviceId": 4660, "statusTimestamp": "2024-03-15T10:20:30Z",
              "statusDeviceType": 5},
    "info": {"version": 3, "carrierId": 7, "issuerId": 258, "issueTimestamp": "2023-01-02T03:04:06Z"},
    "topupLog": {"transactionType": 1, "deviceType": 4, "deviceId": 13398, "transactionAmount": 20,
                 "productId": 3085, "transactionTimestamp": "2024-03-01T09:15:10Z"},
    "product0": {"productId": 2571, "initialValue": 10, "remainingValue": 9, "productType": 1, "status": 2,
                 "activationTimestamp": "2024-03-02T08:30:00Z"},
    "product1": {"productId": 3085, "initialValue": 5, "remainingValue": 6, "productType": 4, "status": 3,
                 "activationTimestamp": "2020-06-15T12:00:00Z"},
    "usageLog": {"transactionType": 7, "deviceType": 8, "deviceId": 9029, "productId": 2571, "vehicleId": 1285,
                 "routeId": 257, "routeExecutionId": 514, "fromStopId": 771, "zone0Id": 1, "zone0Count": 2,
                 "zone1Id": 3, "zone1Count": 4, "transactionTimestamp": "2024-03-15T10:22:00Z",
                 "initialTimestamp": "2024-03-15T10:20:30Z"}
  })"));
  if (!manager.writeCard(ticket, "OrvoLUCv2", ""))
    throw std::runtime_error("the OrvoLUCv2 ticket is not issued: " + manager.error().what());
}

Setting& setting(bool ticket) {
  static Setting desfire(std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1), "PXW");
  static Setting orvoLucV2(std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::Ev1Mf0ul21,
                                                                 Fuzz::Bytes{0x04, 0x51, 0x7A, 0x3B, 0x9C, 0x11, 0x80}),
                           "OrvoLUCv2", issueTicket);
  return ticket ? orvoLucV2 : desfire;
}

const char* const Topics[] = {
    "beep",        "beep/invalid", "beep/valid", "card/create", "card/read",  "card/write", "config/get",
    "config/set",  "disable",      "enable",     "info/get",    "led/set",    "sam/disable", "sam/enable",
    "status/get",  "sam/command",  "sam/unlock", "sam/generateMac", "sam/info", "nope",     "",
};

}  // namespace mqtt_handlers_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mqtt_handlers_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  Fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  // Bits 0-4 the topic, 5 the device, 6 a request, 7 a topic of the input's own.
  Setting& setting = mqtt_handlers_fuzz::setting(choice & 0x20);
  std::string topic = Topics[(choice & 0x1F) % std::size(Topics)];
  if (choice & 0x40) topic += "/request/" + in.text();
  if (choice & 0x80) topic = in.text();
  const bool retained = in.flag();
  const Fuzz::Bytes payload = in.rest();
  const std::string text(payload.begin(), payload.end());
  // As the library's thread hands it over (bounds, log line) and the service's thread
  // dispatches it; onMessage lets nothing escape.
  const auto message = setting.service->received(std::string(Base) + "/" + topic, text, 0, retained);
  if (!message) return 0;
  setting.service->onMessage(*message);
  setting.restore(message->message.topic);
  return 0;
}
