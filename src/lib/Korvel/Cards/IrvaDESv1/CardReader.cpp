#include "Korvel/Cards/IrvaDESv1/CardReader.h"

#include <algorithm>
#include <stdexcept>

#include "Korvel/Cards/IrvaDESv1/Codecs.h"
#include "Korvel/Cards/IrvaDESv1/Enumerations.h"
#include "Korvel/Cards/IrvaDESv1/Layout.h"
#include "Korvel/Layouts/FieldCodec.h"
#include "Korvel/Layouts/RecordChanges.h"
#include "Korvel/Layouts/SamBalance.h"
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
// The QJ SAM's reload answer, and where it carries the top-up signature and the command MAC,
// from its end.
constexpr size_t ReloadAnswerSize = 52;
constexpr size_t SignatureFromEnd = 13, MacFromEnd = 9, SignatureSize = 4, MacSize = 8;

const char* const TopupGroup = "topupLog/0";
const char* const TopupSize = "topupLog/_size";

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

// Runs a conversion of the value under `key`; a value it refuses is reported with the key.
template <class Convert>
auto convertAt(const VariantMap& data, const std::string& key, Convert convert) {
  const Variant& value = data[key];
  try {
    return convert(value);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(key + ": " + e.what());
  }
}

uint32_t numberAt(const VariantMap& data, const std::string& key) {
  return convertAt(data, key,
                   [](const Variant& v) { return static_cast<uint32_t>(RFID::unsignedValue(v, 32)); });
}

uint8_t byteAt(const VariantMap& data, const std::string& key) {
  return convertAt(data, key,
                   [](const Variant& v) { return static_cast<uint8_t>(RFID::unsignedValue(v, 8)); });
}

// A signed 32-bit amount as the bits the SAM takes.
uint32_t signedBitsAt(const VariantMap& data, const std::string& key) {
  return convertAt(data, key, [](const Variant& v) {
    RFID::CardBytes bytes(4, 0);
    RFID::ByteWriter out(bytes);
    Codec::S32.encode(out, v);
    RFID::ByteReader in(bytes);
    return in.be32();
  });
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

uint32_t valueNumber(const ValueKey& key, const VariantMap& data) {
  return key.dateTime ? convertAt(data, key.key, valueOfDateTime) : numberAt(data, key.key);
}

// The card's and the data's numbers of a value file, when the data name it.
std::optional<std::pair<uint32_t, uint32_t>> valueChange(const ValueKey& key, const VariantMap& data,
                                                         const VariantMap& current) {
  if (!data.exists(key.key)) return std::nullopt;
  const uint32_t old = current.exists(key.key) ? valueNumber(key, current) : 0;
  return std::make_pair(old, valueNumber(key, data));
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

std::shared_ptr<RFID::Card> CardReader::createChecked(bool /*prePerso*/, const LinuxLib::VariantMap& /*data*/) {
  refuseToPersonalise();
  return addSamMetadataToError();
}

RFID::DataKeys CardReader::dataKeys() const {
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    RFID::DataKeys keys;
    // The fields of the files with their codecs, then what a read adds to them, from the read's
    // own fillers run on empty files.
    VariantMap shown;
    fillCardholderProfile(shown, Bytes(ProfileSize, 0));
    keys.add("cardInfo", cardInfoLayout().keys()).add("profileInfo", profileLayout().keys());
    for (unsigned i = 0; i < 2; ++i) {
      keys.add("products/" + std::to_string(i), productLayout().keys());
      fillCardProduct(shown, Bytes(ProductSize, 0), i);
    }
    keys.addKeysOf(shown);
    const auto value = RFID::valueCheck(RFID::Codec::U32);
    keys.add("counter", value).add("balance", value);
    for (const ValueKey* values : {CountKeys, StartKeys})
      for (unsigned n = 0; n < 2; ++n)
        keys.add(values[n].key, values[n].dateTime ? RFID::DataKeys::asGiven(valueOfDateTime) : value);
    return keys.add("busTramInfo", util1Layout().keys())
        .array("topupLog", topupLayout().keys())
        .array("usageLog", usageLayout().keys())
        .add("", RFID::SamBalance::keys())
        .add("topUpSign");
  }();
  return keys;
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
           fillCardholderProfile(data, bytes);
           return true;
         });
}

