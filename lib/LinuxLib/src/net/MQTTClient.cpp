/*
 * Turns a listener-based client interface into calls on the asynchronous Paho MQTT library, with
 * one MQTTSession for each connection attempt. connect() queues an attempt that builds a fresh
 * session, swaps it in for the old one and starts connecting; the other operations work on the
 * current session and keep the returned token for wait(). Results come back through library
 * callbacks, which must pass the session's gate to reach the listener. A publish made inside a
 * callback is queued and sent later, ahead of publishes that then start outside one. m_lock guards
 * the settings and the session pointer, m_publishLock keeps publishes in order and
 * m_handedOverLock guards the queue.
 */
#include "net/MQTTClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <utility>

#include "core/LogText.h"
#include "core/String.h"
#include "net/MQTTMemoryPersistence.h"
#include "net/MQTTTopics.h"

using LinuxLib::Log;
using LinuxLib::String;

namespace {

// How many guarded() calls are nested on this thread, whichever session or client they belong to.
// Above zero the thread is inside a library callback and must not wait for callbacks to end or for
// buffer room.
thread_local int t_callbackDepth = 0;

// Looks up the text for a connect return code: 5 gives "Not authorized", while 7 is not in the
// table and gives "Unknown reason". The reference points to a static string and so stays valid
// after the call.
const std::string& connectFailureText(int returnCode) {
  static const std::map<int, std::string> texts = {
      {0, "Connection accepted"}, {1, "Unacceptable protocol version"}, {2, "Identifier rejected"},
      {3, "Service unavailable"}, {4, "Bad user name or password"},     {5, "Not authorized"},
      {-1, "Connection timeout"}};
  static const std::string unknown = "Unknown reason";
  auto text = texts.find(returnCode);
  return text == texts.end() ? unknown : text->second;
}

// The subscribe and unsubscribe calls here name one topic each, so the first is the one asked for.
// A token without topics gives an empty string.
std::string firstTopic(const mqtt::token& token) {
  auto topics = token.get_topics();
  return topics && !topics->empty() ? (*topics)[0] : std::string();
}

const char* yesNo(bool value) {
  return value ? "yes" : "no";
}

}  // namespace

// The per-operation notices of the library, one class per kind of operation.
class MQTTConnectListener : public virtual mqtt::iaction_listener {
 public:
  explicit MQTTConnectListener(MQTTSession& session) : m_session(session) {}
  void on_failure(const mqtt::token& token) override;
  // Success is left to MQTTSession::connected(), which tells the listener; reporting it here as
  // well would announce one connection twice.
  void on_success(const mqtt::token&) override {}

 private:
  MQTTSession& m_session;
};

// Success reaches the listener as onDisconnected(), the same event a lost connection gives; a
// failure is only logged.
class MQTTDisconnectListener : public virtual mqtt::iaction_listener {
 public:
  explicit MQTTDisconnectListener(MQTTSession& session) : m_session(session) {}
  void on_failure(const mqtt::token& token) override;
  void on_success(const mqtt::token& token) override;

 private:
  MQTTSession& m_session;
};

class MQTTSubscribeListener : public virtual mqtt::iaction_listener {
 public:
  explicit MQTTSubscribeListener(MQTTSession& session) : m_session(session) {}
  void on_failure(const mqtt::token& token) override;
  void on_success(const mqtt::token& token) override;

 private:
  MQTTSession& m_session;
};

class MQTTUnSubscribeListener : public virtual mqtt::iaction_listener {
 public:
  explicit MQTTUnSubscribeListener(MQTTSession& session) : m_session(session) {}
  void on_failure(const mqtt::token& token) override;
  void on_success(const mqtt::token& token) override;

 private:
  MQTTSession& m_session;
};

class MQTTPublishListener : public virtual mqtt::iaction_listener {
 public:
  explicit MQTTPublishListener(MQTTSession& session) : m_session(session) {}
  void on_failure(const mqtt::token& token) override;
  void on_success(const mqtt::token& token) override;

