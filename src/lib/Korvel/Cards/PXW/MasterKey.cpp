#include "Korvel/Cards/PXW/MasterKey.h"

#include <openssl/crypto.h>

#include <cctype>
#include <mutex>
#include <stdexcept>

namespace PXW {

namespace {

constexpr size_t KeyLength = 16;

struct Setting {
  std::mutex mutex;
  NFC::Bytes key = NFC::Bytes(KeyLength, 0);
};

Setting& setting() {
  static Setting instance;
  return instance;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void MasterKey::set(const std::string& hex) {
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
    throw std::invalid_argument("The PXW card master key must be 32 hexadecimal digits");
  }
  Setting& s = setting();
  std::lock_guard<std::mutex> lock(s.mutex);
  OPENSSL_cleanse(s.key.data(), s.key.size());
  s.key = std::move(key);
}

NFC::Bytes MasterKey::get() {
  Setting& s = setting();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.key;
}

std::string MasterKey::printable() {
  return "********";
}

bool MasterKey::isDefault() {
  return get() == NFC::Bytes(KeyLength, 0);
}

}  // namespace PXW
