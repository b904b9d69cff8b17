/*
 * Reads, writes and issues a ticket held in the pages of an Ultralight chip, with a QJ SAM doing
 * the ciphers, the certificate and the password. A read takes the pages and two chip counters,
 * checks the certificate, then deciphers the blocks in place into an image that deserializeData
 * turns into named values. A write goes the other way: values to a plain image, the image
 * enciphered, the pages stored, the counters raised last. m_counter2, m_counter3, m_plain and
 * m_activeCard carry state between these steps, so the counters must be fresh before a
 * counter-bound block is handled. That order lets recoverBlock mend a ticket whose write was
 * broken off.
 */
#include "Korvel/Cards/IrvaLUCv1/CardReader.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "Korvel/Cards/QjTicket/Diversification.h"
#include "Korvel/Cards/QjTicket/Password.h"
#include "Korvel/Codecs/CardUtils.h"
#include "Korvel/Layouts/FieldCodec.h"
#include "core/Clock.h"
#include "core/String.h"

namespace IrvaLUCv1 {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::String;
using LinuxLib::VariantMap;
using Error = NFC::QJsam::ErrorCode;

namespace {

// CertKey serves the issue certificate, TicketKey the TPASS and TVALUE blocks, CryptKey the
// TTRANS_OD block. Enciphering and deciphering must name the same key.
constexpr uint8_t CertKey = 0x20;
constexpr uint8_t TicketKey = 0x21;
constexpr uint8_t CryptKey = 0x23;
constexpr uint8_t IssuerCenter = 1;
// The SAM's answer for TVALUE holds more than the block: the block is its first Layout::BlockSize
// bytes, the top-up signature its bytes 55 to 58. encryptValueData insists on the 60 bytes before
// it takes either, so the end at 55 + 4 = 59 stays inside the answer.
constexpr size_t TvalueAnswerSize = 60;
constexpr size_t IssuerCertSize = 2;
constexpr size_t IssueWordSize = 4;
constexpr size_t TopUpSignatureAt = 55;
constexpr size_t TopUpSignatureSize = 4;
// Pages count from 0, so the configuration, password and PACK pages lie within 37 to 40, the last
// four of the 41.
constexpr int FirstConfigPage = 37;
constexpr int PasswordPage = 39;
constexpr int PackPage = 40;
constexpr int PageCount = 41;
// The chip counts its counters from zero and the messages from one. m_counter2 and m_counter3 are
// the reader's copies of these two.
constexpr int ValueCounter = 1;  // "counter #2"
constexpr int PassCounter = 2;   // "counter #3"

// Most significant byte first, the form in which counters and amounts go to the SAM: 258 gives 00
// 00 01 02.
NFC::Bytes be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// Checks no bounds: the caller must know that at + size lies within the image. An image from
// serializePlain may be empty, so it is tested before it is sliced.
NFC::Bytes slice(const Image& image, size_t at, size_t size) {
  return NFC::Bytes(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + size));
}

// A whole number of the data given that fits `bits` bits; anything else, text that is no
// number or a null included, refused naming the key.
int64_t numberOf(const VariantMap& data, const std::string& key, unsigned bits) {
  try {
    // The ceiling is worked out in 64 bits so that a width of 32 works too: 8 bits give 255, 32
    // bits give 4294967295.
    return RFID::wholeValue(data[key], 0, (int64_t{1} << bits) - 1);
  } catch (const std::invalid_argument& e) {
    // Rethrown as out_of_range because dataKeys catches that type from the serializers and turns
    // it into its own refusal.
    throw std::out_of_range("Value of " + key + " does not fit its " + std::to_string(bits) + " bits: " + e.what());
  }
}

uint8_t byteOf(const VariantMap& data, const std::string& key) {
  return static_cast<uint8_t>(numberOf(data, key, 8));
}

uint32_t longOf(const VariantMap& data, const std::string& key) {
  return static_cast<uint32_t>(numberOf(data, key, 32));
}

// Lenient where numberOf is strict: a missing key gives 0. writeChecked relies on this when the
// card's data lack the versions, and a map version of 0 then makes sendPassword go without a
// password.
uint8_t byteOrZero(const VariantMap& data, const std::string& key) {
  return data.exists(key) ? static_cast<uint8_t>(data[key].toUInt()) : 0;
}

// The plain blocks a write stores, each serializer under its step's name.
const std::pair<const char*, void (*)(Image&, const VariantMap&)> Serializers[] = {
    {"serializeIssueData", serializeIssueData},
    {"serializePassData", serializePassData},
    {"serializeValueData", serializeValueData},
    {"serializeEncTransData", serializeEncTransData},
    {"serializeReloadData", serializeReloadData}};

// Two bytes, as the issue date takes image bytes 1 and 2. The certificate's input and the issue
// word both get their date here, so the two share one format.
NFC::Bytes todayC2() {
  RFID::CardBytes date(2);
  RFID::ByteWriter writer(date);
  RFID::pushReverseDateC2(writer, LinuxLib::Date::currentDate());
  return date;
}

// A range without bytes counts as zero. Started at TPASS, it tells an issued ticket with nothing
// in its blocks from one that must be deciphered.
bool allZero(const NFC::Bytes& bytes, size_t from = 0) {
  for (size_t i = from; i < bytes.size(); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

// Holds what differs between TPASS and TVALUE, so that recoverBlock can treat both alike.
// `counter` is a reference to the reader's m_counter3 or m_counter2: a raise made during recovery
// is seen by the steps after it.
struct CardReader::BoundBlock {
  const char* name;         // "TPASS" or "TVALUE"
  const char* counterName;  // how the logs call its counter
  int number;               // the counter's number in the error texts
  // The chip's own index, one less than `number`: TPASS has number 3 and index 2.
  int chipCounter;
  int32_t& counter;
  size_t offset;
  // Picks the SAM call in decipher: true for the TPASS one, false for the TVALUE one.
  bool pass;
  uint8_t issuerCenter, keyVersion, mapVersion;
};

// m_qj is not tested here. read, writeChecked and createChecked each refuse when it is null, and
// the cipher, certificate and password helpers rely on that.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams)
    : UltralightPageReader(TemplateName, std::move(tag), QjTicket::firstQjSam(sams), PageCount,
                           {PasswordPage, PackPage}),
      m_qj(QjTicket::firstQjSam(sams)) {}

// Appends to `out`, so a caller that indexes the result from zero must pass it empty. A fast read
// counts only with four bytes for each page asked, 20 bytes for 5 pages; an error or another
// length leads to the fallback.
bool CardReader::readUncachedPages(int first, int count, Bytes& out) {
  log(Log::Debug, "Fast reading pages %d to %d", first, first + count - 1);
  Bytes pages;
  const NFC::Ultralight::Error result = m_ultralight->fastRead(first, count, pages);
  if (result != NFC::Ultralight::None) {
    setError("fastRead", String::format("Error fast reading pages: %d", static_cast<int>(result)));
  } else if (pages.size() != static_cast<size_t>(count) * 4) {
    setError("fastRead",
             String::format("Incorrect buffer length : %d bytes", static_cast<int>(pages.size())));
  } else {
    cachePages(first, pages);
    out.insert(out.end(), pages.begin(), pages.end());
    return true;
  }
  // READ is the fallback; it brings whole groups of four pages.
  pages.clear();
  if (!normalReadPages(first, count, pages)) return false;
  // Cut to what was asked: for 5 pages, two groups bring 32 bytes and the first 20 are kept.
  out.insert(out.end(), pages.begin(), pages.begin() + count * 4);
  return true;
}

// ---- counters and recovery ----

bool CardReader::readCounters() {
  int value = 0;
  if (m_ultralight->readCounter(ValueCounter, value) != NFC::Ultralight::None) {
    setError("readCounters", "Error read counter #2");
    return false;
  }
  m_counter2 = value;
  log(Log::Info, "Counter #2 value %d", m_counter2);
  if (m_ultralight->readCounter(PassCounter, value) != NFC::Ultralight::None) {
    setError("readCounters", "Error read counter #3");
    return false;
  }
  m_counter3 = value;
  log(Log::Info, "Counter #3 value %d", m_counter3);
  return true;
}

// Runs after the blocks are stored, since TPASS was enciphered for the raised value: with
// m_counter3 at 7 it was made for 8. If a raise fails, the block stays one ahead of the chip,
// which recoverBlock settles by trying counter + 1. A single step of counter #2 is enough because
// encipherFor accepts the current value or one more.
bool CardReader::writeCounters(int32_t valueCounter) {
  // Counter #2 goes to the value the TVALUE block carries; it is there already when an
  // earlier attempt raised it without its answer arriving.
  if (valueCounter > m_counter2) {
    log(Log::Info, "Increasing counter #2 value from %d to %d", m_counter2, m_counter2 + 1);
    if (m_ultralight->incrCounter(ValueCounter, 1) != NFC::Ultralight::None) {
      // Whether the chip took it is unknown: the next operation reads the counters again.
      setError("writeCounters", "Error writing counter #2");
      return false;
    }
    ++m_counter2;
  }
  log(Log::Info, "Increasing counter #3 value from %d to %d", m_counter3, m_counter3 + 1);
  if (m_ultralight->incrCounter(PassCounter, 1) != NFC::Ultralight::None) {
    log(Log::Error, "Last command 'counter #3 increase' failed ===> Set reason to 'unconfirmed'");
    // The chip may have counted although its answer was lost. The failure is therefore reported as
    // unconfirmed, and m_counter3 keeps its old value until readCounters takes it afresh.
    setError("writeCounters", "unconfirmed");
    return false;
  }
  ++m_counter3;
  return true;
}

// The SAM deciphers with the ticket's UID and the counter value, so its status tells whether the
// block was made for that value. recoverBlock uses this to find out how far a write got. `plain`
// is cleared first because several attempts share it.
Error CardReader::decipher(const BoundBlock& block, const Bytes& cipher, int32_t counter, Bytes& plain) {
  plain.clear();
  const Bytes uid = m_tag->uid();
  const Bytes value = be32(static_cast<uint32_t>(counter));
  return block.pass ? m_qj->decryptTpassData(TicketKey, block.issuerCenter, block.keyVersion, uid, value,
                                             cipher, plain)
                    : m_qj->decryptTvalueData(TicketKey, block.issuerCenter, block.keyVersion, uid, value,
                                              cipher, plain);
}

// The reader's copy moves on after the chip has confirmed the raise, so it does not run ahead of
// the chip.
bool CardReader::incrementCounter(const BoundBlock& block) {
  const NFC::Ultralight::Error result = m_ultralight->incrCounter(block.chipCounter, 1);
  if (result != NFC::Ultralight::None) {
    log(Log::Error, "Failed to increase '%s' value during %s data recovery process ===> Card Reading FAILED!",
        block.counterName, block.name);
    setError("decryptData",
             String::format("Error increasing counter %d: %d", block.number, static_cast<int>(result)));
    return false;
  }
  ++block.counter;
  return true;
}

// Tries up to four readings: the block at counter, the block at counter + 1, the backup at
// counter, the backup at counter + 1. Say the counter is 7. A TPASS stored without its raise
// deciphers at 8, and the counter is raised to 8. A write broken off inside TPASS leaves the new
// block whole in the backup, also at 8: the counter is raised and the backup copied over the
// damaged block. With `repair` false the same readings are tried, but neither pages nor counters
// are written.
bool CardReader::recoverBlock(const BoundBlock& block, Image& image, Bytes& plain, bool repair) {
  const Bytes cipher = slice(image, block.offset, Layout::BlockSize);
  const int32_t counter = block.counter;
  if (decipher(block, cipher, counter, plain) == NFC::QJsam::Success) return true;
  // The password goes out before the further attempts because a repair may have to write pages. It
  // is sent with `repair` false as well.
  if (!sendPassword(block.keyVersion, block.mapVersion)) {
    log(Log::Error, "Failed to send/verify password during %s data recovery ===> Card Reading FAILED!",
        block.name);
    return false;
  }
  log(Log::Error, "Failed to decrypt %s data using '%s' value ===> Try '%s + 1' value", block.name,
      block.counterName, block.counterName);
  if (decipher(block, cipher, counter + 1, plain) == NFC::QJsam::Success) {
    log(Log::Info, "%s data successfully decrypted using '%s + 1' value ===> Increase '%s' value", block.name,
        block.counterName, block.counterName);
    return !repair || incrementCounter(block);
  }
  log(Log::Error, "Failed to decrypt %s data using '%s + 1' value ===> Try TBACKUP data using '%s' value",
      block.name, block.counterName, block.counterName);
  // One backup area serves both blocks: writeBlocks puts TPASS there and later TVALUE, so it holds
  // the copy made last.
  const Bytes backup = slice(image, Layout::Backup, Layout::BlockSize);
  if (decipher(block, backup, counter, plain) != NFC::QJsam::Success) {
    log(Log::Error, "Failed to decrypt TBACKUP data using '%s' value ===> Try '%s + 1' value",
        block.counterName, block.counterName);
    const Error status = decipher(block, backup, counter + 1, plain);
    if (status != NFC::QJsam::Success) {
      log(Log::Error, "Failed to decrypt TBACKUP data using '%s + 1' value ===> Card Reading FAILED!",
          block.counterName);
      setError("decryptData", m_qj->errorText(status));
      return false;
    }
    log(Log::Info, "TBACKUP data successfully decrypted using '%s + 1' value ===> Increase '%s' value",
        block.counterName, block.counterName);
    if (repair && !incrementCounter(block)) return false;
  }
  log(Log::Info, "TBACKUP data successfully decrypted ===> Restore %s data", block.name);
  // The cipher bytes go back as they are, since writeBlocks stores the same bytes in the backup
  // and in the block itself.
  if (repair && !writePages(Layout::pageOf(block.offset), Layout::BlockSize / 4, backup)) {
    log(Log::Error, "Failed to restore %s data ===> Card Reading FAILED!", block.name);
    return false;
  }
  // The image gets the recovered cipher too, even when nothing was written to the card;
  // decryptData then lays the plain bytes over it.
  std::copy(backup.begin(), backup.end(), image.begin() + static_cast<long>(block.offset));
  return true;
}

// Replaces the ciphered blocks of `image` by their plain form. A failure part way leaves the image
// half deciphered, so callers must drop it on false. m_counter2 and m_counter3 must have been read
// before.
bool CardReader::decryptData(Image& image, bool repair) {
  // Byte 3 packs two versions above its low four bits. The 0x61 that prepareIssuerData makes for
  // key version 1 gives 0x61 >> 6 = 1 as key version, and 0x61 >> 4 = 6, & 3 = 2 as map version.
  const uint8_t center = image[0] >> 4, keyVersion = image[3] >> 6, mapVersion = (image[3] >> 4) & 3;
  const auto plainInto = [&](const char* name, size_t offset, const Bytes& plain, size_t size) {
    // A shorter answer would leave cipher bytes inside the field and a longer one would run past
    // it, so the size is settled before the copy.
    if (plain.size() != size) {
      setError("decryptData",
               String::format("Wrong plain %s data length received from LSAM (expected: %d - received: %d)",
                              name, static_cast<int>(size), static_cast<int>(plain.size())));
      return false;
    }
    std::copy(plain.begin(), plain.end(), image.begin() + static_cast<long>(offset));
    return true;
  };

  Bytes plain;
  const BoundBlock pass{"TPASS",       "counter3", 3,      PassCounter, m_counter3,
                        Layout::Tpass, true,       center, keyVersion,  mapVersion};
  if (!recoverBlock(pass, image, plain, repair) ||
      !plainInto("TPASS", Layout::Tpass, plain, Layout::PlainSize))
    return false;

  plain.clear();
  // TTRANS_OD is bound to no counter and has no backup copy, so it gets one attempt and a failure
  // ends the decryption.
  const Error status =
      m_qj->encryptDecryptData(CryptKey, center, keyVersion, QjTicket::diversificationInput(m_tag->uid()),
                               false, slice(image, Layout::TransOD, Layout::BlockSize), plain);
  if (status != NFC::QJsam::Success) {
    log(Log::Error, "Failed to decrypt TTRANS_OD data");
    setError("decryptData", m_qj->errorText(status));
    return false;
  }
  if (!plainInto("TTRANS_OD", Layout::TransOD, plain, Layout::BlockSize)) return false;

  const BoundBlock value{"TVALUE",       "counter2", 2,      ValueCounter, m_counter2,
                         Layout::Tvalue, false,      center, keyVersion,   mapVersion};
  return recoverBlock(value, image, plain, repair) &&
         plainInto("TVALUE", Layout::Tvalue, plain, Layout::PlainSize);
}

RFID::DataKeys CardReader::dataKeys() const {
  // The keys a read gives, from a blank image decoded. A value must be of the kind a read gives
  // and one the blocks' serializers store, run on the blank record with the value in its place.
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    // One blank for every key's check.
    const auto blank = std::make_shared<const VariantMap>(deserializeData(Image(Layout::ImageSize, 0x00)));
    RFID::DataKeys keys;
    // The key is copied into the lambda: the check outlives this loop, and C++17 does not let a
    // structured binding be captured by name.
    for (const auto& [key, shown] : *blank)
      keys.add(key, [blank, key = key, kind = RFID::shownKindCheck(shown)](const LinuxLib::Variant& given) {
        const LinuxLib::Variant value = kind ? kind(given) : given;
        // The value is tried among blank neighbours, so it is judged alone. Whether it fits the
        // other values given beside it is settled when the real data are serialized.
        VariantMap record = *blank;
        record[key] = value;
        Image image(Layout::ImageSize, 0x00);
        try {
          for (const auto& entry : Serializers) entry.second(image, record);
        } catch (const std::out_of_range& e) {
          // The serializers report a value that does not fit its bits so.
          throw std::invalid_argument(e.what());
        }
        return value;
      });
    // These keys come from samMetadata and answer rather than from the ticket's blocks, so the
    // blank image does not show them and they are added by name.
    return keys.add("", RFID::SamBalance::keys()).add("topUpSign");
  }();
  return keys;
}

// ---- serialization and the SAM's cipher steps ----

bool CardReader::step(const char* name, const std::function<bool()>& run) {
  // An exception becomes the reader's error under the step's name, so callers have to deal with
  // false alone. A `run` that returns false has already set a more exact error itself.
  try {
    return run();
  } catch (const std::exception& e) {
    setError(name, e.what());
    return false;
  }
}

// Gives a full-size image, or an empty one when a serializer refuses, and callers must test for
// empty before they slice. Bytes no serializer touches stay zero.
Image CardReader::serializePlain(const VariantMap& data) {
  Image image(Layout::ImageSize, 0x00);
  for (const auto& [name, serialize] : Serializers)
    if (!step(name, [&, serialize = serialize] {
          serialize(image, data);
          return true;
        }))
      return {};
  return image;
}

// Puts cipher over the plain blocks in place, so comparisons with m_plain must be done before.
// encryptPassData goes first: it refuses unknown transaction types, which encryptValueData does
// not check again.
bool CardReader::encipher(Image& image, const VariantMap& data) {
  return step("encryptPassData", [&] { return encryptPassData(image, data); }) &&
         step("encryptValueData", [&] { return encryptValueData(image, data); }) &&
         step("encryptEncTransData", [&] { return encryptEncTransData(image, data); });
}

// TPASS and TVALUE are compared over PlainSize, the part decryptData fills with plain bytes. The
// issue word, the certificate and the backup are left out. The sizes are compared first, so an
// empty `held` gives false and is not indexed.
bool CardReader::sameBlocks(const Image& plain, const Image& held) {
  using namespace Layout;
  const auto same = [&](size_t at, size_t size) {
    return std::equal(plain.begin() + static_cast<long>(at), plain.begin() + static_cast<long>(at + size),
                      held.begin() + static_cast<long>(at));
  };
  return held.size() == plain.size() && same(Tpass, PlainSize) && same(TransOD, BlockSize) &&
         same(Tvalue, PlainSize) && same(Reload, ReloadSize);
}

// m_plain is empty until a read succeeds and again after a write. sameBlocks then answers false,
// and the && keeps the issue word from being compared with an empty image.
bool CardReader::unchanged(const Image& plain) const {
  return sameBlocks(plain, m_plain) && std::equal(plain.begin(), plain.begin() + IssueWordSize, m_plain.begin());
}

// rfind with position 0 matches at the start alone, so the two prefixes cover whole groups of
// keys, while the other keys must match exactly.
bool CardReader::neverWritten(const std::string& key) {
  // The issuer center, issue date and key version are under the certificate create made.
  return key.rfind("usageLog/", 0) == 0 || key.rfind("samMetadata/", 0) == 0 || key == "issueData/issueCert" ||
         key == "issueData/groupCDcodeBackup" || key == "issueData/typeAccumCntBackup" ||
         key == "issueData/useDateBackup" || key == "issueData/issueCenter" || key == "issueData/issueDate" ||
         key == "issueData/keyVersion";
}

// Values are compared as text, so a difference in kind alone does not matter if both print alike.
// Keys the card does not show are let through.
bool CardReader::readOnlyKept(const VariantMap& data, const VariantMap& card) {
  for (const auto& [key, value] : data) {
    if (!neverWritten(key) || !card.exists(key) || card[key].toString() == value.toString()) continue;
    setError("write", key + " is not written by this ticket: it must stay " + card[key].toString());
    return false;
  }
  // The trip block a write stores always passes its check: one that passes cannot be made
  // to fail.
  const char* const check = "transOD/bccODresult";
  // One direction is refused: true on the card and false in the data. False on the card and true
  // in the data passes, since the write itself brings that about.
  if (data.exists(check) && card.exists(check) && card[check].toBool() && !data[check].toBool()) {
    setError("write", std::string(check) + ": a written trip block passes its check");
    return false;
  }
  return true;
}

bool CardReader::encryptPassData(Image& image, const VariantMap& data) {
  const uint8_t trt = byteOf(data, "topupLog/trt");
  // Types 8 to 11 go on to the SAM. A value that is no byte at all has already made byteOf throw,
  // which step reports under this step's name.
  if (trt < 8 || trt > 11) {
    log(Log::Error, "Unsupported transaction type received: %d", trt);
    setError("encryptPassData", "Unsupported transaction type received!");
    return false;
  }
  log(Log::Info, "TRT received: %d", trt);
  Bytes out;
  // The counter given is one ahead of the chip because writeCounters raises counter #3 once the
  // blocks are stored. With m_counter3 itself, the next read would find the block one behind, a
  // state recoverBlock does not try.
  const Error status = m_qj->encryptTpassData(TicketKey, byteOf(data, "issueData/issueCenter"),
                                              byteOf(data, "issueData/keyVersion"), trt, m_tag->uid(),
                                              be32(static_cast<uint32_t>(m_counter3 + 1)),
                                              slice(image, Layout::Tpass, Layout::PlainSize), out);
  if (status != NFC::QJsam::Success) {
    log(Log::Error, "Failed to encrypt TPASS data");
    setError("encryptPassData", m_qj->errorText(status));
    return false;
  }
  if (out.size() != Layout::BlockSize) {
    setError(
        "encryptPassData",
        String::format("Wrong encrypted TPASS data length received from LSAM (expected: %d - received: %d)",
                       static_cast<int>(Layout::BlockSize), static_cast<int>(out.size())));
    return false;
  }
  std::copy(out.begin(), out.end(), image.begin() + Layout::Tpass);
  return true;
}

bool CardReader::encryptValueData(Image& image, const VariantMap& data) {
  const uint32_t amount = longOf(data, "topupLog/reloadOrPassAmt");
  const uint8_t trt = byteOf(data, "topupLog/trt");
  uint32_t remaining = 0;
  // Type 9 takes what remains from permittedCount; types 8, 10 and 11 take it from
  // permittedPeriod.
  if (trt == 9) {
    remaining = longOf(data, "passData/permittedCount");
    log(Log::Info, "Remained Value (cnt): %u", remaining);
  } else {
    remaining = longOf(data, "passData/permittedPeriod");
    log(Log::Info, "Remained Value (period): %u", remaining);
  }
  Bytes out;
  const Error status = m_qj->encryptTvalueData(
      TicketKey, byteOf(data, "issueData/issueCenter"), byteOf(data, "issueData/keyVersion"), trt,
      m_tag->uid(), be32(amount), be32(remaining), slice(image, Layout::Tvalue, Layout::PlainSize), out);
  if (status != NFC::QJsam::Success) {
    log(Log::Error, "Failed to encrypt TVALUE data");
    setError("encryptValueData", m_qj->errorText(status));
    return false;
  }
  if (out.size() != TvalueAnswerSize) {
    setError(
        "encryptValueData",
        String::format("Wrong encrypted TVALUE data length received from LSAM (expected: %d - received: %d)",
                       static_cast<int>(TvalueAnswerSize), static_cast<int>(out.size())));
    return false;
  }
  // Set aside for answer, which returns it as topUpSign once the card is written.
  m_topUpSignature.assign(out.begin() + TopUpSignatureAt,
                          out.begin() + TopUpSignatureAt + TopUpSignatureSize);
  std::copy(out.begin(), out.begin() + Layout::BlockSize, image.begin() + Layout::Tvalue);
  return true;
}

// Uses the same key and UID diversification as decryptData, with the flag true to encrypt where
// that passes false. The two calls must change together, or a written trip block cannot be read
// back.
bool CardReader::encryptEncTransData(Image& image, const VariantMap& data) {
  Bytes out;
  const Error status = m_qj->encryptDecryptData(CryptKey, byteOf(data, "issueData/issueCenter"),
                                                byteOf(data, "issueData/keyVersion"),
                                                QjTicket::diversificationInput(m_tag->uid()), true,
                                                slice(image, Layout::TransOD, Layout::BlockSize), out);
  if (status != NFC::QJsam::Success) {
    log(Log::Error, "Failed to encrypt TTRANS_OD data");
    setError("encryptEncTransData", m_qj->errorText(status));
    return false;
  }
  if (out.size() != Layout::BlockSize) {
    setError("encryptEncTransData",
             String::format(
                 "Wrong encrypted TTRANS_OD data length received from LSAM (expected: %d - received: %d)",
                 static_cast<int>(Layout::BlockSize), static_cast<int>(out.size())));
    return false;
  }
  std::copy(out.begin(), out.end(), image.begin() + Layout::TransOD);
  return true;
}

// ---- certificate and password ----

bool CardReader::verifyIssuerCert(const Image& image) {
  // The top bit of byte 1 belongs to the card holder, not to the date: prepareIssuerData sets it
  // with 0x80, so a stored 0x9A stands for the date byte 0x1A. Left in, it would give the SAM a
  // date other than the certified one.
  const Bytes issueDate{static_cast<uint8_t>(image[1] & 0x7F), image[2]};
  const Bytes cert = slice(image, Layout::IssuerCert, 2);
  log(Log::Info, "Checking certificate for %s (size=%d)", hex(m_tag->uid()).c_str(),
      static_cast<int>(cert.size()));
  const Error status =
      m_qj->checkIssueCertUL48(CertKey, image[0] >> 4, image[3] >> 6, m_tag->uid(), issueDate, cert);
  if (status != NFC::QJsam::Success) {
    log(Log::Error, "Failed to check issuer certificate");
    setError("verifyIssuerCert", m_qj->errorText(status));
    return false;
  }
  return true;
}

// The SAM signs issuer center, key version, UID and date in this order; a seven-byte UID makes 11
// bytes. verifyIssuerCert later passes the same items as read from the ticket, so what goes in
// here must agree with what prepareIssuerData stores.
bool CardReader::generateIssuerCert(uint8_t keyVersion, Bytes& cert) {
  Bytes input{IssuerCenter, keyVersion};
  const Bytes uid = m_tag->uid();
  const Bytes today = todayC2();
  input.insert(input.end(), uid.begin(), uid.end());
  input.insert(input.end(), today.begin(), today.end());
  log(Log::Info, "Generating certificate for %s (size=2)", hex(uid).c_str());
  const Error status = m_qj->generateIssuerCert(IssuerCenter, keyVersion, CertKey, input, cert);
  if (status != NFC::QJsam::Success) {
    log(Log::Error, "Failed to generate issuer certificate");
    setError("generateIssuerCert", m_qj->errorText(status));
    return false;
  }
  // The ticket carries the certificate zero-filled to four bytes: a SAM answer of another
  // length would be cut or padded into one that fails its own check.
  if (cert.size() != IssuerCertSize) {
    setError("generateIssuerCert",
             String::format("Certificate of %d bytes from the SAM, %d expected",
                            static_cast<int>(cert.size()), static_cast<int>(IssuerCertSize)));
    return false;
  }
  return true;
}

// Builds the 8 bytes of the first two ticket pages: the issue word, then the certificate filled up
// to a page. Key version 1 gives 0x40 | 0x21 = 0x61 as the fourth byte, version 0 gives 0x21.
NFC::Bytes CardReader::prepareIssuerData(uint8_t keyVersion, const Bytes& cert) {
  const Bytes today = todayC2();
  // Issuer center 1; card holder 1 (its last bit above the date); map version 2, status 1.
  Bytes out{0x10, static_cast<uint8_t>(0x80 | today[0]), today[1],
            static_cast<uint8_t>(keyVersion << 6 | 0x21)};
  Bytes certificate = cert;
  certificate.resize(4, 0x00);
  out.insert(out.end(), certificate.begin(), certificate.end());
  return out;
}

// Nothing is looked up: the password comes from the key version and the UID through the SAM, so
// create, write and recovery must pass the same key version to get the same one. `password` and
// `pack` are set on success alone.
bool CardReader::generatePassword(uint8_t keyVersion, uint32_t& password, uint16_t& pack) {
  log(Log::Info, "Generating password for %s", hex(m_tag->uid()).c_str());
  Bytes out;
  const Error status = QjTicket::derivePassword(*m_qj, keyVersion, m_tag->uid(), out);
  if (status != NFC::QJsam::Success) {
    log(Log::Error, "Failed generate password");
    setError("generatePassword", m_qj->errorText(status));
    return false;
  }
  QjTicket::CardPassword derived;
  if (!QjTicket::readPassword(out, QjTicket::IrvaSpan, derived)) {
    setError("generatePassword",
             String::format("Wrong password/pack length received (received: (%d)  - expected (8)",
                            static_cast<int>(out.size())));
    return false;
  }
  password = derived.password;
  pack = derived.pack;
  return true;
}

// The proof goes both ways: the chip must accept the password and then answer with the PACK
// derived for it. An accepted password with another PACK is still refused.
bool CardReader::verifyPassword(uint32_t password, uint16_t pack) {
  uint16_t received = 0;
  const NFC::Ultralight::Error result = m_ultralight->authenticatePass(password, received);
  if (result != NFC::Ultralight::None) {
    setError("verifyPassword",
             String::format("Error authenticating password : %d", static_cast<int>(result)));
    return false;
  }
  if (received != pack) {
    // The PACK is a secret: the error tells only that it differs.
    setError("verifyPassword", "Password authenticate mismatch");
    return false;
  }
  log(Log::Info, "Password verified");
  return true;
}

bool CardReader::sendPassword(uint8_t keyVersion, uint8_t mapVersion) {
  // Map versions 0 and 1 succeed at once without a word to the chip. Tickets created here carry
  // map version 2 and do authenticate.
  if (mapVersion <= 1) return true;
  uint32_t password = 0;
  uint16_t pack = 0;
  return generatePassword(keyVersion, password, pack) && verifyPassword(password, pack);
}

// ---- SAM balance ----

bool CardReader::samBalance(RFID::SamBalance& balance) {
  NFC::QJsam::SAMbalanceData answer;
  // Sets no error here: the balance is an extra, and where it is missing the operation logs that
  // and goes on.
  if (m_qj->getSAMbalance(answer) != NFC::QJsam::Success) return false;
  balance = {answer.samTransSN, answer.countBal, answer.daysBal, answer.minutesBal, answer.valueBal};
  return true;
}

bool CardReader::samMetadata(VariantMap& data) {
  RFID::SamBalance balance;
  if (!samBalance(balance)) return false;
  balance.addTo(data);
  return true;
}

// Gives null in each case, so a failing operation can end by returning this call. It must follow
// setError, since the balance is added to the error already set.
std::shared_ptr<RFID::Card> CardReader::addSamMetadataToError() {
  RFID::SamBalance balance;
  if (!m_qj) return nullptr;
  if (!samBalance(balance)) {
    log(Log::Error, "Failed to get samMetadata after a card reading/writing error!");
    return nullptr;
  }
  addSamMetadata(balance.toJson());
  return nullptr;
}

// m_activeCard must be set by now: read and createWith assign it shortly before, writeChecked
// makes sure of it at its start. The caller gets a clone, not the card whose data the next write
// is compared with.
std::shared_ptr<RFID::Card> CardReader::finish(double start, const VariantMap& data) {
  m_activeCard->setData(data);
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  return m_activeCard->clone();
}

// ---- operations ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned) {
  // The new card stays local until the read has succeeded, so a failed read leaves m_activeCard as
  // it was.
  auto card = RFID::Card::make(m_tag, TemplateName);
  log(Log::Info, "Reading Card");
  const double start = Clock::millis();
  if (!m_qj) {
    log(Log::Error, "No active SAM");
    setError("read", "No active SAM");
    return nullptr;
  }
  // From the card, never from the cache: a read is what checks a write.
  m_plain.clear();
  Image image;
  // The counters are needed by decryptData. The certificate is checked before it as well, so that
  // a ticket failing the check is not written to by a repair.
  if (!readUncachedPages(Layout::FirstPage, Layout::LastPage - Layout::FirstPage + 1, image) ||
      !readCounters() || !verifyIssuerCert(image))
    return addSamMetadataToError();
  // Zero from TPASS to the end means no block was stored yet. There is nothing to decipher, and
  // going on would only lead into the recovery attempts.
  if (allZero(image, Layout::Tpass)) {
    log(Log::Info, "New (issued) card ===> Skip data decryption");
  } else if (!decryptData(image, true)) {
    return addSamMetadataToError();
  }
  VariantMap data = deserializeData(image);
  if (!samMetadata(data)) log(Log::Error, "Failed to get samMetadata after successful card reading!");
  m_activeCard = card;
  // The deciphered image, not the card's cipher, is what the next write's plain image is compared
  // with.
  m_plain = image;
  return finish(start, data);
}

// The two offsets differ for a backup, where the bytes of TPASS go to the pages of Backup. Sizes
// must be whole pages of four bytes, as size / 4 drops a remainder.
bool CardReader::writeBlock(size_t imageOffset, const Image& image, size_t cardOffset, size_t size) {
  return writePages(Layout::pageOf(cardOffset), static_cast<int>(size / 4), slice(image, imageOffset, size));
}

// Each counter-bound block goes to the backup first and then to its own place, so one whole copy
// exists at any moment. Broken off in the backup, the old TPASS still stands; broken off in TPASS,
// the backup has the new one. TVALUE may take over the backup only once TPASS is complete.
// TTRANS_OD and the reload data follow without a backup.
bool CardReader::writeBlocks(const Image& image) {
  using namespace Layout;
  return writeBlock(Tpass, image, Backup, BlockSize) && writeBlock(Tpass, image, Tpass, BlockSize) &&
         writeBlock(Tvalue, image, Backup, BlockSize) && writeBlock(Tvalue, image, Tvalue, BlockSize) &&
         writeBlock(TransOD, image, TransOD, BlockSize) && writeBlock(Reload, image, Reload, ReloadSize);
}

bool CardReader::encipherFor(const VariantMap& data, Image& image, int32_t& valueCounter) {
  // TPASS is enciphered for the chip's next counter value, read from the chip now: a counter
  // an earlier step raised without its answer arriving is never taken for its old value, so
  // no block is bound to a value the chip does not hold and no increase is made twice.
  if (!readCounters()) return false;
  // TVALUE carries the counter #2 it is read with: the counter as it is, or one more.
  const long long counter = numberOf(data, "value/counter", 24);
  // With counter #2 at 5, the data may say 5 or 6; 4 and 7 are refused. The chip's counter cannot
  // go back, and writeCounters raises it by one at most.
  if (counter != m_counter2 && counter != m_counter2 + 1) {
    setError("serializeValueData", String::format("value/counter %lld does not follow the ticket's counter #2 (%d)",
                                                  counter, m_counter2));
    return false;
  }
  valueCounter = static_cast<int32_t>(counter);
  return encipher(image, data);
}

// The card is already written when this runs, so a missing signature or balance is logged and does
// not turn the result into a failure.
VariantMap CardReader::answer(const VariantMap& data) {
  VariantMap result = data;
  if (m_topUpSignature.size() == TopUpSignatureSize)
    result["topUpSign"] = hex(m_topUpSignature);
  else
    log(Log::Info, "No topUpSign data found!");
  if (!samMetadata(result)) log(Log::Error, "Failed to get samMetadata after successful card writing!");
  return result;
}

// Whatever can refuse the data comes before the first ticket page is stored: serialization, the
// read-only check, the password, the counter check and the SAM's ciphers. A refusal there leaves
// the blocks as they were.
std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  m_topUpSignature.clear();
  if (!m_qj) {
    log(Log::Error, "No active SAM");
    setError("write", "No active SAM");
    return nullptr;
  }
  // A failed read does not stop the write: a bare card takes its place and m_plain stays empty,
  // which leaves out the read-only check and makes unchanged answer false.
  if (!m_activeCard && !read(0, 0)) m_activeCard = RFID::Card::make(m_tag, TemplateName);
  log(Log::Info, "Writing Card");
  const double start = Clock::millis();
  const VariantMap& current = m_activeCard->data();
  const uint8_t keyVersion = byteOrZero(current, "issueData/keyVersion");
  const uint8_t mapVersion = byteOrZero(current, "issueData/mapVersion");
  log(Log::Info, "Key Version: %d, Map Version: %d", keyVersion, mapVersion);
  Image image = serializePlain(data);
  if (image.empty() || (!m_plain.empty() && !readOnlyKept(data, current))) return addSamMetadataToError();
  // Has to come before encipherFor, while the image is still plain. Equal data count as a success
  // with no page stored and no counter raised.
  if (unchanged(image)) {
    log(Log::Info, "Nothing changed: the ticket is left as it is");
    VariantMap result = data;
    if (!samMetadata(result)) log(Log::Error, "Failed to get samMetadata after successful card writing!");
    return finish(start, result);
  }
  int32_t valueCounter = 0;
  if (!sendPassword(keyVersion, mapVersion) || !encipherFor(data, image, valueCounter))
    return addSamMetadataToError();

