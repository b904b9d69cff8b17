#pragma once
// Keeps a request/response client's connection while the client runs: starts it from the
// settings, takes it down, tries again 2 s after each loss or failed attempt, repeats
// refused (un)subscriptions, and passes the client's broker traffic through only while
// running. Timed and slow work runs on its own task thread, never on the MQTT library's
// threads, which every client of the process shares.

#include <atomic>
#include <memory>
#include <string>

#include "core/Semaphore.h"
#include "net/MQTTClient.h"
#include "net/MQTTClientListener.h"
#include "net/MQTTClientSettings.h"
#include "net/MQTTMessage.h"
#include "core/TaskThread.h"

namespace MQTT {

class ConnectionKeeper {
 public:
  ConnectionKeeper(MQTTClientListener* listener, const ClientSettings& settings);
  ~ConnectionKeeper() { close(); }
  ConnectionKeeper(const ConnectionKeeper&) = delete;
  ConnectionKeeper& operator=(const ConnectionKeeper&) = delete;

  // Marks the client running; false when it ran already.
  bool markRunning() { return !m_running.exchange(true); }
  // Hands the settings to the connection and starts an attempt.
  void connect(const Config& config);
  // Lets messages on their way be handled, then takes the connection down.
  void disconnect();
  // Ends the task thread and the connection; nothing calls back afterwards, and the
  // traffic calls fail as on a client that never connected.
  void close();

  bool running() const { return m_running; }
  bool connected() const { return m_connection->isConnected(); }
  std::string url() const { return m_connection->url(); }

  // A new attempt 2 s from now, while running.
  void reconnectLater();
  // Another try at a refused (un)subscription 2 s from now, while running.
  void subscribeLater(const std::string& topic);
  void unsubscribeLater(const std::string& topic);
  void post(LinuxLib::TaskThread::Task task) { m_tasks.post(std::move(task)); }

  // A connection was established; the client waits for it in waitConnected.
  void signalConnected() { m_connectedSemaphore.Post(); }
  bool waitConnected(int ms) { return m_connectedSemaphore.Wait(ms); }

  // Broker traffic of the client. (Un)subscriptions go out only while running (true
  // otherwise: the next connection makes them); line, when given, is the subscription log line.
  bool subscribe(const std::string& topic, const char* line);
  bool unsubscribe(const std::string& topic);
  // Relative topics are joined to the base.
  bool send(const Message& message, bool relative);

 private:
  const ClientSettings& m_settings;
  std::atomic<bool> m_running{false};
  LinuxLib::Semaphore m_connectedSemaphore{"", 0, 1};
  const std::unique_ptr<MQTTClient> m_connection;
  LinuxLib::TaskThread m_tasks;
};

}  // namespace MQTT
