/*
 * Joins the MQTT broker to the card manager: commands and requests from the broker run through the
 * handlers, and the manager's signals go out as events. An arriving payload is dropped if
 * retained, replaced by a refusal if too large, and queued with sendMsg. onMessage then takes it
 * as a command, which may have nothing to reply, or as a request, which gets a response on success
 * and on failure. Reconnecting, subscribing and refusals for a full queue run as tasks of
 * m_retries. The handlers share m_settings, and topics are built and stripped with the base it
 * holds at that moment.
 */
#include "src/app/MQTTService.h"

#include <cstdarg>
#include <stdexcept>
#include <thread>

#include "Korvel/Values/SecretMask.h"
#include "core/LogText.h"
#include "core/Utils.h"

namespace IPC::MQTT {

namespace {

using LinuxLib::LogText;

// Splits a request topic, relative to the base, into command and id: "card/read/request/42" is
// "card/read" and "42".
constexpr const char* RequestMarker = "/request/";
// Topics and error texts (the parser quotes what it read) may carry text from outside.
constexpr std::size_t TopicShown = 160;
constexpr std::size_t ReasonShown = 240;

// What the log may show of a received payload: nothing of a SAM request (keys) or a card
// record (a holder's data), the settings of "config/set" only masked, the rest cut short.
std::string loggable(const std::string& relativeTopic, const std::string& payload) {
  if (relativeTopic.rfind("sam/", 0) == 0) return "(not shown)";
  // Prefix tests, so the request forms, such as "card/write/request/7", are covered too.
  if (relativeTopic.rfind("card/write", 0) == 0 || relativeTopic.rfind("card/create", 0) == 0)
    return "(card record, " + std::to_string(payload.size()) + " bytes, not shown)";
  if (payloadIsSecret(relativeTopic)) {
    try {
      return LogText::excerpt(compact(RFID::maskedSecrets(parseJson(payload))));
    } catch (const std::exception&) {
      // Text that does not parse cannot be masked member by member, so none of it is shown.
      return "(not shown)";
    }
  }
  return LogText::excerpt(payload);
}

std::string shownTopic(const std::string& topic) { return LogText::excerpt(topic, TopicShown); }

// Why a payload is refused before anything reads it; empty when it is not.
std::string refusalOf(const std::string& relativeTopic, const std::string& payload) {
  // The request part is cut off first, so "card/write/request/7" has the same limit as
  // "card/write". A payload of exactly the limit passes.
  const std::size_t limit = Handlers::payloadLimit(Service::extractRpcCommand(relativeTopic));
  if (payload.size() <= limit) return {};
  return "Payload of " + std::to_string(payload.size()) + " bytes is larger than the " + std::to_string(limit) +
         " bytes this topic takes";
}

// A refused payload is answered like one its handler could not read.
void throwIfRefused(const Received& received) {
  if (!received.refusal.empty()) throw std::length_error(received.refusal);
}

}  // namespace

// The manager is held by reference, in the handlers, the retained topics' sources and the detach
// list, so it must outlive the service.
Service::Service(const Config& config, RFID::Manager& manager)
    : MsgService<Service>(""),
      m_settings(config),
      m_client(this),
      m_retained({[&manager] { return manager.status(); }, [&manager] { return manager.info(); }},
                 [this](const Message& message) { publish(message); }),
      m_handlers(manager, m_settings, m_retained) {
  attach(manager.onInfoChanged, &Service::onRFIDInfoChanged);
  attach(manager.onStateChanged, &Service::onRFIDStateChanged);
  attach(manager.onError, &Service::onRFIDError);
  attach(manager.onCardFound, &Service::onRFIDCardFound);
  attach(manager.onCardRemoved, &Service::onRFIDCardRemoved);
  attach(manager.onCardAutoRead, &Service::onRFIDCardAutoRead);
  attach(manager.onSamFound, &Service::onRFIDSamFound);
  attach(manager.onSamRemoved, &Service::onRFIDSamRemoved);
  attach(manager.onSamChanged, &Service::onRFIDSamChanged);
  attach(manager.onUpdateProgress, &Service::onRFIDUpdateProgress);
  attach(manager.onReaderResetRequired, &Service::onRFIDResetRequired);
}

template <typename Signal, typename Method>
void Service::attach(Signal& signal, Method method) {
  const int id = signal.connect_member(this, method);
  // The signals differ in type; a closure holding the signal and its connection id lets one list
  // undo them all.
  m_detach.push_back([&signal, id] { signal.disconnect(id); });
}

Service::~Service() {
  // The order matters. Signals are cut first, while what their slots use still exists. The message
  // loop is then stopped and waited for. m_retries stops before the client closes, because its
  // tasks connect, subscribe and publish through that client.
  for (const auto& detach : m_detach) detach();
  stop();
  waitStop();
  m_retries.stop();
  m_client.close();
}

void Service::log(LinuxLib::Log::Level level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  // The format is printf style, so text from outside must come in as a %s argument and not as part
  // of the format.
  LinuxLib::Log::vprint(level, ("[MQTT] " + std::string(format)).c_str(), args);
  va_end(args);
}

// --- topics

std::string Service::removeBase(const std::string& topic) const {
  const std::string base = m_settings.base();
  const auto at = topic.find(base);
  if (at == std::string::npos) return topic;
  // The extra 1 skips the slash after the base: with base "dev/rfid" (8 characters),
  // "dev/rfid/card/read" is cut at 9 and gives "card/read". The base alone gives an empty string.
  const auto start = at + base.size() + 1;
  return start < topic.size() ? topic.substr(start) : std::string();
}

bool Service::isRpc(const std::string& topic) {
  if (topic.find(RequestMarker) == std::string::npos) return false;
  // A topic with the marker but an unknown command is no request either: it goes to
  // dispatchCommand and fails there as an invalid topic.
  return getRpcHandler(topic) != nullptr;
}

// The id takes no part in the match: the topic is cut down to its command, and the key's MQTT
// wildcards become "*" for the pattern matcher.
bool Service::matchTopic(const std::string& topic, const std::string& key) {
  std::string pattern = key;
  for (char& c : pattern)
    if (c == '+' || c == '#') c = '*';
  return LinuxLib::Utils::match(extractRpcCommand(topic), pattern);
}

// Without the marker find gives npos and substr returns the whole topic, so a plain command passes
// unchanged.
std::string Service::extractRpcCommand(const std::string& topic) { return topic.substr(0, topic.find(RequestMarker)); }

std::string Service::extractRpcID(const std::string& topic) {
  const auto at = topic.find(RequestMarker);
  // In "card/read/request/42" the marker starts at 9 and is 9 long, so the id starts at 18.
  return at == std::string::npos ? std::string() : topic.substr(at + std::char_traits<char>::length(RequestMarker));
}

Handlers::Request Service::getRpcHandler(const std::string& topic) {
  // The map is in byte order, so where two patterns fit a topic the lower key wins.
  for (const auto& [key, handler] : Handlers::Requests)
    if (matchTopic(topic, key)) return handler;
  return nullptr;
}

// --- publishing

void Service::publish(const Message& message) {
  const std::string topic = LinuxLib::Utils::combinePath(m_settings.base(), message.topic);
  log(LinuxLib::Log::Info, "Publishing to : %s", shownTopic(topic).c_str());
  // A message the client does not take is logged and not thrown, so the caller's operation does
  // not fail for it.
  if (!m_client.publish(topic, message.payload, message.qos, message.retained))
    log(LinuxLib::Log::Error, "Not published: %s", shownTopic(topic).c_str());
}

void Service::subscribe(const std::string& topic) {
  m_client.subscribe(LinuxLib::Utils::combinePath(m_settings.base(), topic), 0);
}

// --- dispatch

void Service::onMessage(const Received& received) {
  const Message& message = received.message;
  log(LinuxLib::Log::Debug, "Checking for RPC command.");
  if (message.topic.find(RequestMarker) == std::string::npos)
    log(LinuxLib::Log::Debug, "No /request/ found. Not RPC command.");
  try {
    if (isRpc(message.topic))
      dispatchRequest(received);
    else
      dispatchCommand(received);
  } catch (const std::exception& e) {
    const std::string reason = failed(message, e);
    // Code -1 marks a failure that came as an exception, with no RFID::Error to take a code from.
    // Errors of a request's handler are answered in dispatchRequest and do not get here.
    publish(makeErrorMessage(message.topic, -1, reason));
  }
}

std::string Service::failed(const Message& message, const std::exception& error) const {
  // The parser's quote of a secret payload is removed before either use. The log then gets an
  // excerpt, while the reply carries the reason uncut.
  const std::string reason = errorText(error, payloadIsSecret(message.topic));
  log(LinuxLib::Log::Warning, "Command failed: %s, reason: %s", shownTopic(message.topic).c_str(),
      LogText::excerpt(reason, ReasonShown).c_str());
  return reason;
}

void Service::dispatchCommand(const Received& received) {
  const Message& message = received.message;
  const auto found = Handlers::Commands.find(message.topic);
  if (found == Handlers::Commands.end()) throw std::runtime_error("Invalid topic");
  log(LinuxLib::Log::Debug, "Command       : %s", shownTopic(message.topic).c_str());
  // Checked after the lookup, so an unknown topic is reported as invalid whatever its payload's
  // size.
  throwIfRefused(received);
  const Message reply = (m_handlers.*(found->second))(message.payload);
  if (!reply.payload.empty()) publish(reply);
}

void Service::dispatchRequest(const Received& received) {
  const Message& message = received.message;
  const std::string command = extractRpcCommand(message.topic);
  const std::string id = extractRpcID(message.topic);
  log(LinuxLib::Log::Debug, "RPC Command   : cmd=%s, id=%s", shownTopic(command).c_str(), shownTopic(id).c_str());
  Message reply;
  // Every request is answered, whatever its handler throws: the requester waits for it.
  try {
    throwIfRefused(received);
    // The handler is not null: onMessage comes here after isRpc has found one for this same topic.
    reply = (m_handlers.*getRpcHandler(message.topic))(command, id, message.payload);
  } catch (const std::exception& e) {
    reply = makeRPCResponseError(command, id, -1, failed(message, e));
  }
  // Outside the try, so an error raised while publishing goes to onMessage and out as an "error"
  // message, not as a second response.
  publish(reply);
}

void Service::refuse(const std::string& topic) {
  // A command has no response topic on which a refusal could be sent.
  if (!isRpc(topic)) return;
  // Called on the library's receive thread, which must never wait for room to publish: in a
  // burst the room is made by writes that same thread completes, so each answer waited out its
  // time-out and was lost. The answer goes from the task thread instead, up to a bound.
  if (m_refusalsPending.fetch_add(1) >= MaxRefusalsPending) {
    m_refusalsPending.fetch_sub(1);
    if (m_refusalsDropped.fetch_add(1) == 0)
      log(LinuxLib::Log::Error,
          "Too many requests waiting for their refusal: %s and later ones stay unanswered",
          shownTopic(topic).c_str());
    return;
  }
  // The topic is captured by value because the task runs after the caller has returned.
  m_retries.post([this, topic] {
    publish(makeRPCResponseError(extractRpcCommand(topic), extractRpcID(topic), RFID::Error(104)));
    // A result of 1 means this was the last refusal waiting. The drops are then reported as one
    // total and the count starts again at 0: after 5 drops, one error at the first and one here
    // saying 5.
    if (m_refusalsPending.fetch_sub(1) == 1) {
      if (const int dropped = m_refusalsDropped.exchange(0))
        log(LinuxLib::Log::Error, "%d requests were left unanswered", dropped);
    }
  });
}

// --- connection

void Service::onStart() {
  m_clientId = "korvel_" + LinuxLib::Utils::getProcessId();
  const Config settings = m_settings.get();
  log(LinuxLib::Log::Info, "Connecting to MQTT broker %s (clientId=%s).", settings.url().c_str(), m_clientId.c_str());
  m_client.setClientId(m_clientId);
  // Set before connecting, because MQTT hands the will to the broker within the connect packet.
  // Being retained, it replaces the last "status", so later subscribers also learn that the
  // service is gone.
  m_client.setWill(LinuxLib::Utils::combinePath(settings.base(), "status"), LastWillPayload, 1, true);
  connectWithCurrentSettings();
}

void Service::onStop() { m_client.disconnect(0); }

void Service::connectWithCurrentSettings() {
  // Read afresh at each attempt, so changed settings take effect at the next one. Taking one copy
  // keeps the address, user name and password of the same settings together.
  const Config settings = m_settings.get();
  m_client.setUrl(settings.url());
  m_client.setUsername(settings.username());
  m_client.setPassword(settings.password());
  m_client.connect();
}

void Service::subscribeAll() {
  for (const auto& [key, handler] : Handlers::Commands) subscribe(key);
  // "+" stands for one topic level, the id the requester chose.
  for (const auto& [key, handler] : Handlers::Requests) subscribe(key + "/request/+");
}

void Service::onConnected() {
  log(LinuxLib::Log::Info, "Connected to MQTT Broker");
  // Off the library's thread: the manager's status takes its lock.
  m_retries.post([this] {
    subscribeAll();
    // Posted ahead of the status, so a failure to publish that does not hold this signal back.
    m_connected.Post();
    try {
      // Replaces the "service": false that the last will may have left retained.
      m_retained.publishStatus();
    } catch (const std::exception& e) {
      log(LinuxLib::Log::Error, "Status not published: %s", e.what());
    }
  });
}

void Service::onDisconnected() {
  log(LinuxLib::Log::Info, "Disconnected from MQTT Broker.");
  // A disconnect that belongs to stopping must not bring the connection back. The task checks
  // again, since the service may stop during the wait.
  if (!isRunning()) return;
  m_retries.postAfter(RetryMs, [this] {
    if (isRunning()) connectWithCurrentSettings();
  });
}

void Service::onConnectFailed(const std::string& reason) {
  log(LinuxLib::Log::Error, "Connection failed (reason=%s).", reason.c_str());
  m_retries.postAfter(RetryMs, [this] {
    if (isRunning()) connectWithCurrentSettings();
  });
}

void Service::onSubscribed(const std::string& topic) { log(LinuxLib::Log::Info, "Subscribed to : %s", topic.c_str()); }

void Service::onSubscribeFailed(const std::string& topic) {
  log(LinuxLib::Log::Error, "Failed to subscribe to topic '%s'", topic.c_str());
  m_retries.postAfter(RetryMs, [this, topic] {
    // The topic goes to the client as it came, not through subscribe(), which would put the base
    // in front of it.
    if (isRunning()) m_client.subscribe(topic, 0);
  });
}

void Service::onUnsubscribed(const std::string& topic) {
  log(LinuxLib::Log::Info, "Unsubscribed from : %s", topic.c_str());
}

void Service::onUnsubscribeFailed(const std::string& topic) {
  log(LinuxLib::Log::Info, "Failed to unsubscribe from : %s.", topic.c_str());
}

void Service::onMessageSent(int id) { log(LinuxLib::Log::Debug, "Message sent  : id=%d", id); }

void Service::onMessageDelivered(int id) { log(LinuxLib::Log::Debug, "Message delivered : id=%d.", id); }

void Service::onMessageSendFailed(int id) { log(LinuxLib::Log::Error, "Message send failed (id=%d).", id); }

std::optional<Received> Service::received(const std::string& topic, const std::string& payload, int qos,
                                         bool retained) const {
  const std::string relative = removeBase(topic);
  log(LinuxLib::Log::Info, "Received from : %s", shownTopic(topic).c_str());
  log(LinuxLib::Log::Debug, "QoS      : %d", qos);
  log(LinuxLib::Log::Debug, "Retained : %s", retained ? "true" : "false");
  // A retained command would run again at every connection (a card written again).
  if (retained) {
    log(LinuxLib::Log::Warning, "Ignoring retained message on %s", shownTopic(topic).c_str());
    return std::nullopt;
  }
  // Refused before anything reads it: only its length goes on, to the answer.
  std::string refusal = refusalOf(relative, payload);
  if (!refusal.empty()) {
    log(LinuxLib::Log::Warning, "Refused from %s: %s", shownTopic(topic).c_str(), refusal.c_str());
    // The payload is replaced by an empty string, so an oversized one does not take up room in the
    // queue.
    return Received{{relative, std::string(), qos, retained}, std::move(refusal)};
  }
  log(LinuxLib::Log::Debug, "Data     : %s", loggable(relative, payload).c_str());
  return Received{{relative, payload, qos, retained}, std::string()};
}

void Service::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained) {
  const auto message = received(topic, payload, qos, retained);
  // A message sendMsg does not accept goes to refuse(), which answers requests and lets commands
  // go.
  if (message && !sendMsg(*message)) refuse(message->message.topic);
}

