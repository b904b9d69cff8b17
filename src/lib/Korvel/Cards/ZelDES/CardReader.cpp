#include "Korvel/Cards/ZelDES/CardReader.h"

#include <algorithm>
#include <stdexcept>

#include "Korvel/Cards/IrvaDESv1/Layout.h"
#include "Korvel/Cards/ZelDES/Enumerations.h"
#include "Korvel/Cards/ZelDES/Layout.h"
#include "Korvel/Layouts/FieldCodec.h"
#include "Korvel/Layouts/RecordChanges.h"
#include "Korvel/Readers/SamKinds.h"
#include "core/Clock.h"
#include "core/String.h"

namespace ZelDES {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using Bytes = RFID::DESFireCardReader::Bytes;

namespace {

// Card keys with the QJ SAM entries that hold them.
constexpr uint8_t ProfileKey = 2, ProfileEntry = 0x33;
constexpr uint8_t CounterKey = 3, CounterEntry = 0x34;
constexpr uint8_t DefaultTrt = 2;

std::shared_ptr<NFC::SAM> firstQjSam(const RFID::CardReaderFactory::Sams& sams) {
  for (const auto& sam : sams)
    if (RFID::asQJsam(sam)) return sam;
  return nullptr;
}

}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams)
    : DESFireLayoutReader(TemplateName, std::move(tag), firstQjSam(sams), KeyTable{}, NFC::DESFire::Plain) {}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag,
                                             const RFID::CardReaderFactory::Sams& sams) {
  return std::make_shared<CardReader>(std::move(tag), sams);
}

Bytes CardReader::calcDivInput(uint8_t idCenter, uint8_t keyVersion, const Bytes& cardId) {
  // Sized once and filled: g++ 12 takes the growth of a two-byte vector by an insert for a
  // copy past its end (-Warray-bounds), which it is not.
  Bytes input(2 + cardId.size());
  input[0] = idCenter;
  input[1] = keyVersion;
  std::copy(cardId.begin(), cardId.end(), input.begin() + 2);
  return input;
}

std::shared_ptr<RFID::Card> CardReader::createChecked(bool /*prePerso*/, const LinuxLib::VariantMap& /*data*/) {
  return refuseToPersonalise();
}

RFID::DataKeys CardReader::dataKeys() const {
  // The profile's names beside its codes, from the read's own filler run on an empty file.
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    VariantMap names;
    fillProfile(names, Bytes(50, 0));
    return RFID::DataKeys()
        .add("cardInfo", cardInfoLayout().keys())
        .add("profileInfo", profileLayout().keys())
        .addKeysOf(names)
        .array("usageLog", transferLayout().keys())
        .add("counter", RFID::valueCheck(RFID::Codec::U32))
        .add("util1", util1Layout().keys())
        // The write's inputs, and the SIND the SAM signs it with, shown after the write.
        .add("amount")
        .add("trt", RFID::valueCheck(RFID::Codec::U8))
        .add("sind/*");
  }();
  return keys;
}

// ---- Read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned /*topupLogs*/) {
  auto card = RFID::Card::make(m_tag, TemplateName);
  const double start = Clock::millis();
  if (!readFiles(card->data(), usageLogs)) return nullptr;
  logCompleted(start);
  m_activeCard = card;
  return card->clone();
}

bool CardReader::readFiles(VariantMap& data, unsigned usageLogs) {
  return selectApplication(Aid) && readCardInfo(data) && readProfileInfo(data) &&
         (usageLogs == 0 || readTransferInfo(data, usageLogs)) && readCounter(data) && readUtil1(data);
}

bool CardReader::readFile(const char* reader, uint8_t file, unsigned size, Bytes& bytes) {
  if (!readDataFile(file, size, bytes, 0, false)) return false;
  if (bytes.size() == size) return true;
  setError(reader, "Wrong size received");
  return false;
}

