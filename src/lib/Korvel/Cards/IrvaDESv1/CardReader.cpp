#include "Korvel/Cards/IrvaDESv1/CardReader.h"

#include <algorithm>
#include <stdexcept>

#include "Korvel/Cards/IrvaDESv1/Codecs.h"
#include "Korvel/Cards/IrvaDESv1/Enumerations.h"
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
  const RFID::CardBytes bytes{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                              uint8_t(value >> 24)};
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

uint32_t numberOf(const Variant& value) {
  return static_cast<uint32_t>(RFID::unsignedValue(value, 32));
}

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

bool reloadsProduct(uint8_t transType) {
  return transType >= 8 && transType <= 11;
}
bool countsMove(uint8_t transType) {
  return transType == 9 || transType == 10;
}
bool startMoves(uint8_t transType) {
  return transType == 8 || transType == 10 || transType == 11;
}

// The profile bytes that hold a code shown as a text.
struct CodedByte {
  unsigned offset;
  const char* key;
  std::string (*toStr)(uint8_t);
};
const CodedByte CodedProfileBytes[] = {{2, "issueStatus", issueStatusToStr},
                                       {7, "language", profileLanguageToStr},
                                       {8, "profileCode", profileCodeToStr},
                                       {15, "saleStatus", saleStatusToStr}};

// A top-up record from its group; fields the group leaves out are written as zeros.
Bytes topupRecord(const VariantMap& data, const std::string& group) {
  const RFID::RecordLayout& layout = topupLayout();
  VariantMap record;
  layout.decode(Bytes(layout.size(), 0), group, record);
  for (const RFID::Field& field : layout.fields()) {
    const std::string key = RFID::RecordLayout::keyOf(group, field);
    if (data.exists(key)) record.set(key, data[key]);
  }
  Bytes bytes = layout.encode(record, group);
  std::copy(TopupHeader.begin(), TopupHeader.end(), bytes.begin());
  return bytes;
}

// The first key of the group whose value the data change, else the group's name.
std::string firstDifference(const VariantMap& data, const VariantMap& current, const std::string& group) {
  for (const auto& [key, value] : data)
    if (key.rfind(group + "/", 0) == 0 && (!current.exists(key) || !(current[key] == value))) return key;
  return group;
}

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

std::shared_ptr<RFID::Card> CardReader::create(bool /*prePerso*/) {
  return nullptr;
}

// ---- Read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned topupLogs) {
  auto card = RFID::Card::make(m_tag, TemplateName);
  const double start = Clock::millis();
  if (!readFiles(card->data(), usageLogs, topupLogs)) return addSamMetadataToError();
  if (!addSamBalance(card->data()))
    log(Log::Error, "Failed to get samMetadata after successful card reading!");
  logCompleted(start);
  m_activeCard = card;
  return card->clone();
}

bool CardReader::readFiles(VariantMap& data, unsigned usageLogs, unsigned topupLogs) {
  return selectApplication(Aid) && readCardInfo(data) && readCardholderProfile(data) &&
         readCardProducts(data) && readValueFiles(data) && readUtil1File(data) &&
         (topupLogs == 0 ||
          readLogList(File::TopupLog, topupLayout(), "topupLog", std::min(topupLogs, MaxLogs), data)) &&
         (usageLogs == 0 ||
          readLogList(File::UsageLog, usageLayout(), "usageLog", std::min(usageLogs, MaxLogs), data));
}

bool CardReader::readFile(const char* reader, const char* what, uint8_t file, unsigned size, Bytes& bytes) {
  if (!readDataFile(file, size, bytes, 0, false)) return false;
  if (bytes.size() == size) return true;
  setError(reader, LinuxLib::String::format("Wrong %s file length received (expected: %d - received: %d)",
                                            what, static_cast<int>(size), static_cast<int>(bytes.size())));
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

bool CardReader::readLogList(uint8_t file, const RFID::RecordLayout& layout, const char* array,
                             unsigned count, VariantMap& data) {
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
    addSamMetadata({{"samTransSN", sn},
                    {"countBal", count},
                    {"daysBal", days},
                    {"minutesBal", minutes},
                    {"valueBal", value}});
  } else {
    log(Log::Error, "Failed to get samMetadata after a card reading/writing error!");
    m_error = failure;
  }
  return nullptr;
}

