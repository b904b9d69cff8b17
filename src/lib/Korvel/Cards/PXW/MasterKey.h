#pragma once
// The card master key a PXW create puts on PICC key 0: a setting of 32 hexadecimal digits,
// 16 zero bytes (a card not prepared) until set. It is a secret: it never reaches a log line
// or a printout, and a refused text is not echoed.

#include <string>

#include "NFC/Common/Bytes.h"

namespace PXW {

class MasterKey {
 public:
  // Throws std::invalid_argument for anything but 32 hexadecimal digits.
  static void set(const std::string& hex);
  static NFC::Bytes get();
  // What a settings printout shows for it.
  static std::string printable();
  static bool isDefault();
};

}  // namespace PXW