bool CardReader::readCardInfo(VariantMap& data) {
  Bytes bytes;
  return readFile("readCardInfo", File::CardInfo, 48, bytes) && guarded("readCardInfo", [&] {
           cardInfoLayout().decode(bytes, "cardInfo", data);
           // What every authentication and the SIND request name the card by.
           m_idCenter = static_cast<uint8_t>(data["cardInfo/idCenter"].toUInt64());
           m_keyVersion = static_cast<uint8_t>(data["cardInfo/keyVersion"].toUInt64());
           m_cardId = RFID::hexBytes(data["cardInfo/cardId"].toString());
           m_divInput = calcDivInput(m_idCenter, m_keyVersion, m_cardId);
           return true;
         });
}

bool CardReader::readProfileInfo(VariantMap& data) {
  Bytes bytes;
  return readFile("readProfileInfo", File::Profile, 50, bytes) && guarded("readProfileInfo", [&] {
           fillProfile(data, bytes);
           return true;
         });
}

void CardReader::fillProfile(VariantMap& data, const Bytes& bytes) {
  profileLayout().decode(bytes, "profileInfo", data);
  data.set("profileInfo/profileName", Variant(profileCodeToStr(bytes[8])));
  data.set("profileInfo/profile1/name", Variant(profileCodeToStr(bytes[9])));
  data.set("profileInfo/profile2/name", Variant(profileCodeToStr(bytes[12])));
}

bool CardReader::readTransferInfo(VariantMap& data, unsigned count) {
  try {
    return readLogs(File::TransferLog, transferLayout(), "usageLog", count, data);
  } catch (const std::exception& e) {
    // A record that cannot be decoded ends the list; the rest of the card still reads.
    setError("readTransferRecord", e.what());
    return true;
  }
}

bool CardReader::readCounter(VariantMap& data) {
  unsigned value = 0;
  if (!readValueFile(File::TransactionCounter, value, false)) return false;
  data.set("counter", Variant(static_cast<unsigned>(IrvaDESv1::CounterStart - value)));
  return true;
}

bool CardReader::readUtil1(VariantMap& data) {
  Bytes bytes;
  if (!readFile("readUtil1", File::Util1, 32, bytes)) return false;
  guarded("readUtil1", [&] {
    util1Layout().decode(bytes, "util1", data);
    return true;
  });
  return true;
}

// ---- Write ----

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  if (!m_activeCard && !read(0, 0)) return nullptr;
  log(Log::Info, "Writing Card.");
  const double start = Clock::millis();
  // The same write again after its commit went unanswered, and the card shows its count: it
  // is not counted and signed a second time.
  if (auto result = m_unconfirmed.tookEffect(data, m_activeCard->data())) {
    log(Log::Info, "The write left unconfirmed is on the card ===> nothing is written again");
    if (data.exists("counter")) m_unconfirmed.remember(data, *result);
    logCompleted(start);
    m_activeCard->setData(*result);
    return m_activeCard->clone();
  }
  VariantMap merged = mergeData(data);
  // Everything is checked before the first command that changes the card.
  std::optional<Bytes> profile;
  std::optional<uint32_t> amount;
  uint8_t trt = DefaultTrt;
  if (!nothingElseChanged(data) || !planProfile(merged, profile) || !sindInputs(merged, amount, trt) ||
      !counterAsRead(data)) {
    refusedByTheLayout();
    return nullptr;
  }
  if (!profile && !amount) {
    // The record read, given back: no transaction to count or sign.
    log(Log::Info, "Nothing changed ===> nothing is written to the card");
  } else if (!amount) {
    // The profile changes only in a transaction, which the SIND signs with its amount.
    const auto changed =
        RFID::firstUnwrittenChange(data, m_activeCard->data(), [](const std::string&) { return false; });
    setError("appendSind", "Amount not specified (the change of " + changed.value_or("profileInfo") +
                               " is a transaction that needs one)");
    return nullptr;
  } else {
    startChanges();
    const bool sent = (!profile || writeProfileInfo(*profile)) && debitCounter() && readCounter(merged) &&
                      appendSind(merged, *amount, trt);
    if (!sent || !commitTransaction()) {
      // The card holds the old or the new data, or part of them (a data write it took at once),
      // and may hold an authentication this side no longer knows: the next write reads it first.
      if (sent) m_unconfirmed.remember(data, merged);
      clearCache();
      const std::shared_ptr<RFID::Card> before = std::move(m_activeCard);
      if (!changesMayHaveStayed()) return nullptr;
      // Only the card knows: read back now, it decides the answer.
      const RFID::ReadBack found = RFID::readBackWrite(*this, merged, before->data(), m_error.what());
      if (!found.holdsWrite()) {
        clearCache();
        m_activeCard.reset();
        return failedAsTheCardShows(found.failure);
      }
      m_unconfirmed.forget();
    }
    // Data naming the counter as read, given again to this reader, are this write made already:
    // no other reader can tell them from another device's count.
    if (data.exists("counter")) m_unconfirmed.remember(data, merged);
  }
  logCompleted(start);
  m_activeCard->setData(merged);
  return m_activeCard->clone();
}

