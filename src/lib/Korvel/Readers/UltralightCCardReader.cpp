/*
 * Drives an Ultralight C chip's configuration, OTP, lock and key pages, and proves a 3DES key to
 * it, either with the key bytes here or with a MIFARE SAM doing the ciphering. Configuration, OTP
 * and lock reads ask the chip directly; the matching writes go through writePage, which drops the
 * page's cached copy. Failures end in setError and a false result. No read or write authenticates
 * first, so the caller does so wherever the chip's protection asks for it. The default key is one
 * setting for the whole process, guarded by a mutex.
 */
#include "Korvel/Readers/UltralightCCardReader.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include "NFC/Common/Crypto.h"
#include "NFC/Protocols/MifareSAM.h"
#include "core/String.h"

namespace RFID {

using LinuxLib::Log;
using LinuxLib::String;

namespace {
constexpr int LockPage23 = 40;
constexpr int Auth0Page = 42;
constexpr int Auth1Page = 43;
constexpr int FirstKeyPage = 44;
constexpr int ReadablePages = 44;  // a READ wraps to page 0 after page 43
constexpr size_t KeySize = 16;
constexpr size_t RandomSize = 8;
// SAM authentication mode: diversify the entry's key by the input, AN10922.
constexpr uint8_t SamDiversifyAn10922 = 0x09;

std::mutex defaultKeyMutex;
// The one stored default key, copied from FactoryKey on the first call. The reference is to shared
// state, so a caller holds defaultKeyMutex for as long as it uses it.
UltralightCCardReader::Bytes& defaultKeySetting() {
  static UltralightCCardReader::Bytes key = UltralightCCardReader::FactoryKey;
  return key;
}
}  // namespace

// "IEMKAERB!NACUOYF": the published key of new chips.
const UltralightCCardReader::Bytes UltralightCCardReader::FactoryKey{
    0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42, 0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};

UltralightCCardReader::Bytes UltralightCCardReader::defaultKey() {
  std::lock_guard<std::mutex> lock(defaultKeyMutex);
  return defaultKeySetting();
}

void UltralightCCardReader::setDefaultKey(const Bytes& key) {
  std::lock_guard<std::mutex> lock(defaultKeyMutex);
  defaultKeySetting() = key;
}

UltralightCCardReader::UltralightCCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                             std::shared_ptr<NFC::SAM> sam)
    : UltralightPageReader(name, std::move(tag), std::move(sam), ReadablePages, {44, 45, 46, 47}) {
  // A key refused (a new chip asked for its personalised key, or the reverse) leaves the chip
  // deaf until it is woken: the next command, a create's default key say, wakes it first.
  m_ultralight->reactivateAfterRefusal();
}

// Appends whole 16-byte READ answers, so `out` can end up longer than `count` pages: a request for
// 2 pages adds 16 bytes, not 8. Users of the buffer must take only the bytes they asked for.
bool UltralightCCardReader::readUncachedPages(int first, int count, Bytes& out) {
  return normalReadPages(first, count, out);
}

bool UltralightCCardReader::readConfig(Configuration& config) {
  log(Log::Info, "Reading configuration");
  Bytes answer;
  const NFC::Ultralight::Error result = m_ultralight->read(Auth0Page, answer);
  if (result != NFC::Ultralight::None) {
    setError("readConfig",
             String::format("Error reading page (%d): %d", Auth0Page, static_cast<int>(result)));
    return false;
  }
  // The READ starts at page 42, so page 43 begins at byte 4; each setting is the first byte of its
  // page. The rest of the answer is pages 0 and 1 again, and is ignored.
  config.auth0 = answer[0];
  config.auth1 = answer[4];
  return true;
}

bool UltralightCCardReader::writeConfig(const Configuration& config) {
  log(Log::Info, "Writing configuration : auth0=0x%X auth1=0x%X", config.auth0, config.auth1);
  // AUTH0 protects from its page on at once, the configuration pages included; written last,
  // the chip never holds the new protection with an access mode it was not meant to have.
  for (const auto& [page, value] :
       {std::pair<int, uint8_t>{Auth1Page, config.auth1}, {Auth0Page, config.auth0}}) {
    const NFC::Ultralight::Error result = writePage(page, {value, 0, 0, 0});
    if (result != NFC::Ultralight::None) {
      setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(result)));
      return false;
    }
  }
  return true;
}

bool UltralightCCardReader::readBlock(const char* operation, int page, Bytes& answer) {
  const NFC::Ultralight::Error result = m_ultralight->read(page, answer);
  if (result == NFC::Ultralight::None) return true;
  setError(operation, String::format("[%04d] ERROR  %s", page, text(result).c_str()));
  return false;
}

bool UltralightCCardReader::readOTP(Bytes& otp) {
  Bytes answer;
  if (!readBlock("readOTP", OtpPage, answer)) return false;
  otp.assign(answer.begin(), answer.begin() + 4);
  return true;
}

