#pragma once
// A Monet terminal model on loopback sockets, and the driver settings that reach it. The
// terminal takes 127.0.0.2 with free ports; where that address cannot be bound, 127.0.0.1.
// The host side listens on free ports of 127.0.0.1. The PPP link's programs are stand-ins in a
// scratch folder: setserial, pppd and the service restart record their arguments (the last two
// their process ids too), and pppd raises the link by writing the interface's flags file (or never does, and
// waits to be ended).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "NFC/Drivers/Monet/Settings.h"
#include "sim/models/cards/CardFactory.h"
#include "sim/models/readers/MonetDevice.h"
#include "sim/models/readers/MonetTerminal.h"
#include "tests/support/TestSupport.h"

namespace MonetTest {

// Two distinct UDP ports of 127.0.0.1 that were free a moment ago: both are held at once, so
// they cannot come out the same. They are taken below the kernel's ephemeral range: a socket
// bound or connected without a port (the bench's own clients, a test beside this one) is given
// one from that range, and could otherwise be given a port picked here before the host side
// listens on it.
inline std::pair<uint16_t, uint16_t> freeUdpPortPair() {
  unsigned ephemeralStart = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralStart;
  const unsigned lowest = 10000;
  if (ephemeralStart <= lowest + 2) throw std::runtime_error("no UDP ports below the ephemeral range");
  std::mt19937 generator(std::random_device{}());
  std::uniform_int_distribution<unsigned> pick(lowest, ephemeralStart - 1);
  int sockets[2] = {::socket(AF_INET, SOCK_DGRAM, 0), ::socket(AF_INET, SOCK_DGRAM, 0)};
  uint16_t ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    for (int attempt = 0; attempt < 200 && ports[i] == 0; ++attempt) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(pick(generator)));
      if (::bind(sockets[i], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        ports[i] = ntohs(address.sin_port);
    }
  }
  for (int socket : sockets) ::close(socket);
  if (ports[0] == 0 || ports[1] == 0) throw std::runtime_error("no free UDP port on 127.0.0.1");
  return {ports[0], ports[1]};
}

struct TerminalBench {
  TerminalBench() : TerminalBench(freeUdpPortPair()) {}
  explicit TerminalBench(std::pair<uint16_t, uint16_t> hostPorts)
      : address(Sim::secondLoopbackAddressUsable() ? "127.0.0.2" : "127.0.0.1"),
        hostBPort(hostPorts.first),
        hostNPort(hostPorts.second),
        terminal(std::make_shared<Sim::MonetTerminal>()),
        device(std::make_unique<Sim::MonetDevice>(
            Sim::MonetDevice::Endpoints{address, 0, 0, 0, hostBPort, hostNPort}, terminal)) {}

  // The driver's settings for this terminal.
  Monet::Settings settings() const {
    Monet::Settings s;
    s.terminalAddress = address;
    s.listenAddress = "127.0.0.1";
    s.bProtocolPort = device->endpoints().bPort;
    s.nProtocolPort = device->endpoints().nPort;
    s.sideChannelPort = device->endpoints().sidePort;
    s.bProtocolListenPort = hostBPort;
    s.nProtocolListenPort = hostNPort;
    return s;
  }

  template <typename Action>
  auto locked(Action&& action) {
    return device->locked(std::forward<Action>(action));
  }

  std::string address;
  uint16_t hostBPort;
  uint16_t hostNPort;
  std::shared_ptr<Sim::MonetTerminal> terminal;
  std::unique_ptr<Sim::MonetDevice> device;
};

// The example DESFire EV1 card with a plain linear record file 2 (free access) in its
// application A1B2C3, for relayed WriteRecords.
inline std::shared_ptr<Sim::CardModel> desfireWithRecordFile(unsigned recordSize) {
  Sim::Json state = Sim::loadJsonFile(TestSupport::sourceDir() / "sim/examples/desfire-ev1.json");
  Sim::Json& file = state["applications"]["A1B2C3"]["files"]["2"];
  file["type"] = 3u;
  file["commSet"] = 0u;
  file["access"] = 0xEEEEu;
  file["recordSize"] = recordSize;
  file["maxRecords"] = 2u;
  file["records"] = Sim::Json::array();
  return Sim::loadCard(state);
}

struct LinkStubs {
  // The end of a stand-in that never ends by itself: it waits, its output closed, until it is
  // stopped or the test process that started it through the driver is gone, so that a test
  // that aborts leaves none running, nor holding the test's output open.
  static constexpr const char* UntilStopped = "exec >/dev/null 2>&1\nwhile kill -0 $PPID; do sleep 0.2; done\n";

  explicit LinkStubs(bool pppComesUp) {
    const std::string folder = dir.path().string();
    script("setserial", "echo \"$@\" >> " + folder + "/setserial.args\n");
    // The service restart: one that ends at once and one that never ends by itself.
    script("restart", "echo $$ > " + folder + "/restart.pid\necho \"$@\" >> " + folder + "/restart.args\n");
    script("restart-hangs", "echo $$ > " + folder + "/restart.pid\n" + UntilStopped);
    const std::string record = "echo \"$@\" >> " + folder + "/pppd.args\necho $$ > " + folder + "/pppd.pid\n";
    if (pppComesUp)
      script("pppd", record + "mkdir -p " + folder + "/ppp0\necho 0x1091 > " + folder + "/ppp0/flags\n");
    else
      script("pppd", record + UntilStopped);
  }

  // The terminal's settings with these programs, short waits and a configuration file in the folder.
  Monet::Settings settings(Monet::Settings s) const {
    s.configFile = (dir.path() / "tessan.conf").string();
    s.pppInterfaceDir = (dir.path() / "ppp0").string();
    s.setserialProgram = (dir.path() / "setserial").string();
    s.pppdProgram = (dir.path() / "pppd").string();
    // Up to 5 s for the stand-in pppd (a shell) to raise the link on a loaded machine.
    s.pppPollRounds = 250;
    s.pppPollMs = 20;
    s.pppdStopGraceMs = 1000;
    s.restartCommand = {(dir.path() / "restart").string(), "tessan"};
    s.firstEnableDelayMs = 100;
    s.transactionTimeoutMs = 300;
    return s;
  }

  // What a stand-in wrote, empty when it wrote nothing.
  std::string recorded(const std::string& name) const {
    const auto path = dir.path() / name;
    return std::filesystem::exists(path) ? TestSupport::readFile(path) : "";
  }

  TestSupport::TempDir dir;

 private:
  void script(const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    TestSupport::writeFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
};

// Holds the terminal as a process stopped by a signal, after `first` ran on it: it serves
// nothing until released, then answers what came meanwhile.
class HeldTerminal {
 public:
  explicit HeldTerminal(TerminalBench& bench, std::function<void()> first = {})
      : m_thread([this, &bench, first = std::move(first)] {
          bench.locked([&](Sim::MonetTerminal&) {
            if (first) first();
            std::unique_lock lock(m_lock);
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
          });
        }) {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_held; });
  }
  ~HeldTerminal() { release(); }
  void release() {
    {
      std::lock_guard lock(m_lock);
      m_released = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_released = false;
  std::thread m_thread;
};

}  // namespace MonetTest
