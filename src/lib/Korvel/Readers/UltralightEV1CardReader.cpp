/*
 * Reads and writes an Ultralight EV1 chip: configuration, OTP, lock bytes, password check, user
 * data and counters. User data goes through the shared page cache, which readUncachedPages fills
 * with one FAST_READ for the pages still needed; writeData reads the pages around its data first
 * and sends back those that changed. Configuration, OTP and lock reads bypass that cache, and
 * their writes drop the page's cached copy. Counters have a cache of their own. Nothing here calls
 * verifyPassword, so the caller does so before it touches protected pages.
 */
#include "Korvel/Readers/UltralightEV1CardReader.h"

#include "core/String.h"

namespace RFID {

using LinuxLib::Log;
using LinuxLib::String;

namespace {
constexpr int LockPage24 = 36;
constexpr int FirstConfigPage = 37;
constexpr int PwdPage = 39;
constexpr int PackPage = 40;
constexpr int PageCount = 41;
constexpr int MaxCounterValue = 0xFFFFFF;

UltralightPageReader::Bytes pageOf(const UltralightPageReader::Bytes& block, int index) {
  return {block.begin() + index * 4, block.begin() + index * 4 + 4};
}
}  // namespace

UltralightEV1CardReader::UltralightEV1CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                                 std::shared_ptr<NFC::SAM> sam)
    : UltralightPageReader(name, std::move(tag), std::move(sam), PageCount, {PwdPage, PackPage}) {}

// `out` may already hold the cached pages that come before `first`, and fastReadPages replaces its
// output, so the new pages are read into `rest` and appended.
bool UltralightEV1CardReader::readUncachedPages(int first, int count, Bytes& out) {
  Bytes rest;
  if (!fastReadPages(first, count, rest)) return false;
  out.insert(out.end(), rest.begin(), rest.end());
  return true;
}

// One READ covers pages 37 to 40 in 16 bytes. The chip gives zeros for the password and PACK, so
// `config` comes back with pwd and pack 0: passing it unchanged to writeConfig would store zeros
// as the password, while writeAccess leaves both alone.
bool UltralightEV1CardReader::readConfig(Configuration& config) {
  log(Log::Info, "Reading configuration");
  Bytes answer;
  const NFC::Ultralight::Error result = m_ultralight->read(FirstConfigPage, answer);
  if (result != NFC::Ultralight::None) {
    setError("readConfig",
             String::format("Error reading page (%d): %d", FirstConfigPage, static_cast<int>(result)));
    return false;
  }
  for (int i = 0; i < 4; ++i)
    log(Log::Info, "[%04d] : %s", FirstConfigPage + i, shown(FirstConfigPage + i, pageOf(answer, i)).c_str());
  config.mod = answer[0];
  config.auth0 = answer[3];
  config.access = answer[4];
  config.vctid = answer[5];
  // Most significant byte first, the order writeEV1Password stores: 12 34 56 78 is 0x12345678.
  config.pwd = static_cast<uint32_t>(answer[8]) << 24 | static_cast<uint32_t>(answer[9]) << 16 |
               static_cast<uint32_t>(answer[10]) << 8 | answer[11];
  config.pack = static_cast<uint16_t>(answer[12] << 8 | answer[13]);
  return true;
}

bool UltralightEV1CardReader::writeConfig(const Configuration& config) {
  return writeEV1Configuration(FirstConfigPage, config);
}

bool UltralightEV1CardReader::writePassword(uint32_t pwd, uint16_t pack) {
  return writeEV1Password(FirstConfigPage, pwd, pack);
}

bool UltralightEV1CardReader::writeAccess(const Configuration& config) {
  return writeEV1Access(FirstConfigPage, config);
}

bool UltralightEV1CardReader::readOTP(Bytes& otp) {
  // Page 3 alone, which a ticket protected from page 4 on gives without its password.
  Bytes answer;
  const NFC::Ultralight::Error result = m_ultralight->fastRead(OtpPage, 1, answer);
  if (result != NFC::Ultralight::None) {
    setError("readOTP", String::format("[%04d] ERROR  %s", OtpPage, text(result).c_str()));
    return false;
  }
  otp = pageOf(answer, 0);
  log(Log::Info, "[OTP ] : %s", hex(otp).c_str());
  return true;
}

