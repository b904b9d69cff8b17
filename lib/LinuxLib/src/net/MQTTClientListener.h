#pragma once
// What an owner of an MQTTClient is told. Every call runs on a thread of the MQTT library,
// which all clients of the process share: an implementation must return quickly and
// must never sleep or wait there.

#include <string>

class MQTTClientListener {
 public:
  virtual ~MQTTClientListener() = default;

  virtual void onConnected() = 0;
  // An established connection was lost, or a requested disconnect completed.
  virtual void onDisconnected() = 0;
  virtual void onSubscribed(const std::string& topic) = 0;
  virtual void onUnsubscribed(const std::string& topic) = 0;
  virtual void onMessageSent(int id) = 0;
  virtual void onMessageDelivered(int id) = 0;
  virtual void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                                 bool retained) = 0;
  virtual void onConnectFailed(const std::string& reason) = 0;
  virtual void onSubscribeFailed(const std::string& topic) = 0;
  virtual void onUnsubscribeFailed(const std::string& topic) = 0;
  virtual void onMessageSendFailed(int id) = 0;
};
