#pragma once
// What both remote terminal devices do around their command side: answer one request payload
// (a search waits for a card as long as the request's time-out allows), take a firmware file
// through a real rz, and give the terminal's word afterwards.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sim/models/readers/RemoteTerminal.h"

namespace Sim {

class RemoteDevice {
 public:
  // What the terminal says once a firmware download has ended.
  enum class FirmwareAnswer {
    Confirm,        // result 0 and the reboot flag; result 1 when rz failed
    Silent,         // nothing
    ReceiverAgain,  // "rz", as a receiver that starts again
  };

  struct Firmware {
    std::string directory = ".";  // where rz stores the file
    FirmwareAnswer answer = FirmwareAnswer::Confirm;
    bool rebootRequired = true;
    std::chrono::seconds bound{600};
    // How fast the host's bytes reach rz; 0: as fast as they come.
    unsigned bytesPerSecond = 0;
  };

  explicit RemoteDevice(std::shared_ptr<RemoteTerminal> terminal) : m_terminal(std::move(terminal)) {}

  // Runs `action` on the terminal (and the cards and SAMs behind it) between two exchanges.
  template <typename Action>
  auto locked(Action&& action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return action(*m_terminal);
  }

  void setFirmware(Firmware firmware);
  // Downloads that went through rz, and the last one's result.
  int downloads() const { return m_downloads; }
  // Bytes that crossed the line so far, both directions.
  size_t lineBytes() const { return m_lineBytes; }

 protected:
  // The reply payload to one request, or nothing when the terminal stays silent.
  std::optional<Bytes> handle(const Bytes& request);
  // Relays a download on `lineFd` to rz, then gives the terminal's word as wire bytes.
  Bytes download(int lineFd, const Bytes& alreadyRead);

  std::shared_ptr<RemoteTerminal> m_terminal;
  std::mutex m_mutex;
  std::atomic<size_t> m_lineBytes{0};
  std::atomic<bool> m_stop{false};

 private:
  Firmware m_firmware;
  std::atomic<int> m_downloads{0};
};

}  // namespace Sim
