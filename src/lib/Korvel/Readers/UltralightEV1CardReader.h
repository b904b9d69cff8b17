#pragma once
// The base of the Ultralight EV1 ticket layouts (the 41-page chip, configuration in pages 37
// to 40): configuration, OTP, lock bytes, password verification, FAST_READ, writes by byte
// offset and the one-way counters with a counter cache, on top of the shared page cache.
// The password and PACK never reach the log.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Korvel/Readers/UltralightPageReader.h"

namespace RFID {

class UltralightEV1CardReader : public UltralightPageReader {
 public:
  using Configuration = EV1Configuration;

  UltralightEV1CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                          std::shared_ptr<NFC::SAM> sam);

 protected:
  bool readConfig(Configuration& config);
  bool writeConfig(const Configuration& config);
  // The password and PACK pages alone.
  bool writePassword(uint32_t pwd, uint16_t pack);
  // The MOD/AUTH0 and ACCESS/VCTID pages alone, AUTH0's last.
  bool writeAccess(const Configuration& config);
  bool readOTP(Bytes& otp);
  bool writeOTP(const Bytes& otp);
  // `locks` maps the lock byte number (0 to 4) to its value.
  bool readLockBytes01(std::map<int, uint8_t>& locks);
  bool readLockBytes24(std::map<int, uint8_t>& locks);
  // Page 2 when the map holds 0 and 1, page 36 when it holds 2, 3 and 4.
  bool writeLockBytes(const std::map<int, uint8_t>& locks);
  bool verifyPassword(uint32_t pwd, uint16_t pack);

  // Replaces `out` with pages first to first + count - 1, read with one FAST_READ.
  bool fastReadPages(int first, int count, Bytes& out);
  // Writes `data` at user-memory byte `offset`; only the pages it changes are sent.
  bool writeData(const Bytes& data, int offset);

  bool readCounter(int counter, int& value);
  bool incrCounter(int counter, int delta);
  // Raises a one-way counter to `value`, from its value read from the card just before (never
  // from the cache: a counter moved by an increment whose answer was lost, or by another reader
  // in the same tap, must not be moved twice); a lower value is refused.
  bool writeCounter(int counter, int value);

  std::map<int32_t, int32_t> m_counterCache;

 private:
  bool readUncachedPages(int first, int count, Bytes& out) override;
  bool readLockPage(const char* operation, int page, Bytes& content);
  bool writeLockPage(int page, const Bytes& content);
};

}  // namespace RFID
