#include "Korvel/SAM/RemoteSam.h"

#include <map>
#include <mutex>
#include <utility>

#include "Korvel/SAM/SamCommandProtocol.h"
#include "core/DateTime.h"
#include "core/Log.h"
#include "core/String.h"

namespace RFID {

using LinuxLib::Log;
using LinuxLib::String;

namespace {

const char* const kPrefix = "[RemoteSAM] ";

// The response topic of one command target, subscribed by hand while any proxy of the serving
// device lives. The client keeps one hand registration per target, so the proxies share it:
// the last one to go takes it back. A registration being released while a new proxy of the
// same device comes leaves the subscription to the new one.
class ResponseSubscriptions {
 public:
  static std::shared_ptr<void> hold(MQTT::Client& client, const std::string& target) {
    std::lock_guard lock(s_lock);
    Entry& entry = s_entries[{&client, target}];
    if (auto live = entry.current.lock()) return live;
    const bool subscribed = entry.holder != nullptr;  // released, but not yet taken back
    auto* holder = new Holder{&client, target};
    std::shared_ptr<Holder> made(holder, &release);
    entry.current = made;
    entry.holder = holder;
    if (!subscribed) client.subscribeExpectedRpc(target);
    return made;
  }

 private:
  struct Holder {
    MQTT::Client* client;
    std::string target;
  };
  struct Entry {
    std::weak_ptr<Holder> current;
    const Holder* holder = nullptr;
  };
  using Key = std::pair<const MQTT::Client*, std::string>;

  static void release(Holder* holder) {
    {
      std::lock_guard lock(s_lock);
      const auto entry = s_entries.find({holder->client, holder->target});
      if (entry != s_entries.end() && entry->second.holder == holder) {
        s_entries.erase(entry);
        holder->client->unsubscribeExpectedRpc(holder->target);
      }
    }
    delete holder;
  }

  static std::mutex s_lock;
  static std::map<Key, Entry> s_entries;
};

std::mutex ResponseSubscriptions::s_lock;
std::map<ResponseSubscriptions::Key, ResponseSubscriptions::Entry> ResponseSubscriptions::s_entries;

}  // namespace

RemoteSam::RemoteSam(MQTT::Client& client, const std::string& topic, const json& info)
    : m_client(client), m_topic(topic), m_info(info) {
  if (m_info.is_object() && m_info.contains("atr")) m_atr = String::fromHex(m_info.at("atr").get<std::string>());
  m_responses = ResponseSubscriptions::hold(m_client, target());
}

RemoteSam::~RemoteSam() = default;

std::string RemoteSam::target() const {
  return m_topic + "/" + SamCommand::Topic;
}

std::optional<std::string> RemoteSam::announcedText(const std::string& name) const {
  if (!m_info.is_object()) return std::nullopt;
  const auto member = m_info.find(name);
  if (member == m_info.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

int RemoteSam::announcedSlot() const {
  return m_info.at("slot").get<int>();
}

bool RemoteSam::announcedUnlocked() const {
  if (!m_info.is_object() || !m_info.contains("unlocked")) return false;
  return m_info.at("unlocked").get<bool>();
}

bool RemoteSam::connected() const {
  return m_client.isConnected();
}

void RemoteSam::announcedUid(Bytes& uid) const {
  if (m_info.is_object() && m_info.contains("uid")) uid = String::fromHex(m_info.at("uid").get<std::string>());
}

void RemoteSam::announcedProduction(uint8_t& day, uint8_t& month, uint8_t& year) const {
  if (!m_info.is_object() || !m_info.contains("production")) return;
  const auto date = LinuxLib::Date::fromString(m_info.at("production").get<std::string>(), "%Y-%m-%d");
  day = static_cast<uint8_t>(date.day());
  month = static_cast<uint8_t>(date.month());
  year = static_cast<uint8_t>(date.year() - 2000);
}

bool RemoteSam::announcedVersion(uint8_t& major, uint8_t& minor) const {
  if (!m_info.is_object() || !m_info.contains("version")) return false;
  const auto pieces = String::tokenizeV(m_info.at("version").get<std::string>(), "v.");
  if (pieces.size() < 2) return false;
  major = static_cast<uint8_t>(String::toInteger(pieces[0]));
  minor = static_cast<uint8_t>(String::toInteger(pieces[1]));
  return true;
}

RemoteSam::Status RemoteSam::executeRpc(const json& request, json& response) {
  const std::string command = request.value("command", std::string());
  const auto [answered, text] = m_client.rpc(target(), SamCommand::compact(request), ReplyTimeoutMs);
  if (!answered) {
    Log::warning("%s%s: no reply from the serving device within %u ms", kPrefix, command.c_str(), ReplyTimeoutMs);
    return NoReply;
  }
  SamCommand::ReplyOutcome outcome = SamCommand::readReply(text);
  if (outcome.status == SamCommand::Success) {
    response["data"] = std::move(outcome.data);
    return 0;
  }
  if (outcome.status == SamCommand::NoReply)
    Log::warning("%s%s: dropped a reply that is no SAM command reply", kPrefix, command.c_str());
  return static_cast<Status>(outcome.status);
}

RemoteSam::Status RemoteSam::executeRpc(const json& request) {
  json response;
  return executeRpc(request, response);
}

RemoteSam::Status RemoteSam::forward(const std::string& command, json args, json& data) {
  SamCommand::Request request{command, announcedSlot(), commandChannel(), std::move(args)};
  json response;
  const Status status = executeRpc(request.toJson(), response);
  if (status == 0) data = std::move(response["data"]);
  return status;
}

RemoteSam::Status RemoteSam::forward(const std::string& command, json args) {
  json data;
  return forward(command, std::move(args), data);
}

RemoteSam::Status RemoteSam::forwardForBytes(const std::string& command, json args, Bytes& out) {
  json data;
  if (const Status status = forward(command, std::move(args), data)) return status;
  auto bytes = hexData(command, data);
  if (!bytes) return WrongReplyData;
  out = std::move(*bytes);
  return 0;
}

std::optional<RemoteSam::Bytes> RemoteSam::hexData(const std::string& command, const json& data) const {
  auto bytes = SamCommand::fromHex(data);
  if (!bytes) wrongData(command);
  return bytes;
}

std::optional<uint32_t> RemoteSam::wholeNumber(const json& record, const char* name, uint32_t max) {
  if (!record.is_object()) return std::nullopt;
  const auto member = record.find(name);
  if (member == record.end() || !member->is_number_integer()) return std::nullopt;
  if (member->is_number_unsigned()) {
    const auto value = member->get<unsigned long long>();
    if (value > max) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  const auto value = member->get<long long>();
  if (value < 0 || static_cast<unsigned long long>(value) > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

RemoteSam::Status RemoteSam::wrongData(const std::string& command) const {
  Log::warning("%s%s: the reply data has not the form the operation expects", kPrefix, command.c_str());
  return WrongReplyData;
}

}  // namespace RFID
