#include "Korvel/Cards/IrvaDESv1/CardReader.h"

#include <algorithm>
#include <stdexcept>

#include "Korvel/Cards/IrvaDESv1/Codecs.h"
#include "Korvel/Cards/IrvaDESv1/Layout.h"
#include "Korvel/Readers/SamKinds.h"
#include "core/Clock.h"
#include "core/String.h"

namespace IrvaDESv1 {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

using Bytes = RFID::DESFireCardReader::Bytes;

namespace {

// Card keys with the QJ SAM entries that hold them.
constexpr uint8_t ProfileKey = 2, ProfileEntry = 0x33;
constexpr uint8_t CounterKey = 3, CounterEntry = 0x34;
constexpr uint8_t ReloadKey = 4, ReloadEntry = 0x35;
constexpr uint8_t AuthMode = 0x11;
constexpr unsigned MaxLogs = 9;
constexpr uint8_t PurseTopup = 2;
constexpr uint8_t CmdWriteData = 0x3D, CmdCredit = 0x0C, CmdDebit = 0xDC;
// Where the reload answer carries the top-up signature and the command MAC, from its end.
constexpr size_t SignatureFromEnd = 13, MacFromEnd = 9, SignatureSize = 4, MacSize = 8;

const char* const TopupGroup = "topupLog/0";

// A value file's number holds the packed date-time word itself.
std::string valueDateTime(uint32_t value) {
  const RFID::CardBytes bytes{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  RFID::ByteReader in(bytes);
  return RFID::popInvertedDateTimeC2(in).toString(RFID::DateTimeFormat);
}

uint32_t valueOfDateTime(const Variant& text) {
  RFID::CardBytes bytes(4, 0);
  RFID::ByteWriter out(bytes);
  RFID::pushInvertedDateTimeC2(out, RFID::parseDateTime(text));
  RFID::ByteReader in(bytes);
  return in.le32();
}

uint32_t numberOf(const Variant& value) { return static_cast<uint32_t>(RFID::unsignedValue(value, 32)); }

// A signed 32-bit amount as the bits the SAM takes.
uint32_t signedBits(const Variant& value) {
  RFID::CardBytes bytes(4, 0);
  RFID::ByteWriter out(bytes);
  Codec::S32.encode(out, value);
  RFID::ByteReader in(bytes);
  return in.be32();
}

struct ValueKey {
  const char* key;
  uint8_t file;
  bool dateTime;
};
const ValueKey CountKeys[] = {{"productCount0", File::ProductCount0, false},
                              {"productCount1", File::ProductCount1, false}};
const ValueKey StartKeys[] = {{"prodStartDate0", File::ProductStart0, true},
                              {"prodStartDate1", File::ProductStart1, true}};

uint32_t valueNumber(const ValueKey& key, const Variant& value) {
  return key.dateTime ? valueOfDateTime(value) : numberOf(value);
}

// The card's and the data's numbers of a value file, when the data name it.
std::optional<std::pair<uint32_t, uint32_t>> valueChange(const ValueKey& key, const VariantMap& data,
                                                        const VariantMap& current) {
  if (!data.exists(key.key)) return std::nullopt;
  const uint32_t old = current.exists(key.key) ? valueNumber(key, current[key.key]) : 0;
  return std::make_pair(old, valueNumber(key, data[key.key]));
}

bool countsMove(uint8_t transType) { return transType == 9 || transType == 10; }
bool startMoves(uint8_t transType) { return transType == 8 || transType == 10 || transType == 11; }

}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : DESFireLayoutReader(TemplateName, std::move(tag), std::move(sam), KeyTable{}, NFC::DESFire::Plain) {}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam) {
  return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

std::shared_ptr<NFC::SAM> CardReader::chooseSam(const RFID::CardReaderFactory::Sams& sams) {
  for (const auto& sam : sams)
    if (RFID::asQJsam(sam)) return sam;
  return nullptr;
}

std::shared_ptr<RFID::Card> CardReader::create(bool /*prePerso*/) { return nullptr; }

// ---- Read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned topupLogs) {
  auto card = RFID::Card::make(m_tag, TemplateName);
  const double start = Clock::millis();
  if (!readFiles(card->data(), usageLogs, topupLogs)) return addSamMetadataToError();
  if (!addSamBalance(card->data())) log(Log::Error, "Failed to get samMetadata after successful card reading!");
  logCompleted(start);
  m_activeCard = card;
  return card->clone();
}

bool CardReader::readFiles(VariantMap& data, unsigned usageLogs, unsigned topupLogs) {
  return selectApplication(Aid) && readCardInfo(data) && readCardholderProfile(data) && readCardProducts(data) &&
         readValueFiles(data) && readUtil1File(data) &&
         (topupLogs == 0 ||
          readLogList(File::TopupLog, topupLayout(), "topupLog", std::min(topupLogs, MaxLogs), data)) &&
         (usageLogs == 0 ||
          readLogList(File::UsageLog, usageLayout(), "usageLog", std::min(usageLogs, MaxLogs), data));
}

bool CardReader::readFile(const char* reader, const char* what, uint8_t file, unsigned size, Bytes& bytes) {
  if (!readDataFile(file, size, bytes, 0, false)) return false;
  if (bytes.size() == size) return true;
  setError(reader, LinuxLib::String::format("Wrong %s file length received (expected: %d - received: %d)", what,
                                            static_cast<int>(size), static_cast<int>(bytes.size())));
  return false;
}

bool CardReader::readCardInfo(VariantMap& data) {
  Bytes bytes;
  return readFile("readCardInfo", "CARD_INFO", File::CardInfo, 48, bytes) && guarded("readCardInfo", [&] {
           cardInfoLayout().decode(bytes, "cardInfo", data);
           return true;
         });
}

bool CardReader::readCardholderProfile(VariantMap& data) {
  Bytes bytes;
  return readFile("readCardholderProfile", "HOLDER_PROFILE", File::HolderProfile, ProfileSize, bytes) &&
         guarded("readCardholderProfile", [&] {
           profileLayout().decode(bytes, "profileInfo", data);
           // The codes beside their texts, for values the tables do not name.
           data.set("profileInfo/issueStatusCode", Variant(static_cast<unsigned>(bytes[2])));
           data.set("profileInfo/saleStatusCode", Variant(static_cast<unsigned>(bytes[15])));
           return true;
         });
}

bool CardReader::readCardProducts(VariantMap& data) {
  Bytes bytes;
  if (!readFile("readCardProducts", "PASS_ISSUE", File::PassIssue, 2 * ProductSize, bytes)) return false;
  return guarded("fillCardProduct", [&] {
    for (unsigned i = 0; i < 2; ++i)
      fillCardProduct(data, Bytes(bytes.begin() + i * ProductSize, bytes.begin() + (i + 1) * ProductSize), i);
    return true;
  });
}

void CardReader::fillCardProduct(VariantMap& data, const Bytes& productBytes, unsigned index) {
  VariantMap product;
  const std::string group = "products/" + std::to_string(index);
  productLayout().decode(productBytes, group, product);
  Zone::decode(productBytes, group, product);
  product.set(group + "/productNr", Variant(index));
  data.merge(product);
}

bool CardReader::readValueFiles(VariantMap& data) {
  return guarded("readValueFiles", [&] {
    unsigned value = 0;
    if (!readValueFile(File::TransactionCounter, value, false)) return false;
    // Counts down from its start: the difference is the number of transactions, wrapping as
    // 32-bit numbers do.
    data.set("counter", Variant(static_cast<unsigned>(CounterStart - value)));
    if (!readValue(File::Purse, "balance", data) || !readValue(File::ProductCount0, "productCount0", data) ||
        !readValue(File::ProductCount1, "productCount1", data))
      return false;
    for (const ValueKey& key : StartKeys) {
      if (!readValueFile(key.file, value, false)) return false;
      data.set(key.key, Variant(valueDateTime(value)));
    }
    return true;
  });
}

bool CardReader::readUtil1File(VariantMap& data) {
  Bytes bytes;
  if (!readFile("readUtil1File", "UTIL1", File::Util1, 32, bytes)) return false;
  // A decoding failure is reported; the rest of the card still reads.
  guarded("readUtil1File", [&] {
    util1Layout().decode(bytes, "busTramInfo", data);
    return true;
  });
  return true;
}

bool CardReader::readLogList(uint8_t file, const RFID::RecordLayout& layout, const char* array, unsigned count,
                             VariantMap& data) {
  try {
    return readLogs(file, layout, array, count, data);
  } catch (const std::exception& e) {
    // A record that cannot be decoded ends its list; the rest of the card still reads.
    setError(array, e.what());
    return true;
  }
}

bool CardReader::addSamBalance(VariantMap& data) {
  unsigned sn = 0, count = 0, days = 0, minutes = 0, value = 0;
  if (!getSAMbalanceData(sn, count, days, minutes, value)) return false;
  data.set("samMetadata/samTransSN", Variant(sn));
  data.set("samMetadata/countBal", Variant(count));
  data.set("samMetadata/daysBal", Variant(days));
  data.set("samMetadata/minutesBal", Variant(minutes));
  data.set("samMetadata/valueBal", Variant(value));
  return true;
}

std::shared_ptr<RFID::Card> CardReader::addSamMetadataToError() {
  // The balance query must not hide why the operation failed.
  const RFID::Error failure = m_error;
  unsigned sn = 0, count = 0, days = 0, minutes = 0, value = 0;
  if (getSAMbalanceData(sn, count, days, minutes, value)) {
    addSamMetadata(
        {{"samTransSN", sn}, {"countBal", count}, {"daysBal", days}, {"minutesBal", minutes}, {"valueBal", value}});
  } else {
    log(Log::Error, "Failed to get samMetadata after a card reading/writing error!");
    m_error = failure;
  }
  return nullptr;
}

// ---- Write ----

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data) {
  m_topUpSign.clear();
  m_movedValues.clear();
  if (!m_activeCard && !read(0, 0)) return nullptr;
  VariantMap out = data;
  log(Log::Info, "Writing Card...");
  const double start = Clock::millis();
  if (!writeFiles(out)) {
    // Nothing was committed: what the write cached is not on the card.
    clearCache();
    return addSamMetadataToError();
  }
  if (!commitTransaction()) {
    log(Log::Error, "Last command 'commit' failed ===> Set reason to 'unconfirmed'");
    setError("write", "unconfirmed");
    // The card holds the old or the new data: the next write reads it again first.
    clearCache();
    m_activeCard.reset();
    return addSamMetadataToError();
  }
  if (m_topUpSign.size() == SignatureSize)
    out.set("topUpSign", Variant(LinuxLib::String::toHex(m_topUpSign)));
  else
    log(Log::Info, "No topUpSign data found!");
  if (!addSamBalance(out)) log(Log::Error, "Failed to get samMetadata after successful card writing!");
  logCompleted(start);
  m_activeCard->setData(out);
  return m_activeCard->clone();
}

