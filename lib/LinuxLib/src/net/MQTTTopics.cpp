#include "net/MQTTTopics.h"

#include "core/String.h"

namespace MQTT {

using LinuxLib::String;

bool carriesSecrets(const std::string& topic) {
  return topic.rfind("sam/", 0) == 0 || topic.find("/sam/") != std::string::npos;
}

bool topicMatch(const std::string& topic, std::string filter) {
  if (topic == filter) return true;
  const bool hasPlus = filter.find('+') != std::string::npos;
  const bool endsInHash = !filter.empty() && filter.back() == '#';
  if (!hasPlus) {
    if (!endsInHash) return false;
    filter.pop_back();
    if (!filter.empty() && filter.back() == '/') filter.pop_back();
    return topic.rfind(filter, 0) == 0;
  }
  const auto filterLevels = String::tokenizeV(filter, "/");
  const auto topicLevels = String::tokenizeV(topic, "/");
  if (filterLevels.size() != topicLevels.size() && !endsInHash) return false;
  if (filterLevels.empty()) return true;
  if (topicLevels.size() < filterLevels.size()) {
    for (const auto& level : filterLevels) {
      if (level.back() == '#') return true;
      if (level.back() != '+') return false;
    }
    return true;
  }
  for (size_t i = 0; i < filterLevels.size(); ++i) {
    const auto& level = filterLevels[i];
    if (level.back() == '#') return true;
    if (level != topicLevels[i] && level.back() != '+') return false;
  }
  return true;
}

std::string removeTopicPart(const std::string& topic, const std::string& part) {
  if (topic.empty() || part.empty()) return topic;
  auto at = topic.find(part);
  if (at == std::string::npos) return topic;
  std::string result = topic;
  result.erase(at, part.size());
  for (auto slashes = result.find("//"); slashes != std::string::npos; slashes = result.find("//"))
    result.erase(slashes, 1);
  if (!result.empty() && result.front() == '/') result.erase(0, 1);
  return result;
}

}  // namespace MQTT
