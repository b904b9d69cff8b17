#pragma once
// One connection to an MQTT broker over the Paho asynchronous client. Settings take effect
// at the next connect(); each connect() builds a fresh library client from them on the
// wrapper's own task thread and reports the outcome to the listener. The wrapper never
// reconnects by itself: that is the listener's decision.
//
// A replaced library client is destroyed only once none of its callbacks runs any more,
// and events of a replaced client are no longer passed on.

#include <mqtt/async_client.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Log.h"
#include "core/TaskThread.h"
#include "net/MQTTClientListener.h"

class MQTTSession;

class MQTTClient {
 public:
  // The library's own default holds 100 publishes: a burst of answers overran it and all
  // beyond were refused ("No more messages can be buffered").
  static constexpr int DefaultBufferedMessages = 1000;
  static constexpr int DefaultWaitForRoomMs = 5000;

  explicit MQTTClient(MQTTClientListener* listener);
  // Destroys the library client without a disconnect.
  ~MQTTClient();
  // What the destructor does, for an owner whose listener must hear nothing more while the
  // wrapper itself stays: no attempt starts any more, the library client is closed, and
  // the listener calls under way have returned. Operations then fail with "Client not
  // connected.".
  void close();
  MQTTClient(const MQTTClient&) = delete;
  MQTTClient& operator=(const MQTTClient&) = delete;

  void setLogEnabled(bool enabled) { m_logEnabled = enabled; }
  void setClientId(const std::string& clientId);
  void setUrl(const std::string& url);
  void setKeepAlive(int seconds);
  void setCleanSession(bool clean);
  // How long an attempt waits for the broker's answer (5 s unless set).
  void setConnectTimeout(int seconds);
  void setUsername(const std::string& username);
  void setPassword(const std::string& password);
  void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);
  // How many publishes the library may hold before it has written them (taking effect at the
  // next connect()), and how long publish() waits for room when they are all taken.
  void setBuffering(int messages, int waitForRoomMs);

  // TLS settings, used by "ssl://" URLs.
  void setTrustStore(const std::string& path);
  void setKeyStore(const std::string& path);
  void setPrivateKey(const std::string& path);
  void setPrivateKeyPassword(const std::string& password);
  void setEnabledCipherSuites(const std::string& suites);
  void setEnableServerCertAuth(bool enabled);
  // Whether the broker's certificate must name the host of the URL.
  void setVerifyHostName(bool enabled);

  std::string clientId() const;
  std::string url() const;
  std::string username() const;
  std::string password() const;
  bool isConnected() const;

  // Starts an attempt in the background and returns true; the outcome arrives as
  // onConnected or onConnectFailed.
  bool connect();
  bool disconnect(int timeoutMs);
  bool subscribe(const std::string& topic, int qos);
  bool unsubscribe(const std::string& topic);
  // A publish that finds the library's buffer full waits (bounded) for room; one that still
  // fails is logged at Error whatever the log flag says, and gives false.
  // Made on a callback of the library, it is handed to the wrapper's task thread and gives
  // true at once: it goes after everything published before it, and a failure is logged.
  bool publish(const std::string& topic, const std::string& payload, int qos, bool retained);
  // Waits on the token of the last operation: -1 without limit, 0 only checks.
  bool wait(int timeoutMs);

  // Whether the calling thread is running a callback of the MQTT library right now (the
  // one thread that could deliver an answer the caller waits for).
  static bool inLibraryCallback();

  void log(LinuxLib::Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

 private:
  friend class MQTTSession;

  std::shared_ptr<MQTTSession> session() const;
  void attemptConnection();
  void setLastToken(mqtt::token_ptr token);
  void editTls(const std::function<void(mqtt::ssl_options&)>& edit);
  // Payloads of topics that may carry keys are never written.
  void logData(const std::string& topic, const std::string& payload) const;
  template <typename Operation>
  bool onSession(const char* action, Operation operation);
  // Queues a publish made on a callback of the library for the task thread.
  void handOver(mqtt::message_ptr message);
  // The steps below run with m_publishLock held.
  // Publishes what library callbacks handed over, oldest first.
  void publishHandedOver();
  // Publishes on the current session; false, logged, when that fails. The caller of a message
  // handed over was told it went, so its missing connection is logged at Error here.
  bool publishNow(const mqtt::message_ptr& message, bool handedOver);
  // Publishes on the session, waiting while the library's buffer is full; the library's
  // exception when the wait ends without room.
  mqtt::token_ptr publishWithRoom(MQTTSession& session, const mqtt::message_ptr& message);
  // A publish completed: the library has room again.
  void roomFreed() const;

  std::atomic<bool> m_logEnabled{false};
  MQTTClientListener* const m_listener;

  mutable std::mutex m_lock;  // guards everything below
  std::string m_clientId = "orvo_mqtt_client";
  std::string m_url;
  mqtt::token_ptr m_lastToken;
  mqtt::connect_options m_connectOptions;
  mqtt::ssl_options m_sslOptions;
  mqtt::will_options m_willOptions;
  std::shared_ptr<MQTTSession> m_session;
  int m_bufferedMessages = DefaultBufferedMessages;
  int m_waitForRoomMs = DefaultWaitForRoomMs;

  // One publish at a time inside the library: it checks for room and queues in two steps
  // under no common lock, and when two callers pass the check together it makes room by
  // silently discarding its oldest queued message. Never taken on a callback of the library:
  // the library calls back holding its own lock, one for the whole process, and a publish at
  // QoS 1 or 2 waits for that lock to number its message while it holds this one.
  std::mutex m_publishLock;
  std::mutex m_handedOverLock;
  std::deque<mqtt::message_ptr> m_handedOver;  // guarded by m_handedOverLock
  mutable std::mutex m_roomLock;
  mutable std::condition_variable m_room;

  LinuxLib::TaskThread m_tasks;
};