bool UltralightEV1CardReader::writeOTP(const Bytes& otp) {
  const NFC::Ultralight::Error result = writePage(OtpPage, otp);
  if (result != NFC::Ultralight::None) {
    setError("writeOTP", String::format("[%04d] ERROR  %s", OtpPage, text(result).c_str()));
    return false;
  }
  log(Log::Info, "[OTP ] : %s", hex(otp).c_str());
  return true;
}

bool UltralightEV1CardReader::readLockPage(const char* operation, int page, Bytes& content) {
  Bytes answer;
  const NFC::Ultralight::Error result = m_ultralight->read(page, answer);
  if (result != NFC::Ultralight::None) {
    setError(operation, String::format("Error reading page (%d): %d", page, static_cast<int>(result)));
    return false;
  }
  content = pageOf(answer, 0);
  log(Log::Info, "[%04d] : %s", page, hex(content).c_str());
  return true;
}

bool UltralightEV1CardReader::readLockBytes01(std::map<int, uint8_t>& locks) {
  log(Log::Info, "Reading lock bytes 0-1");
  Bytes page;
  if (!readLockPage("readLockBytes01", LockPage01, page)) return false;
  // Other entries of the map are left alone, so readLockBytes01 and readLockBytes24 can fill one
  // map, which writeLockBytes then takes whole.
  locks[0] = page[2];
  locks[1] = page[3];
  return true;
}

bool UltralightEV1CardReader::readLockBytes24(std::map<int, uint8_t>& locks) {
  log(Log::Info, "Reading lock bytes 2-4");
  Bytes page;
  if (!readLockPage("readLockBytes24", LockPage24, page)) return false;
  locks[2] = page[0];
  locks[3] = page[1];
  locks[4] = page[2];
  return true;
}

bool UltralightEV1CardReader::writeLockPage(int page, const Bytes& content) {
  const NFC::Ultralight::Error result = writePage(page, content);
  if (result != NFC::Ultralight::None) {
    setError("writeLockBytes", String::format("[%04d] ERROR  %s", page, text(result).c_str()));
    return false;
  }
  log(Log::Info, "[%04d] : %s", page, hex(content).c_str());
  return true;
}

// A group is written only when all its bytes are in the map; an incomplete one is passed over
// without an error. A map with 0, 1 and 2 writes page 2 alone and returns true. Page 2 goes first,
// and stays written if page 36 then fails.
bool UltralightEV1CardReader::writeLockBytes(const std::map<int, uint8_t>& locks) {
  const auto holds = [&locks](std::initializer_list<int> numbers) {
    for (const int n : numbers)
      if (!locks.count(n)) return false;
    return true;
  };
  if (holds({0, 1})) {
    log(Log::Info, "Writing lock bytes 0-1");
    if (!writeLockPage(LockPage01, {0, 0, locks.at(0), locks.at(1)})) return false;
  }
  if (holds({2, 3, 4})) {
    log(Log::Info, "Writing lock bytes 2-4");
    if (!writeLockPage(LockPage24, {locks.at(2), locks.at(3), locks.at(4), 0})) return false;
  }
  return true;
}

// The chip answers the right password with its PACK, which is compared here. On a wrong PACK the
// result is false although the chip has already accepted the password.
bool UltralightEV1CardReader::verifyPassword(uint32_t pwd, uint16_t pack) {
  uint16_t received = 0;
  const NFC::Ultralight::Error result = m_ultralight->authenticatePass(pwd, received);
  if (result != NFC::Ultralight::None) {
    setError("verifyPassword",
             String::format("Password mismatch : (%d) %s", static_cast<int>(result), text(result).c_str()));
    return false;
  }
  if (received != pack) {
    // Whether the PACK is right is what the caller learns; the values themselves stay out of the log.
    setError("verifyPassword", "Password ACK mismatch");
    return false;
  }
  log(Log::Info, "Password verified");
  return true;
}

