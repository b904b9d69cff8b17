#pragma once
// The topic handlers of a request/response client: commands on topics relative to the
// base, commands on absolute topics and named request handlers, each keyed by a topic
// filter. A filter registered twice keeps its first handler. Lookups hand out copies, so
// handlers always run with the lock released.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/MQTTMessage.h"

namespace MQTT {

class HandlerRegistry {
 public:
  using CommandHandler = std::function<void(const Message&)>;
  // (name, payload, id) -> reply text
  using RequestHandler =
      std::function<std::string(const std::string&, const std::string&, const std::string&)>;

  template <typename Handler>
  struct Found {
    std::string filter;
    Handler handler;
    explicit operator bool() const { return static_cast<bool>(handler); }
  };

  void addCommand(const std::string& topic, CommandHandler handler, bool relative);
  // False when nothing was registered under the topic.
  bool removeCommand(const std::string& topic, bool relative);
  void addRequest(const std::string& name, RequestHandler handler);
  bool removeRequest(const std::string& name);

  // The first filter, in order, that matches the topic (relative or absolute) or the name.
  Found<CommandHandler> findCommand(const std::string& topic, bool relative) const;
  Found<RequestHandler> findRequest(const std::string& name) const;

  // The filters as registered, in order, for subscribing them again.
  struct Filters {
    std::vector<std::string> absoluteCommands;
    std::vector<std::string> relativeCommands;
    std::vector<std::string> requests;
  };
  Filters filters() const;

 private:
  using Commands = std::map<std::string, CommandHandler>;
  Commands& commands(bool relative) { return relative ? m_relativeCommands : m_absoluteCommands; }
  const Commands& commands(bool relative) const { return relative ? m_relativeCommands : m_absoluteCommands; }

  mutable std::mutex m_lock;
  Commands m_relativeCommands;
  Commands m_absoluteCommands;
  std::map<std::string, RequestHandler> m_requests;
};

}  // namespace MQTT
