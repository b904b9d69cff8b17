#include "core/LogText.h"

#include <algorithm>
#include <cstdio>

namespace LinuxLib {

std::string LogText::excerpt(const std::string& text, std::size_t shown) {
  const bool cut = text.size() > shown;
  std::string result;
  result.reserve(std::min(text.size(), shown) + 24);
  for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
          result += escaped;
        } else {
          result += static_cast<char>(c);
        }
    }
  }
  if (cut) result += "... (" + std::to_string(text.size()) + " bytes)";
  return result;
}

std::string LogText::personal(const std::string& text) {
  return text.empty() ? std::string() : Mask;
}

}  // namespace LinuxLib
