#pragma once
// The control line of tessan-readersim's devices: commands on standard input, one a line, each
// answered with one line on standard output, while the device model serves its own clients.

#include <csignal>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "sim/models/common/Faults.h"

namespace Sim::ControlLoop {

// A device's commands: the command word and the rest of its line; the reply line.
using Commands = std::function<std::string(const std::string& command, std::istream& arguments)>;

// Serves the control line until "quit" (answered "ok") or `stop`. Empty lines are ignored.
// When standard input closes, the device runs on until `stop`.
void serve(const Commands& commands, const volatile std::sig_atomic_t& stop);

// "fault N KIND CODE [NTH]": card N's next command of the code CODE (hexadecimal, a DESFire
// command's first byte such as C7, the commit), or the NTH next (1 to 255), meets the fault KIND:
// "lost" (the command never reaches the card), "unanswered" (the card carries it out, its answer
// is lost) or "gone" (the card carries it out, then leaves the field before it answers). The
// fault, armed by its words.
std::optional<Fault> faultNamed(const std::string& kind);
std::optional<uint8_t> commandCode(const std::string& hex);
// A count of commands from 1 to 255, in decimal digits.
std::optional<size_t> nthCommand(const std::string& text);

// "cards", "place N", "remove N" and "fault N KIND CODE" on the cards of a reader model, run
// between two of the device's exchanges; nothing for another command.
template <typename Device>
std::optional<std::string> cardCommand(Device& device, const std::string& command, std::istream& arguments) {
  if (command == "fault") {
    size_t index = 0;
    std::string kind, code;
    if (!(arguments >> index >> kind >> code)) return "error: fault needs a card number, a kind and a code";
    std::string nthText;
    arguments >> nthText;
    const auto nth = nthText.empty() ? std::optional<size_t>(1) : nthCommand(nthText);
    if (!nth) return "error: not a count from 1 to 255: '" + nthText + "'";
    const auto fault = faultNamed(kind);
    if (!fault) return "error: no fault '" + kind + "' (lost, unanswered, gone)";
    const auto at = commandCode(code);
    if (!at) return "error: not a command code: '" + code + "'";
    return device.locked([&](auto& reader) -> std::string {
      if (index >= reader.cards().size()) return "error: no card " + std::to_string(index);
      reader.cards()[index]->faults().injectAtCommand(*fault, *at, *nth);
      return "ok";
    });
  }
  if (command == "cards") {
    return device.locked([](auto& reader) {
      std::string text = "ok";
      for (size_t i = 0; i < reader.cards().size(); ++i)
        text += " " + std::to_string(i) + (reader.cards()[i]->present() ? ":in" : ":out");
      return text;
    });
  }
  if (command != "place" && command != "remove") return std::nullopt;
  size_t index = 0;
  if (!(arguments >> index)) return "error: " + command + " needs a card number";
  return device.locked([&](auto& reader) -> std::string {
    if (index >= reader.cards().size()) return "error: no card " + std::to_string(index);
    if (command == "place")
      reader.cards()[index]->place();
    else
      reader.cards()[index]->remove();
    return "ok";
  });
}

}  // namespace Sim::ControlLoop
