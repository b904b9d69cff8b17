#include "Korvel/Cards/DunevaLUC/TicketReader.h"

#include <openssl/crypto.h>

#include <exception>

#include "Korvel/Readers/SamKinds.h"
#include "core/Clock.h"
#include "core/String.h"

namespace DunevaLUC {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::VariantMap;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr unsigned DesBlock = 8;
constexpr uint8_t CmacRb = 0x1B;

// Overwrites key material before its memory is given back.
struct Wiped {
  std::vector<Bytes*> secrets;
  ~Wiped() {
    for (Bytes* secret : secrets) OPENSSL_cleanse(secret->data(), secret->size());
  }
};

// Shifted left by one bit across all bytes, the top bit of each entering the byte before it.
Bytes leftShiftOneBit(const Bytes& in) {
  Bytes out(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    out[i] = static_cast<uint8_t>(in[i] << 1 | (i + 1 < in.size() ? in[i + 1] >> 7 : 0));
  return out;
}

// The CMAC subkey after `from` (SP 800-38B, 64-bit block).
Bytes nextSubKey(const Bytes& from) {
  Bytes key = leftShiftOneBit(from);
  if (from[0] & 0x80) key.back() ^= CmacRb;
  return key;
}

Bytes slice(const Bytes& bytes, size_t offset, size_t size) {
  return Bytes(bytes.begin() + offset, bytes.begin() + offset + size);
}

}  // namespace

TicketReader::TicketReader(const Policy& policy, std::shared_ptr<NFC::Tag> tag, const Sams& sams)
    : UltralightCCardReader(policy.name, std::move(tag), sams.empty() ? nullptr : sams.front()),
      m_policy(policy) {
  log(Log::Warning, "Using %d SAM(s)", static_cast<int>(sams.size()));
  for (const auto& sam : sams)
    if (auto mifare = RFID::asMifareSAM(sam)) m_sams.push_back(mifare);
}

std::shared_ptr<NFC::MifareSAM> TicketReader::getSam(int slot) const {
  for (const auto& sam : m_sams)
    if (sam->slot() == slot) return sam;
  return nullptr;
}

void TicketReader::resetCardState() {
  if (!m_authenticated) return;
  log(Log::Debug, "Resetting card state");
  m_authenticated = false;
}

std::shared_ptr<RFID::Card> TicketReader::failed() {
  m_authenticated = false;
  return nullptr;
}

// ---- Authentication ----

bool TicketReader::authenticate() {
  if (m_authenticated) return true;
  const auto tvm = getSam(TvmSlot);
  if (!tvm) return authenticateDefault();
  log(Log::Info, "Authenticating using SAM");
  m_authenticated =
      UltralightCCardReader::authenticate(tvm, AuthenticationEntry, AuthenticationVersion, m_tag->uid());
  return m_authenticated;
}

bool TicketReader::authenticateDefault() {
  log(Log::Info, "Authenticating with default key");
  // A refused key ends the chip's authenticated state, whatever it was.
  m_authenticated = authenticateWithDefaultKey();
  return m_authenticated;
}

// ---- Read ----

std::shared_ptr<RFID::Card> TicketReader::read(unsigned /*usageLogs*/, unsigned /*topupLogs*/) {
  auto card = RFID::Card::make(m_tag, m_policy.name);
  log(Log::Info, "Reading Card");
  const double start = Clock::millis();
  Bytes image;
  if (!authenticate() || !readCardData(image)) return failed();
  card->setData(decodeCardData(image));
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard = card;
  return card->clone();
}

bool TicketReader::readCardData(Bytes& image) {
  // Always from the card: a read is what checks a write.
  Bytes area;
  if (!normalReadPages(HeaderPage, HeaderAreaPages, area)) return false;
  area.resize(LayoutOffset);
  const bool b = activeIsB(area);
  log(Log::Info, b ? "Reading Card Layout B" : "Reading Card Layout A");
  Bytes layout;
  if (!normalReadPages(b ? LayoutPageB : LayoutPageA, LayoutSize / 4, layout)) return false;
  image = area;
  image.insert(image.end(), layout.begin(), layout.begin() + LayoutSize);
  if (!sealed(image)) {
    // The reason stands unless a broken-off write explains it and is set right.
    const RFID::Error reason = m_error;
    if (!recoverTornWrite(area, image)) {
      m_error = reason;
      return false;
    }
  }
  m_activeB = activeIsB(image);
  m_current = image;
  return true;
}

bool TicketReader::sealed(const Bytes& image) {
  Bytes checked = image;
  // Bytes between the information MAC and the flag page carry nothing.
  std::fill(checked.begin() + 4 + m_policy.infoSize + MacSize, checked.begin() + FlagOffset, 0);
  const unsigned infoMac = 4 + m_policy.infoSize;
  const unsigned layoutMac = (MacPageA - HeaderPage + (activeIsB(image) ? 1 : 0)) * 4;
  return verifySignature(slice(checked, infoMac, MacSize), infoMacInput(checked)) &&
         verifySignature(slice(checked, layoutMac, MacSize), layoutMacInput(checked));
}

bool TicketReader::journalHeader(const Bytes& area, Bytes& header) {
  // The flag and MAC pages stay those of `area`.
  Bytes journal;
  if (!normalReadPages(JournalPage, JournalSize / 4, journal)) return false;
  header = area;
  std::copy(journal.begin(), journal.begin() + JournalSize, header.begin());
  std::fill(header.begin() + 4 + m_policy.infoSize, header.begin() + FlagOffset, 0);
  Bytes infoMac;
  if (!generateSignature(infoMac, infoMacInput(header))) return false;
  std::copy(infoMac.begin(), infoMac.end(), header.begin() + 4 + m_policy.infoSize);
  return true;
}

bool TicketReader::recoverTornWrite(const Bytes& area, Bytes& image) {
  // Before the flag page flips, the live copy is still the ticket, sealed with the header the
  // journal holds: the header is put back, and the write that was broken off is undone.
  Bytes candidate;
  if (!journalHeader(area, candidate)) return false;
  candidate.resize(LayoutOffset);
  candidate.insert(candidate.end(), image.begin() + LayoutOffset, image.end());
  if (!sealed(candidate)) return false;
  log(Log::Warning, "A write was broken off in the header: putting back the header of the live copy");
  if (!writePages(HeaderPage, HeaderPagesSize / 4, slice(candidate, 0, HeaderPagesSize))) return false;
  image = candidate;
  return true;
}

Bytes TicketReader::infoMacInput(const Bytes& image) const {
  Bytes input = slice(image, 4, m_policy.infoSize);
  input.resize(InfoMacInputSize, 0);
  return input;
}

Bytes TicketReader::layoutMacInput(const Bytes& image) const {
  Bytes input = slice(image, 0, FlagOffset + 4);
  const Bytes layout = slice(image, LayoutOffset, LayoutSize);
  input.insert(input.end(), layout.begin(), layout.end());
  return input;
}

RFID::DataKeys TicketReader::dataKeys() const {
  // Of the version's policy alone: built once for each, shared by every reader.
  static RFID::KeysByTable built;
  return built.of(&m_policy, [this] {
    RFID::DataKeys keys;
    for (const TicketField& field : m_policy.fields) keys.add(field.key, RFID::valueCheck(*field.codec));
    return keys;
  });
}

VariantMap TicketReader::decodeCardData(const Bytes& image) const {
  VariantMap data;
  for (const TicketField& field : m_policy.fields) {
    RFID::ByteReader in(image.begin() + field.offset, image.begin() + field.offset + field.codec->width);
    data.set(field.key, field.codec->decode(in));
  }
  return data;
}

// ---- Write ----

std::shared_ptr<RFID::Card> TicketReader::writeChecked(const VariantMap& data) {
  if (!m_activeCard && !read(0, 0)) return nullptr;
  log(Log::Info, "Writing Card");
  const double start = Clock::millis();
  if (!authenticate()) return failed();
  Bytes image;
  try {
    image = encodeCardData(data);
  } catch (const std::exception& e) {
    setError("encodeCardData", e.what());
    return nullptr;
  }
  if (unchanged(image)) {
    log(Log::Info, "Nothing changed: the ticket is left as it is");
  } else if (!writeCardData(std::move(image))) {
    // Whatever reached the card, the next write starts from what the card holds.
    m_activeCard.reset();
    return failed();
  }
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard->setData(data);
  return m_activeCard->clone();
}

Bytes TicketReader::encodeCardData(const VariantMap& data) const {
  Bytes image(LayoutOffset + LayoutSize, 0);
  for (const TicketField& field : m_policy.fields) {
    Bytes own(field.codec->width, 0);
    RFID::ByteWriter out(own);
    // The constant lookup: a missing key throws "Key not found: <key>".
    const LinuxLib::Variant& value = data[field.key];
    try {
      field.codec->encode(out, value);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("Invalid value of ") + field.key + ": " + e.what());
    }
    std::copy(own.begin(), own.end(), image.begin() + field.offset);
  }
  return image;
}