// ---- Write ----

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data) {
  m_topUpSign.clear();
  if (!m_activeCard && !read(0, 0)) return nullptr;
  VariantMap out = data;
  log(Log::Info, "Writing Card...");
  const double start = Clock::millis();
  WritePlan plan;
  // Nothing has reached the card or the SAM when the plan fails.
  if (!planWrite(data, m_activeCard->data(), plan)) return addSamMetadataToError();
  if (plan.changesCard()) {
    if (!carryOut(plan)) {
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
    // The counter the card now holds (cached by the debit), not the one given.
    unsigned counter = 0;
    if (readValueFile(File::TransactionCounter, counter, false))
      out.set("counter", Variant(static_cast<unsigned>(CounterStart - counter)));
  } else {
    log(Log::Info, "Nothing changed ===> nothing is written to the card");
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

bool CardReader::planWrite(const VariantMap& data, const VariantMap& current, WritePlan& plan) {
  std::optional<uint8_t> type;
  return transactionType(data, type) && planProduct(data, current, type, plan) &&
         planValueMoves(data, current, type, plan) && planPurse(data, current, type, plan) &&
         planReload(data, type, plan) && planProfile(data, plan) && planTopupRecord(data, current, plan);
}

bool CardReader::transactionType(const VariantMap& data, std::optional<uint8_t>& type) {
  const std::string typeKey = std::string(TopupGroup) + "/transType";
  if (!data.exists(typeKey)) {
    log(Log::Info, "Transaction type not found! ===> Continue!");
    log(Log::Error, "Not a topup transaction ===> Continue!");
    return true;
  }
  if (!guarded("write", [&] {
        type = static_cast<uint8_t>(RFID::unsignedValue(data[typeKey], 8));
        return true;
      }))
    return false;
  log(Log::Info, "Transaction type received: 0x%02X", *type);
  if (*type == 0) {
    log(Log::Error, "Not a topup transaction ===> Continue!");
  } else if (*type != PurseTopup && !reloadsProduct(*type)) {
    log(Log::Error, "Unsupported transaction type received: %d", *type);
    setError("write", "Unsupported transaction type received!");
    return false;
  }
  return true;
}

bool CardReader::planProduct(const VariantMap& data, const VariantMap& current, std::optional<uint8_t> type,
                             WritePlan& plan) {
  return guarded("writeCardProducts", [&] {
    // Decided on the bytes the card holds: when they are the same, the SAM is not asked.
    Bytes image;
    if (!readDataFile(File::PassIssue, 2 * ProductSize, image, 0, false)) return false;
    for (unsigned i = 0; i < 2; ++i) {
      const std::string group = "products/" + std::to_string(i);
      if (!productLayout().presentIn(data, group)) continue;
      const auto n = static_cast<unsigned>(RFID::unsignedValue(data[group + "/productNr"], 8));
      if (n > 1) throw std::invalid_argument("product number " + std::to_string(n) + " is not 0 or 1");
      Bytes bytes;
      if (!guarded("prepareProductData", [&] {
            bytes = prepareProductData(data, group);
            return true;
          })) {
        log(Log::Error, "prepareProductData failed!");
        return false;
      }
      if (std::equal(bytes.begin(), bytes.end(), image.begin() + n * ProductSize)) continue;
      // One reload carries one product, and only a reload writes one.
      const std::string changed = firstDifference(data, current, group);
      if (plan.product) {
        setError("writeCardProducts", changed + ": one write reloads one product, and " +
                                          std::to_string(*plan.product) + " changed first");
        return false;
      }
      if (!type || !reloadsProduct(*type)) {
        setError("writeCardProducts",
                 changed + ": a product changes only with a reload (transaction types 8-11)");
        return false;
      }
      log(Log::Info, "Found changed product %u ===> EF_Update PASS_ISSUE file", n);
      plan.product = n;
      plan.productBytes = std::move(bytes);
    }
    if (!plan.product && type && reloadsProduct(*type))
      log(Log::Info, "No changed products found! ===> EF_PASS_ISSUE file will not be updated");
    return true;
  });
}

Bytes CardReader::prepareProductData(const VariantMap& data, const std::string& group) {
  Bytes bytes = productLayout().encode(data, group);
  Zone::encode(data, group, bytes);
  return bytes;
}

bool CardReader::planValueMoves(const VariantMap& data, const VariantMap& current,
                                std::optional<uint8_t> type, WritePlan& plan) {
  struct Kind {
    const ValueKey* keys;
    bool (*movedBy)(uint8_t);
    const char* step;
  };
  const Kind kinds[] = {{CountKeys, countsMove, "creditCountFile"},
                        {StartKeys, startMoves, "creditStartDateFile"}};
  for (unsigned n = 0; n < 2; ++n)
    for (const Kind& kind : kinds) {
      const ValueKey& key = kind.keys[n];
      const bool reloaded = plan.product == n;
      const bool moves = type && kind.movedBy(*type) && (!plan.product || reloaded);
      if (!guarded(kind.step, [&] {
            // After a reload, the values its type moves are part of it: they must be given.
            if (reloaded && moves && !data.exists(key.key))
              throw std::out_of_range(std::string("Key not found: ") + key.key);
            const auto change = valueChange(key, data, current);
            if (!change || change->first == change->second) return true;
            if (!moves) {
              setError("write", std::string(key.key) + ": this transaction type does not move it");
              return false;
            }
            plan.moves.push_back({key.file, change->first, change->second});
            return true;
          }))
        return false;
    }
  return true;
}

bool CardReader::planPurse(const VariantMap& data, const VariantMap& current, std::optional<uint8_t> type,
                           WritePlan& plan) {
  return guarded("creditPurseFile", [&] {
    if (type != PurseTopup) {
      const auto change = valueChange({"balance", File::Purse, false}, data, current);
      if (!change || change->first == change->second) return true;
      setError("write", "balance: only a purse top-up (transaction type 2) moves it");
      return false;
    }
    const uint32_t old = current.exists("balance") ? numberOf(current["balance"]) : 0;
    const uint32_t wanted = numberOf(data["balance"]);
    if (old == wanted) {
      log(Log::Info, "Credit value == 0 ===> Skipping file: id=%02x", File::Purse);
      return true;
    }
    plan.purse = ValueMove{File::Purse, old, wanted};
    return true;
  });
}

bool CardReader::planReload(const VariantMap& data, std::optional<uint8_t> type, WritePlan& plan) {
  if (!plan.product && !plan.purse) return true;
  return guarded(plan.product ? "writeCardProducts" : "creditPurseFile", [&] {
    plan.keyVersion = static_cast<uint8_t>(RFID::unsignedValue(data["cardInfo/keyVersion"], 8));
    plan.cardId = RFID::hexBytes(data["cardInfo/cardId"].toString());
    if (plan.cardId.size() != 8) throw std::invalid_argument("cardInfo/cardId is not 8 bytes");
    // The SAM is told the number before this top-up's.
    const uint32_t transSN = numberOf(data[std::string(TopupGroup) + "/transSN"]);
    if (transSN == 0)
      throw std::invalid_argument(std::string(TopupGroup) + "/transSN 0 has no number before it");
    plan.samTransSN = transSN - 1;
    if (plan.product) {
      const unsigned n = *plan.product;
      Bytes command{CmdWriteData, File::PassIssue, uint8_t(n * ProductSize), 0, 0, ProductSize, 0, 0};
      command.insert(command.end(), plan.productBytes.begin(), plan.productBytes.end());
      plan.reload = Reload{*type, signedBits(data[std::string(TopupGroup) + "/amount"]), std::move(command)};
    } else {
      const ValueMove& purse = *plan.purse;
      const bool credit = purse.to > purse.from;
      const uint32_t difference = credit ? purse.to - purse.from : purse.from - purse.to;
      plan.reload =
          Reload{PurseTopup, signedBits(data[std::string(TopupGroup) + "/balance"]),
                 LinuxLib::ByteBuilder({credit ? CmdCredit : CmdDebit, File::Purse}).le32(difference).take()};
    }
    if (!m_sam) {
      setError("authForReload", "No active SAM");
      return false;
    }
    return true;
  });
}

bool CardReader::planProfile(const VariantMap& data, WritePlan& plan) {
  if (!dataChanged(File::HolderProfile, ProfileSize, "profileInfo", data)) return true;
  return guarded("updateCardholderProfile", [&] {
    Bytes stored;
    if (!readDataFile(File::HolderProfile, ProfileSize, stored, 0, false)) return false;
    Bytes bytes = profileLayout().encode(data, "profileInfo");
    std::copy(ProfileHeader.begin(), ProfileHeader.end(), bytes.begin());
    // A code the tables do not name reads as its table's fallback text; given back unchanged,
    // it keeps the card's byte.
    for (const auto& [offset, key, toStr] : CodedProfileBytes)
      if (data["profileInfo/" + std::string(key)].toString() == toStr(stored[offset]))
        bytes[offset] = stored[offset];
    // Bytes 17-33 and 42-49 are reserved and never written.
    const auto same = [&](unsigned from, unsigned to) {
      return std::equal(bytes.begin() + from, bytes.begin() + to, stored.begin() + from);
    };
    if (!same(0, 17) || !same(34, 42)) plan.profile = std::move(bytes);
    return true;
  });
}

bool CardReader::planTopupRecord(const VariantMap& data, const VariantMap& current, WritePlan& plan) {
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
    Bytes bytes;
    if (!guarded("writeTopupLog", [&] {
          bytes = topupRecord(data, TopupGroup);
          return true;
        }))
      return false;
    // The newest record read from the card and given back is there already: compared with
    // the card's newest, from the last read when it has it, else from the card.
    Bytes newest;
    if (layout.presentIn(current, TopupGroup))
      newest = topupRecord(current, TopupGroup);
    else if (!readRecord(File::TopupLog, 0, layout.size(), newest, false))
      return false;
    if (newest == bytes) {
      log(Log::Info, "Skipping file          : id=%02x", File::TopupLog);
      return true;
    }
    plan.topupRecord = std::move(bytes);
    return true;
  });
}

bool CardReader::carryOut(const WritePlan& plan) {
  if (plan.profile && !updateCardholderProfile(*plan.profile)) return false;
  if (!authenticate(CounterKey, CounterEntry, true, AuthMode, false, 0) || !debitCardCounter()) return false;
  if (plan.topupRecord && !writeRecord(File::TopupLog, topupLayout().size(), *plan.topupRecord, false, true))
    return false;
  // The SAM's budget is spent last, after everything the card could still refuse but the reload.
  if (plan.product) {
    Bytes mac;
    if (!authoriseReload(plan, mac)) return false;
    // The SAM has paid for this write: it always goes to the card.
    if (!writeDataFile(File::PassIssue, ProductSize, plan.productBytes, *plan.product * ProductSize, false,
                       true, mac)) {
      log(Log::Error, "writeDataFile failed!");
      return false;
    }
  } else if (!plan.moves.empty() && !authenticate(ReloadKey, ReloadEntry, true, AuthMode, false, 0)) {
    // Without a reload, the value changes are MACed under the reload key authenticated alone.
    return false;
  }
  for (const ValueMove& move : plan.moves)
    if (!moveByReload(move)) return false;
  if (plan.purse) {
    Bytes mac;
    if (!authoriseReload(plan, mac)) return false;
    const ValueMove& purse = *plan.purse;
    // The SAM has paid for this change: it always goes to the card.
    return purse.to > purse.from
               ? creditValueFile(File::Purse, purse.to - purse.from, false, true, false, mac)
               : debitValueFile(File::Purse, purse.from - purse.to, false, true, false, mac);
  }
  return true;
}

bool CardReader::authoriseReload(const WritePlan& plan, Bytes& mac) {
  const Reload& reload = *plan.reload;
  Bytes answer;
  if (!authForReload(ReloadKey, ReloadEntry, plan.keyVersion, plan.cardId, reload.transType, plan.samTransSN,
                     reload.amount, reload.command, answer)) {
    log(Log::Error, "authForReload failed!");
    return false;
  }
  if (answer.size() < SignatureFromEnd) {
    setError("authForReload", "Reload answer of " + std::to_string(answer.size()) + " bytes is too short");
    return false;
  }
  const auto signature = answer.end() - SignatureFromEnd;
  m_topUpSign.insert(m_topUpSign.begin(), signature, signature + SignatureSize);
  mac.assign(answer.end() - MacFromEnd, answer.end() - MacFromEnd + MacSize);
  return true;
}

bool CardReader::moveByReload(const ValueMove& move) {
  if (move.to > move.from) {
    log(Log::Info, "Credit value: %u", move.to - move.from);
    return creditValueFile(move.file, move.to - move.from, false, true, true, {});
  }
  log(Log::Info, "Debit value: %u", move.from - move.to);
  return debitValueFile(move.file, move.from - move.to, false, true, true, {});
}

bool CardReader::updateCardholderProfile(const Bytes& profile) {
  return authenticate(ProfileKey, ProfileEntry, true, AuthMode, false, 0) &&
         writeDataFile(File::HolderProfile, 17, profile, 0, false, true, {}) &&
         writeDataFile(File::HolderProfile, 8, Bytes(profile.begin() + 34, profile.begin() + 42), 34, false,
                       true, {});
}

bool CardReader::debitCardCounter() {
  return debitValueFile(File::TransactionCounter, 1, false, true, false, {});
}

}  // namespace IrvaDESv1