void CardReader::fillCardholderProfile(VariantMap& data, const Bytes& bytes) {
  profileLayout().decode(bytes, "profileInfo", data);
  // The codes beside their texts, for values the tables do not name.
  data.set("profileInfo/issueStatusCode", Variant(static_cast<unsigned>(bytes[2])));
  data.set("profileInfo/saleStatusCode", Variant(static_cast<unsigned>(bytes[15])));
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

bool CardReader::samBalance(RFID::SamBalance& balance) {
  return getSAMbalanceData(balance.samTransSN, balance.countBal, balance.daysBal, balance.minutesBal,
                           balance.valueBal);
}

bool CardReader::addSamBalance(VariantMap& data) {
  RFID::SamBalance balance;
  if (!samBalance(balance)) return false;
  balance.addTo(data);
  return true;
}

std::shared_ptr<RFID::Card> CardReader::addSamMetadataToError() {
  // A SAM that has just left a call unanswered is not asked again: the failure waited for it
  // once already.
  if (samSilent()) {
    log(Log::Error, "The SAM's server does not answer: the error goes without samMetadata");
    return nullptr;
  }
  // The balance query must not hide why the operation failed.
  const RFID::Error failure = m_error;
  RFID::SamBalance balance;
  if (samBalance(balance)) {
    addSamMetadata(balance.toJson());
  } else {
    log(Log::Error, "Failed to get samMetadata after a card reading/writing error!");
    m_error = failure;
  }
  return nullptr;
}

// ---- Write ----

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& given) {
  m_topUpSign.clear();
  // The values are checked whole before anything is judged against the card: without a card
  // read, once it is read.
  std::optional<VariantMap> checked;
  if (!m_activeCard && (!read(0, 0) || !(checked = valuesTaken(given)))) return nullptr;
  const VariantMap& data = checked ? *checked : given;
  log(Log::Info, "Writing Card...");
  const double start = Clock::millis();
  // The same write again, after its commit went unanswered or its answer did not reach the
  // caller, and the card shows it took effect.
  if (auto result = m_unconfirmed.tookEffect(data, m_activeCard->data())) {
    log(Log::Info, "The write given again is on the card ===> nothing is written again");
    return finishWrite(std::move(*result), start);
  }
  VariantMap out = data;
  WritePlan plan;
  // Nothing has reached the card or the SAM when the plan fails.
  startPlanning();
  const bool planned = planWrite(data, m_activeCard->data(), plan);
  // The data name the counter as they were read, the card counting each write itself: behind
  // the card's, they were read before another write, and what they change is judged against a
  // card they were not read from, unless the card holds all the write writes (the write made
  // already, given again).
  switch (RFID::counterGiven(data, m_activeCard->data(), "counter", true)) {
    case RFID::CounterGiven::Behind:
      // A value the data hold wrong whatever the card holds stands: it is the data's fault.
      if (!planned && refusedAValue()) {
        refusedByTheLayout();
        return addSamMetadataToError();
      }
      if (!planned || plan.changesCard() || plan.secondTopup) {
        setError("write", std::string("counter: ") + RFID::ChangedSinceRead);
        refusedByTheLayout();
        return addSamMetadataToError();
      }
      log(Log::Info, "The card holds the write given again ===> nothing is written again");
      out.set("counter", m_activeCard->data()["counter"]);
      return finishWrite(std::move(out), start);
    case RFID::CounterGiven::Ahead:
      if (planned) setError("write", "counter: this write does not change it");
      refusedByTheLayout();
      return addSamMetadataToError();
    default:
      if (planned && plan.secondTopup)
        setError("writeTopupLogs", *plan.secondTopup + ": one write appends one top-up record");
      if (!planned || plan.secondTopup) {
        refusedByTheLayout();
        return addSamMetadataToError();
      }
      break;
  }
  if (!plan.changesCard()) {
    log(Log::Info, "Nothing changed ===> nothing is written to the card");
    return finishWrite(std::move(out), start);
  }
  // The card's transaction counter before this write: the one the last read left cached.
  unsigned counterBefore = 0;
  readValueFile(File::TransactionCounter, counterBefore, false);
  bool paid = false;
  // Once the SAM has paid, a change that went unanswered, or that failed at its SAM step before
  // reaching the card, leaves the card's transaction to be taken up rather than dropped.
  if (!carryOut(plan, paid) &&
      !(paid && (lastChangeUnanswered() || lastChangeFailedBeforeTheCard()) &&
        takeUpPaidTopup(plan, counterBefore))) {
    // Nothing was committed; the card may hold an authentication this side no longer knows:
    // the next write reads it first.
    clearCache();
    m_activeCard.reset();
    return addSamMetadataToError();
  }
  // The counter the card holds after the debit (cached by it), not the one given.
  unsigned counter = 0;
  if (readValueFile(File::TransactionCounter, counter, false))
    out.set("counter", Variant(static_cast<unsigned>(CounterStart - counter)));
  if (!commitTransaction()) {
    const bool unanswered = lastChangeUnanswered();
    const std::string lost = m_error.what();
    log(Log::Error, "Last command 'commit' failed ===> Set reason to 'unconfirmed'");
    // The card holds the old or the new data: the next write reads it again first.
    m_unconfirmed.remember(data, withTopUpSign(out));
    clearCache();
    m_activeCard.reset();
    // Unanswered, only the card knows: read back now, in a new session, it shows the write's
    // counter or the old one.
    if (unanswered && read(0, 0)) {
      if (auto result = m_unconfirmed.tookEffect(data, m_activeCard->data())) {
        log(Log::Info, "The card read back holds the write.");
        // As after an answered commit: the same data given again get this result.
        m_unconfirmed.remember(data, *result);
        return finishWrite(std::move(*result), start);
      }
      setError("write", "unconfirmed: " + lost + "; the card read back holds the old data: nothing was written");
      return addSamMetadataToError();
    }
    setError("write", unanswered ? "unconfirmed: " + lost + "; the card could not be read back, so it may hold the write"
                                 : std::string("unconfirmed"));
    m_activeCard.reset();
    return addSamMetadataToError();
  }
  // A caller whose answer went astray gives the same data again: it gets this result, and
  // nothing goes to the card or the SAM a second time.
  m_unconfirmed.remember(data, withTopUpSign(out));
  return finishWrite(withTopUpSign(out), start);
}

