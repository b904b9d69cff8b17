#pragma once
// An MQTT client's listener told nothing it cares about: a peer written for a test or a benchmark
// overrides only what it does something with.

#include <string>

#include "net/MQTTClientListener.h"

namespace TestSupport {

class QuietMqttListener : public MQTTClientListener {
 public:
  void onConnected() override {}
  void onDisconnected() override {}
  void onSubscribed(const std::string&) override {}
  void onUnsubscribed(const std::string&) override {}
  void onMessageSent(int) override {}
  void onMessageDelivered(int) override {}
  void onMessageReceived(const std::string&, const std::string&, int, bool) override {}
  void onConnectFailed(const std::string&) override {}
  void onSubscribeFailed(const std::string&) override {}
  void onUnsubscribeFailed(const std::string&) override {}
  void onMessageSendFailed(int) override {}
};

}  // namespace TestSupport
