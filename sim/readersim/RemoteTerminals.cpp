#include "sim/readersim/RemoteTerminals.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sim/models/readers/CVendDevice.h"
#include "sim/models/readers/T2151Device.h"
#include "sim/readersim/ControlLoop.h"
#include "sim/readersim/ModelFiles.h"

namespace Sim::RemoteTerminals {

namespace {

struct Options {
  RemoteTerminal::Family family = RemoteTerminal::Family::T2151;
  std::vector<std::string> cards;
  std::vector<std::string> sams;
  std::string link;
  unsigned speed = 115200;
  bool refuseSpeedChange = false;
  uint16_t port = 0;
  CVendDevice::Mode mode = CVendDevice::Mode::Answer;
  RemoteDevice::Firmware firmware;
};

unsigned number(const std::string& option, const std::string& text, unsigned max) {
  size_t end = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &end, 10);
  } catch (const std::exception&) {
    end = 0;
  }
  if (end == 0 || end != text.size() || value > max)
    throw std::invalid_argument(option + ": not a number up to " + std::to_string(max) + ": " + text);
  return static_cast<unsigned>(value);
}

Options parse(int argc, char** argv) {
  Options options;
  const std::string family = argv[1];
  options.family = family == "cvend" ? RemoteTerminal::Family::CVend : RemoteTerminal::Family::T2151;
  const bool t2151 = options.family == RemoteTerminal::Family::T2151;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
      return argv[++i];
    };
    if (option == "--card") {
      options.cards.push_back(value());
    } else if (option == "--sam") {
      options.sams.push_back(value());
    } else if (option == "--firmware-dir") {
      options.firmware.directory = value();
    } else if (option == "--firmware-answer") {
      const std::string answer = value();
      if (answer == "confirm")
        options.firmware.answer = RemoteDevice::FirmwareAnswer::Confirm;
      else if (answer == "silent")
        options.firmware.answer = RemoteDevice::FirmwareAnswer::Silent;
      else if (answer == "rz")
        options.firmware.answer = RemoteDevice::FirmwareAnswer::ReceiverAgain;
      else
        throw std::invalid_argument("--firmware-answer must be confirm, silent or rz");
    } else if (option == "--no-reboot") {
      options.firmware.rebootRequired = false;
    } else if (t2151 && option == "--speed") {
      options.speed = number(option, value(), 921600);
    } else if (t2151 && option == "--refuse-speed-change") {
      options.refuseSpeedChange = true;
    } else if (t2151 && option == "--link") {
      options.link = value();
    } else if (!t2151 && option == "--port") {
      options.port = static_cast<uint16_t>(number(option, value(), 65535));
    } else if (!t2151 && option == "--mode") {
      const std::string mode = value();
      if (mode == "answer")
        options.mode = CVendDevice::Mode::Answer;
      else if (mode == "silent")
        options.mode = CVendDevice::Mode::Silent;
      else if (mode == "drop")
        options.mode = CVendDevice::Mode::Drop;
      else
        throw std::invalid_argument("--mode must be answer, silent or drop");
    } else {
      throw std::invalid_argument("unknown option " + option + " for " + family);
    }
  }
  if (options.sams.size() > RemoteTerminal::kSlots) throw std::invalid_argument("at most four SAMs");
  if (!std::filesystem::is_directory(options.firmware.directory))
    throw std::invalid_argument("--firmware-dir: not a directory: " + options.firmware.directory);
  return options;
}

std::shared_ptr<RemoteTerminal> terminalOf(const Options& options) {
  auto terminal =
      std::make_shared<RemoteTerminal>(options.family, RemoteTerminal::defaultIdentity(options.family));
  for (const std::string& path : options.cards) terminal->addCard(ModelFiles::loadCard(path));
  for (size_t slot = 0; slot < options.sams.size(); ++slot) {
    ModelFiles::SamFile sam = ModelFiles::loadSam(options.sams[slot]);
    terminal->insertSam(static_cast<int>(slot), sam.model, sam.atr);
  }
  terminal->setAcceptsSpeedChange(!options.refuseSpeedChange);
  return terminal;
}

// One control command; the reply line.
std::string control(RemoteDevice& device, const std::string& command, std::istream& words) {
  if (command == "downloads") return "ok " + std::to_string(device.downloads());
  if (auto reply = ControlLoop::cardCommand(device, command, words)) return *reply;
  return "error: unknown command '" + command + "'";
}

void serveControl(RemoteDevice& device, volatile std::sig_atomic_t& stop) {
  ControlLoop::serve(
      [&device](const std::string& command, std::istream& words) { return control(device, command, words); }, stop);
}

int runT2151(const Options& options, volatile std::sig_atomic_t& stop) {
  T2151Device device(terminalOf(options), options.speed);
  device.setFirmware(options.firmware);
  if (!options.link.empty()) {
    std::filesystem::remove(options.link);
    std::filesystem::create_symlink(device.devicePath(), options.link);
  }
  std::cout << "device: " << device.devicePath() << std::endl;
  serveControl(device, stop);
  if (!options.link.empty()) std::filesystem::remove(options.link);
  return 0;
}

int runCVend(const Options& options, volatile std::sig_atomic_t& stop) {
  CVendDevice device(terminalOf(options), options.port);
  device.setMode(options.mode);
  device.setFirmware(options.firmware);
  std::cout << "device: 127.0.0.1:" << device.port() << std::endl;
  serveControl(device, stop);
  return 0;
}

}  // namespace

bool handles(const std::string& family) {
  return family == "t2151" || family == "cvend";
}

const char* usage() {
  return "       tessan-readersim t2151 [--speed N] [--refuse-speed-change] [--link PATH] [COMMON]...\n"
         "       tessan-readersim cvend [--port N] [--mode answer|silent|drop] [COMMON]...\n"
         "  COMMON: --card FILE, --sam FILE (slots 0 to 3), --firmware-dir DIR (where rz stores\n"
         "          firmware downloads), --firmware-answer confirm|silent|rz, --no-reboot\n"
         "  t2151 prints 'device: PATH' (its line speed is --speed, 115200 unless given);\n"
         "  cvend prints 'device: 127.0.0.1:PORT'. Commands: cards | place N | remove N |\n"
         "  fault N KIND CODE (as for elatec) |\n"
         "  downloads | quit\n";
}

int run(int argc, char** argv, volatile std::sig_atomic_t& stop) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "tessan-readersim: " << e.what() << "\n" << usage();
    return 2;
  }
  try {
    return options.family == RemoteTerminal::Family::T2151 ? runT2151(options, stop)
                                                           : runCVend(options, stop);
  } catch (const std::exception& e) {
    std::cerr << "tessan-readersim: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace Sim::RemoteTerminals
