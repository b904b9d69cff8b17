#pragma once
// What the Ultralight C and Ultralight EV1 base readers share: the tag object, the page cache
// and the page operations built on it. A layout may read and write back whole ranges freely:
// a page read once is served from the cache and a write sends only the pages that change.
// The cache holds only what the card held when a page was last read or written here; a page
// written by any other path (configuration, OTP, lock bytes, key) is dropped from it, since
// the chip may keep other bytes than those sent (OTP and lock bits only gain bits).

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Korvel/Readers/CardReader.h"
#include "NFC/Protocols/Ultralight.h"

namespace RFID {

class UltralightPageReader : public CardReader {
 public:
  using Bytes = std::vector<uint8_t>;

 protected:
  // The lock bytes of pages 3-15 and the one-time page, where every Ultralight has them.
  static constexpr int LockPage01 = 2;
  static constexpr int OtpPage = 3;

  // `readablePages`: where a READ wraps round to page 0, so that pages past it are never
  // cached with another page's bytes. `secretPages`: pages whose bytes never reach the log and
  // which a read never caches, since the chip reads them as zeros.
  UltralightPageReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                       int readablePages, std::set<int> secretPages);

  // READ from `first` in steps of four pages while below first + count; appends 16 bytes per
  // READ (up to three pages past the range) and caches every page returned before the wrap.
  // A READ that wraps round to page 0 inside the range (the chip's answer below a
  // read-protected area before authentication) fails, naming the first page it did not give.
  bool normalReadPages(int first, int count, Bytes& out);
  // Appends the leading cached pages of the range, then the rest as the chip's reader fetches it.
  bool cacheReadPages(int first, int count, Bytes& out);
  // Writes `count` pages from `data`, made exactly that long (zero-extended or cut); pages the
  // cache already holds with the same bytes are skipped.
  bool writePages(int first, int count, const Bytes& data);
  // `length` bytes from byte `offset` of the user memory (page 4 onward), through the cache.
  bool readData(Bytes& out, int offset, int length);

  // Logs and caches the pages of `bytes` read from page `first` on, but for pages past the
  // wrap and secret pages.
  void cachePages(int first, const Bytes& bytes);
  // One WRITE outside writePages; the page leaves the cache whatever the result.
  NFC::Ultralight::Error writePage(int page, const Bytes& bytes);

  // The four configuration pages of an EV1 chip (MOD and AUTH0; ACCESS and VCTID; PWD; PACK).
  // Here rather than in the EV1 reader: a ticket layout with its own counter handling writes
  // them too.
  struct EV1Configuration {
    uint8_t mod = 0;
    uint8_t auth0 = 0;
    uint8_t access = 0;
    uint8_t vctid = 0;
    uint32_t pwd = 0;
    uint16_t pack = 0;
  };
  // Writes them from page `first` on, AUTH0's page last.
  bool writeEV1Configuration(int first, const EV1Configuration& config);
  // Only the password and PACK pages of the configuration at `first`.
  bool writeEV1Password(int first, uint32_t pwd, uint16_t pack);
  // Only the MOD/AUTH0 and ACCESS/VCTID pages of the configuration at `first`, AUTH0's last;
  // the password and PACK stay as the card holds them.
  bool writeEV1Access(int first, const EV1Configuration& config);
  // A page's bytes in hexadecimal for the log, or a mask for a secret page.
  std::string shown(int page, const Bytes& bytes) const;
  static std::string hex(const Bytes& bytes);
  static std::string text(int code) { return NFC::Ultralight::errorToStr(code); }
  // The pages spanning `length` bytes from user-memory byte `offset`; false for a negative
  // offset or length, or one whose end is past the largest int.
  static bool userPages(int offset, int length, int& first, int& count);

  std::map<int32_t, Bytes> m_pageCache;
  std::shared_ptr<NFC::Ultralight> m_ultralight;

 private:
  bool writeConfigPage(int page, const Bytes& bytes);
  // How many of a READ's four pages come before it wraps round to page 0 (4 when it does not):
  // pages 0 and 1 are known from the UID.
  int pagesBeforeWrap(const Bytes& answer) const;
  // Appends pages first to first + count - 1, which are not all cached, as this chip reads best.
  virtual bool readUncachedPages(int first, int count, Bytes& out) = 0;

  int m_readablePages;
  std::set<int> m_secretPages;
};

}  // namespace RFID
