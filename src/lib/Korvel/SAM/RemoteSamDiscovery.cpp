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
#include <future>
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
  // An answer that came too late for its call shows the server there, not answering.
  const std::weak_ptr<LinuxLib::TaskThread> events = m_remoteEvents;
  m_unclaimedAnswers = m_mqtt->unclaimedAnswer.connect([this, events](const std::string& target) {
    if (const auto thread = events.lock()) thread->post([this, target] { takeUnclaimedAnswer(target); });
  });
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
    forgetRetiredServer(server);
    dropServerSams(server, [](int) { return true; });
    return;
  }
  const bool retained = message.retained == MQTT::Retained::Yes;
  // What the broker kept of a server retired for its silence is what it had: the server stays
  // retired until it answers or speaks again.
  if (retained && m_retiredServers.count(server) != 0) return;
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
      takeAnnouncement(server, entry, retained ? Announced::Retained : Announced::Live, listed);
    } catch (const std::exception& e) {
      log(Log::Error, "ERROR: %s", e.what());
    }
  }
  dropServerSams(server, [&listed](int slot) { return listed.count(slot) == 0; });
  // Its SAMs are listed again: it is watched as a listed server.
  forgetRetiredServer(server);
  watchServer(server, std::chrono::milliseconds(0));
}

void SAMManager::takeAnnouncement(const std::string& server, const json& entry, Announced source,
                                  std::set<int>& listed) {
  const EntryKey key = readEntryKey(entry);
  if (!hasProxy(key.type)) return;
  SAMPtr known = findRemoteSAM(server, key.slot);
  if (known && known->info().uid == key.uid) {
    log(Log::Debug, "Found SAM already exists. Skipping : %s", loggable(key.uid).c_str());
    listed.insert(key.slot);
    if (source == Announced::Live) remoteOf(known)->health().spoke();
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
  if (source == Announced::Relisted) sam->setStatus(key.enabled);
  // Another SAM now sits in the server's slot.
  if (known) dropRemoteSAM(known);
  if (!placeRemoteSAM(sam)) return;
  log(Log::Info, "Found Remote SAM : %s (%s)", loggable(key.uid).c_str(), loggable(server).c_str());
  if (source == Announced::Live) remoteOf(sam)->health().spoke();
  samFound.emit(sam);
}

SAMManager::SAMPtr SAMManager::makeRemoteSAM(const std::string& server, int servingSlot, int type,
                                             const json& entry) {
  return makeSAM(makeProxy(server, servingSlot, type, entry));
}

std::shared_ptr<NFC::SAM> SAMManager::makeProxy(const std::string& server, int servingSlot, int type,
                                                const json& entry) {
  const int number = remoteNumber(server, servingSlot);
  std::shared_ptr<NFC::SAM> proxy;
  if (type == kMifareSamType)
    proxy = std::make_shared<MqttAdapter>(m_mqtt, server, entry, number);
  else
    proxy = std::make_shared<QJMqttAdapter>(m_mqtt, server, entry, number);
  dynamic_cast<RemoteSam&>(*proxy).joinServer(healthOf(server));
  return proxy;
}

std::shared_ptr<SamServerHealth> SAMManager::healthOf(const std::string& server) {
  if (const SAMPtr listed = anySamOf(server)) return remoteOf(listed)->sharedHealth();
  if (const auto retired = m_retiredServers.find(server); retired != m_retiredServers.end())
    return retired->second.health;
  // Told on the thread of the call; the manager may be gone by then, its thread with it.
  const std::weak_ptr<LinuxLib::TaskThread> events = m_remoteEvents;
  return std::make_shared<SamServerHealth>([this, events, server] {
    if (const auto thread = events.lock())
      thread->post([this, server] { watchServer(server, m_options.silentSamPing); });
  });
}

SAMManager::SAMPtr SAMManager::anySamOf(const std::string& server) {
  for (const SAMPtr& sam : sams())
    if (const RemoteSam* remote = remoteOf(sam); remote && remote->topic() == server) return sam;
  return nullptr;
}

void SAMManager::watchServer(const std::string& server, std::chrono::milliseconds delay) {
  // Its record, not one of its SAMs: the watch holds no proxy while it retires them.
  std::shared_ptr<const SamServerHealth> record;
  if (const SAMPtr sam = anySamOf(server)) record = remoteOf(sam)->sharedHealth();
  if (!record) return;
  const SamServerHealth& health = *record;
  if (const unsigned unanswered = health.unansweredInARow(); unanswered >= m_options.silentSamRetirement) {
    log(Log::Warning, "The SAM server %s has left %u calls in a row unanswered: its SAMs are retired",
        loggable(server).c_str(), unanswered);
    retireServer(server);
    return;
  }
  // It may answer everything else: only the card operations it serves count here.
  if (const unsigned unanswered = health.cardOperationsUnanswered(); unanswered >= m_options.silentSamRetirement) {
    log(Log::Warning,
        "The SAM server %s has left %u card operations unanswered since it last served one: its SAMs are "
        "retired",
        loggable(server).c_str(), unanswered);
    retireServer(server);
    return;
  }
  if (health.heardFrom() && !health.silent()) return;
  if (!m_checkDue.insert(server).second) return;
  // Both threads end before the manager goes. The check asks whichever SAM of the server is
  // listed then, and keeps it while it asks.
  m_pings.postAfter(static_cast<int>(delay.count()), [this, server] {
    if (const SAMPtr listed = anySamOf(server)) {
      RemoteSam& remote = *remoteOf(listed);
      const bool silent = remote.health().silent();
      const bool answered = remote.health().commandsUnanswered() ? remote.probe() : remote.ping();
      if (silent && answered)
        log(Log::Info, "The SAM server %s answers its checks again", loggable(server).c_str());
    }
    m_remoteEvents->post([this, server] {
      m_checkDue.erase(server);
      watchServer(server, m_options.silentSamPing);
    });
  });
}

void SAMManager::retireServer(const std::string& server) {
  RetiredServer retired;
  for (const SAMPtr& sam : sams()) {
    const RemoteSam* remote = remoteOf(sam);
    if (!remote || remote->topic() != server) continue;
    // The entry as the SAM stands now: its server may have changed its flags since.
    json entry = remote->announcement();
    entry["enabled"] = sam->isEnabled();
    entry["unlocked"] = sam->info().unlocked;
    retired.entries.push_back(std::move(entry));
    retired.health = remote->sharedHealth();
  }
  if (retired.entries.empty()) return;
  retired.health->retired();
  // Asked through a proxy of its own, which no card reader holds and which shares the server's
  // health record, so that its answers count for the SAMs it lists again. Made before the
  // listed SAMs go, so that the server's response topic stays subscribed at the broker: the
  // answers of a server that goes on as it is retired are heard (and no unsubscription and new
  // subscription cross the broker at every retirement).
  const json& first = retired.entries.front();
  try {
    retired.prober = makeProxy(server, intMember(first, "slot"), intMember(first, "type"), first);
    // Each asking is over before the next is due.
    dynamic_cast<RemoteSam&>(*retired.prober)
        .setReplyWait(static_cast<unsigned>(
            std::min<long long>(RemoteSam::ReplyTimeoutMs, m_options.retiredSamPoll.count())));
  } catch (const std::exception& e) {
    log(Log::Error, "ERROR: %s", e.what());
  }
  dropServerSams(server, [](int) { return true; });
  if (!retired.prober) return;
  retired.order = ++m_retirements;
  if (m_retiredServers.size() >= MaxRetiredServers) {
    const auto oldest =
        std::min_element(m_retiredServers.begin(), m_retiredServers.end(),
                         [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    log(Log::Warning, "The SAM server %s, retired longest, is no longer asked",
        loggable(oldest->first).c_str());
    forgetRetiredServer(oldest->first);
  }
  m_retiredServers[server] = std::move(retired);
  pollRetiredServers(m_options.retiredSamPoll);
}

void SAMManager::pollRetiredServers(std::chrono::milliseconds delay) {
  if (m_pollDue || m_retiredServers.empty()) return;
  m_pollDue = true;
  std::vector<std::shared_ptr<NFC::SAM>> probers;
  for (const auto& [server, retired] : m_retiredServers) probers.push_back(retired.prober);
  // Each is asked on a thread of its own, so that the silent ones hold up none that answers.
  m_polls.postAfter(static_cast<int>(delay.count()), [this, probers] {
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::future<bool>> answers;
    for (const auto& prober : probers)
      answers.push_back(
          std::async(std::launch::async, [prober] { return dynamic_cast<RemoteSam&>(*prober).probe(); }));
    std::vector<std::shared_ptr<NFC::SAM>> answered;
    for (std::size_t i = 0; i < probers.size(); ++i)
      if (answers[i].get()) answered.push_back(probers[i]);
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    m_remoteEvents->post([this, answered, spent] {
      m_pollDue = false;
      for (const auto& prober : answered) {
        const std::string& server = dynamic_cast<const RemoteSam&>(*prober).topic();
        // Unless it spoke, left or was given up meanwhile.
        const auto retired = m_retiredServers.find(server);
        if (retired != m_retiredServers.end() && retired->second.prober == prober) relistServer(server);
      }
      // The next round is due the pace after this one began.
      pollRetiredServers(std::max(std::chrono::milliseconds(0), m_options.retiredSamPoll - spent));
    });
  });
}

void SAMManager::takeUnclaimedAnswer(const std::string& target) {
  const std::string suffix = "/" + SamCommand::Topic;
  if (target.size() <= suffix.size() || target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
    return;
  const std::string server = target.substr(0, target.size() - suffix.size());
  if (const auto retired = m_retiredServers.find(server); retired != m_retiredServers.end()) {
    retired->second.health->answeredLate();
    log(Log::Debug, "The retired SAM server %s answered too late: it is listed again once it answers in time",
        loggable(server).c_str());
    return;
  }
  if (const SAMPtr sam = anySamOf(server)) remoteOf(sam)->health().answeredLate();
}

void SAMManager::relistServer(const std::string& server) {
  log(Log::Info, "The SAM server %s answers again: its SAMs are listed again", loggable(server).c_str());
  // Its new proxies take its health record from its retirement, which goes after them.
  const std::vector<json> entries = m_retiredServers.at(server).entries;
  std::set<int> listed;
  for (const json& entry : entries) {
    try {
      takeAnnouncement(server, entry, Announced::Relisted, listed);
    } catch (const std::exception& e) {
      log(Log::Error, "ERROR: %s", e.what());
    }
  }
  forgetRetiredServer(server);
  // Watched as a listed server from now on.
  watchServer(server, m_options.silentSamPing);
}

void SAMManager::forgetRetiredServer(const std::string& server) {
  const auto retired = m_retiredServers.find(server);
  if (retired == m_retiredServers.end()) return;
  dynamic_cast<RemoteSam&>(*retired->second.prober).retire();
  m_retiredServers.erase(retired);
}

void SAMManager::forgetRetiredSam(const std::string& server, const std::string& uid) {
  const auto retired = m_retiredServers.find(server);
  if (retired == m_retiredServers.end()) return;
  std::vector<json>& entries = retired->second.entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&uid](const json& entry) { return entry.value("uid", std::string()) == uid; }),
                entries.end());
  if (entries.empty()) forgetRetiredServer(server);
}

void SAMManager::retireProbers() {
  for (const auto& [server, retired] : m_retiredServers) dynamic_cast<RemoteSam&>(*retired.prober).retire();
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
    forgetRetiredSam(server, uid->get<std::string>());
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