bool CardReader::counterAsRead(const VariantMap& data) {
  switch (RFID::counterGiven(data, m_activeCard->data(), "counter", true)) {
    case RFID::CounterGiven::Ahead:
      setError("write", "counter: this write does not change it");
      return false;
    case RFID::CounterGiven::Behind:
      // Another write counted since the data were read; this reader made none it remembers.
      setError("write", std::string("counter: ") + RFID::ChangedSinceRead);
      return false;
    default:
      return true;
  }
}

VariantMap CardReader::mergeData(const VariantMap& data) const {
  VariantMap merged = m_activeCard->data();
  merged.set("amount", data.exists("amount") ? data["amount"] : Variant(-1));
  merged.set("trt", data.exists("trt") ? data["trt"] : Variant(static_cast<unsigned>(DefaultTrt)));
  for (const auto& [key, value] : data)
    if (key.rfind("profileInfo/", 0) == 0) merged.set(key, value);
  return merged;
}

bool CardReader::nothingElseChanged(const VariantMap& data) {
  // The write takes the amount, the transaction type and the profile; the rest of the card is
  // never written.
  const auto taken = [&](const std::string& key) {
    return key == "amount" || key == "trt" || key.rfind("profileInfo/", 0) == 0 || key == "usageLog/_size" ||
           RFID::inLogEntry(data, "usageLog", key) || key == "counter";
  };
  if (const auto changed = RFID::firstUnwrittenChange(data, m_activeCard->data(), taken)) {
    setError("write", *changed + ": this write does not change it");
    return false;
  }
  return guarded("write", [&] {
    const auto given = RFID::logEntryIndexes(data, "usageLog");
    if (given.empty()) return true;
    // The transfer records of the last read, when it took as many as are given; else the card's.
    std::vector<VariantMap> known = RFID::logEntries(m_activeCard->data(), "usageLog");
    if (known.size() < given.size()) {
      known.clear();
      for (unsigned i = 0; i < given.size(); ++i) {
        Bytes record;
        if (!readRecord(File::TransferLog, i, transferLayout().size(), record, false)) return false;
        if (record.empty()) break;
        transferLayout().decode(record, "", known.emplace_back());
      }
    }
    if (const auto added = RFID::firstUnknownEntry(data, "usageLog", known)) {
      setError("write", *added + ": this write does not add transfer records");
      return false;
    }
    return true;
  });
}

