#pragma once
// The PPP link to the terminal: whether its interface is up, and starting pppd on the serial
// line when it is not. The driver keeps the pppd it started and ends only that process.

#include <sys/types.h>

#include <memory>
#include <string>

#include "NFC/Drivers/Monet/Processes.h"
#include "NFC/Drivers/Monet/Settings.h"

namespace Monet {

class PppLink {
 public:
  PppLink(const Settings& settings, std::shared_ptr<Processes> processes);

  bool exists() const;
  // The interface's flags text has the up bit set (its sixth character is '1', as in 0x1091).
  bool isUp() const;
  // Brings the link up on `device` (an absolute path to a character device), starting pppd
  // when it is not up already; false when it does not come up in time (pppd is then ended).
  bool start(const std::string& device, int baudRate);
  // The pppd this object started, while it runs.
  pid_t daemon() const { return m_pppd; }

 private:
  bool waitUntilUp();
  void stopDaemon();

  const Settings& m_settings;
  std::shared_ptr<Processes> m_processes;
  pid_t m_pppd = -1;
};

}  // namespace Monet