VariantMap CardReader::withTopUpSign(VariantMap out) {
  if (m_topUpSign.size() == SignatureSize)
    out.set("topUpSign", Variant(LinuxLib::String::toHex(m_topUpSign)));
  return out;
}

std::shared_ptr<RFID::Card> CardReader::finishWrite(VariantMap out, double start) {
  if (!out.exists("topUpSign")) log(Log::Info, "No topUpSign data found!");
  if (!addSamBalance(out)) log(Log::Error, "Failed to get samMetadata after successful card writing!");
  logCompleted(start);
  m_activeCard->setData(out);
  return m_activeCard->clone();
}

bool CardReader::planWrite(const VariantMap& data, const VariantMap& current, WritePlan& plan) {
  std::optional<uint8_t> type;
  return nothingElseChanged(data, current) && addsNoUsageRecord(data, current) &&
         planTopupRecord(data, current, plan) && transactionType(data, plan.topupGroup, type) &&
         planProduct(data, current, type, plan) && planValueMoves(data, current, type, plan) &&
         planPurse(data, current, type, plan) && planReload(data, type, plan) &&
         planProfile(data, current, plan);
}

bool CardReader::nothingElseChanged(const VariantMap& data, const VariantMap& current) {
  // The products, their counters and start dates, the purse, the holder profile (its code
  // numbers follow its texts) and the top-up log; the rest of the card is never written.
  const auto written = [&](const std::string& key) {
    // The SAM's balance shown with the card is the SAM's, which a write does not set.
    if (key.rfind("samMetadata/", 0) == 0) {
      RFID::unsignedAt(data, key, 32);  // a number a SAM can give, else refused by name
      return true;
    }
    for (const char* prefix : {"products/", "profileInfo/", "topupLog/"})
      if (key.rfind(prefix, 0) == 0)
        return key != "profileInfo/issueStatusCode" && key != "profileInfo/saleStatusCode";
    if (key == "usageLog/_size" || RFID::inLogEntry(data, "usageLog", key)) return true;
    for (const ValueKey* keys : {CountKeys, StartKeys})
      if (key == keys[0].key || key == keys[1].key) return true;
    // The counter as read, judged against the card's once the data are planned.
    return key == "balance" || key == "counter";
  };
  return guarded("write", [&] {
    if (const auto changed = RFID::firstUnwrittenChange(data, current, written)) {
      setError("write", *changed + ": this write does not change it");
      return false;
    }
    return true;
  });
}

