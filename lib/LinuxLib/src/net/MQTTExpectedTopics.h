#pragma once
// Topics (or request targets) on which a client awaits answers. An entry lives while it is
// registered by hand or while at least one call waits on it; the broker subscription is
// made when it appears and dropped when it goes.
//
// The lock is held from the change of an entry to the broker change it causes, so the
// broker sees them in the same order: a call ending as another starts never unsubscribes
// the new one. The broker change only queues work with the MQTT library, which never calls
// back into the client while holding anything this lock waits for.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace MQTT {

class ExpectedTopics {
 public:
  using BrokerChange = std::function<bool()>;

  // Notes the key, by a call or by hand; a new key runs subscribe and gives its result.
  bool add(const std::string& key, bool byCall, const BrokerChange& subscribe);
  // Takes back one call's or the hand registration's claim; the last claim runs
  // unsubscribe and gives its result.
  bool remove(const std::string& key, bool byCall, const BrokerChange& unsubscribe);
  bool contains(const std::string& key) const;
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
