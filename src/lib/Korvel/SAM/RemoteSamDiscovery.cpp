// The SAM manager's part for the SAMs of other devices: the client for SAM servers, and the
// servers' status and removal messages, which add, drop and update remote SAM proxies.

#include "Korvel/SAM/MqttAdapter.h"
#include "Korvel/SAM/QJMqttAdapter.h"
#include "Korvel/SAM/SAMManager.h"
#include "core/Random.h"
#include "core/String.h"
#include "core/Utils.h"

namespace RFID {

using LinuxLib::Log;
using LinuxLib::String;
using json = nlohmann::json;

namespace {

constexpr int kMifareSamType = 1;
constexpr int kQjSamType = 4;

// The part of the topic in front of the first occurrence of `suffix`; the whole topic without one.
std::string baseOf(const std::string& topic, const std::string& suffix) {
  return topic.substr(0, topic.find(suffix));
}

// Text from another device goes into the log escaped, so it cannot forge a line.
std::string loggable(const std::string& text) {
  return String::escape(text);
}

// The SAM types that have a proxy; a description of another type is skipped (logged).
bool hasProxy(int type) {
  if (type == kMifareSamType || type == kQjSamType) return true;
  Log::debug("[SAMManager] Found SAM is not a MIFARE/QJ SAM. Skipping : %d", type);
  return false;
}

// The client's identifier at the SAM server's broker. The process id alone is the same on
// devices started alike, and a broker drops the older of two connections with one identifier:
// such devices would throw each other off for ever.
std::string remoteClientId() {
  uint8_t salt[4] = {};
  LinuxLib::Random::fill(salt, sizeof salt);
  return "korvel_sams_" + LinuxLib::Utils::getProcessId() + "_" + String::toHex(salt, sizeof salt);
}

}  // namespace

void SAMManager::warnOfUnprotectedServer(const Config::SAMServer& server) const {
  // Card challenges, cryptograms and MAC data cross this connection.
  if (server.broker.rfind("ssl://", 0) != 0)
    log(Log::Warning, "The SAM server's broker is not reached over TLS: card cryptograms cross it in clear");
  if (server.username.empty() || server.password.empty())
    log(Log::Warning, "The SAM server's broker is reached without credentials");
}

void SAMManager::initMqtt() {
  const Config::SAMServer server = m_config.samServer();
  warnOfUnprotectedServer(server);
  MQTT::Config settings("", "MQTT");
  settings.setBase("");
  settings.setUrl(server.broker);
  settings.setUsername(server.username);
  settings.setPassword(server.password);
  settings.setClientId(remoteClientId());
  settings.setLogSubscriptions(false);
  settings.setLogPayload(false);
  m_mqtt.setConfig(settings);
  // Registered before the start: the first connection subscribes them all.
  for (const std::string& topic : server.topics) {
    log(Log::Info, "Subscribing to : %s", (topic + "/status").c_str());
    m_mqtt.subscribeCommand(
        topic + "/status",
        [this](const MQTT::Message& message) { onRemoteMessage(message, &SAMManager::handleRfidStatusMessage); },
        true);
    log(Log::Info, "Subscribing to : %s", (topic + "/sam/removed").c_str());
    m_mqtt.subscribeCommand(
        topic + "/sam/removed",
        [this](const MQTT::Message& message) { onRemoteMessage(message, &SAMManager::handleRfidRemovedMessage); },
        true);
  }
  m_mqtt.start();
}

void SAMManager::onRemoteMessage(const MQTT::Message& message, void (SAMManager::*handler)(const MQTT::Message&)) {
  m_remoteEvents.post([this, message, handler] { (this->*handler)(message); });
}

void SAMManager::handleRfidStatusMessage(const MQTT::Message& message) {
  log(Log::Debug, "Received Message (qos=%d, retn=%d) : %s", static_cast<int>(message.qos),
      static_cast<int>(message.retained), loggable(message.topic).c_str());
  const std::string topic = baseOf(message.topic, "/status");
  try {
    const json payload = json::parse(message.payload);
    if (!payload.is_object() || !payload.contains("device")) return;
    const json& device = payload.at("device");
    if (!device.is_object() || !device.contains("sams") || !device.at("sams").is_array()) return;
    for (const json& description : device.at("sams")) {
      if (!hasProxy(description.at("type").get<int>())) continue;
      const auto uid = description.at("uid").get<std::string>();
      const bool enabled = description.at("enabled").get<bool>();
      if (findSAM(uid)) {
        log(Log::Debug, "Found SAM already exists. Skipping : %s", loggable(uid).c_str());
        checkUpdateRemoteStatus(topic, uid, enabled);
        continue;
      }
      addRemoteSAM(topic, description);
    }
  } catch (const std::exception& e) {
    log(Log::Error, "ERROR: %s", e.what());
  }
}

void SAMManager::addRemoteSAM(const std::string& topic, const json& description) {
  std::shared_ptr<NFC::SAM> proxy;
  if (description.at("type").get<int>() == kMifareSamType)
    proxy = std::make_shared<MqttAdapter>(m_mqtt, topic, description);
  else
    proxy = std::make_shared<QJMqttAdapter>(m_mqtt, topic, description);
  const auto sam = makeSAM(proxy);
  log(Log::Info, "Found Remote SAM : %s (%s)", loggable(sam->info().uid).c_str(), loggable(topic).c_str());
  // A SAM with the same slot number leaves the map: its users are told.
  if (const SAMPtr displaced = addSAM(sam)) samRemoved.emit(displaced);
  samFound.emit(sam);
}

void SAMManager::handleRfidRemovedMessage(const MQTT::Message& message) {
  log(Log::Debug, "Received Message (qos=%d, retn=%d) : %s", static_cast<int>(message.qos),
      static_cast<int>(message.retained), loggable(message.topic).c_str());
  const std::string topic = baseOf(message.topic, "/sam/removed");
  try {
    const json description = json::parse(message.payload);
    if (!hasProxy(description.at("type").get<int>())) return;
    const auto uid = description.at("uid").get<std::string>();
    // Only the server that announced a SAM takes it away; a local SAM never goes this way.
    const SAMPtr sam = findRemoteSAM(topic, uid);
    if (!sam) {
      log(Log::Debug, "SAM already removed : %s", loggable(uid).c_str());
      return;
    }
    log(Log::Warning, "Removing the SAM : %s", loggable(uid).c_str());
    removeSAM(sam);
    samRemoved.emit(sam);
  } catch (const std::exception& e) {
    log(Log::Error, "ERROR: %s", e.what());
  }
}

SAMManager::SAMPtr SAMManager::findRemoteSAM(const std::string& topic, const std::string& uid) {
  for (const SAMPtr& sam : sams()) {
    const auto* remote = dynamic_cast<const RemoteSam*>(sam->nfcSam().get());
    if (remote && remote->topic() == topic && sam->info().uid == uid) return sam;
  }
  return nullptr;
}

void SAMManager::checkUpdateRemoteStatus(const std::string& topic, const std::string& uid, bool enabled) {
  const SAMPtr sam = findRemoteSAM(topic, uid);
  if (!sam || sam->isEnabled() == enabled) return;
  m_statuses->remember(sam->info().slot, enabled);
  sam->setStatus(enabled);
  samChanged.emit(sam);
}

}  // namespace RFID