bool CardReader::writeFiles(VariantMap& data) {
  const VariantMap current = m_activeCard->data();
  return applyTopup(data, current) && nothingLeftUnwritten(data, current) && updateCardholderProfile(data) &&
         authenticate(CounterKey, CounterEntry, true, AuthMode, false, 0) && debitCardCounter() &&
         writeTopupLogs(data);
}

bool CardReader::applyTopup(const VariantMap& data, const VariantMap& current) {
  const std::string typeKey = std::string(TopupGroup) + "/transType";
  if (!data.exists(typeKey)) {
    log(Log::Info, "Transaction type not found! ===> Continue!");
    log(Log::Error, "Not a topup transaction ===> Continue!");
    return true;
  }
  uint8_t type = 0;
  if (!guarded("write", [&] {
        type = static_cast<uint8_t>(RFID::unsignedValue(data[typeKey], 8));
        return true;
      }))
    return false;
  log(Log::Info, "Transaction type received: 0x%02X", type);
  switch (type) {
    case 0:
      log(Log::Error, "Not a topup transaction ===> Continue!");
      return true;
    case PurseTopup:
      return creditPurseFile(data, current);
    case 8:
    case 9:
    case 10:
    case 11: {
      const std::optional<int> product = writeCardProducts(data, type);
      if (product && *product < 0) return false;
      // Without a reload, the value changes are MACed under the reload key authenticated alone.
      if (!product && !authenticate(ReloadKey, ReloadEntry, true, AuthMode, false, 0)) return false;
      // After a reload, that product's values; without one, every product's that changed.
      for (unsigned n = 0; n < 2; ++n) {
        if (product && static_cast<unsigned>(*product) != n) continue;
        if (countsMove(type) && (product || data.exists(CountKeys[n].key)) && !creditCountFile(data, current, n))
          return false;
        if (startMoves(type) && (product || data.exists(StartKeys[n].key)) &&
            !creditStartDateFile(data, current, n))
          return false;
      }
      return true;
    }
    default:
      log(Log::Error, "Unsupported transaction type received: %d", type);
      setError("write", "Unsupported transaction type received!");
      return false;
  }
}

