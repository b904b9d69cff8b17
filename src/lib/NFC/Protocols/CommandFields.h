#pragma once
// The data of a SAM command, built field by field in order; integers most significant byte first.

#include <cstdint>

#include "Korvel/Codecs/CardUtils.h"
#include "NFC/Common/Bytes.h"

namespace NFC {

class CommandFields {
 public:
  CommandFields& byte(uint8_t value) {
    return put(1, [&](RFID::ByteWriter& w) { RFID::pushByte(w, value); });
  }
  CommandFields& bytes(const Bytes& value) {
    return put(value.size(), [&](RFID::ByteWriter& w) { RFID::pushVector(w, value); });
  }
  CommandFields& reverseLong(uint32_t value) {
    return put(4, [&](RFID::ByteWriter& w) { RFID::pushReverseLong(w, value); });
  }
  Bytes take() { return std::move(m_bytes); }

 private:
  template <typename Push>
  CommandFields& put(std::size_t width, Push push) {
    const auto at = static_cast<std::ptrdiff_t>(m_bytes.size());
    m_bytes.resize(m_bytes.size() + width);
    RFID::ByteWriter writer(m_bytes.begin() + at, m_bytes.end());
    push(writer);
    return *this;
  }

  Bytes m_bytes;
};

}  // namespace NFC
