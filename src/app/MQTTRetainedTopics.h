#pragma once
// The retained topics that mirror the card manager, "status" and "info". Several threads
// publish them: the one that sees the broker connect, the service's (the "status/get" and
// "info/get" commands) and those that emit the manager's events. A message made before a
// change and handed to the client after the change's own message would stay with the broker
// as the topic's value ("Initializing" kept while the manager is Idle). So each message is
// made and handed to the client in one turn, under one lock: the broker receives them in the
// order they were made, and the one it keeps is the newest.

#include <functional>
#include <mutex>
#include <utility>

#include "Korvel/Manager/Manager.h"
#include "Korvel/Values/Info.h"
#include "src/app/MQTTMessages.h"

namespace IPC::MQTT {

class RetainedTopics {
 public:
  // Where the manager's present status and information are read (the manager itself).
  struct Sources {
    std::function<RFID::Manager::Status()> status;
    std::function<RFID::Info()> info;
  };
  using Publish = std::function<void(const Message&)>;

  RetainedTopics(Sources sources, Publish publish)
      : m_sources(std::move(sources)), m_publish(std::move(publish)) {}

  // The manager's status and information as they are when the call's turn comes.
  void publishStatus();
  void publishInfo();
  // Information the manager announced, as its signal gives it.
  void publishInfo(const RFID::Info& info);

 private:
  // Makes one message and publishes it in one turn.
  void publishInTurn(const std::function<Message()>& make);

  Sources m_sources;
  Publish m_publish;
  std::mutex m_turn;
};

}  // namespace IPC::MQTT
