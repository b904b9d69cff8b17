/*
 * Moves four-byte pages between callers and an Ultralight chip, with one page cache for reads and
 * writes. readData turns a byte offset into pages with userPages; cacheReadPages serves the pages
 * it holds and hands the remainder to the derived reader's readUncachedPages, whose reads refill
 * the cache through cachePages. writePages compares with the cache and updates it, while writePage
 * only drops the entry and is the path for configuration pages. The contents of secret pages are
 * logged as asterisks by way of shown.
 */
#include "Korvel/Readers/UltralightPageReader.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/String.h"

namespace RFID {

using LinuxLib::Log;

namespace {
constexpr int PageSize = 4;
constexpr size_t ReadSize = 16;
constexpr int PagesPerRead = static_cast<int>(ReadSize) / PageSize;
constexpr int FirstUserPage = 4;

std::shared_ptr<NFC::Ultralight> ultralightOn(const std::shared_ptr<NFC::Tag>& tag) {
  if (!tag) throw std::invalid_argument("An Ultralight card reader needs the tag in the field");
  return std::make_shared<NFC::Ultralight>(tag->iso14443(), tag->uid(), tag->ats());
}
}  // namespace

// CardReader gets a copy of `tag` and not a move, because ultralightOn reads the same pointer
// right after; it throws on a null tag, so no reader exists without one.
UltralightPageReader::UltralightPageReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                           std::shared_ptr<NFC::SAM> sam, int readablePages,
                                           std::set<int> secretPages)
    : CardReader(name, tag, std::move(sam)),
      m_ultralight(ultralightOn(tag)),
      m_readablePages(readablePages),
      m_secretPages(std::move(secretPages)) {}

bool UltralightPageReader::writeEV1Configuration(int first, const EV1Configuration& config) {
  // AUTH0 protects at once, these pages included: written first, it would lock out the
  // password and PACK it is meant to guard. So it goes last.
  return writeConfigPage(first + 1, {config.access, config.vctid, 0, 0}) &&
         writeEV1Password(first, config.pwd, config.pack) &&
         writeConfigPage(first, {config.mod, 0, 0, config.auth0});
}

bool UltralightPageReader::writeEV1Password(int first, uint32_t pwd, uint16_t pack) {
  return writeConfigPage(first + 2, {static_cast<uint8_t>(pwd >> 24), static_cast<uint8_t>(pwd >> 16),
                                     static_cast<uint8_t>(pwd >> 8), static_cast<uint8_t>(pwd)}) &&
         writeConfigPage(first + 3, {static_cast<uint8_t>(pack >> 8), static_cast<uint8_t>(pack), 0, 0});
}

bool UltralightPageReader::writeEV1Access(int first, const EV1Configuration& config) {
  return writeConfigPage(first + 1, {config.access, config.vctid, 0, 0}) &&
         writeConfigPage(first, {config.mod, 0, 0, config.auth0});
}

bool UltralightPageReader::writeConfigPage(int page, const Bytes& bytes) {
  const NFC::Ultralight::Error result = writePage(page, bytes);
  if (result != NFC::Ultralight::None) {
    setError("writeConfig",
             LinuxLib::String::format("Error writing page (%d): %d", page, static_cast<int>(result)));
    return false;
  }
  log(Log::Info, "[%04d] : %s", page, shown(page, bytes).c_str());
  return true;
}

std::string UltralightPageReader::hex(const Bytes& bytes) {
  return LinuxLib::String::toHex(bytes);
}

std::string UltralightPageReader::shown(int page, const Bytes& bytes) const {
  return m_secretPages.count(page) ? std::string(2 * bytes.size(), '*') : hex(bytes);
}

void UltralightPageReader::cachePages(int first, const Bytes& bytes) {
  for (size_t at = 0; at + PageSize <= bytes.size(); at += PageSize) {
    const int page = first + static_cast<int>(at) / PageSize;
    Bytes content(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + PageSize);
    log(Log::Info, "[%04d] : %s", page, shown(page, content).c_str());
    // A secret page reads as zeros, not as what it holds.
    if (page < m_readablePages && !m_secretPages.count(page)) m_pageCache[page] = std::move(content);
  }
}

// READ returns four pages at a time, so the loop steps by four and `out` may grow past `count`
// pages: 6 pages from page 4 take READs at 4 and 8 and append 32 bytes.
bool UltralightPageReader::normalReadPages(int first, int count, Bytes& out) {
  const int end = first + count;
  log(Log::Debug, "Normal reading pages %d to %d", first, end);
  for (int page = first; page < end; page += PageSize) {
    Bytes answer;
    const NFC::Ultralight::Error result = m_ultralight->read(page, answer);
    if (result != NFC::Ultralight::None) {
      setError("normalReadPages", LinuxLib::String::format("[%04d] : ERROR %s", page, text(result).c_str()));
      return false;
    }
    if (answer.size() < ReadSize) {
      setError("normalReadPages", LinuxLib::String::format("[%04d] : ERROR invalid read size %d", page,
                                                           static_cast<int>(answer.size())));
      return false;
    }
    // Before authentication the chip wraps a READ round to page 0 just before a read-protected
    // area: the pages from there on are page 0 onward, not the ones asked for.
    const int real = pagesBeforeWrap(answer);
    // A wrap is an error only inside the pages asked for and short of the end of memory. With 44
    // readable pages, a READ at 42 wraps after two pages and passes, since 44 is the end; one at 4
    // that wraps after two, with page 6 wanted, fails.
    if (real < PagesPerRead && page + real < std::min(end, m_readablePages)) {
      setError("normalReadPages",
               LinuxLib::String::format("[%04d] : ERROR read-protected: the card wrapped round to page 0",
                                        page + real));
      return false;
    }
    out.insert(out.end(), answer.begin(), answer.begin() + ReadSize);
    cachePages(page, Bytes(answer.begin(), answer.begin() + real * PageSize));
  }
  return true;
}