// The chip ORs these bytes into the OTP page, so a bit can be set but not cleared: writing 01 over
// 80 leaves 81.
bool UltralightCCardReader::writeOTP(const Bytes& otp) {
  const NFC::Ultralight::Error result = writePage(OtpPage, otp);
  if (result == NFC::Ultralight::None) return true;
  setError("writeOTP", String::format("[%04d] ERROR  %s", OtpPage, text(result).c_str()));
  return false;
}

bool UltralightCCardReader::readLockPage(const char* operation, int page, Bytes& content) {
  Bytes answer;
  if (!readBlock(operation, page, answer)) return false;
  content.assign(answer.begin(), answer.begin() + 4);
  log(Log::Info, "[%04d] : %s", page, hex(content).c_str());
  return true;
}

bool UltralightCCardReader::readLockBytes01(uint8_t& lock0, uint8_t& lock1) {
  log(Log::Info, "Reading Lock Bytes 0 and 1");
  Bytes page;
  if (!readLockPage("readLockBytes01", LockPage01, page)) return false;
  lock0 = page[2];
  lock1 = page[3];
  return true;
}

bool UltralightCCardReader::readLockBytes23(uint8_t& lock2, uint8_t& lock3) {
  log(Log::Info, "Reading Lock Bytes 2 and 3");
  Bytes page;
  if (!readLockPage("readLockBytes23", LockPage23, page)) return false;
  lock2 = page[0];
  lock3 = page[1];
  return true;
}

bool UltralightCCardReader::writeLockPage(const char* operation, int page, const Bytes& content) {
  log(Log::Info, "[%04d] : %s", page, hex(content).c_str());
  const NFC::Ultralight::Error result = writePage(page, content);
  if (result == NFC::Ultralight::None) return true;
  setError(operation, String::format("[%04d] ERROR  %s", page, text(result).c_str()));
  return false;
}

// Lock bits are one-way like the OTP bits: a 0 leaves a bit as it is and a 1 sets it for good. The
// leading zeros fall on bytes of page 2 that a write does not change.
bool UltralightCCardReader::writeLockBytes01(uint8_t lock0, uint8_t lock1) {
  log(Log::Info, "Writing Lock Bytes 0 and 1 : lockByte0=0x%02X, lockByte1=0x%02X", lock0, lock1);
  return writeLockPage("writeLockBytes01", LockPage01, {0, 0, lock0, lock1});
}

bool UltralightCCardReader::writeLockBytes23(uint8_t lock2, uint8_t lock3) {
  log(Log::Info, "Writing Lock Bytes 2 and 3 : lockByte2=0x%02X, lockByte3=0x%02X", lock2, lock3);
  return writeLockPage("writeLockBytes23", LockPage23, {lock2, lock3, 0, 0});
}

namespace {
// The chip's page order of a key and back: each 8-byte half reversed.
UltralightCCardReader::Bytes halvesReversed(const UltralightCCardReader::Bytes& key) {
  // Needs a 16-byte key, which the callers check first. Applying it twice gives the key back, so
  // it converts in both directions. FactoryKey, which starts 49 45 4D 4B 41 45 52 42, goes to page
  // 44 as 42 52 45 41.
  UltralightCCardReader::Bytes out(KeySize);
  for (size_t i = 0; i < 8; ++i) {
    out[i] = key[7 - i];
    out[8 + i] = key[15 - i];
  }
  return out;
}
}  // namespace

// Overlays the new key on the old one in page order, because a broken-off write leaves whole pages
// behind, then turns the result back into key order. With `pages` 1 only page 44 is new, and that
// is bytes 4 to 7 of the key, not 0 to 3. A count below 0 gives oldKey, one above 4 newKey.
UltralightCCardReader::Bytes UltralightCCardReader::partlyWrittenKey(const Bytes& newKey, const Bytes& oldKey,
                                                                     int pages) {
  // No key from keys of another length: authenticating with the empty one is refused.
  if (newKey.size() != KeySize || oldKey.size() != KeySize) return {};
  Bytes stored = halvesReversed(oldKey);
  Bytes written = halvesReversed(newKey);
  std::copy(written.begin(), written.begin() + std::clamp(pages, 0, KeyPages) * 4, stored.begin());
  Bytes key = halvesReversed(stored);
  OPENSSL_cleanse(stored.data(), stored.size());
  OPENSSL_cleanse(written.data(), written.size());
  return key;
}