bool CardReader::addsNoUsageRecord(const VariantMap& data, const VariantMap& current) {
  return guarded("write", [&] {
    const auto given = RFID::logEntryIndexes(data, "usageLog");
    if (given.empty()) return true;
    // The records of the last read, when it took as many as are given; else the card's newest.
    std::vector<VariantMap> known = RFID::logEntries(current, "usageLog");
    if (known.size() < std::min<size_t>(given.size(), MaxLogs)) {
      known.clear();
      for (unsigned i = 0; i < std::min<size_t>(given.size(), MaxLogs); ++i) {
        Bytes record;
        if (!readRecord(File::UsageLog, i, usageLayout().size(), record, false)) return false;
        if (record.empty()) break;
        usageLayout().decode(record, "", known.emplace_back());
      }
    }
    if (const auto added = RFID::firstUnknownEntry(data, "usageLog", known)) {
      setError("write", *added + ": this write does not add usage records");
      return false;
    }
    return true;
  });
}

bool CardReader::planTopupRecord(const VariantMap& data, const VariantMap& current, WritePlan& plan) {
  plan.topupGroup = TopupGroup;
  return guarded("writeTopupLogs", [&] {
    if (!data.exists(TopupSize)) return true;
    const uint32_t count = numberAt(data, TopupSize);
    if (count > 1)
      log(Log::Warning, "WARN: Received %u TopUp records. Only 1 will be written to card", count);
    if (count == 0) return true;
    const RFID::RecordLayout& layout = topupLayout();
    std::vector<std::pair<std::string, Bytes>> given;
    for (unsigned i : RFID::logEntryIndexes(data, "topupLog")) {
      const std::string group = "topupLog/" + std::to_string(i);
      if (!layout.presentIn(data, group)) continue;
      Bytes bytes;
      if (!guarded("writeTopupLog", [&] {
            bytes = topupRecord(data, group);
            return true;
          }))
        return false;
      given.emplace_back(group, std::move(bytes));
    }
    // Read with its top-up log, the card as last read tells the entries given back from the new
    // ones (an entry behind one given back is the card's, or one it dropped); else the card's
    // newest records are read.
    std::vector<Bytes> known;
    std::optional<RFID::LogGiven> entries;
    if (current.exists(TopupSize))
      entries = RFID::logGiven(data, current, "topupLog");
    else if (!given.empty() && !knownTopups(static_cast<unsigned>(given.size()), known))
      return false;
    const auto isNew = [&](const std::string& group, const Bytes& bytes) {
      if (!entries) return std::find(known.begin(), known.end(), bytes) == known.end();
      const auto index = static_cast<unsigned>(std::stoul(group.substr(group.find('/') + 1)));
      return std::find(entries->fresh.begin(), entries->fresh.end(), index) != entries->fresh.end();
    };
    // The records read from the card and given back are there already: the one that is not
    // is the top-up being made.
    for (auto& [group, bytes] : given) {
      if (!isNew(group, bytes)) continue;
      if (plan.topupRecord) {
        if (!plan.secondTopup) plan.secondTopup = firstDifference(data, current, group);
        continue;
      }
      plan.topupRecord = std::move(bytes);
      plan.topupGroup = group;
    }
    if (!plan.topupRecord) log(Log::Info, "Skipping file          : id=%02x", File::TopupLog);
    return true;
  });
}