bool TicketReader::unchanged(const Bytes& image) const {
  const auto same = [&](unsigned from, unsigned to) {
    return std::equal(image.begin() + from, image.begin() + to, m_current.begin() + from);
  };
  return m_current.size() == image.size() && same(0, 4 + m_policy.infoSize) &&
         same(LayoutOffset, LayoutOffset + LayoutSize);
}

Bytes TicketReader::flagPage(bool b) const {
  Bytes page(4, 0);
  if (b) page[m_policy.flagByte - FlagOffset] = 1;
  return page;
}

bool TicketReader::signImage(Bytes& image) {
  Bytes infoMac, layoutMac;
  if (!generateSignature(infoMac, infoMacInput(image))) return false;
  std::copy(infoMac.begin(), infoMac.end(), image.begin() + 4 + m_policy.infoSize);
  if (!generateSignature(layoutMac, layoutMacInput(image))) return false;
  // Kept in both MAC pages; a write replaces only its own.
  std::copy(layoutMac.begin(), layoutMac.end(), image.begin() + (MacPageA - HeaderPage) * 4);
  std::copy(layoutMac.begin(), layoutMac.end(), image.begin() + (MacPageA + 1 - HeaderPage) * 4);
  return true;
}

bool TicketReader::writeCardData(Bytes image) {
  const bool writeB = !m_activeB;
  const Bytes flag = flagPage(writeB);
  std::copy(flag.begin(), flag.end(), image.begin() + FlagOffset);
  if (!signImage(image)) return false;
  const int macPage = MacPageA + (writeB ? 1 : 0);
  const bool headerChanges = !std::equal(image.begin(), image.begin() + HeaderPagesSize, m_current.begin());
  // Before the header changes, the journal holds the header the live copy is sealed with;
  // pages it already holds are skipped, so it is read first unless this reader has it.
  Bytes journal;
  if (headerChanges && (!cacheReadPages(JournalPage, JournalSize / 4, journal) ||
                        !writePages(JournalPage, JournalSize / 4, slice(m_current, 0, JournalSize)) ||
                        !writePages(HeaderPage, HeaderPagesSize / 4, slice(image, 0, HeaderPagesSize))))
    return false;
  log(Log::Info, writeB ? "Writing Card Layout B" : "Writing Card Layout A");
  if (!writePages(writeB ? LayoutPageB : LayoutPageA, LayoutSize / 4,
                  slice(image, LayoutOffset, LayoutSize)) ||
      !writePages(macPage, 1, slice(image, (macPage - HeaderPage) * 4, MacSize)) ||
      !writePages(FlagPage, 1, flag))
    return false;
  m_activeB = writeB;
  // The other MAC page keeps what the card holds.
  const int otherMac = MacPageA + (writeB ? 0 : 1);
  std::copy(m_current.begin() + (otherMac - HeaderPage) * 4,
            m_current.begin() + (otherMac - HeaderPage + 1) * 4, image.begin() + (otherMac - HeaderPage) * 4);
  m_current = std::move(image);
  return true;
}

