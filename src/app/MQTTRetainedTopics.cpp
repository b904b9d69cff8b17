#include "src/app/MQTTRetainedTopics.h"

namespace IPC::MQTT {

void RetainedTopics::publishStatus() {
  publishInTurn([this] { return makeStatusMessage(m_sources.status()); });
}

void RetainedTopics::publishInfo() {
  publishInTurn([this] { return makeInfoMessage(m_sources.info()); });
}

void RetainedTopics::publishInfo(const RFID::Info& info) {
  publishInTurn([&info] { return makeInfoMessage(info); });
}

void RetainedTopics::publishInTurn(const std::function<Message()>& make) {
  // Made inside the turn: a message made before it could be overtaken by a newer one.
  std::lock_guard turn(m_turn);
  m_publish(make());
}

}  // namespace IPC::MQTT
