#pragma once
// A Monet terminal on loopback sockets: the B- and N-protocol on two UDP ports and the side
// channel on a TCP port, all bound to the terminal's address. Answers to datagrams go to the
// sender's address at the host's listening port for that protocol. One thread serves all
// three and sends the terminal's notifications as they come due.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/models/readers/MonetTerminal.h"

namespace Sim {

class MonetDevice {
 public:
  struct Endpoints {
    std::string address = "127.0.0.2";
    uint16_t bPort = 33333;  // 0: any free port
    uint16_t nPort = 33332;
    uint16_t sidePort = 33330;
    // Where the host listens for the answers; 0: the protocol's own port number.
    uint16_t hostBPort = 0;
    uint16_t hostNPort = 0;
  };

  // Throws std::runtime_error when a socket cannot be bound.
  MonetDevice(Endpoints endpoints, std::shared_ptr<MonetTerminal> terminal);
  ~MonetDevice();
  MonetDevice(const MonetDevice&) = delete;
  MonetDevice& operator=(const MonetDevice&) = delete;

  // The ports as bound (free ones filled in).
  const Endpoints& endpoints() const { return m_endpoints; }

  // Runs `action` on the terminal between two exchanges; notifications it queued go out at once.
  template <typename Action>
  auto locked(Action&& action) {
    const Waker waker(*this);
    std::lock_guard<std::mutex> lock(m_mutex);
    return action(*m_terminal);
  }

  // Whether a host is connected to the side channel.
  bool sideChannelConnected() const { return m_sideClient >= 0; }

 private:
  struct Waker {
    explicit Waker(MonetDevice& device) : device(device) {}
    ~Waker() { device.wake(); }
    MonetDevice& device;
  };

  // Ends the serving thread's wait, so that it looks for notifications now.
  void wake();
  void run();
  void serveDatagram(int socket, MonetTerminal::Channel channel, uint16_t hostPort);
  void serveSideChannel();
  void sendFrame(const Bytes& body);
  void closeSideClient();

  Endpoints m_endpoints;
  std::shared_ptr<MonetTerminal> m_terminal;
  std::mutex m_mutex;
  int m_bSocket = -1;
  int m_nSocket = -1;
  int m_listenSocket = -1;
  int m_wakePipe[2] = {-1, -1};
  std::atomic<int> m_sideClient{-1};
  Bytes m_pending;  // side-channel bytes of a frame not yet whole
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Whether 127.0.0.2 can be bound here (some sandboxes only have 127.0.0.1).
bool secondLoopbackAddressUsable();

}  // namespace Sim