 private:
  MQTTSession& m_session;
};

// One library client with its persistence, its callbacks and a gate that counts the
// callbacks running, so that the client is destroyed only after the last one returned.
class MQTTSession : public mqtt::callback {
 public:
  // The library client gets the address of m_persistence, which works because m_persistence is
  // declared before m_client and is therefore built first.
  MQTTSession(const MQTTClient& owner, MQTTClientListener* listener, const std::string& url,
              const std::string& clientId, int bufferedMessages)
      : m_owner(owner),
        m_listener(listener),
        m_client(std::make_unique<mqtt::async_client>(url, clientId, bufferingFor(bufferedMessages),
                                                      &m_persistence)) {
    m_client->set_callback(*this);
  }

  // Closing first lets running callbacks finish while all members still exist; only then are the
  // members destroyed, m_client before the rest.
  ~MQTTSession() override { close(); }

  mqtt::async_client& client() { return *m_client; }
  const MQTTClient& owner() const { return m_owner; }
  void publishCompleted() const { m_owner.roomFreed(); }

  // Runs the whole of a library callback through the gate: nothing once the session is
  // closed, and never an exception into the library.
  template <typename Work>
  void guarded(Work work) {
    {
      // The check and the count happen under one lock, so close() either sees this callback
      // counted or has already shut it out. The lock is released before the work runs, since the
      // work may enter the gate again through deliver() or close the session itself.
      std::lock_guard lock(m_gateLock);
      if (m_closed) return;
      ++m_running;
    }
    ++t_callbackDepth;
    try {
      work();
    } catch (const std::exception& e) {
      Log::error("[MQTTClient] Listener failed: %s", e.what());
    } catch (...) {
      Log::error("[MQTTClient] Listener failed.");
    }
    // Reached after an exception too, because both handlers fall through to here. Skipping it
    // would leave the thread marked as inside a callback for good.
    --t_callbackDepth;
    std::lock_guard lock(m_gateLock);
    // Only the outermost callback to finish brings the count to zero: connected() counts 1, its
    // nested deliver() 2, then back to 1 and 0. Notifying under the lock keeps a waiting close()
    // from returning before this thread has let go of the gate.
    if (--m_running == 0) m_idle.notify_all();
  }

  // Passes an event on to the listener unless the session is closed.
  template <typename Event>
  void deliver(Event event) {
    // Callbacks that already run in guarded() pass the gate a second time here. If the session is
    // closed between the two, the event is logged but the listener does not hear of it.
    guarded([&] {
      if (m_listener) event(*m_listener);
    });
  }

  // Passes no further events on and waits for those being passed on. A callback that
  // closes its own session would wait for itself, so it only closes the gate.
  void close() {
    std::unique_lock lock(m_gateLock);
    m_closed = true;
    // The test looks at the thread, not at the session, so closing from a callback of another
    // session does not wait either. The wait releases the gate lock, which the running callbacks
    // need to count themselves out.
    if (t_callbackDepth == 0) m_idle.wait(lock, [this] { return m_running == 0; });
  }

  // The library may still be inside a callback while the session goes, so each callback
  // touches the owner and the session only within the gate.
  void connected(const std::string& cause) override {
    guarded([&] {
      m_owner.log(Log::Debug, "Connected (cause=%s).", cause.c_str());
      deliver([](MQTTClientListener& listener) { listener.onConnected(); });
    });
  }

  void connection_lost(const std::string& cause) override {
    guarded([&] {
      m_owner.log(Log::Debug, "Disconnected (cause=%s)!", cause.c_str());
      deliver([](MQTTClientListener& listener) { listener.onDisconnected(); });
    });
  }

  void delivery_complete(mqtt::delivery_token_ptr token) override {
    guarded([&] {
      // A missing token is reported as id 0.
      const int id = token ? token->get_message_id() : 0;
      m_owner.log(Log::Debug, "Message delivered (id=%d)", id);
      deliver([id](MQTTClientListener& listener) { listener.onMessageDelivered(id); });
    });
  }