  // The counters follow the pages. Raised first, a break would leave the old TPASS one behind its
  // counter, and recoverBlock looks at the current value and one ahead, not behind.
  const bool written = writeBlock(Layout::IssueWord, image, Layout::IssueWord, IssueWordSize) && writeBlocks(image);
  m_plain.clear();  // the card holds something new, known again at the next read
  if (!written || !writeCounters(valueCounter)) return addSamMetadataToError();
  return finish(start, answer(data));
}

std::shared_ptr<RFID::Card> CardReader::createChecked(bool, const VariantMap& data) {
  log(Log::Info, "Creating Card...");
  const double start = Clock::millis();
  if (!m_qj) {
    log(Log::Error, "No active SAM");
    setError("create", "No active SAM");
    return nullptr;
  }
  // The blocks the data give are serialized before the chip changes: a value they cannot hold,
  // or a block given in part, is refused with the ticket as it was. A field no write changes is
  // the create's to make: given null, it is none the ticket will show.
  if (!data.empty()) {
    for (const auto& [key, value] : data)
      if (value.isNull() && neverWritten(key)) {
        setError("create", key + ": the create makes it, never null; the card was not changed");
        return addSamMetadataToError();
      }
    // A trial whose result is dropped; createWith serializes the data again for the write itself.
    if (serializePlain(data).empty()) return addSamMetadataToError();
  }
  // As the chip holds it: the ticket is checked below as create will leave it.
  Image ticket;
  if (!readUncachedPages(Layout::FirstPage, Layout::LastPage - Layout::FirstPage + 1, ticket))
    return addSamMetadataToError();
  Bytes keySets;
  if (m_qj->getIssuerKeyVersion(keySets) != NFC::QJsam::Success) {
    log(Log::Error, "Unable to retrieve VKSETissuer from LSAM");
    setError("create", "Unable to retrieve VKSETissuer from LSAM");
    return addSamMetadataToError();
  }
  log(Log::Info, "%d VKSETissuer(s) found in LSAM", static_cast<int>(keySets.size()));
  // Becomes 1 if the SAM lists key set 1 and stays 0 otherwise: sets 0 and 1 give 1, set 2 alone
  // gives 0. Certificate, issue word and password all depend on it.
  uint8_t keyVersion = 0;
  for (size_t i = 0; i < keySets.size(); ++i) {
    log(Log::Info, "VKSETissuer[%d]: %d", static_cast<int>(i), keySets[i]);
    if (keySets[i] == 1) {
      log(Log::Info, "Production keyset %d found in LSAM!", keySets[i]);
      keyVersion = 1;
    }
  }
  Bytes cert;
  if (!generateIssuerCert(keyVersion, cert)) return addSamMetadataToError();
  const Bytes issuer = prepareIssuerData(keyVersion, cert);
  // pwd and pack start at zero and are filled in by generatePassword before the configuration is
  // written.
  EV1Configuration config{0x00, 0x04, 0x00, 0x05, 0, 0};
  if (!generatePassword(keyVersion, config.pwd, config.pack)) return addSamMetadataToError();
  // The test covers all 8 issuer bytes, not just the issue word: a create with data that was
  // broken off leaves the word zero but has stored the certificate, whose bytes tell such a ticket
  // from a blank one.
  if (allZero(slice(ticket, Layout::IssueWord, issuer.size()))) {
    log(Log::Info, "Empty card ===> Skip password verification");
  } else if (!verifyPassword(config.pwd, config.pack)) {
    return addSamMetadataToError();
  }
  // Puts the new issuer bytes over the blocks the chip holds now. readableAfterCreate then
  // deciphers this image in place, and createWith needs it in that plain form.
  std::copy(issuer.begin(), issuer.end(), ticket.begin() + static_cast<long>(Layout::IssueWord));
  if (!readableAfterCreate(ticket)) return addSamMetadataToError();
  if (!data.empty()) return createWith(data, ticket, issuer, config, start);
  if (!writePages(Layout::FirstPage, 2, issuer) || !writeEV1Configuration(FirstConfigPage, config))
    return addSamMetadataToError();
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  // Ends with a full read, so the card returned is what the chip really holds.
  return read(0, 0);
}