// --- events of the card manager

template <typename Body>
void Service::guarded(const char* event, Body body) {
  // The slots are called by the manager's signals; an exception let through would unwind into the
  // code that emitted the event.
  try {
    body();
  } catch (const std::exception& e) {
    log(LinuxLib::Log::Error, "Event %s not published: %s", event, e.what());
  }
}

void Service::onRFIDInfoChanged(const RFID::Info& info) {
  guarded("info", [&] { m_retained.publishInfo(info); });
}

void Service::onRFIDStateChanged(RFID::Manager::State) {
  // The signalled state is not used: publishStatus reads the manager's status when its turn comes,
  // which may already be a later one.
  guarded("state", [&] { m_retained.publishStatus(); });
}

void Service::onRFIDError(const RFID::Error& error) {
  // "none" fills the command's place, as this error comes from a signal and not from a command.
  guarded("error", [&] { publish(makeErrorMessage("none", error)); });
}

void Service::onRFIDCardFound(std::shared_ptr<NFC::Tag> tag) {
  guarded("card found", [&] { publish(makeNFCTagMessage("card/found", tag)); });
}

void Service::onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag) {
  guarded("card removed", [&] { publish(makeNFCTagMessage("card/removed", tag)); });
}

void Service::onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error) {
  // The error may be null; a default RFID::Error stands in, since makeCardMessage takes a
  // reference and looks at its code.
  guarded("card read", [&] { publish(makeCardMessage("card/autoread", card, error ? *error : RFID::Error())); });
}