bool CardReader::knownTopups(unsigned wanted, std::vector<Bytes>& known) {
  const unsigned newest = std::min(wanted, MaxLogs);
  for (unsigned i = 0; i < newest; ++i) {
    Bytes record;
    if (!readRecord(File::TopupLog, i, topupLayout().size(), record, false)) return false;
    if (record.empty()) break;
    known.push_back(std::move(record));
  }
  return true;
}

bool CardReader::transactionType(const VariantMap& data, const std::string& topupGroup,
                                 std::optional<uint8_t>& type) {
  const std::string typeKey = topupGroup + "/transType";
  if (!data.exists(typeKey)) {
    log(Log::Info, "Transaction type not found! ===> Continue!");
    log(Log::Error, "Not a topup transaction ===> Continue!");
    return true;
  }
  if (!guarded("write", [&] {
        type = byteAt(data, typeKey);
        return true;
      }))
    return false;
  log(Log::Info, "Transaction type received: 0x%02X", *type);
  if (*type == 0) {
    log(Log::Error, "Not a topup transaction ===> Continue!");
  } else if (*type != PurseTopup && !reloadsProduct(*type)) {
    log(Log::Error, "Unsupported transaction type received: %d", *type);
    return guarded("write", []() -> bool { throw std::invalid_argument("Unsupported transaction type received!"); });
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
      const unsigned n = byteAt(data, group + "/productNr");
      if (n > 1) throw std::invalid_argument(group + "/productNr " + std::to_string(n) + " is not 0 or 1");
      Bytes bytes;
      if (!guarded("prepareProductData", [&] {
            bytes = prepareProductData(data, group);
            return true;
          })) {
        log(Log::Error, "prepareProductData failed!");
        return false;
      }
      // What the bytes cannot carry (the zone's unused keys, a second character) is refused.
      VariantMap stored;
      fillCardProduct(stored, bytes, i);
      stored.set(group + "/productNr", Variant(n));
      if (const auto lost = RFID::firstChangeNotStored(data, current, stored, group))
        throw std::invalid_argument(*lost + ": the card cannot hold " + data[*lost].toString());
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
            if (!change) return true;
            // A date and time the value cannot hold (before 2010) would read back otherwise.
            const bool textChanged =
                !current.exists(key.key) || !RFID::sameValue(current[key.key], data[key.key]);
            if (key.dateTime && textChanged && valueDateTime(change->second) != data[key.key].toString())
              throw std::invalid_argument(std::string(key.key) + ": the card cannot hold " +
                                          data[key.key].toString());
            if (change->first == change->second) return true;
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
    const auto change = valueChange({"balance", File::Purse, false}, data, current);
    if (type != PurseTopup) {
      if (!change || change->first == change->second) return true;
      setError("write", "balance: only a purse top-up (transaction type 2) moves it");
      return false;
    }
    if (!change) throw std::out_of_range("Key not found: balance");
    if (change->first == change->second) {
      log(Log::Info, "Credit value == 0 ===> Skipping file: id=%02x", File::Purse);
      return true;
    }
    plan.purse = ValueMove{File::Purse, change->first, change->second};
    return true;
  });
}

