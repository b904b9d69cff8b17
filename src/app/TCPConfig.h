#pragma once
// The "tcp" section: whether the TCP card service runs, its port, and whether it listens on
// the loopback address only.

#include "src/app/JsonSection.h"

namespace IPC::TCP {

class Config : public JsonSection {
 public:
  Config();
  explicit Config(const nlohmann::json& section);

  static nlohmann::json defaults();

  bool enabled() const { return get<bool>("enabled"); }
  int listenPort() const { return get<int>("listen_port"); }
  bool localonly() const { return get<bool>("localonly"); }
  void setListenPort(int port) { set("listen_port", port); }
  void setLocalonly(bool localonly) { set("localonly", localonly); }

  // The port must be a whole number from 1 to 65535 (1415 and 1415.0 alike).
  void check() const override;
};

}  // namespace IPC::TCP