// `made` must be the ticket as readableAfterCreate left it, with plain blocks. `issuer` is taken
// by value because its first four bytes are replaced below, by the data's issue word or by zeros.
std::shared_ptr<RFID::Card> CardReader::createWith(const VariantMap& data, const Image& made, Bytes issuer,
                                                   const EV1Configuration& config, double start) {
  m_topUpSignature.clear();
  // The data go over the ticket as the read that ends a create without data would find it.
  VariantMap card = deserializeData(made);
  if (!samMetadata(card)) log(Log::Error, "Failed to get samMetadata before writing the created card!");
  Image image = serializePlain(data);
  if (image.empty() || !readOnlyKept(data, card)) return addSamMetadataToError();
  const Bytes word = slice(image, Layout::IssueWord, IssueWordSize);
  if (sameBlocks(image, made)) {
    // The blocks hold the data already (a create made again): the issue data complete it.
    log(Log::Info, "The ticket's blocks hold the data: only its issue data are written");
    // readOnlyKept has matched issuer center, date and key version with the certified ones, so the
    // certificate behind this word still holds. No counter is raised here: a block an earlier
    // attempt left one ahead is settled by recoverBlock at the next read.
    std::copy(word.begin(), word.end(), issuer.begin());
    m_plain.clear();  // the card holds something new, known again at the next read
    if (!writePages(Layout::FirstPage, 2, issuer) || !writeEV1Configuration(FirstConfigPage, config))
      return addSamMetadataToError();
  } else {
    int32_t valueCounter = 0;
    // Done before the first page is written, so a refusal by the SAM or a wrong value/counter
    // leaves the ticket as it was.
    if (!encipherFor(data, image, valueCounter)) return addSamMetadataToError();
    // The issue word goes first cleared, which fails the certificate check, and is written last:
    // broken off between, the ticket is refused until a create completes it, never read as its
    // new blocks beside the old ones.
    std::fill(issuer.begin(), issuer.begin() + IssueWordSize, 0x00);
    m_plain.clear();
    // The order matters: the configuration brings the password that is verified right after it,
    // the blocks follow, then the counters they were made for. The && stops at the first failure,
    // so the issue word is not stored unless the rest has succeeded.
    const bool done = writePages(Layout::FirstPage, 2, issuer) &&
                      writeEV1Configuration(FirstConfigPage, config) &&
                      verifyPassword(config.pwd, config.pack) && writeBlocks(image) &&
                      writeCounters(valueCounter) && writePages(Layout::FirstPage, 1, word);
    if (!done) return addSamMetadataToError();
  }
  m_activeCard = RFID::Card::make(m_tag, TemplateName);
  return finish(start, answer(data));
}

// Besides answering, it changes `ticket`: its blocks are plain afterwards unless they were zero
// from TPASS on.
bool CardReader::readableAfterCreate(Image& ticket) {
  // The QJ SAM cannot be asked which keys it holds: the read's own checks are run instead,
  // without the repairs a read writes, on the ticket as create will leave it.
  log(Log::Info, "Checking the ticket as create leaves it before it is written");
  if (!verifyIssuerCert(ticket)) return false;
  // The counters must be read before decryptData uses them. A ticket with empty blocks needs
  // neither, and encipherFor reads the counters itself later.
  return allZero(ticket, Layout::Tpass) || (readCounters() && decryptData(ticket, false));
}

}  // namespace IrvaLUCv1