std::optional<int> CardReader::writeCardProducts(const VariantMap& data, uint8_t transType) {
  std::optional<int> written;
  const bool ok = guarded("writeCardProducts", [&] {
    // Decided on the bytes the card holds: when they are the same, the SAM is not asked.
    Bytes image;
    if (!readDataFile(File::PassIssue, 2 * ProductSize, image, 0, false)) return false;
    for (unsigned i = 0; i < 2; ++i) {
      const std::string group = "products/" + std::to_string(i);
      if (!productLayout().presentIn(data, group)) continue;
      const auto n = static_cast<unsigned>(RFID::unsignedValue(data[group + "/productNr"], 8));
      if (n > 1) throw std::invalid_argument("product number " + std::to_string(n) + " is not 0 or 1");
      const Bytes bytes = prepareProductData(data, group);
      if (std::equal(bytes.begin(), bytes.end(), image.begin() + n * ProductSize)) continue;
      log(Log::Info, "Found changed product %u ===> EF_Update PASS_ISSUE file", n);
      Bytes command{CmdWriteData, File::PassIssue, uint8_t(n * ProductSize), 0, 0, ProductSize, 0, 0};
      command.insert(command.end(), bytes.begin(), bytes.end());
      Bytes mac;
      if (!authoriseReload(data, transType, signedBits(data[std::string(TopupGroup) + "/amount"]), command, mac)) {
        log(Log::Error, "authForReload failed!");
        return false;
      }
      // The SAM has paid for this write: it always goes to the card.
      if (!writeDataFile(File::PassIssue, ProductSize, bytes, n * ProductSize, false, true, mac)) {
        log(Log::Error, "writeDataFile failed!");
        return false;
      }
      written = static_cast<int>(n);
      return true;
    }
    log(Log::Info, "No changed products found! ===> EF_PASS_ISSUE file will not be updated");
    return true;
  });
  if (!ok) return -1;
  return written;
}

