/*
 * Stands in for a SAM that another device serves: operations become JSON requests sent over MQTT,
 * and the answers become a status and data. The constructor checks what the serving device
 * announced and throws on a bad entry before it takes a share in the response subscription.
 * Forwarded commands pass through executeRpc to call, while ping and probe use call directly.
 * There the reply is judged and the outcome reported to SamServerHealth, which keeps apart whether
 * the server speaks, whether its SAM answers and whether card operations succeed in getting an
 * answer. Retiring a proxy ends its waiting calls and makes later ones fail at once.
 */
#include "Korvel/SAM/RemoteSam.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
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
  // Gives a share in the subscription of this client and target, subscribing only if none is in
  // force. The caller just keeps the pointer; dropping the last copy runs release. The map's key
  // is a bare client address, which stays valid because the Holder owns the client as long as its
  // entry exists.
  static std::shared_ptr<void> hold(const std::shared_ptr<MQTT::Client>& client, const std::string& target) {
    std::lock_guard lock(s_lock);
    Entry& entry = s_entries[{client.get(), target}];
    if (auto live = entry.current.lock()) return live;
    // An expired pointer with a holder still noted means that release is waiting for the lock. The
    // subscription is still in force then, so the new holder takes it over without subscribing
    // again.
    const bool subscribed = entry.holder != nullptr;  // released, but not yet taken back
    auto* holder = new Holder{client, target};
    std::shared_ptr<Holder> made(holder, &release);
    entry.current = made;
    entry.holder = holder;
    if (!subscribed) client->subscribeExpectedRpc(target);
    return made;
  }

 private:
  struct Holder {
    std::shared_ptr<MQTT::Client> client;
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
      const auto entry = s_entries.find({holder->client.get(), holder->target});
      // If hold has put a newer holder into the entry meanwhile, the subscription belongs to that
      // one and must stay.
      if (entry != s_entries.end() && entry->second.holder == holder) {
        s_entries.erase(entry);
        holder->client->unsubscribeExpectedRpc(holder->target);
      }
    }
    // Deleted after the comparison, so a new holder cannot have got the same address and be
    // mistaken for this one. It is also outside the lock, since this may drop the last reference
    // to the client and run its destructor.
    delete holder;
  }

  static std::mutex s_lock;
  static std::map<Key, Entry> s_entries;
};

std::mutex ResponseSubscriptions::s_lock;
std::map<ResponseSubscriptions::Key, ResponseSubscriptions::Entry> ResponseSubscriptions::s_entries;

}  // namespace

