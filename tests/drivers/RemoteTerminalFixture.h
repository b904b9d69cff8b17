#pragma once
// What a remote terminal's model received, in the forms the driver tests compare.

#include <sstream>
#include <string>
#include <vector>

#include "sim/models/readers/RemoteDevice.h"

namespace RemoteTerminalTest {

// The request payloads since the last call.
inline std::vector<Sim::Bytes> takeRequests(Sim::RemoteDevice& device) {
  return device.locked([](Sim::RemoteTerminal& t) {
    std::vector<Sim::Bytes> requests = t.journal().commands();
    t.journal().clear();
    return requests;
  });
}

inline std::vector<int> commandCodes(const std::vector<Sim::Bytes>& requests) {
  std::vector<int> codes;
  for (const Sim::Bytes& request : requests) {
    std::optional<Sim::TlvItems> items = Sim::TlvItems::parse(request);
    codes.push_back(items ? static_cast<int>(items->number(1)) : -1);
  }
  return codes;
}

inline std::vector<int> commandsOf(Sim::RemoteDevice& device) {
  return commandCodes(takeRequests(device));
}

// "01:05 0E:0A28": each item as its tag and value in hex.
inline std::string itemsText(const Sim::Bytes& request) {
  std::optional<Sim::TlvItems> items = Sim::TlvItems::parse(request);
  if (!items) return "unparsable " + Sim::toHex(request);
  std::string text;
  for (const Sim::TlvItem& item : items->items()) {
    if (!text.empty()) text += ' ';
    text += Sim::toHex({item.tag}) + ":" + Sim::toHex(item.value);
  }
  return text;
}

}  // namespace RemoteTerminalTest