// Stops at the first page that fails, so the chip may then hold a mix of two keys, the one
// partlyWrittenKey works out. A later call with the same key can carry on from the failed page:
// fromPage 2 writes pages 46 and 47 only.
bool UltralightCCardReader::writeAuthKey(const Bytes& key, int fromPage) {
  log(Log::Info, "Writing authentication key (%d bytes)", static_cast<int>(key.size()));
  if (key.size() != KeySize) {
    setError("writeAuthKey", "Incorrect key size");
    return false;
  }
  if (fromPage < 0 || fromPage >= KeyPages) {
    setError("writeAuthKey", String::format("No key page %d", fromPage));
    return false;
  }
  Bytes stored = halvesReversed(key);
  for (int page = FirstKeyPage + fromPage; page < FirstKeyPage + KeyPages; ++page) {
    const auto from = stored.begin() + (page - FirstKeyPage) * 4;
    // Page 46 takes stored bytes 8 to 11, which are key bytes 15 down to 12.
    const NFC::Ultralight::Error result = writePage(page, Bytes(from, from + 4));
    if (result != NFC::Ultralight::None) {
      setError("writeAuthKey", String::format("Error writing page (%d): %s", page, text(result).c_str()));
      OPENSSL_cleanse(stored.data(), stored.size());
      return false;
    }
  }
  OPENSSL_cleanse(stored.data(), stored.size());
  return true;
}

bool UltralightCCardReader::authenticateWithDefaultKey() {
  log(Log::Warning, "WARN: authenticating with the configured Ultralight C default key");
  return authenticate(defaultKey());
}

// Three passes: the chip sends its number RndB enciphered, this side returns its own RndA together
// with RndB rotated by one, and the chip returns RndA rotated by one. Each side thus proves it
// holds the key without sending it.
bool UltralightCCardReader::authenticate(const Bytes& key) {
  if (key.size() != KeySize) {
    setError("authenticate", "Incorrect key size");
    return false;
  }
  Bytes rndBEnc;
  NFC::Ultralight::Error result = m_ultralight->authenticatePart1(rndBEnc);
  if (result != NFC::Ultralight::None) {
    setError("authenticate", text(result));
    return false;
  }
  // One chain through the whole exchange, as the chip runs it.
  NFC::Crypto cipher(NFC::Crypto::Mode::TDES_CBC, key);
  // The order of the cipher calls matters: with CBC chaining each starts from the last cipher
  // block of the one before, first rndBEnc, then token, then rndAEnc.
  const Bytes rndB = cipher.decrypt(rndBEnc);
  const Bytes rndA = NFC::Crypto::random(RandomSize);
  const Bytes token = cipher.encrypt(NFC::Crypto::concat(rndA, NFC::Crypto::rotateLeft(rndB, 1)));
  // Only the lengths: the numbers and their cryptograms would give the session away.
  log(Log::Debug, "-- RndB_enc     : (%02d)", static_cast<int>(rndBEnc.size()));
  log(Log::Debug, "-- RndARndB_enc : (%02d)", static_cast<int>(token.size()));
  Bytes rndAEnc;
  result = m_ultralight->authenticatePart2(token, rndAEnc);
  if (result != NFC::Ultralight::None) {
    setError("authenticate", text(result));
    return false;
  }
  log(Log::Debug, "-- RndA_enc     : (%02d)", static_cast<int>(rndAEnc.size()));
  // Undoing the chip's rotation must give back exactly the number sent; the chip accepting the
  // token is not enough for success.
  if (NFC::Crypto::rotateRight(cipher.decrypt(rndAEnc), 1) != rndA) {
    setError("authenticate", "Authentication error: RndA mismatch");
    return false;
  }
  return true;
}

// The same three passes with the key left inside the SAM: it turns the chip's rndBEnc into the
// token and later checks rndAEnc. Chip and SAM calls must alternate in this order, since each
// needs the answer of the one before.
bool UltralightCCardReader::authenticate(std::shared_ptr<NFC::SAM> sam, int keyNo, uint8_t keyVersion,
                                         const Bytes& divInput) {
  // The cast also gives null for an empty pointer, so a missing SAM and one of another kind both
  // end here, before the chip has been sent anything.
  const auto mifareSam = std::dynamic_pointer_cast<NFC::MifareSAM>(sam);
  if (!mifareSam) {
    setError("authenticate", "No MIFARE SAM to authenticate with");
    return false;
  }
  Bytes rndBEnc;
  NFC::Ultralight::Error result = m_ultralight->authenticatePart1(rndBEnc);
  if (result != NFC::Ultralight::None) {
    setError("authenticate", text(result));
    return false;
  }
  const uint8_t mode = divInput.empty() ? 0x00 : SamDiversifyAn10922;
  Bytes token;
  NFC::MifareSAM::ErrorCode code = mifareSam->authenticatePICCPart1(static_cast<uint8_t>(keyNo & 0xFF), mode,
                                                                    rndBEnc, divInput, token, keyVersion);
  if (code != 0) {
    setError("authenticate", mifareSam->errorText(code));
    return false;
  }
  Bytes rndAEnc;
  result = m_ultralight->authenticatePart2(token, rndAEnc);
  if (result != NFC::Ultralight::None) {
    // The SAM's open authentication is killed before the SAM's next command.
    setError("authenticate", text(result));
    return false;
  }
  code = mifareSam->authenticatePICCPart2(rndAEnc);
  if (code != 0) {
    setError("authenticate", mifareSam->errorText(code));
    return false;
  }
  return true;
}

}  // namespace RFID