  void message_arrived(mqtt::const_message_ptr message) override {
    guarded([&] {
      const std::string topic = message->get_topic();
      const std::string payload = message->get_payload_str();
      const int qos = message->get_qos();
      const bool retained = message->is_retained();
      m_owner.log(Log::Debug, "New message received.");
      m_owner.log(Log::Debug, "Topic     = %s", topic.c_str());
      m_owner.log(Log::Debug, "QoS       = %d", qos);
      m_owner.log(Log::Debug, "Retained  = %s", yesNo(retained));
      m_owner.log(Log::Debug, "Duplicate = %s", yesNo(message->is_duplicate()));
      // The payload goes through logData() so that topics carrying secrets stay out of the log.
      m_owner.logData(topic, payload);
      deliver(
          [&](MQTTClientListener& listener) { listener.onMessageReceived(topic, payload, qos, retained); });
    });
  }

  // Static because the constructor calls it while m_client is still being made. The limit is fixed
  // for the life of the session, so a new one needs a new session.
  static mqtt::create_options bufferingFor(int messages) {
    mqtt::create_options options;
    options.set_max_buffered_messages(messages);
    return options;
  }

  // The library is given these listeners with each operation and may call them until its client is
  // gone. They belong to the session and are declared before m_client, so they outlive it.
  MQTTConnectListener connectListener{*this};
  MQTTDisconnectListener disconnectListener{*this};
  MQTTSubscribeListener subscribeListener{*this};
  MQTTUnSubscribeListener unsubscribeListener{*this};
  MQTTPublishListener publishListener{*this};

 private:
  const MQTTClient& m_owner;
  MQTTClientListener* const m_listener;
  std::mutex m_gateLock;
  std::condition_variable m_idle;
  int m_running = 0;
  bool m_closed = false;
  MQTTMemoryPersistence m_persistence;
  // Last, so it goes first: the library stops calling back before anything it uses goes.
  std::unique_ptr<mqtt::async_client> m_client;
};

// Handles an attempt that started but was refused or timed out. One that could not start at all is
// reported by attemptConnection() instead.
void MQTTConnectListener::on_failure(const mqtt::token& token) {
  const std::string reason = connectFailureText(token.get_return_code());
  m_session.deliver([&](MQTTClientListener& listener) { listener.onConnectFailed(reason); });
}

void MQTTDisconnectListener::on_success(const mqtt::token&) {
  m_session.deliver([](MQTTClientListener& listener) { listener.onDisconnected(); });
}

void MQTTDisconnectListener::on_failure(const mqtt::token&) {
  Log::error("[MQTTClient] Disconnect failed.");
}

void MQTTSubscribeListener::on_success(const mqtt::token& token) {
  const std::string topic = firstTopic(token);
  m_session.deliver([&](MQTTClientListener& listener) { listener.onSubscribed(topic); });
}

void MQTTSubscribeListener::on_failure(const mqtt::token& token) {
  const std::string topic = firstTopic(token);
  m_session.deliver([&](MQTTClientListener& listener) { listener.onSubscribeFailed(topic); });
}

void MQTTUnSubscribeListener::on_success(const mqtt::token& token) {
  const std::string topic = firstTopic(token);
  m_session.deliver([&](MQTTClientListener& listener) { listener.onUnsubscribed(topic); });
}

void MQTTUnSubscribeListener::on_failure(const mqtt::token& token) {
  const std::string topic = firstTopic(token);
  m_session.deliver([&](MQTTClientListener& listener) { listener.onUnsubscribeFailed(topic); });
}

void MQTTPublishListener::on_success(const mqtt::token& token) {
  const int id = token.get_message_id();
  // A failed publish frees room just as a successful one does, so both handlers announce it. They
  // do so before calling the listener, so that a publish waiting for room need not wait for the
  // listener's work as well.
  m_session.publishCompleted();
  m_session.deliver([id](MQTTClientListener& listener) { listener.onMessageSent(id); });
}

