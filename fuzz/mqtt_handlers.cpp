// Messages from the broker into the MQTT service: any payload on every command and request
// topic (and on topics of no handler), dispatched as the service's thread does, with a card
// manager searching on a simulated reader that holds a blank DESFire card, found. Whatever
// arrives is answered or refused; nothing escapes the dispatch and nothing crashes. The service
// is not connected, so its answers go nowhere.
// Every input starts from the same state: what one changes (the settings, and with them the base
// topic the next is sent under; the search and its autoread; the card and what the manager
// knows of it) is set back before the next, and only that: putting back what no input changed
// (the settings, a card only read) cost each input milliseconds, most of the fuzzer's time.
#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "Korvel/Manager/Manager.h"
#include "fuzz/support/FuzzInput.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/common/Model.h"
#include "src/app/Layouts.h"
#include "src/app/MQTTService.h"

namespace {
namespace mqtt_handlers_fuzz {

const char* const Base = "fuzz/rfid";

// Made once: the manager's loop keeps running across inputs, as in the service.
class Setting {
 public:
  Setting() {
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

  const nlohmann::json m_settings{{"url", "tcp://127.0.0.1:1"}, {"base", Base}};
  const std::shared_ptr<Sim::DesfireCard> m_card =
      std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
  const std::shared_ptr<const Sim::ModelState> m_blank = m_card->state();
};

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
  static Setting setting;
  Fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  std::string topic = Topics[choice % std::size(Topics)];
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