// ---- Create ----

std::shared_ptr<RFID::Card> TicketReader::createChecked(bool /*prePerso*/, const LinuxLib::VariantMap& data) {
  log(Log::Info, "Creating Card");
  const double start = Clock::millis();
  // Only a ticket that still takes the default key is personalised, whatever came before:
  // a personalised ticket is never wiped by a create. The key goes in last, so a create
  // broken off before it leaves a ticket the next create makes whole; one broken off between
  // two key pages leaves a key made of the new key's first pages, which the next create tries;
  // one whose answer was lost after its last key page leaves the ticket made.
  m_authenticated = false;
  // The pages the data give, encoded before the chip changes.
  Bytes image;
  if (!newImage(data, image)) return failed();
  Bytes key;
  Wiped wiped{{&key}};
  if (authenticateDefault()) {
    if (!m_sams.empty() && !generateAuthKey(key)) return failed();
    if (!sealNewImage(image) || !writeNewImage(image) || !writeDefaultConfig(key)) return failed();
  } else {
    const int keyPages = m_sams.empty() || !generateAuthKey(key) ? 0 : openWithNewKey(key);
    if (keyPages == KeyPages) {
      // The whole key: a ticket made already. It is this create's only while it holds exactly
      // what this create writes; a ticket in use is left as it is.
      bool made = false;
      if (!sealNewImage(image) || !madeByCreate(image, made)) return failed();
      if (!made) {
        setError("create", "Card already initialized");
        return failed();
      }
      log(Log::Warning, "A create whose answer was lost is on the chip: nothing is written again");
    } else if (keyPages == 0) {
      setError("create", "Card already initialized");
      return failed();
    } else {
      // Everything before the key pages is on the chip: the create ends with the pages it missed.
      log(Log::Warning, "A create was broken off after %d of the key pages: writing the others", keyPages);
      if (!writeAuthKey(key, keyPages)) return failed();
    }
  }
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  return madeWith(read(0, 0), data);
}