void MQTTPublishListener::on_failure(const mqtt::token& token) {
  const int id = token.get_message_id();
  m_session.publishCompleted();
  m_session.deliver([id](MQTTClientListener& listener) { listener.onMessageSendFailed(id); });
}

// Sets the defaults that hold until a setter changes them: a keep-alive of 20 seconds, a clean
// session and a connect timeout of 5 seconds.
MQTTClient::MQTTClient(MQTTClientListener* listener) : m_listener(listener) {
  m_connectOptions.set_keep_alive_interval(20);
  m_connectOptions.set_clean_session(true);
  m_connectOptions.set_connect_timeout(5);
  // A fixed protocol version: with the library's default it answers a lost connection by
  // trying the old one again at MQTT 3.1 on its own, and the client alone decides reconnects.
  m_connectOptions.set_mqtt_version(MQTTVERSION_3_1_1);
}

MQTTClient::~MQTTClient() {
  close();
}

// Stops the tasks first, so that no queued attempt puts in a new session after the current one is
// taken out. A second call finds no session and has nothing to wait for.
void MQTTClient::close() {
  m_tasks.stop();
  std::shared_ptr<MQTTSession> last;
  {
    std::lock_guard lock(m_lock);
    last = std::move(m_session);
  }
  // Done without m_lock: this waits for running callbacks, and a listener that calls subscribe()
  // or isConnected() needs that lock to finish.
  if (last) last->close();
}

// Like the other connection settings, this takes effect at the next attempt, when
// attemptConnection() copies the values; a running session keeps the old ones.
void MQTTClient::setClientId(const std::string& clientId) {
  std::lock_guard lock(m_lock);
  m_clientId = clientId;
}

void MQTTClient::setUrl(const std::string& url) {
  std::lock_guard lock(m_lock);
  m_url = url;
}

void MQTTClient::setKeepAlive(int seconds) {
  std::lock_guard lock(m_lock);
  m_connectOptions.set_keep_alive_interval(seconds);
}

void MQTTClient::setCleanSession(bool clean) {
  std::lock_guard lock(m_lock);
  m_connectOptions.set_clean_session(clean);
}

void MQTTClient::setConnectTimeout(int seconds) {
  std::lock_guard lock(m_lock);
  m_connectOptions.set_connect_timeout(seconds);
}

void MQTTClient::setUsername(const std::string& username) {
  std::lock_guard lock(m_lock);
  m_connectOptions.set_user_name(username);
}

void MQTTClient::setPassword(const std::string& password) {
  std::lock_guard lock(m_lock);
  m_connectOptions.set_password(password);
}

void MQTTClient::setWill(const std::string& topic, const std::string& payload, int qos, bool retained) {
  std::lock_guard lock(m_lock);
  m_willOptions = mqtt::will_options(topic, payload, qos, retained);
  m_connectOptions.set_will(m_willOptions);
}

// The two values take effect at different times: the message limit with the next session, the wait
// for room with the next publish. A wait of 0 makes a publish fail at once when the buffer is
// full.
void MQTTClient::setBuffering(int messages, int waitForRoomMs) {
  std::lock_guard lock(m_lock);
  m_bufferedMessages = messages;
  m_waitForRoomMs = waitForRoomMs;
}

// Applies one change to the collected TLS options and hands the whole set to the connect options
// again, so settings made one by one add up. The edit runs with m_lock held and should do no more
// than change the options.
void MQTTClient::editTls(const std::function<void(mqtt::ssl_options&)>& edit) {
  std::lock_guard lock(m_lock);
  edit(m_sslOptions);
  m_connectOptions.set_ssl(m_sslOptions);
}

void MQTTClient::setTrustStore(const std::string& path) {
  editTls([&](mqtt::ssl_options& tls) { tls.set_trust_store(path); });
}

void MQTTClient::setKeyStore(const std::string& path) {
  editTls([&](mqtt::ssl_options& tls) { tls.set_key_store(path); });
}

void MQTTClient::setPrivateKey(const std::string& path) {
  editTls([&](mqtt::ssl_options& tls) { tls.set_private_key(path); });
}

