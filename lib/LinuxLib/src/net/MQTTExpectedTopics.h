#pragma once
// Topics (or request targets) on which a client awaits answers. An entry lives while it is
// registered by hand or while at least one call waits on it; its owner subscribes it at
// the broker when it appears and unsubscribes it when it goes.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace MQTT {

class ExpectedTopics {
 public:
  // Notes a claim on the key, by a call or by hand; true when the key is new.
  bool add(const std::string& key, bool byCall);
  // Takes back one call's or the hand registration's claim; true when that was the last
  // claim and the key is gone.
  bool remove(const std::string& key, bool byCall);
  // Whether any key, used as a topic filter, matches the topic.
  bool anyMatches(const std::string& topic) const;
  std::vector<std::string> keys() const;

 private:
  struct Claims {
    bool registered = false;
    int calls = 0;
  };

  mutable std::mutex m_lock;
  std::map<std::string, Claims> m_entries;
};

}  // namespace MQTT
