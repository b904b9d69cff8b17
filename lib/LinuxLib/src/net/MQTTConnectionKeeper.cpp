#include "net/MQTTConnectionKeeper.h"

#include <thread>

#include "core/Utils.h"

using LinuxLib::Log;
using LinuxLib::Utils;

namespace MQTT {

namespace {

constexpr int kRetryMs = 2000;
constexpr int kStopGraceMs = 200;

}  // namespace

ConnectionKeeper::ConnectionKeeper(MQTTClientListener* listener, const ClientSettings& settings)
    : m_settings(settings), m_connection(std::make_unique<MQTTClient>(listener)) {}

void ConnectionKeeper::connect(const Config& config) {
  std::string clientId = config.getClientId();
  if (clientId.empty()) clientId = Utils::getProcessId();
  const std::string url = config.getUrl();
  m_settings.log(Log::Info, "Connecting to broker:%s with clientId: %s).", url.c_str(), clientId.c_str());
  m_connection->setClientId(clientId);
  m_connection->setUrl(url);
  m_connection->setUsername(config.getUsername());
  m_connection->setPassword(config.getPassword());
  m_connection->setKeepAlive(static_cast<int>(config.getKeepAlive()));
  m_connection->setLogEnabled(config.getLogLowLevel());
  if (url.rfind("ssl://", 0) == 0) {
    // The broker must prove who it is: a certificate from a trusted CA naming its host.
    m_connection->setTrustStore(config.getCaFile());
    m_connection->setVerifyHostName(true);
    m_connection->setEnableServerCertAuth(true);
  }
  m_connection->connect();
}

void ConnectionKeeper::disconnect() {
  // Never on the library's thread, which is the one that handles those messages.
  if (!MQTTClient::inLibraryCallback()) std::this_thread::sleep_for(std::chrono::milliseconds(kStopGraceMs));
  m_running = false;
  m_connection->disconnect(0);
}

void ConnectionKeeper::close() {
  m_tasks.stop();
  m_connection->close();
}

void ConnectionKeeper::reconnectLater() {
  if (!m_running) return;
  m_tasks.postAfter(kRetryMs, [this] {
    if (m_running) m_connection->connect();
  });
}

void ConnectionKeeper::subscribeLater(const std::string& topic) {
  m_tasks.postAfter(kRetryMs, [this, topic] {
    if (m_running) m_connection->subscribe(topic, 0);
  });
}

void ConnectionKeeper::unsubscribeLater(const std::string& topic) {
  m_tasks.postAfter(kRetryMs, [this, topic] {
    if (m_running) m_connection->unsubscribe(topic);
  });
}

bool ConnectionKeeper::subscribe(const std::string& topic, const char* line) {
  if (!m_running) return true;
  if (line) m_settings.logSubscription(line, topic);
  return m_connection->subscribe(topic, 0);
}

bool ConnectionKeeper::unsubscribe(const std::string& topic) {
  return !m_running || m_connection->unsubscribe(topic);
}

bool ConnectionKeeper::send(const Message& message, bool relative) {
  const std::string topic = relative ? Utils::combinePath(m_settings.base(), message.topic) : message.topic;
  const bool sent = m_connection->publish(topic, message.payload, toMqttLevel(message.qos),
                                          message.retained == Retained::Yes);
  m_settings.logPublished(Log::Info, message);
  return sent;
}

}  // namespace MQTT