void MQTTClient::setPrivateKeyPassword(const std::string& password) {
  editTls([&](mqtt::ssl_options& tls) { tls.set_private_key_password(password); });
}

void MQTTClient::setEnabledCipherSuites(const std::string& suites) {
  editTls([&](mqtt::ssl_options& tls) { tls.set_enabled_cipher_suites(suites); });
}

void MQTTClient::setEnableServerCertAuth(bool enabled) {
  editTls([&](mqtt::ssl_options& tls) { tls.set_enable_server_cert_auth(enabled); });
}

void MQTTClient::setVerifyHostName(bool enabled) {
  // This is a separate switch from the server certificate check above; setting one leaves the
  // other as it was.
  editTls([&](mqtt::ssl_options& tls) { tls.set_verify(enabled); });
}

std::string MQTTClient::clientId() const {
  std::lock_guard lock(m_lock);
  return m_clientId;
}

std::string MQTTClient::url() const {
  std::lock_guard lock(m_lock);
  return m_url;
}

std::string MQTTClient::username() const {
  std::lock_guard lock(m_lock);
  return m_connectOptions.get_user_name();
}

std::string MQTTClient::password() const {
  std::lock_guard lock(m_lock);
  return m_connectOptions.get_password_str();
}

bool MQTTClient::isConnected() const {
  auto current = session();
  return current && current->client().is_connected();
}

// Returns a shared pointer of its own, so the session stays alive through the caller's operation
// even if a new attempt replaces it meanwhile.
std::shared_ptr<MQTTSession> MQTTClient::session() const {
  std::lock_guard lock(m_lock);
  return m_session;
}

void MQTTClient::setLastToken(mqtt::token_ptr token) {
  std::lock_guard lock(m_lock);
  m_lastToken = std::move(token);
}

// True means only that the attempt was queued. The outcome comes later through onConnected() or
// onConnectFailed().
bool MQTTClient::connect() {
  log(Log::Debug, "Connecting to '%s'", url().c_str());
  m_tasks.post([this] { attemptConnection(); });
  return true;
}

void MQTTClient::attemptConnection() {
  std::string url, clientId;
  int bufferedMessages = 0;
  {
    // Copies the settings so that the session is built without the lock and setters are not held
    // up.
    std::lock_guard lock(m_lock);
    url = m_url;
    clientId = m_clientId;
    bufferedMessages = m_bufferedMessages;
  }
  std::shared_ptr<MQTTSession> fresh;
  try {
    // Built before the current session is touched: if the constructor throws, the old session
    // stays in place and in use.
    fresh = std::make_shared<MQTTSession>(*this, m_listener, url, clientId, bufferedMessages);
  } catch (const std::exception& e) {
    // A URL the library cannot use: the listener hears of it like any failed attempt.
    log(Log::Error, "[ERROR] %s", e.what());
    if (m_listener) m_listener->onConnectFailed(e.what());
    return;
  }
  std::shared_ptr<MQTTSession> previous;
  mqtt::connect_options options;
  {
    std::lock_guard lock(m_lock);
    // From here on, other operations get the fresh session, even though its connect has not
    // started yet.
    previous = std::exchange(m_session, fresh);
    options = m_connectOptions;
  }
  // The old session is closed before the new one connects, so the listener hears no late event of
  // the old connection mixed with those of the new. It happens outside m_lock because it can wait
  // for a listener that needs that lock.
  if (previous) previous->close();
  previous.reset();
  try {
    // If this throws, the fresh session stays current but unconnected until the next attempt
    // replaces it.
    setLastToken(fresh->client().connect(options, nullptr, fresh->connectListener));
  } catch (const std::exception& e) {
    log(Log::Error, "[ERROR] %s", e.what());
    if (m_listener) m_listener->onConnectFailed(e.what());
  }
}