bool UltralightEV1CardReader::fastReadPages(int first, int count, Bytes& out) {
  log(Log::Debug, "Fast reading pages %d to %d", first, first + count);
  const NFC::Ultralight::Error result = m_ultralight->fastRead(first, count, out);
  if (result != NFC::Ultralight::None) {
    setError("fastRead", String::format("ERROR: %s", text(result).c_str()));
    return false;
  }
  // Checked before caching, because the bytes of an answer of another length could not be matched
  // to their pages.
  if (count < 1 || out.size() != static_cast<size_t>(count) * 4) {
    setError("fastReadPages",
             String::format("Incorrect buffer length : %d bytes", static_cast<int>(out.size())));
    return false;
  }
  cachePages(first, out);
  return true;
}

// The chip takes whole pages, so the bytes around the data must be known before writing. Offset 6
// with 3 bytes covers pages 5 and 6; the data lands at buffer bytes 2 to 4, and the other five
// bytes keep the values just read.
bool UltralightEV1CardReader::writeData(const Bytes& data, int offset) {
  int first = 0, count = 0;
  if (!userPages(offset, static_cast<int>(data.size()), first, count)) {
    setError("writeData", String::format("Invalid offset %d", offset));
    return false;
  }
  Bytes buffer;
  if (!cacheReadPages(first, count, buffer)) return false;
  std::copy(data.begin(), data.end(), buffer.begin() + offset % 4);
  return writePages(first, count, buffer);
}

bool UltralightEV1CardReader::readCounter(int counter, int& value) {
  if (const auto cached = m_counterCache.find(counter); cached != m_counterCache.end()) {
    value = cached->second;
    log(Log::Debug, "[CNT%d] : %-8d [CACHED]", counter, value);
    return true;
  }
  int read = 0;
  const NFC::Ultralight::Error result = m_ultralight->readCounter(counter, read);
  if (result != NFC::Ultralight::None) {
    setError("readCounter", String::format("[CNT%d] : ERROR %s", counter, text(result).c_str()));
    return false;
  }
  m_counterCache[counter] = read;
  value = read;
  log(Log::Info, "[CNT%d] : %d", counter, value);
  return true;
}

bool UltralightEV1CardReader::incrCounter(int counter, int delta) {
  if (delta < 0 || delta > MaxCounterValue) {
    setError("incrCounter", String::format("[CNT%d] : ERROR invalid increment %d", counter, delta));
    return false;
  }
  // The total logged and cached must be the card's: know the value before raising it.
  int current = 0;
  if (!readCounter(counter, current)) return false;
  const NFC::Ultralight::Error result = m_ultralight->incrCounter(counter, delta);
  if (result != NFC::Ultralight::None) {
    // The card may have raised the counter before its answer was lost: read it again next time.
    m_counterCache.erase(counter);
    setError("incrCounter", String::format("[CNT%d] : ERROR %s", counter, text(result).c_str()));
    return false;
  }
  // The new total is worked out, not read back: 100 raised by 5 is cached as 105. Both terms are
  // at most 24 bits wide, so the sum fits an int.
  m_counterCache[counter] = current + delta;
  log(Log::Info, "[CNT%d] : +%d = %d", counter, delta, current + delta);
  return true;
}

// Turns a target into an increment: with the card at 120, a value of 125 sends 5, and 120 sends
// nothing. The readCounter below refills the erased entry from the card, so incrCounter starts
// from that same value without a second read.
bool UltralightEV1CardReader::writeCounter(int counter, int value) {
  m_counterCache.erase(counter);
  int current = 0;
  if (!readCounter(counter, current)) return false;
  if (value == current) return true;
  if (value < current) {
    setError("writeCounter", String::format("[CNT%d] : ERROR: Cannot decrement counter.", counter));
    return false;
  }
  return incrCounter(counter, value - current);
}

}  // namespace RFID
