#include "Korvel/Layouts/ClearKeySetting.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace RFID {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ClearKeySetting::ClearKeySetting(std::string name) : m_name(std::move(name)), m_key(KeyLength, 0) {}

ClearKeySetting::~ClearKeySetting() {
  OPENSSL_cleanse(m_key.data(), m_key.size());
}

void ClearKeySetting::set(const std::string& hex) {
  NFC::Bytes key;
  if (hex.size() == 2 * KeyLength) {
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
      if (high < 0 || low < 0) break;
      key.push_back(static_cast<uint8_t>(high << 4 | low));
    }
  }
  if (key.size() != KeyLength) {
    OPENSSL_cleanse(key.data(), key.size());
    throw std::invalid_argument("The setting " + m_name + " must be 32 hexadecimal digits");
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  OPENSSL_cleanse(m_key.data(), m_key.size());
  m_key = std::move(key);
}

NFC::Bytes ClearKeySetting::get() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_key;
}

bool ClearKeySetting::isDefault() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (uint8_t b : m_key)
    if (b) return false;
  return true;
}

}  // namespace RFID