// Shared path of disconnect, subscribe and unsubscribe: takes the current session, runs the
// operation and stores its token for wait(). True means the operation was started, not that it
// succeeded; that comes through its listener. Without a session, or on an exception, it logs and
// returns false.
template <typename Operation>
bool MQTTClient::onSession(const char* action, Operation operation) {
  auto current = session();
  if (!current) {
    log(Log::Error, "Client not connected.");
    return false;
  }
  try {
    setLastToken(operation(*current));
    return true;
  } catch (const mqtt::exception& e) {
    log(Log::Error, "[ERROR] %s", e.what());
  } catch (const std::exception& e) {
    log(Log::Error, "[ERROR] %s: %s", action, e.what());
  }
  return false;
}

bool MQTTClient::disconnect(int timeoutMs) {
  log(Log::Debug, "Disconnecting from '%s'", url().c_str());
  // What callbacks handed over goes first, as it would have had they published it themselves.
  std::unique_lock serial(m_publishLock, std::defer_lock);
  // Outside a callback the lock is held to the end of the function, so no other publish slips in
  // between the queued messages and the disconnect. Inside one it is not taken, since its holder
  // may be waiting for room that a callback has to announce.
  if (!inLibraryCallback()) {
    serial.lock();
    publishHandedOver();
  }
  return onSession("disconnect", [&](MQTTSession& session) {
    return session.client().disconnect(timeoutMs, nullptr, session.disconnectListener);
  });
}

bool MQTTClient::subscribe(const std::string& topic, int qos) {
  log(Log::Debug, "Subscribing to '%s' (qos=%d)", topic.c_str(), qos);
  return onSession("subscribe", [&](MQTTSession& session) {
    return session.client().subscribe(topic, qos, nullptr, session.subscribeListener);
  });
}

bool MQTTClient::unsubscribe(const std::string& topic) {
  log(Log::Debug, "Unsubscribing from '%s'", topic.c_str());
  return onSession("unsubscribe", [&](MQTTSession& session) {
    return session.client().unsubscribe(topic, nullptr, session.unsubscribeListener);
  });
}

// Inside a library callback, true means only that the message was queued; a later failure shows in
// the log alone. Outside one, the result tells whether the library accepted the message.
bool MQTTClient::publish(const std::string& topic, const std::string& payload, int qos, bool retained) {
  log(Log::Debug, "Publishing message.");
  log(Log::Debug, "Topic     = %s", topic.c_str());
  log(Log::Debug, "QoS       = %d", qos);
  log(Log::Debug, "Retained  = %s", yesNo(retained));
  logData(topic, payload);
  auto message = mqtt::make_message(topic, payload, qos, retained);
  // Waiting for room on a callback thread could hold up the very completions that make room, so
  // the message is queued instead.
  if (inLibraryCallback()) {
    handOver(std::move(message));
    return true;
  }
  std::lock_guard serial(m_publishLock);
  // Messages queued earlier by callbacks go first, which keeps the order in which they were
  // published.
  publishHandedOver();
  return publishNow(message, false);
}

// Queues the message before posting the task, so the task cannot run too early to see it. It may
// find the queue empty if another publish or a disconnect has sent the message by then, which does
// no harm.
void MQTTClient::handOver(mqtt::message_ptr message) {
  {
    std::lock_guard lock(m_handedOverLock);
    m_handedOver.push_back(std::move(message));
  }
  m_tasks.post([this] {
    std::lock_guard serial(m_publishLock);
    publishHandedOver();
  });
}

// The caller must hold m_publishLock, or two threads could each take a message and send them in
// the wrong order. Messages added while the loop runs are sent as well.
void MQTTClient::publishHandedOver() {
  for (;;) {
    mqtt::message_ptr message;
    {
      std::lock_guard lock(m_handedOverLock);
      if (m_handedOver.empty()) return;
      message = std::move(m_handedOver.front());
      m_handedOver.pop_front();
    }
    // The queue lock is free again here, so callbacks can add messages while this one waits for
    // room. The message has already left the queue, so if it fails it is logged and not tried
    // again.
    publishNow(message, true);
  }
}