int TicketReader::openWithNewKey(const Bytes& key) {
  // The whole key first, the key of any personalised ticket; a refused key NAKs, and the chip
  // is woken before the next candidate.
  for (const int pages : {KeyPages, 1, 2, 3}) {
    Bytes candidate = partlyWrittenKey(key, defaultKey(), pages);
    Wiped wiped{{&candidate}};
    if (UltralightCCardReader::authenticate(candidate)) {
      m_authenticated = true;
      return pages;
    }
  }
  return 0;
}

bool TicketReader::madeByCreate(const Bytes& image, bool& made) {
  Bytes pages;
  uint8_t lock0 = 0, lock1 = 0;
  Configuration config;
  if (!normalReadPages(HeaderPage, static_cast<int>(image.size() / 4), pages) ||
      !readConfig(config) || (m_policy.marksVersion && !readLockBytes01(lock0, lock1)))
    return false;
  made = std::equal(image.begin(), image.end(), pages.begin()) && config.auth0 == ProtectedFrom &&
         config.auth1 == 0 && (!m_policy.marksVersion || (lock0 & VersionMark) == VersionMark);
  return true;
}

bool TicketReader::writeDefaultConfig(const Bytes& key) {
  if (m_sams.empty()) return true;
  log(Log::Info, "Writing card configuration");
  Configuration config;
  config.auth0 = ProtectedFrom;
  config.auth1 = 0;
  return writeConfig(config) && writeAuthKey(key);
}

bool TicketReader::newImage(const VariantMap& data, Bytes& image) {
  image.assign(LayoutOffset + LayoutSize, 0);
  if (!data.empty()) {
    VariantMap given = decodeCardData(image);
    for (const auto& [key, value] : data) given.set(key, value);
    try {
      image = encodeCardData(given);
    } catch (const std::exception& e) {
      setError("encodeCardData", e.what());
      return false;
    }
  }
  const Bytes flag = flagPage(true);
  std::copy(flag.begin(), flag.end(), image.begin() + FlagOffset);
  return true;
}

bool TicketReader::sealNewImage(Bytes& image) {
  if (!signImage(image)) return false;
  const Bytes layout = slice(image, LayoutOffset, LayoutSize);
  image.insert(image.end(), layout.begin(), layout.end());
  return true;
}

bool TicketReader::writeNewImage(const Bytes& image) {
  // The version mark first: a ticket broken off after it is still made again as this version.
  if (!m_sams.empty() && m_policy.marksVersion && !writeLockBytes01(VersionMark, 0)) return false;
  log(Log::Info, "Writing default data.");
  if (!writePages(HeaderPage, static_cast<int>(image.size() / 4), image)) return false;
  m_activeB = true;
  return true;
}

// ---- Keys and MACs ----

