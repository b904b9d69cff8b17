#include "NFC/Drivers/Monet/Masking.h"

namespace MonetReader {

std::string masked(const std::string& text) {
  constexpr size_t kShown = 4;
  if (text.size() <= kShown) return std::string(text.size(), '*');
  return std::string(text.size() - kShown, '*') + text.substr(text.size() - kShown);
}

}  // namespace MonetReader