// handedOver matters only when there is no session. A queued message has no caller left to receive
// the false, so its loss is logged even with logging switched off; a direct caller gets the result
// and the ordinary log line.
bool MQTTClient::publishNow(const mqtt::message_ptr& message, bool handedOver) {
  const std::string& topic = message->get_topic();
  auto current = session();
  if (!current) {
    if (handedOver)
      Log::error("[MQTTClient] Publishing to '%s' failed: client not connected.",
                 LinuxLib::LogText::excerpt(topic).c_str());
    else
      log(Log::Error, "Client not connected.");
    return false;
  }
  try {
    mqtt::token_ptr token = publishWithRoom(*current, message);
    log(Log::Debug, "ID        = '%d'", token->get_message_id());
    setLastToken(std::move(token));
    return true;
  } catch (const std::exception& e) {
    // A lost answer must show somewhere, whatever the log flag says.
    Log::error("[MQTTClient] Publishing to '%s' failed: %s", LinuxLib::LogText::excerpt(topic).c_str(),
               e.what());
    return false;
  }
}

mqtt::token_ptr MQTTClient::publishWithRoom(MQTTSession& session, const mqtt::message_ptr& message) {
  int waitMs = 0;
  {
    std::lock_guard lock(m_lock);
    waitMs = m_waitForRoomMs;
  }
  // One deadline covers all tries, so repeated wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    try {
      return session.client().publish(message, nullptr, session.publishListener);
    } catch (const mqtt::exception& e) {
      // Only a full buffer is worth another try; any other error goes straight to the caller. With
      // a wait of 0 the first refusal is already past the deadline and is thrown. With 50 ms the
      // publish is tried about every 5 ms, or sooner when roomFreed() wakes it, until a refusal
      // comes at or after the 50 ms.
      if (e.get_return_code() != MQTTASYNC_MAX_BUFFERED_MESSAGES ||
          std::chrono::steady_clock::now() >= deadline)
        throw;
    }
    // Each completed publish makes room; the short slice covers one that completed before
    // this wait began.
    std::unique_lock lock(m_roomLock);
    m_room.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void MQTTClient::roomFreed() const {
  std::lock_guard lock(m_roomLock);
  m_room.notify_all();
}

// Waits for the operation started last, of whatever kind. Queued work counts only once it has
// started: right after connect(), the token is still that of the operation before. Returns false
// if nothing has been started yet.
bool MQTTClient::wait(int timeoutMs) {
  mqtt::token_ptr token;
  {
    std::lock_guard lock(m_lock);
    // Copied so that the wait runs without m_lock; holding it would block the setters and every
    // operation that needs the session.
    token = m_lastToken;
  }
  if (!token) return false;
  // A negative timeout waits without limit, 0 only asks whether the operation is done, and a
  // positive value waits at most that many milliseconds.
  if (timeoutMs < 0) {
    token->wait();
    return true;
  }
  if (timeoutMs == 0) return token->try_wait();
  return token->wait_for(static_cast<long>(timeoutMs));
}

void MQTTClient::logData(const std::string& topic, const std::string& payload) const {
  if (MQTT::carriesSecrets(topic))
    log(Log::Debug, "Data      = (not logged)");
  else
    log(Log::Debug, "Data      = '%s'", LinuxLib::LogText::excerpt(payload).c_str());
}

// True on a thread running a callback of any client, so a listener that publishes through a second
// client has its message queued there too.
bool MQTTClient::inLibraryCallback() {
  return t_callbackDepth > 0;
}

void MQTTClient::log(Log::Level level, const char* format, ...) const {
  // The flag silences errors as well, which is why messages that must show call Log::error()
  // directly.
  if (!m_logEnabled) return;
  // The prefix becomes part of the format string, so it must not contain a percent sign. Callers
  // pass topics, URLs and error texts as arguments and never as the format, where a percent sign
  // in them would be read as a conversion.
  const std::string line = "[MQTTClient] " + std::string(format);
  va_list args;
  va_start(args, format);
  Log::vprint(level, line.c_str(), args);
  va_end(args);
}