Bytes CardReader::prepareProductData(const VariantMap& data, const std::string& group) {
  Bytes bytes = productLayout().encode(data, group);
  Zone::encode(data, group, bytes);
  return bytes;
}

bool CardReader::authoriseReload(const VariantMap& data, uint8_t transType, uint32_t amount, const Bytes& command,
                                 Bytes& mac) {
  const auto keyVersion = static_cast<uint8_t>(RFID::unsignedValue(data["cardInfo/keyVersion"], 8));
  const Bytes cardId = RFID::hexBytes(data["cardInfo/cardId"].toString());
  if (cardId.size() != 8) throw std::invalid_argument("cardInfo/cardId is not 8 bytes");
  const uint32_t transSN = numberOf(data[std::string(TopupGroup) + "/transSN"]) - 1;
  if (!m_sam) {
    setError("authForReload", "No active SAM");
    return false;
  }
  Bytes answer;
  if (!authForReload(ReloadKey, ReloadEntry, keyVersion, cardId, transType, transSN, amount, command, answer))
    return false;
  if (answer.size() < SignatureFromEnd) {
    setError("authForReload", "Reload answer of " + std::to_string(answer.size()) + " bytes is too short");
    return false;
  }
  const auto signature = answer.end() - SignatureFromEnd;
  m_topUpSign.insert(m_topUpSign.begin(), signature, signature + SignatureSize);
  mac.assign(answer.end() - MacFromEnd, answer.end() - MacFromEnd + MacSize);
  return true;
}

bool CardReader::moveByReload(uint8_t file, uint32_t oldValue, uint32_t newValue) {
  if (newValue == oldValue) {
    log(Log::Info, "Credit value == 0 ===> Skipping file: id=%02x", file);
    return true;
  }
  if (newValue > oldValue) {
    log(Log::Info, "Credit value: %u", newValue - oldValue);
    return creditValueFile(file, newValue - oldValue, false, true, true, {});
  }
  log(Log::Info, "Debit value: %u", oldValue - newValue);
  return debitValueFile(file, oldValue - newValue, false, true, true, {});
}

bool CardReader::creditCountFile(const VariantMap& data, const VariantMap& current, unsigned productNr) {
  return guarded("creditCountFile", [&] {
    const ValueKey& key = CountKeys[productNr];
    const auto change = valueChange(key, data, current);
    if (!change) throw std::out_of_range(std::string("Key not found: ") + key.key);
    m_movedValues.push_back(key.key);
    return moveByReload(key.file, change->first, change->second);
  });
}

