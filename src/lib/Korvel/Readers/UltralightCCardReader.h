#pragma once
// The base of the Ultralight C ticket layouts: configuration (AUTH0, AUTH1), OTP, lock bytes,
// the chip's 3DES key and its three-pass authentication with the key bytes or through a
// MIFARE SAM key entry, on top of the shared page cache. No random number, cryptogram or key
// byte reaches the log. After the chip refuses a command (a NAK sends it back to its waiting
// state), the next command wakes and selects it again first, which ends its authentication.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Korvel/Readers/UltralightPageReader.h"

namespace RFID {

class UltralightCCardReader : public UltralightPageReader {
 public:
  struct Configuration {
    uint8_t auth0 = 0;
    uint8_t auth1 = 0;
  };

  // The 3DES key the chip maker publishes for new chips, in the data sheet's byte order.
  static const Bytes FactoryKey;
  // The key used for cards not personalised yet: FactoryKey unless configured otherwise.
  static Bytes defaultKey();
  static void setDefaultKey(const Bytes& key);

  UltralightCCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                        std::shared_ptr<NFC::SAM> sam);

 protected:
  bool readConfig(Configuration& config);
  // AUTH1 (page 43) first, AUTH0 (page 42) last.
  bool writeConfig(const Configuration& config);
  bool readOTP(Bytes& otp);
  bool writeOTP(const Bytes& otp);
  bool readLockBytes01(uint8_t& lock0, uint8_t& lock1);
  bool writeLockBytes01(uint8_t lock0, uint8_t lock1);
  bool readLockBytes23(uint8_t& lock2, uint8_t& lock3);
  bool writeLockBytes23(uint8_t lock2, uint8_t lock3);
  // Stores a 16-byte key in pages 44 to 47, each 8-byte half in reverse byte order, one page
  // at a time; from `fromPage` (0-3) on: pages before it already hold theirs.
  bool writeAuthKey(const Bytes& key, int fromPage = 0);
  // The key a chip holds after a key write broken off once `pages` of its pages went in: those
  // pages from `newKey`, the others still from `oldKey`. Empty unless both are 16 bytes.
  static Bytes partlyWrittenKey(const Bytes& newKey, const Bytes& oldKey, int pages);
  static constexpr int KeyPages = 4;

  bool authenticate(const Bytes& key);
  // With defaultKey(); every use logs a warning.
  bool authenticateWithDefaultKey();
  // With a key entry of a MIFARE SAM; a non-empty `divInput` diversifies it (AN10922).
  bool authenticate(std::shared_ptr<NFC::SAM> sam, int keyNo, uint8_t keyVersion, const Bytes& divInput);

 private:
  bool readUncachedPages(int first, int count, Bytes& out) override;
  // READ of one page's four-page block into `answer`; reports a failure as "[%04d] ERROR  %s".
  bool readBlock(const char* operation, int page, Bytes& answer);
  // The four bytes of one page, logged.
  bool readLockPage(const char* operation, int page, Bytes& content);
  bool writeLockPage(const char* operation, int page, const Bytes& content);
};

}  // namespace RFID