bool TicketReader::generateAuthKey(Bytes& key) {
  log(Log::Info, "Generating key for %s", LinuxLib::String::toHex(m_tag->uid()).c_str());
  if (m_sams.size() < 2) {
    setError("generateAuthKey", "SAM missing: minimum required is 2");
    return false;
  }
  const auto sam = getSam(AccreditationSlot);
  if (!sam) {
    log(Log::Warning, "No active Accrediation SAM");
    setError("generateAuthKey", "No active Accrediation SAM");
    return false;
  }
  const Bytes& uid = m_tag->uid();
  if (uid.size() != 7) {
    setError("generateAuthKey", "UID of " + std::to_string(uid.size()) + " bytes, 7 expected");
    return false;
  }
  Bytes cipher0, k1, k2, input1, input2, encrypted1, encrypted2, kd1, kd2;
  Wiped wiped{{&cipher0, &k1, &k2, &input1, &input2, &encrypted1, &encrypted2, &kd1, &kd2}};
  const auto failed = [&](NFC::MifareSAM::ErrorCode code) {
    setError("generateAuthKey", sam->errorText(code));
    return false;
  };
  // The SAM's entry restarts from a zero chaining value for every command.
  NFC::MifareSAM::ErrorCode code = sam->activateOfflineKey(KeyGenerationEntry, 0, {});
  if (code != 0) return failed(code);
  log(Log::Warning, "Calculating cipher0");
  if ((code = sam->encipherOfflineData(Bytes(2 * DesBlock, 0), cipher0)) != 0) return failed(code);
  // An answer of another length than the two blocks sent would give a key the TVM SAM never
  // derives: the ticket would be lost.
  if (cipher0.size() != 2 * DesBlock) {
    setError("generateAuthKey", "Wrong response size");
    return false;
  }
  cipher0.resize(DesBlock);
  k1 = nextSubKey(cipher0);
  k2 = nextSubKey(k1);
  // 0x21 or 0x22 and the UID fill one block; the padding block follows closed with K2, as
  // AN10922 pads every input to two blocks.
  Bytes lastBlock = k2;
  Wiped wipedLast{{&lastBlock}};
  lastBlock[0] ^= 0x80;
  for (auto [constant, input] : {std::pair{uint8_t{0x21}, &input1}, {uint8_t{0x22}, &input2}}) {
    *input = {constant};
    input->insert(input->end(), uid.begin(), uid.end());
    input->insert(input->end(), lastBlock.begin(), lastBlock.end());
  }
  if ((code = sam->encipherOfflineData(input1, encrypted1)) != 0) return failed(code);
  if ((code = sam->encipherOfflineData(input2, encrypted2)) != 0) return failed(code);
  if (encrypted1.size() != 2 * DesBlock || encrypted2.size() != 2 * DesBlock) {
    setError("generateAuthKey", "Wrong response size");
    return false;
  }
  kd1 = slice(encrypted1, DesBlock, DesBlock);
  kd2 = slice(encrypted2, DesBlock, DesBlock);
  for (uint8_t& b : kd1) b &= 0xFE;
  key = kd1;
  key.insert(key.end(), kd2.begin(), kd2.end());
  log(Log::Debug, "Kd: %d bytes", static_cast<int>(key.size()));
  return true;
}

bool TicketReader::generateSignature(Bytes& mac, const Bytes& data) {
  log(Log::Info, "Generating MAC signature for %s (size=%d, key=%Xh)",
      LinuxLib::String::toHex(m_tag->uid()).c_str(), static_cast<int>(data.size()), MacEntry);
  if (m_sams.empty()) {
    log(Log::Warning, "No active SAMs");
    mac.assign(MacSize, 0);
    return true;
  }
  const auto tvm = getSam(TvmSlot);
  if (!tvm) {
    log(Log::Warning, "No active TVM SAM");
    setError("generateSignature", "No active TVM SAM");
    return false;
  }
  NFC::MifareSAM::ErrorCode code = tvm->activateOfflineKey(MacEntry, 0, {});
  if (code == 0) code = tvm->generateMAC(data, mac, MacSize);
  if (code != 0) {
    setError("generateSignature", tvm->errorText(code));
    return false;
  }
  // The MAC goes into a 4-byte slot of the ticket: an answer of another length (a remote SAM,
  // or whoever answers in its place) is refused, never copied.
  if (mac.size() != MacSize) {
    setError("generateSignature",
             LinuxLib::String::format("MAC of %d bytes from the SAM, %d expected",
                                      static_cast<int>(mac.size()), static_cast<int>(MacSize)));
    return false;
  }
  return true;
}

bool TicketReader::verifySignature(const Bytes& mac, const Bytes& data) {
  log(Log::Info, "Verifying MAC signature (size=%d, key=%Xh)", static_cast<int>(data.size()), MacEntry);
  if (m_sams.empty()) {
    log(Log::Warning, "No active SAMs");
    return true;
  }
  const auto tvm = getSam(TvmSlot);
  if (!tvm) {
    log(Log::Warning, "No active TVM SAM");
    setError("verifySignature", "No active TVM SAM");
    return false;
  }
  Bytes signedData = data;
  signedData.insert(signedData.end(), mac.begin(), mac.end());
  NFC::MifareSAM::ErrorCode code = tvm->activateOfflineKey(MacEntry, 0, {});
  if (code == 0) code = tvm->verifyMAC(signedData, MacSize);
  if (code != 0) {
    setError("verifySignature", tvm->errorText(code));
    return false;
  }
  return true;
}

}  // namespace DunevaLUC