bool CardReader::creditStartDateFile(const VariantMap& data, const VariantMap& current, unsigned productNr) {
  return guarded("creditStartDateFile", [&] {
    const ValueKey& key = StartKeys[productNr];
    const auto change = valueChange(key, data, current);
    if (!change) throw std::out_of_range(std::string("Key not found: ") + key.key);
    m_movedValues.push_back(key.key);
    return moveByReload(key.file, change->first, change->second);
  });
}

bool CardReader::nothingLeftUnwritten(const VariantMap& data, const VariantMap& current) {
  return guarded("write", [&] {
    for (const auto* keys : {CountKeys, StartKeys})
      for (unsigned n = 0; n < 2; ++n) {
        const ValueKey& key = keys[n];
        const auto change = valueChange(key, data, current);
        if (!change || change->first == change->second ||
            std::find(m_movedValues.begin(), m_movedValues.end(), key.key) != m_movedValues.end())
          continue;
        setError("write", std::string("A change of ") + key.key + " needs a product reload transaction");
        return false;
      }
    return true;
  });
}

bool CardReader::creditPurseFile(const VariantMap& data, const VariantMap& current) {
  return guarded("creditPurseFile", [&] {
    const uint32_t old = current.exists("balance") ? numberOf(current["balance"]) : 0;
    const uint32_t wanted = numberOf(data["balance"]);
    if (old == wanted) {
      log(Log::Info, "Credit value == 0 ===> Skipping file: id=%02x", File::Purse);
      return true;
    }
    const bool credit = wanted > old;
    const uint32_t difference = credit ? wanted - old : old - wanted;
    log(Log::Info, credit ? "Credit value: %u" : "Debit value: %u", difference);
    const Bytes command = LinuxLib::ByteBuilder({credit ? CmdCredit : CmdDebit, File::Purse}).le32(difference).take();
    Bytes mac;
    if (!authoriseReload(data, PurseTopup, signedBits(data[std::string(TopupGroup) + "/balance"]), command, mac))
      return false;
    // The SAM has paid for this change: it always goes to the card.
    return credit ? creditValueFile(File::Purse, difference, false, true, false, mac)
                  : debitValueFile(File::Purse, difference, false, true, false, mac);
  });
}

bool CardReader::updateCardholderProfile(const VariantMap& data) {
  if (!dataChanged(File::HolderProfile, ProfileSize, "profileInfo", data)) return true;
  return guarded("updateCardholderProfile", [&] {
    Bytes bytes = profileLayout().encode(data, "profileInfo");
    std::copy(ProfileHeader.begin(), ProfileHeader.end(), bytes.begin());
    // Bytes 17-33 and 42-49 are reserved and never written.
    return authenticate(ProfileKey, ProfileEntry, true, AuthMode, false, 0) &&
           writeDataFile(File::HolderProfile, 17, bytes, 0, false, true, {}) &&
           writeDataFile(File::HolderProfile, 8, Bytes(bytes.begin() + 34, bytes.begin() + 42), 34, false, true,
                         {});
  });
}

bool CardReader::debitCardCounter() {
  return debitValueFile(File::TransactionCounter, 1, false, true, false, {});
}

bool CardReader::writeTopupLogs(const VariantMap& data) {
  return guarded("writeTopupLogs", [&] {
    if (!data.exists("topupLog/_size")) return true;
    const uint32_t count = numberOf(data["topupLog/_size"]);
    if (count > 1)
      log(Log::Warning, "WARN: Received %u TopUp records. Only 1 will be written to card", count);
    if (count == 0) return true;
    const RFID::RecordLayout& layout = topupLayout();
    if (!layout.presentIn(data, TopupGroup)) {
      log(Log::Info, "Skipping file          : id=%02x", File::TopupLog);
      return true;
    }
    // Fields the group leaves out are written as zeros.
    VariantMap record;
    layout.decode(Bytes(layout.size(), 0), TopupGroup, record);
    for (const RFID::Field& field : layout.fields()) {
      const std::string key = RFID::RecordLayout::keyOf(TopupGroup, field);
      if (data.exists(key)) record.set(key, data[key]);
    }
    Bytes bytes = layout.encode(record, TopupGroup);
    std::copy(TopupHeader.begin(), TopupHeader.end(), bytes.begin());
    return writeRecord(File::TopupLog, layout.size(), bytes, false, true);
  });
}

}  // namespace IrvaDESv1