// Looks for the chip's known first bytes at the second, third and fourth page of the answer, which
// must hold 16 bytes. The first page is not tested, as a READ of page 0 rightly begins with them.
// A UID starting 04 11 22 gives the check byte BF. Without a 7-byte UID no wrap can be told, and 4
// is returned.
int UltralightPageReader::pagesBeforeWrap(const Bytes& answer) const {
  const Bytes& uid = m_tag->uid();
  if (uid.size() != 7) return PagesPerRead;
  // Pages 0 and 1 hold the UID with its first check byte: known without reading them.
  const Bytes start{uid[0], uid[1], uid[2], static_cast<uint8_t>(0x88 ^ uid[0] ^ uid[1] ^ uid[2]),
                    uid[3], uid[4], uid[5], uid[6]};
  for (int at = 1; at < PagesPerRead; ++at) {
    const size_t offset = static_cast<size_t>(at) * PageSize;
    const size_t compared = std::min(start.size(), ReadSize - offset);
    if (std::equal(start.begin(), start.begin() + static_cast<long>(compared), answer.begin() + offset))
      return at;
  }
  return PagesPerRead;
}

// From the first page missing in the cache the whole remainder is read, even pages that are
// cached: with 4 and 6 cached, a request for 4 to 7 takes 4 from the cache and 5 to 7 from the
// chip.
bool UltralightPageReader::cacheReadPages(int first, int count, Bytes& out) {
  const int end = first + count;
  log(Log::Debug, "Cache reading pages %d to %d", first, end);
  for (int page = first; page < end; ++page) {
    const auto cached = m_pageCache.find(page);
    if (cached == m_pageCache.end()) return readUncachedPages(page, end - page, out);
    out.insert(out.end(), cached->second.begin(), cached->second.end());
    log(Log::Debug, "[%04d] : %s [Cached]", page, shown(page, cached->second).c_str());
  }
  return true;
}

// Short data is padded with zeros and data past `count` pages is ignored. A page equal to its
// cached copy is not sent; a failed write drops the entry, since the chip may or may not have
// stored it.
bool UltralightPageReader::writePages(int first, int count, const Bytes& data) {
  for (int page = first; page < first + count; ++page) {
    const size_t at = static_cast<size_t>(page - first) * PageSize;
    Bytes content(PageSize, 0x00);
    for (size_t i = 0; i < PageSize && at + i < data.size(); ++i) content[i] = data[at + i];
    const auto cached = m_pageCache.find(page);
    if (cached != m_pageCache.end() && cached->second == content) {
      log(Log::Info, "[%04d] : %s [SKIP]", page, shown(page, content).c_str());
      continue;
    }
    const NFC::Ultralight::Error result = m_ultralight->write(page, content);
    if (result != NFC::Ultralight::None) {
      m_pageCache.erase(page);
      setError("writePages", LinuxLib::String::format("[%04d] : ERROR %s", page, text(result).c_str()));
      return false;
    }
    log(Log::Info, "[%04d] : %s", page, shown(page, content).c_str());
    m_pageCache[page] = std::move(content);
  }
  return true;
}

bool UltralightPageReader::userPages(int offset, int length, int& first, int& count) {
  if (offset < 0 || length < 0 || length > std::numeric_limits<int>::max() - offset) return false;
  first = FirstUserPage + offset / PageSize;
  // Offset 4 with length 4 gives first 5 and count 2, one page beyond the data, because the end is
  // counted as the byte after the last.
  count = (offset + length) / PageSize - offset / PageSize + 1;
  return true;
}

bool UltralightPageReader::readData(Bytes& out, int offset, int length) {
  int first = 0, count = 0;
  // Past the last readable page a READ returns page 0 onward, not the bytes asked for.
  if (!userPages(offset, length, first, count) ||
      (length > 0 && FirstUserPage + (offset + length - 1) / PageSize >= m_readablePages)) {
    setError("readData", LinuxLib::String::format("Invalid offset %d or length %d", offset, length));
    return false;
  }
  Bytes buffer;
  if (!cacheReadPages(first, count, buffer)) return false;
  const auto from = buffer.begin() + offset % PageSize;
  out.assign(from, from + length);
  return true;
}

// The entry goes before the write and is not refilled, because the chip may keep something other
// than what was sent, as with the OTP and lock bits; the next read through the cache asks the
// chip.
NFC::Ultralight::Error UltralightPageReader::writePage(int page, const Bytes& bytes) {
  m_pageCache.erase(page);
  return m_ultralight->write(page, bytes);
}

}  // namespace RFID
