#include "sim/readersim/ControlLoop.h"

#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

namespace Sim::ControlLoop {

namespace {

// One control line; the reply (empty for an empty line).
std::string answer(const Commands& commands, const std::string& line, bool& quit) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command.empty()) return "";
  if (command == "quit") {
    quit = true;
    return "ok";
  }
  return commands(command, words);
}

}  // namespace

std::optional<Fault> faultNamed(const std::string& kind) {
  if (kind == "lost") return Fault::silence();
  if (kind == "unanswered") return Fault::lostAnswer();
  if (kind == "gone") return Fault::goneAfter();
  return std::nullopt;
}

std::optional<uint8_t> commandCode(const std::string& hex) {
  if (hex.empty() || hex.size() > 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  return static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
}

std::optional<size_t> nthCommand(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const size_t nth = std::stoul(text);
  if (nth < 1 || nth > 255) return std::nullopt;
  return nth;
}

void serve(const Commands& commands, const volatile std::sig_atomic_t& stop) {
  bool quit = false;
  bool controlOpen = true;
  std::string pending;
  while (!quit && !stop) {
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (!controlOpen || ::poll(&input, 1, 200) <= 0) {
      if (!controlOpen) ::usleep(200 * 1000);
      continue;
    }
    char buffer[256];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
      controlOpen = false;  // the device runs on until a signal ends it
      continue;
    }
    pending.append(buffer, static_cast<size_t>(count));
    for (size_t end; !quit && (end = pending.find('\n')) != std::string::npos;) {
      const std::string reply = answer(commands, pending.substr(0, end), quit);
      pending.erase(0, end + 1);
      if (!reply.empty()) std::cout << reply << std::endl;
    }
  }
}

}  // namespace Sim::ControlLoop