bool CardReader::planReload(const VariantMap& data, std::optional<uint8_t> type, WritePlan& plan) {
  if (!plan.product && !plan.purse) return true;
  return guarded(plan.product ? "writeCardProducts" : "creditPurseFile", [&] {
    plan.keyVersion = byteAt(data, "cardInfo/keyVersion");
    plan.cardId =
        convertAt(data, "cardInfo/cardId", [](const Variant& v) { return RFID::hexBytes(v.toString()); });
    if (plan.cardId.size() != 8) throw std::invalid_argument("cardInfo/cardId is not 8 bytes");
    // The SAM is told the number before this top-up's.
    const std::string transSNKey = plan.topupGroup + "/transSN";
    const uint32_t transSN = numberAt(data, transSNKey);
    if (transSN == 0) throw std::invalid_argument(transSNKey + " 0 has no number before it");
    plan.samTransSN = transSN - 1;
    if (plan.product) {
      const unsigned n = *plan.product;
      Bytes command{CmdWriteData, File::PassIssue, uint8_t(n * ProductSize), 0, 0, ProductSize, 0, 0};
      command.insert(command.end(), plan.productBytes.begin(), plan.productBytes.end());
      plan.reload = Reload{*type, signedBitsAt(data, plan.topupGroup + "/amount"), std::move(command)};
    } else {
      const ValueMove& purse = *plan.purse;
      const bool credit = purse.to > purse.from;
      const uint32_t difference = credit ? purse.to - purse.from : purse.from - purse.to;
      plan.reload =
          Reload{PurseTopup, signedBitsAt(data, plan.topupGroup + "/balance"),
                 LinuxLib::ByteBuilder({credit ? CmdCredit : CmdDebit, File::Purse}).le32(difference).take()};
    }
    if (!m_sam) {
      setError("authForReload", "No active SAM");
      return false;
    }
    return true;
  });
}

bool CardReader::planProfile(const VariantMap& data, const VariantMap& current, WritePlan& plan) {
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
    std::copy(stored.begin() + 17, stored.begin() + 34, bytes.begin() + 17);
    std::copy(stored.begin() + 42, stored.begin() + ProfileSize, bytes.begin() + 42);
    // A text the tables do not know, or a changed code number, cannot be written as given.
    VariantMap written;
    fillCardholderProfile(written, bytes);
    if (const auto lost = RFID::firstChangeNotStored(data, current, written, "profileInfo"))
      throw std::invalid_argument(*lost + ": the card cannot hold " + data[*lost].toString());
    if (bytes != Bytes(stored.begin(), stored.begin() + ProfileSize)) plan.profile = std::move(bytes);
    return true;
  });
}

bool CardReader::carryOut(const WritePlan& plan, bool& paid) {
  if (plan.profile && !updateCardholderProfile(*plan.profile)) return false;
  if (!authenticate(CounterKey, CounterEntry, true, AuthMode, false, 0) || !debitCardCounter()) return false;
  if (plan.topupRecord && !writeRecord(File::TopupLog, topupLayout().size(), *plan.topupRecord, false, true))
    return false;
  // The SAM's budget is spent last, after everything the card could still refuse but the reload.
  return applyTopup(plan, plan.moves, paid);
}

