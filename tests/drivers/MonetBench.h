#pragma once
// A Monet terminal model on loopback sockets, and the driver settings that reach it. The
// terminal takes 127.0.0.2 with free ports; where that address cannot be bound, 127.0.0.1.
// The host side listens on free ports of 127.0.0.1.

#include <memory>
#include <string>

#include "NFC/Drivers/Monet/Settings.h"
#include "sim/models/readers/MonetDevice.h"
#include "sim/models/readers/MonetTerminal.h"
#include "tests/support/TestSupport.h"

namespace MonetTest {

struct TerminalBench {
  TerminalBench()
      : address(Sim::secondLoopbackAddressUsable() ? "127.0.0.2" : "127.0.0.1"),
        hostBPort(TestSupport::freeLoopbackPort()),
        hostNPort(TestSupport::freeLoopbackPort()),
        terminal(std::make_shared<Sim::MonetTerminal>()),
        device(std::make_unique<Sim::MonetDevice>(Sim::MonetDevice::Endpoints{address, 0, 0, 0, hostBPort, hostNPort},
                                                  terminal)) {}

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

}  // namespace MonetTest