namespace {

// Ends the construction of the proxy: the exception leaves readAnnouncement and the constructor.
[[noreturn]] void refuse(const std::string& member, const std::string& why) {
  throw std::invalid_argument("the SAM's \"" + member + "\" " + why);
}

// The SAM's answer to reset has at most 33 bytes (ISO/IEC 7816-3); its serial number and
// batch number are a few bytes.
constexpr std::size_t kMaxAtr = 33;
constexpr std::size_t kMaxUid = 16;

// Nine digits at most, so std::stoi cannot overflow an int: 999999999 is below 2147483647. Empty
// text is refused because std::stoi would throw on it.
bool allDigits(const std::string& text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

RemoteSam::RemoteSam(std::shared_ptr<MQTT::Client> client, const std::string& topic, const json& info,
                     std::optional<int> localSlot)
    : m_client(std::move(client)), m_topic(topic), m_info(info) {
  // Comes before the subscription, so a refused announcement leaves nothing to take back. The slot
  // for local use falls back to the serving slot; requests carry the serving one.
  readAnnouncement();
  m_localSlot = localSlot.value_or(m_servingSlot);
  m_responses = ResponseSubscriptions::hold(m_client, target());
}

// Destroying the members gives back the share held in m_responses, and the last proxy of the
// target thereby ends the subscription.
RemoteSam::~RemoteSam() = default;

// Checks the announced members once, so that later getters can hand them out without failing. Only
// "slot" is required; a missing optional member leaves its field unset, while a present one of the
// wrong form refuses the SAM.
void RemoteSam::readAnnouncement() {
  if (!m_info.is_object()) throw std::invalid_argument("a SAM's entry is not a JSON object");
  const auto slot = m_info.find("slot");
  if (slot == m_info.end()) refuse("slot", "is missing");
  const auto number =
      SamCommand::integer(*slot, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!number) refuse("slot", "is not a whole number that fits a slot");
  m_servingSlot = static_cast<int>(*number);
  if (const auto unlocked = m_info.find("unlocked"); unlocked != m_info.end()) {
    if (!unlocked->is_boolean()) refuse("unlocked", "is not a boolean");
    m_unlocked = unlocked->get<bool>();
  }
  m_atr = hexText("atr", kMaxAtr).value_or(Bytes{});
  m_uid = hexText("uid", kMaxUid);
  if (const auto production = checkedText("production", MaxAnnouncedText)) {
    const std::string& text = *production;
    const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                        allDigits(text.substr(0, 4)) && allDigits(text.substr(5, 2)) &&
                        allDigits(text.substr(8, 2));
    // Zeros stand in for a text of the wrong shape so that std::stoi is not run on it; the next
    // check refuses it by shaped.
    const int year = shaped ? std::stoi(text.substr(0, 4)) : 0;
    const int month = shaped ? std::stoi(text.substr(5, 2)) : 0;
    const int day = shaped ? std::stoi(text.substr(8, 2)) : 0;
    if (!shaped || !LinuxLib::Date::isValid(year, month, day))
      refuse("production", "is not a date YYYY-MM-DD");
    // The version record counts years from 2000 in a byte; a date it cannot hold (the
    // 1970-01-01 of a SAM whose version could not be read) leaves the record's date alone.
    if (year >= 2000 && year <= 2255)
      m_production = AnnouncedDate{static_cast<uint8_t>(day), static_cast<uint8_t>(month),
                                   static_cast<uint8_t>(year - 2000)};
  }
  if (const auto version = checkedText("version", MaxAnnouncedText)) {
    const auto pieces = String::tokenizeV(*version, "v.");
    // Text with fewer than two pieces just leaves the version unknown. Pieces after the second are
    // ignored.
    if (pieces.size() >= 2) {
      if (!allDigits(pieces[0]) || !allDigits(pieces[1]) || std::stoi(pieces[0]) > 0xFF ||
          std::stoi(pieces[1]) > 0xFF)
        refuse("version", "does not hold two numbers from 0 to 255");
      m_version = AnnouncedVersion{static_cast<uint8_t>(std::stoi(pieces[0])),
                                   static_cast<uint8_t>(std::stoi(pieces[1]))};
    }
  }
  // What the SAM wrapper takes over as they are.
  checkedText("template", MaxAnnouncedText);
  // The results are dropped on purpose: the calls are there to refuse a value that is not text or
  // is too long.
  checkedText("name", MaxAnnouncedText);
}

std::optional<std::string> RemoteSam::checkedText(const char* name, std::size_t maxLength) const {
  const auto member = m_info.find(name);
  if (member == m_info.end()) return std::nullopt;
  if (!member->is_string()) refuse(name, "is not text");
  const auto& text = member->get_ref<const std::string&>();
  if (text.size() > maxLength) refuse(name, "is longer than " + std::to_string(maxLength) + " characters");
  return text;
}

// Missing or empty text means no value, and text that is not a byte is refused. "31" and "0x1F"
// both give 31; "0x" alone is too short to count as hex and fails as decimal.
std::optional<uint8_t> RemoteSam::byteText(const char* name) const {
  const auto text = checkedText(name, MaxAnnouncedText);
  if (!text || text->empty()) return std::nullopt;
  // Decimal as the SAM wrapper writes it, or "0x" and hex digits.
  const bool hex = text->size() > 2 && (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X');
  const std::string digits = hex ? text->substr(2) : *text;
  const bool valid =
      !digits.empty() && digits.size() <= 3 && std::all_of(digits.begin(), digits.end(), [hex](char c) {
        return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
      });
  // 0x100 marks invalid text, so one comparison refuses both bad digits and numbers that are too
  // large. Three digits at most keep std::stoul far from overflow.
  const unsigned long value = valid ? std::stoul(digits, nullptr, hex ? 16 : 10) : 0x100;
  if (value > 0xFF) refuse(name, "is not a number from 0 to 255");
  return static_cast<uint8_t>(value);
}

std::optional<RemoteSam::Bytes> RemoteSam::hexText(const char* name, std::size_t maxBytes) const {
  const auto member = m_info.find(name);
  if (member == m_info.end()) return std::nullopt;
  auto bytes = SamCommand::fromHex(*member);
  if (!bytes) refuse(name, "is not hex text");
  if (bytes->size() > maxBytes) refuse(name, "is longer than " + std::to_string(maxBytes) + " bytes");
  return bytes;
}

std::string RemoteSam::target() const {
  return m_topic + "/" + SamCommand::Topic;
}

std::optional<std::string> RemoteSam::announcedText(const std::string& name) const {
  const auto member = m_info.find(name);
  if (member == m_info.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// A retired proxy counts as disconnected even while the shared client still has its connection.
bool RemoteSam::connected() const {
  return !m_retired && m_client->isConnected();
}

// Without an announced value the caller's bytes stay as they were, so it can fill in a default
// first.
void RemoteSam::announcedUid(Bytes& uid) const {
  if (m_uid) uid = *m_uid;
}

void RemoteSam::announcedProduction(uint8_t& day, uint8_t& month, uint8_t& year) const {
  if (!m_production) return;
  day = m_production->day;
  month = m_production->month;
  year = m_production->year;
}

bool RemoteSam::announcedVersion(uint8_t& major, uint8_t& minor) const {
  if (!m_version) return false;
  major = m_version->major;
  minor = m_version->minor;
  return true;
}

// Blocks until the reply, the end of the wait or a cancel through m_calls, which is how retire
// reaches a waiting call.
std::pair<bool, std::string> RemoteSam::exchange(const std::string& target, const std::string& payload) {
  return m_client->rpc(target, payload, m_replyWaitMs, &m_calls);
}

void RemoteSam::retire() {
  // Set before the cancel, so that a call woken by it finds the flag and reports the server gone
  // instead of counting a missed answer.
  m_retired = true;
  m_calls.cancel();
}

// Makes text from outside fit for a log line or message. It is cut before escaping, so the escaped
// part can exceed 80 characters; a text of 200 bytes ends in "... (200 bytes)".
std::string RemoteSam::shown(const std::string& text) {
  constexpr std::size_t kShown = 80;
  if (text.size() <= kShown) return String::escape(text);
  return String::escape(text.substr(0, kShown)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string RemoteSam::server() const {
  return "the SAM's server " + shown(m_topic);
}

RemoteSam::Outcome RemoteSam::gone(SamServerHealth::Call kind) {
  // A request that meets the server gone, sent or not, went through it: it failed there, and
  // the card manager makes it again through the next server.
  m_health->left(kind);
  return {false, NoReply, nullptr, "The SAM's server " + shown(m_topic) + " is gone."};
}

// Makes one request and sorts its outcome. "answered" tells whether the server replied at all, so
// a refusal or a malformed reply is answered with a status other than 0. Each path reports to
// m_health exactly once.
RemoteSam::Outcome RemoteSam::call(const json& request) {
  const SamServerHealth::Call kind = kindOf(request.value("command", std::string()));
  if (m_retired) return gone(kind);
  const auto [answered, text] = exchange(target(), SamCommand::compact(request));
  if (!answered) {
    // Ended by the retirement, or its answer missed while the proxy was retired.
    if (m_retired) return gone(kind);
    m_health->unanswered(kind);
    return {false, NoReply, nullptr,
            "No answer from " + server() + " within " + std::to_string(m_replyWaitMs) + " ms."};
  }
  const std::string malformed = "Malformed answer from " + server() + ".";
  // Checked before parsing, so an oversized reply costs no JSON work. The server did speak, which
  // is why it still counts as answered.
  if (text.size() > MaxReplyLength) {
    m_health->answered(kind);
    return {true, NoReply, nullptr, malformed + " It had " + std::to_string(text.size()) + " bytes."};
  }
  SamCommand::ReplyOutcome reply = SamCommand::readReply(text);
  // Reported before the status is told apart, since a refusal proves the server alive just as a
  // success does.
  m_health->answered(kind, fromTheSam(reply.status));
  if (reply.status == SamCommand::Success) return {true, 0, std::move(reply.data), {}};
  if (reply.status == SamCommand::NoReply) return {true, NoReply, nullptr, malformed};
  return {true, static_cast<Status>(reply.status), nullptr,
          "Refused by " + server() + (reply.what.empty() ? "." : ": " + shown(reply.what))};
}

bool RemoteSam::fromTheSam(int32_t status) {
  // The request's own fault: every server refuses it alike.
  return status != SamCommand::MalformedRequest && status != SamCommand::InvalidParameter;
}

void RemoteSam::fail(const std::string& command, Status status, const std::string& cause) const {
  // Logs the cause and keeps it for failureText. Only the latest failure is kept, under a lock
  // because calls may come from several threads.
  Log::warning("%s%s: %s", kPrefix, shown(command).c_str(), cause.c_str());
  std::lock_guard lock(m_failureLock);
  m_failure = {status, cause};
}

std::string RemoteSam::failureText(Status status, std::string plain) const {
  std::lock_guard lock(m_failureLock);
  // The cause is added only if the kept failure has the status asked about; otherwise it may
  // belong to a different operation.
  if (m_failure.status != status || m_failure.cause.empty()) return plain;
  return plain + " " + m_failure.cause;
}

// Writes response only on success; a failure goes to the log and to m_failure before its status is
// returned.
RemoteSam::Status RemoteSam::executeRpc(const json& request, json& response) {
  Outcome outcome = call(request);
  if (outcome.status == 0) {
    response["data"] = std::move(outcome.data);
    return 0;
  }
  fail(request.value("command", std::string()), outcome.status, outcome.cause);
  return outcome.status;
}

// Asks whether the server replies, not whether it agrees: a refusal gives true as well.
bool RemoteSam::ping() {
  return call(SamCommand::Request{SamCommand::Ping, m_servingSlot, commandChannel(), nullptr}.toJson())
      .answered;
}

bool RemoteSam::probe() {
  auto [command, args] = probeCommand();
  return call(SamCommand::Request{command, m_servingSlot, commandChannel(), std::move(args)}.toJson()).answered;
}

SamServerHealth::Call RemoteSam::kindOf(const std::string& command) const {
  if (command == SamCommand::Ping) return SamServerHealth::Call::Ping;
  return readsOnly(command) ? SamServerHealth::Call::Read : SamServerHealth::Call::CardOperation;
}

// Clears doubts only as far as the answer proves something. Say two card operations went
// unanswered: an answered ping resets m_unanswered, an answered read also resets
// m_commandsUnanswered, but m_cardOperationsUnanswered stays 2 until a card operation is answered
// by the SAM.
void SamServerHealth::answered(Call call, bool samAsked) {
  m_unanswered = 0;
  m_heardFrom = true;
  if (call == Call::CardOperation) ++m_cardOperationsAsked;
  if (call == Call::Ping || !samAsked) return;
  m_commandsUnanswered = false;
  if (call != Call::CardOperation) return;
  m_cardOperationsUnanswered = 0;
  m_cardOperationsDoubted = false;
}

void SamServerHealth::unanswered(Call call) {
  ++m_unanswered;
  if (call != Call::Ping) m_commandsUnanswered = true;
  if (call == Call::CardOperation) {
    ++m_cardOperationsAsked;
    ++m_cardOperationsLeft;
    ++m_cardOperationsUnanswered;
    m_cardOperationsDoubted = true;
  }
  // A running number instead of a clock time: the greater one belongs to the later failure. The
  // observer is called last, so it sees the counters already updated.
  m_lastFailure = ++s_failures;
  if (m_observer) m_observer();
}

// Counts a card operation that met a retired server as asked and left, without adding to the
// unanswered streak.
void SamServerHealth::left(Call call) {
  if (call != Call::CardOperation) return;
  ++m_cardOperationsAsked;
  ++m_cardOperationsLeft;
}

void SamServerHealth::spoke() {
  m_unanswered = 0;
  m_heardFrom = true;
}

// Ends the streaks but sets the doubt, which only a card operation answered by the SAM removes in
// answered.
void SamServerHealth::retired() {
  m_unanswered = 0;
  m_cardOperationsUnanswered = 0;
  m_cardOperationsDoubted = true;
}

RemoteSam::Status RemoteSam::executeRpc(const json& request) {
  json response;
  return executeRpc(request, response);
}

// beforeForward can stop a command before anything is sent; its status is then the result. data is
// replaced only on success.
RemoteSam::Status RemoteSam::forward(const std::string& command, json args, json& data) {
  if (const Status status = beforeForward(command)) return status;
  SamCommand::Request request{command, m_servingSlot, commandChannel(), std::move(args)};
  json response;
  const Status status = executeRpc(request.toJson(), response);
  if (status == 0) data = std::move(response["data"]);
  return status;
}

RemoteSam::Status RemoteSam::forward(const std::string& command, json args) {
  json data;
  return forward(command, std::move(args), data);
}

RemoteSam::Status RemoteSam::forwardForBytes(const std::string& command, json args, Bytes& out,
                                             Length length) {
  json data;
  if (const Status status = forward(command, std::move(args), data)) return status;
  // A reply with status 0 can still fail here if its data is not hex or has the wrong length; out
  // is then left as it was.
  auto bytes = hexData(command, data, length);
  if (!bytes) return WrongReplyData;
  out = std::move(*bytes);
  return 0;
}

std::optional<RemoteSam::Bytes> RemoteSam::hexData(const std::string& command, const json& data,
                                                   Length length) const {
  auto bytes = SamCommand::fromHex(data);
  if (!bytes || !length.admits(bytes->size())) {
    wrongData(command);
    return std::nullopt;
  }
  return bytes;
}

std::string RemoteSam::hex(const Bytes& bytes) {
  return SamCommand::toHex(bytes);
}

// An empty result means missing, not a whole number or above max, which keeps it distinct from a
// genuine 0.
std::optional<uint32_t> RemoteSam::wholeNumber(const json& record, const char* name, uint32_t max) {
  if (!record.is_object()) return std::nullopt;
  const auto member = record.find(name);
  if (member == record.end()) return std::nullopt;
  const auto value = SamCommand::integer(*member, 0, max);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

RemoteSam::Status RemoteSam::wrongData(const std::string& command) const {
  fail(command, WrongReplyData,
       "Malformed answer from " + server() + ": its data has not the form the operation expects.");
  return WrongReplyData;
}

}  // namespace RFID