bool CardReader::applyTopup(const WritePlan& plan, const std::vector<ValueMove>& moves, bool& paid) {
  if (plan.product) {
    Bytes mac;
    if (!authoriseReload(plan, mac)) return false;
    paid = true;
    // The SAM has paid for this write: it always goes to the card.
    if (!writeDataFile(File::PassIssue, ProductSize, plan.productBytes, *plan.product * ProductSize, false,
                       true, mac)) {
      log(Log::Error, "writeDataFile failed!");
      return false;
    }
  } else if (!moves.empty() && !authenticate(ReloadKey, ReloadEntry, true, AuthMode, false, 0)) {
    // Without a reload, the value changes are MACed under the reload key authenticated alone.
    return false;
  }
  for (const ValueMove& move : moves)
    if (!moveByReload(move)) return false;
  if (plan.purse) {
    Bytes mac;
    if (!authoriseReload(plan, mac)) return false;
    paid = true;
    const ValueMove& purse = *plan.purse;
    // The SAM has paid for this change: it always goes to the card.
    return purse.to > purse.from
               ? creditValueFile(File::Purse, purse.to - purse.from, false, true, false, mac)
               : debitValueFile(File::Purse, purse.from - purse.to, false, true, false, mac);
  }
  return true;
}

bool CardReader::takeUpPaidTopup(const WritePlan& plan, unsigned counterBefore) {
  log(Log::Warning, lastChangeUnanswered()
                        ? "WARN: The card's answer to the paid top-up was lost: the card shows what it took."
                        : "WARN: A change of the paid top-up failed at its SAM step: the card shows what it took.");
  // Committed, the transaction shows on the card whether the top-up was in it (its answer
  // lost) or not (the command lost); an answer that cannot be checked says nothing either way.
  commitTransaction();
  clearCache();
  unsigned counter = 0;
  if (!selectApplication(Aid) || !readValueFile(File::TransactionCounter, counter, false)) return false;
  if (counter == counterBefore) {
    setError("write", "the card's answer to the top-up was lost, and the card holds none of the write");
    return false;
  }
  // The rest of the write is on the card: what the top-up changes, it shows as made or not.
  bool topupOnCard = true;
  if (plan.product) {
    Bytes image;
    if (!readDataFile(File::PassIssue, 2 * ProductSize, image, 0, false)) return false;
    topupOnCard = std::equal(plan.productBytes.begin(), plan.productBytes.end(),
                             image.begin() + *plan.product * ProductSize);
  } else if (plan.purse) {
    unsigned balance = 0;
    if (!readValueFile(File::Purse, balance, false)) return false;
    if (balance != plan.purse->to && balance != plan.purse->from) {
      setError("write",
               "the purse holds " + std::to_string(balance) + ", neither the old nor the new balance");
      return false;
    }
    topupOnCard = balance == plan.purse->to;
  }
  std::vector<ValueMove> moves;
  for (const ValueMove& move : plan.moves) {
    unsigned value = 0;
    if (!readValueFile(move.file, value, false)) return false;
    if (value != move.to) moves.push_back({move.file, value, move.to});
  }
  if (topupOnCard && moves.empty()) return true;
  log(Log::Warning, "WARN: The card took %s: the rest is made again.",
      topupOnCard ? "the top-up" : "all but the top-up");
  // A top-up that never reached the card is paid again: the first payment's MAC held only for
  // the session it was made in, which the commit has moved past.
  WritePlan rest = plan;
  if (topupOnCard) {
    rest.product.reset();
    rest.purse.reset();
  } else {
    m_topUpSign.clear();
  }
  bool paid = false;
  return applyTopup(rest, moves, paid);
}

bool CardReader::authoriseReload(const WritePlan& plan, Bytes& mac) {
  const Reload& reload = *plan.reload;
  Bytes answer;
  if (!authForReload(ReloadKey, ReloadEntry, plan.keyVersion, plan.cardId, reload.transType, plan.samTransSN,
                     reload.amount, reload.command, answer)) {
    log(Log::Error, "authForReload failed!");
    return false;
  }
  // A remote SAM, or whoever answers in its place, may send any length: the signature and MAC
  // are taken only from an answer of the reload's own length.
  if (answer.size() != ReloadAnswerSize) {
    setError("authForReload", "Reload answer of " + std::to_string(answer.size()) + " bytes, " +
                                  std::to_string(ReloadAnswerSize) + " expected");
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
