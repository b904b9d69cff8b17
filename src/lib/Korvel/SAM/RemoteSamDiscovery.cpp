// The SAM manager's part for the SAMs of other devices: the client for SAM servers, and the
// servers' status and removal messages, which add, drop and update remote SAM proxies.
//
// A remote SAM is known by its serving device (the base topic of the server's status) and
// its slot there, so any number of servers may announce the same slot numbers. On this device
// each gets a number of its own from FirstRemoteSlot on, kept for the same server and slot for
// the life of the process, under which status messages list it and SAM commands reach it.
// A server's status message is its whole SAM list: what it no longer lists leaves, and its
// last will ({"service": false}) takes all its SAMs away at once.

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "Korvel/SAM/MqttAdapter.h"
#include "Korvel/SAM/QJMqttAdapter.h"
#include "Korvel/SAM/SAMManager.h"
#include "Korvel/SAM/SamCommandProtocol.h"
#include "core/Random.h"
#include "core/String.h"
#include "core/Utils.h"
#include "core/VariantJson.h"

namespace RFID {

using LinuxLib::Log;
using LinuxLib::String;
using json = nlohmann::json;

namespace {

constexpr int kMifareSamType = 1;
constexpr int kQjSamType = 4;
// The longest status or removal message read: a device's status lists a few SAMs.
constexpr std::size_t kMaxMessageLength = 64 * 1024;

// The part of the topic in front of the first occurrence of `suffix`; the whole topic without one.
std::string baseOf(const std::string& topic, const std::string& suffix) {
  return topic.substr(0, topic.find(suffix));
}

// Text from another device goes into the log escaped and cut short, so it can neither forge a
// line nor flood the log.
std::string loggable(const std::string& text) {
  return RemoteSam::shown(text);
}

// A message from another device, bounded in size and nesting before it is parsed.
json parseRemote(const std::string& payload) {
  if (payload.size() > kMaxMessageLength)
    throw std::invalid_argument("a message of " + std::to_string(payload.size()) + " bytes is too long");
  return LinuxLib::VariantJson::parseConfidential(payload);
}

int intMember(const json& entry, const char* name) {
  const auto member = entry.find(name);
  if (member == entry.end()) throw std::invalid_argument(std::string("a SAM without \"") + name + "\"");
  const auto value =
      SamCommand::integer(*member, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!value)
    throw std::invalid_argument(std::string("a SAM whose \"") + name + "\" is no whole number that fits");
  return static_cast<int>(*value);
}

// The members of an entry that discovery itself reads; the proxy checks the rest.
struct EntryKey {
  int type = 0;
  int slot = 0;
  std::string uid;
  bool enabled = true;
  std::optional<bool> unlocked;
};

EntryKey readEntryKey(const json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("a SAM's entry is not a JSON object");
  EntryKey key;
  key.type = intMember(entry, "type");
  if (key.type != kMifareSamType && key.type != kQjSamType) return key;
  const auto uid = entry.find("uid");
  if (uid == entry.end() || !uid->is_string()) throw std::invalid_argument("a SAM whose \"uid\" is not text");
  key.uid = uid->get<std::string>();
  const auto enabled = entry.find("enabled");
  if (enabled == entry.end() || !enabled->is_boolean())
    throw std::invalid_argument("a SAM whose \"enabled\" is not a boolean");
  key.enabled = enabled->get<bool>();
  if (const auto unlocked = entry.find("unlocked"); unlocked != entry.end()) {
    if (!unlocked->is_boolean()) throw std::invalid_argument("a SAM whose \"unlocked\" is not a boolean");
    key.unlocked = unlocked->get<bool>();
  }
  key.slot = intMember(entry, "slot");
  return key;
}

// The SAM types that have a proxy; a description of another type is skipped (logged).
bool hasProxy(int type) {
  if (type == kMifareSamType || type == kQjSamType) return true;
  Log::debug("[SAMManager] Found SAM is not a MIFARE/QJ SAM. Skipping : %d", type);
  return false;
}

RemoteSam* remoteOf(const SAMManager::SAMPtr& sam) {
  return sam ? dynamic_cast<RemoteSam*>(sam->nfcSam().get()) : nullptr;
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

bool SAMManager::usesSamServer() const {
  return !isLocalSAM() && !m_config.samServer().broker.empty();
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
  m_mqtt->setConfig(settings);
  // Registered before the start: the first connection subscribes them all.
  for (const std::string& topic : server.topics) {
    log(Log::Info, "Subscribing to : %s", (topic + "/status").c_str());
    m_mqtt->subscribeCommand(topic + "/status", remoteHandler(&SAMManager::handleRfidStatusMessage), true);
    m_serverTopics.push_back(topic + "/status");
    log(Log::Info, "Subscribing to : %s", (topic + "/sam/removed").c_str());
    m_mqtt->subscribeCommand(topic + "/sam/removed", remoteHandler(&SAMManager::handleRfidRemovedMessage),
                             true);
    m_serverTopics.push_back(topic + "/sam/removed");
  }
  m_mqtt->start();
}

MQTT::Client::CommandHandler SAMManager::remoteHandler(void (SAMManager::*handler)(const MQTT::Message&)) {
  // The manager is reached only from a task of its thread, which runs only while it lives.
  const std::weak_ptr<LinuxLib::TaskThread> events = m_remoteEvents;
  return [this, events, handler](const MQTT::Message& message) {
    if (const auto thread = events.lock())
      thread->post([this, message, handler] { (this->*handler)(message); });
  };
}

void SAMManager::handleRfidStatusMessage(const MQTT::Message& message) {
  log(Log::Debug, "Received Message (qos=%d, retn=%d) : %s", static_cast<int>(message.qos),
      static_cast<int>(message.retained), loggable(message.topic).c_str());
  const std::string server = baseOf(message.topic, "/status");
  json payload;
  try {
    payload = parseRemote(message.payload);
  } catch (const std::exception& e) {
    log(Log::Error, "ERROR: %s", e.what());
    return;
  }
  if (!payload.is_object()) return;
  // The server's last will, or a server that says it stopped serving.
  if (const auto service = payload.find("service");
      service != payload.end() && service->is_boolean() && !service->get<bool>()) {
    dropServerSams(server, [](int) { return true; });
    return;
  }
  const auto device = payload.find("device");
  if (device == payload.end() || !device->is_object()) return;
  const auto sams = device->find("sams");
  if (sams == device->end() || !sams->is_array()) return;
  std::set<int> listed;
  std::size_t read = 0;
  for (const json& entry : *sams) {
    if (++read > MaxSamsPerServer) {
      log(Log::Warning, "The SAM server %s lists more than %zu SAMs: the rest are skipped",
          loggable(server).c_str(), MaxSamsPerServer);
      break;
    }
    // A malformed entry costs only its own SAM.
    try {
      takeAnnouncement(server, entry, message.retained == MQTT::Retained::Yes, listed);
    } catch (const std::exception& e) {
      log(Log::Error, "ERROR: %s", e.what());
    }
  }
  dropServerSams(server, [&listed](int slot) { return listed.count(slot) == 0; });
}

void SAMManager::takeAnnouncement(const std::string& server, const json& entry, bool retained,
                                  std::set<int>& listed) {
  const EntryKey key = readEntryKey(entry);
  if (!hasProxy(key.type)) return;
  SAMPtr known = findRemoteSAM(server, key.slot);
  if (known && known->info().uid == key.uid) {
    log(Log::Debug, "Found SAM already exists. Skipping : %s", loggable(key.uid).c_str());
    listed.insert(key.slot);
    if (!retained) remoteOf(known)->heardFromDevice();
    // Its server may have unlocked it since.
    const bool unlockedChanged = key.unlocked && remoteOf(known)->takeUnlocked(*key.unlocked);
    if (!checkUpdateRemoteStatus(known, key.enabled) && unlockedChanged) {
      noteChange();
      samChanged.emit(known);
    }
    return;
  }
  const SAMPtr sam = makeRemoteSAM(server, key.slot, key.type, entry);
  listed.insert(key.slot);
  // Another SAM now sits in the server's slot.
  if (known) dropRemoteSAM(known);
  if (!placeRemoteSAM(sam)) return;
  log(Log::Info, "Found Remote SAM : %s (%s)", loggable(key.uid).c_str(), loggable(server).c_str());
  if (retained)
    pingLater(sam, std::chrono::milliseconds(0));
  else
    remoteOf(sam)->heardFromDevice();
  samFound.emit(sam);
}

SAMManager::SAMPtr SAMManager::makeRemoteSAM(const std::string& server, int servingSlot, int type,
                                             const json& entry) {
  const int number = remoteNumber(server, servingSlot);
  std::shared_ptr<NFC::SAM> proxy;
  RemoteSam* remote = nullptr;
  if (type == kMifareSamType) {
    auto mifare = std::make_shared<MqttAdapter>(m_mqtt, server, entry, number);
    remote = mifare.get();
    proxy = std::move(mifare);
  } else {
    auto qj = std::make_shared<QJMqttAdapter>(m_mqtt, server, entry, number);
    remote = qj.get();
    proxy = std::move(qj);
  }
  // The observer may outlive the manager, whose thread then drops its posts.
  const std::weak_ptr<LinuxLib::TaskThread> events = m_remoteEvents;
  remote->watchSilence([this, events](const RemoteSam& silent) {
    if (const auto thread = events.lock()) thread->post([this, proxy = &silent] { watchSilentSam(proxy); });
  });
  return makeSAM(proxy);
}

void SAMManager::watchSilentSam(const RemoteSam* proxy) {
  const SAMPtr sam = findByProxy(proxy);
  if (!sam) return;
  const unsigned unanswered = proxy->unanswered();
  if (unanswered == 0) return;
  if (unanswered >= m_options.silentSamRetirement) {
    log(Log::Warning, "The SAM server %s has left %u calls in a row unanswered: its SAMs are retired",
        loggable(proxy->topic()).c_str(), unanswered);
    dropServerSams(proxy->topic(), [](int) { return true; });
    return;
  }
  pingLater(sam, m_options.silentSamPing);
}

void SAMManager::pingLater(const SAMPtr& sam, std::chrono::milliseconds delay) {
  RemoteSam* proxy = remoteOf(sam);
  // One SAM answers for its device.
  if (!m_pingDue.insert(proxy->topic()).second) return;
  // Both threads end before the manager goes; the task keeps the SAM, and so its proxy.
  m_pings.postAfter(static_cast<int>(delay.count()), [this, sam, proxy] {
    proxy->ping();
    m_remoteEvents->post([this, proxy, topic = proxy->topic()] {
      m_pingDue.erase(topic);
      watchSilentSam(proxy);
    });
  });
}

SAMManager::SAMPtr SAMManager::findByProxy(const RemoteSam* proxy) {
  for (const SAMPtr& sam : sams())
    if (remoteOf(sam) == proxy) return sam;
  return nullptr;
}

int SAMManager::remoteNumber(const std::string& server, int servingSlot) {
  const auto key = std::make_pair(server, servingSlot);
  if (const auto known = m_remoteNumbers.find(key); known != m_remoteNumbers.end()) return known->second;
  if (m_remoteNumbers.size() >= MaxRemoteSams) {
    // Numbers of SAMs that have left make room; those of SAMs in the map stay theirs.
    for (auto entry = m_remoteNumbers.begin(); entry != m_remoteNumbers.end();)
      entry = sam(entry->second) ? std::next(entry) : m_remoteNumbers.erase(entry);
    if (m_remoteNumbers.size() >= MaxRemoteSams)
      throw std::runtime_error("more than " + std::to_string(MaxRemoteSams) + " remote SAMs: " +
                               loggable(server) + " slot " + std::to_string(servingSlot) + " is skipped");
  }
  std::set<int> taken;
  for (const auto& [known, number] : m_remoteNumbers) taken.insert(number);
  // The slot count as the card manager's thread last read it: that thread may be reopening
  // the reader right now.
  int number = std::max(FirstRemoteSlot, m_slotCount.load());
  while (taken.count(number) != 0 || sam(number)) ++number;
  m_remoteNumbers.emplace(key, number);
  return number;
}

bool SAMManager::placeRemoteSAM(const SAMPtr& sam) {
  const SAM::Info info = sam->info();
  {
    std::lock_guard lock(m_mutex);
    // Never displaces a SAM of this device's reader.
    if (!m_sams.emplace(info.slot, sam).second) {
      log(Log::Error, "ERROR: SAM %d is taken: the remote SAM %s is skipped", info.slot,
          loggable(info.uid).c_str());
      return false;
    }
    ++m_generation;
  }
  m_samsChanged.notify_all();
  log(Log::Info, "\n%s", info.toString().c_str());
  return true;
}

void SAMManager::dropRemoteSAM(SAMPtr sam) {
  if (RemoteSam* remote = remoteOf(sam)) remote->retire();
  if (!removeSAM(sam)) return;
  log(Log::Warning, "Removing the SAM : %s", loggable(sam->info().uid).c_str());
  samRemoved.emit(sam);
}

void SAMManager::dropServerSams(const std::string& server, const std::function<bool(int)>& dropSlot) {
  for (const SAMPtr& sam : sams()) {
    const RemoteSam* remote = remoteOf(sam);
    if (remote && remote->topic() == server && dropSlot(remote->servingSlot())) dropRemoteSAM(sam);
  }
}

void SAMManager::handleRfidRemovedMessage(const MQTT::Message& message) {
  log(Log::Debug, "Received Message (qos=%d, retn=%d) : %s", static_cast<int>(message.qos),
      static_cast<int>(message.retained), loggable(message.topic).c_str());
  const std::string server = baseOf(message.topic, "/sam/removed");
  try {
    const json description = parseRemote(message.payload);
    if (!description.is_object()) throw std::invalid_argument("a removed SAM's entry is not a JSON object");
    if (!hasProxy(intMember(description, "type"))) return;
    const auto uid = description.find("uid");
    if (uid == description.end() || !uid->is_string())
      throw std::invalid_argument("a SAM whose \"uid\" is not text");
    // Only the server that announced a SAM takes it away; a local SAM never goes this way.
    const SAMPtr sam = findRemoteSAM(server, uid->get<std::string>());
    if (!sam) {
      log(Log::Debug, "SAM already removed : %s", loggable(uid->get<std::string>()).c_str());
      return;
    }
    dropRemoteSAM(sam);
  } catch (const std::exception& e) {
    log(Log::Error, "ERROR: %s", e.what());
  }
}

SAMManager::SAMPtr SAMManager::findRemoteSAM(const std::string& topic, const std::string& uid) {
  for (const SAMPtr& sam : sams()) {
    const RemoteSam* remote = remoteOf(sam);
    if (remote && remote->topic() == topic && sam->info().uid == uid) return sam;
  }
  return nullptr;
}

SAMManager::SAMPtr SAMManager::findRemoteSAM(const std::string& topic, int servingSlot) {
  for (const SAMPtr& sam : sams()) {
    const RemoteSam* remote = remoteOf(sam);
    if (remote && remote->topic() == topic && remote->servingSlot() == servingSlot) return sam;
  }
  return nullptr;
}

bool SAMManager::checkUpdateRemoteStatus(const SAMPtr& sam, bool enabled) {
  if (sam->isEnabled() == enabled) return false;
  m_statuses->remember(sam->info().slot, enabled);
  sam->setStatus(enabled);
  noteChange();
  samChanged.emit(sam);
  return true;
}

}  // namespace RFID
