#pragma once
// What a log line may show of text it does not control: text from outside (payloads, topics,
// names a peer sent) is cut to a short excerpt with its length and its control characters
// spelled out, so one request can neither flood the log nor forge a line of its own; a
// person's data (a passenger's name, a serial number) is shown masked.

#include <cstddef>
#include <string>

namespace LinuxLib {

class LogText {
 public:
  LogText() = delete;

  static constexpr std::size_t ExcerptBytes = 64;
  static constexpr const char* Mask = "********";

  // The first `shown` bytes, with control characters as \n, \r, \t or \xNN; longer text ends
  // with "..." and its whole length: "abc... (1048576 bytes)".
  static std::string excerpt(const std::string& text, std::size_t shown = ExcerptBytes);
  // Personal data as a log line shows it: the mask, or nothing when there is nothing to hide.
  static std::string personal(const std::string& text);
};

}  // namespace LinuxLib