bool CardReader::planProfile(const VariantMap& merged, std::optional<Bytes>& profile) {
  if (!dataChanged(File::Profile, 50, "profileInfo", merged)) return true;
  return guarded("writeProfileInfo", [&] {
    Bytes bytes = profileLayout().encode(merged, "profileInfo");
    std::copy(IrvaDESv1::ProfileHeader.begin(), IrvaDESv1::ProfileHeader.end(), bytes.begin());
    // The names follow the codes: a name given otherwise cannot be written.
    VariantMap written;
    fillProfile(written, bytes);
    if (const auto lost = RFID::firstChangeNotStored(merged, m_activeCard->data(), written, "profileInfo")) {
      setError("writeProfileInfo", *lost + ": the card cannot hold " + merged[*lost].toString());
      return false;
    }
    Bytes stored;
    if (!readDataFile(File::Profile, 50, stored, 0, false)) return false;
    if (bytes != stored) profile = std::move(bytes);
    return true;
  });
}

bool CardReader::sindInputs(const VariantMap& merged, std::optional<uint32_t>& amount, uint8_t& trt) {
  return guarded("appendSind", [&] {
    trt = static_cast<uint8_t>(RFID::unsignedAt(merged, "trt", 8));
    // Below 0 (the -1 of a write without one): not specified.
    int64_t number = 0;
    try {
      number = RFID::wholeValue(merged["amount"], INT64_MIN, UINT32_MAX);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("amount: ") + e.what());
    }
    if (number >= 0) amount = static_cast<uint32_t>(number);
    return true;
  });
}

bool CardReader::writeProfileInfo(const Bytes& profile) {
  return authenticateAES(ProfileKey, ProfileEntry, m_divInput) &&
         writeDataFile(File::Profile, 50, profile, 0, false, true, {});
}

bool CardReader::debitCounter() {
  return authenticateAES(CounterKey, CounterEntry, m_divInput) &&
         debitValueFile(File::TransactionCounter, 1, false, true, false, {});
}

bool CardReader::appendSind(VariantMap& merged, uint32_t amount, uint8_t trt) {
  return guarded("appendSind", [&] {
    const auto counter = static_cast<uint32_t>(RFID::unsignedValue(merged["counter"], 32));
    log(Log::Info, "Getting SIND (amount=%u, trt=%d, idCenter=%d, vkset=%d, counter=%u)", amount, trt,
        m_idCenter, m_keyVersion, counter);
    if (!m_sam) {
      setError("appendSind", "No active SAM");
      return false;
    }
    const auto qj = RFID::asQJsam(m_sam);
    if (!qj) {
      setError("appendSind", "SAM not supported");
      return false;
    }
    NFC::QJsam::SindRequest request;
    request.idCenter = m_idCenter;
    request.vkset = m_keyVersion;
    request.trt = trt;
    request.idEp = m_cardId;
    request.ntEp = counter;
    request.mDa = amount;
    request.balEp = 0;
    NFC::QJsam::SindResponse sind;
    if (const auto code = qj->getSind(request, sind)) {
      setError("appendSind", qj->errorText(code));
      return false;
    }
    merged.set("sind/idCenter", Variant(static_cast<unsigned>(sind.idCenter)));
    merged.set("sind/vkset", Variant(static_cast<unsigned>(sind.vkset)));
    merged.set("sind/trt", Variant(static_cast<unsigned>(sind.trt)));
    merged.set("sind/idEp", Variant(LinuxLib::String::toHex(sind.idEp)));
    merged.set("sind/ntEp", Variant(sind.ntEp));
    merged.set("sind/mDa", Variant(sind.mDa));
    merged.set("sind/balEp", Variant(sind.balEp));
    merged.set("sind/idSam", Variant(LinuxLib::String::toHex(sind.idSam)));
    merged.set("sind/ntSam", Variant(sind.ntSam));
    merged.set("sind/balSam", Variant(sind.balSam));
    merged.set("sind/sind", Variant(sind.sind));
    merged.set("sind/alg", Variant(static_cast<unsigned>(sind.alg)));
    return true;
  });
}

}  // namespace ZelDES
