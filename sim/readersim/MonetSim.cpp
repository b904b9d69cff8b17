#include "sim/readersim/MonetSim.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/models/readers/MonetDevice.h"
#include "sim/readersim/ControlLoop.h"
#include "sim/readersim/ModelFiles.h"

namespace Sim {

namespace {

struct MonetOptions {
  MonetDevice::Endpoints endpoints;
  bool addressGiven = false;
  std::vector<std::string> cards;
  std::vector<std::string> sams;
  std::string version;
};

uint16_t portOf(const std::string& option, const std::string& text) {
  try {
    const unsigned long port = std::stoul(text);
    if (port <= 0xFFFF) return static_cast<uint16_t>(port);
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(option + ": not a port number: " + text);
}

MonetOptions parseMonet(int argc, char** argv) {
  MonetOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
      return argv[++i];
    };
    if (option == "--address") {
      options.endpoints.address = value();
      options.addressGiven = true;
    } else if (option == "--b-port") {
      options.endpoints.bPort = portOf(option, value());
    } else if (option == "--n-port") {
      options.endpoints.nPort = portOf(option, value());
    } else if (option == "--side-port") {
      options.endpoints.sidePort = portOf(option, value());
    } else if (option == "--host-b-port") {
      options.endpoints.hostBPort = portOf(option, value());
    } else if (option == "--host-n-port") {
      options.endpoints.hostNPort = portOf(option, value());
    } else if (option == "--card") {
      options.cards.push_back(value());
    } else if (option == "--sam") {
      options.sams.push_back(value());
    } else if (option == "--version") {
      options.version = value();
    } else {
      throw std::invalid_argument("unknown option " + option);
    }
  }
  if (options.sams.size() > MonetTerminal::kSlots) throw std::invalid_argument("at most four SAMs");
  // Where the second loopback address cannot be bound, the terminal takes free ports on the first.
  if (!options.addressGiven && !secondLoopbackAddressUsable()) {
    const uint16_t b = options.endpoints.bPort, n = options.endpoints.nPort;
    options.endpoints = MonetDevice::Endpoints{"127.0.0.1", 0, 0, 0, b, n};
  }
  return options;
}

std::string control(MonetDevice& device, const std::string& command, std::istream& words) {
  return device.locked([&](MonetTerminal& terminal) -> std::string {
    if (command == "tap") {
      size_t index = 0;
      if (!(words >> index)) return "error: tap needs a card number";
      return terminal.tapCard(index) ? "ok" : "error: no card " + std::to_string(index) + " in the field";
    }
    if (command == "pay") {
      MonetTerminal::PaymentTap tap;
      unsigned error = 0;
      if (!(words >> tap.token)) return "error: pay needs a token in hex";
      if (words >> error) tap.errorNumber = static_cast<uint8_t>(error);
      try {
        terminal.tapPaymentCard(tap);
      } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
      }
      return "ok";
    }
    if (command == "notify") {
      std::string hex;
      if (!(words >> hex)) return "error: notify needs the notification in hex";
      try {
        terminal.notify(fromHex(hex));
      } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
      }
      return "ok";
    }
    if (command == "remove") {
      size_t index = 0;
      if (!(words >> index) || index >= terminal.cards().size()) return "error: remove needs a card number";
      terminal.cards()[index]->remove();
      return "ok";
    }
    return "error: unknown command '" + command + "'";
  });
}

}  // namespace

const char* monetUsage() {
  return "       tessan-readersim monet [--address A] [--b-port P] [--n-port P] [--side-port P]\n"
         "                        [--host-b-port P] [--host-n-port P] [--card STATE.json]...\n"
         "                        [--sam STATE.json]... [--version TEXT]\n"
         "  The Monet payment terminal: B-protocol on UDP 33333, N-protocol on UDP 33332 and\n"
         "  the side channel on TCP 33330 at 127.0.0.2 (port 0: a free one; without 127.0.0.2,\n"
         "  free ports on 127.0.0.1). Answers go to the sender at the host ports (default: the\n"
         "  same numbers). SAMs go into slots 1 to 4. Prints 'device: A b=P n=P side=P', then\n"
         "  reads commands: tap N | remove N | pay TOKENHEX [ERROR] | notify HEX | quit\n";
}

int runMonetReaderSim(int argc, char** argv, const volatile int& stop) {
  const MonetOptions options = parseMonet(argc, argv);
  auto terminal = std::make_shared<MonetTerminal>();
  if (!options.version.empty()) terminal->setVersion(options.version);
  for (const std::string& path : options.cards) terminal->addCard(ModelFiles::loadCard(path));
  for (size_t slot = 0; slot < options.sams.size(); ++slot) {
    ModelFiles::SamFile sam = ModelFiles::loadSam(options.sams[slot]);
    terminal->insertSam(static_cast<int>(slot) + 1, sam.model, sam.atr);
  }
  MonetDevice device(options.endpoints, terminal);
  const MonetDevice::Endpoints& bound = device.endpoints();
  std::cout << "device: " << bound.address << " b=" << bound.bPort << " n=" << bound.nPort
            << " side=" << bound.sidePort << std::endl;

  ControlLoop::serve(
      [&device](const std::string& command, std::istream& words) { return control(device, command, words); }, stop);
  return 0;
}

}  // namespace Sim