void Service::onRFIDSamFound(const RFID::SAM::Info& info) {
  guarded("SAM found", [&] { publish(makeSamMessage("sam/found", info)); });
}

void Service::onRFIDSamRemoved(const RFID::SAM::Info& info) {
  guarded("SAM removed", [&] { publish(makeSamMessage("sam/removed", info)); });
}

void Service::onRFIDSamChanged(const RFID::SAM::Info& info) {
  guarded("SAM changed", [&] { publish(makeSamMessage("sam/changed", info)); });
}

void Service::onRFIDUpdateProgress(int percent, int minutes, int seconds) {
  guarded("progress", [&] { publish(makeProgressMessage(percent, minutes, seconds)); });
}

void Service::onRFIDResetRequired() {
  log(LinuxLib::Log::Debug, "Resetting RFID...");
  guarded("reader reset", [&] {
    const auto off = makeRFIDPowerSetMessage(PowerTopic, false);
    // Sent through the client directly, because publish() would put the base in front of
    // PowerTopic. The power stays off for RetryMs, and the calling thread is held for that time.
    m_client.publish(off.topic, off.payload, 0, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(RetryMs));
    const auto on = makeRFIDPowerSetMessage(PowerTopic, true);
    m_client.publish(on.topic, on.payload, 0, false);
  });
}

}  // namespace IPC::MQTT
