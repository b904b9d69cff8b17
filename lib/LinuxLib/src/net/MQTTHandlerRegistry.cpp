#include "net/MQTTHandlerRegistry.h"

#include "net/MQTTTopics.h"

namespace MQTT {

namespace {

template <typename Map>
std::vector<std::string> keysOf(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

template <typename Handler>
HandlerRegistry::Found<Handler> firstMatch(const std::map<std::string, Handler>& map, const std::string& topic) {
  for (const auto& [filter, handler] : map)
    if (topicMatch(topic, filter)) return {filter, handler};
  return {};
}

}  // namespace

void HandlerRegistry::addCommand(const std::string& topic, CommandHandler handler, bool relative) {
  std::lock_guard lock(m_lock);
  commands(relative).emplace(topic, std::move(handler));
}

bool HandlerRegistry::removeCommand(const std::string& topic, bool relative) {
  std::lock_guard lock(m_lock);
  return commands(relative).erase(topic) != 0;
}

void HandlerRegistry::addRequest(const std::string& name, RequestHandler handler) {
  std::lock_guard lock(m_lock);
  m_requests.emplace(name, std::move(handler));
}

bool HandlerRegistry::removeRequest(const std::string& name) {
  std::lock_guard lock(m_lock);
  return m_requests.erase(name) != 0;
}

HandlerRegistry::Found<HandlerRegistry::CommandHandler> HandlerRegistry::findCommand(const std::string& topic,
                                                                                   bool relative) const {
  std::lock_guard lock(m_lock);
  return firstMatch(commands(relative), topic);
}

HandlerRegistry::Found<HandlerRegistry::RequestHandler> HandlerRegistry::findRequest(const std::string& name) const {
  std::lock_guard lock(m_lock);
  return firstMatch(m_requests, name);
}

HandlerRegistry::Filters HandlerRegistry::filters() const {
  std::lock_guard lock(m_lock);
  return {keysOf(m_absoluteCommands), keysOf(m_relativeCommands), keysOf(m_requests)};
}

}  // namespace MQTT
