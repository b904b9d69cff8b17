#include "Korvel/Cards/DunevaDES/CardReader.h"

#include <algorithm>
#include <exception>

#include "Korvel/Cards/DunevaDES/Layout.h"
#include "Korvel/Layouts/FieldCodec.h"
#include "Korvel/Layouts/RecordChanges.h"
#include "Korvel/Readers/SamKinds.h"
#include "core/Clock.h"
#include "core/String.h"

namespace DunevaDES {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* ReadWriteKey = "AppRwLimited";

RFID::CardReader::KeyTable keyTable() {
  const auto entry = [](int cardKey, int samEntry) {
    return std::make_pair(cardKey, std::make_shared<RFID::Key>(samEntry, 0));
  };
  return {{"PiccAppMasterKey", entry(0, 0x31)},
          {"PiccAppChangeKey", entry(1, 0x32)},
          {"PiccAppChangeFileAccessKey", entry(2, 0x33)},
          {"PiccAppChangeFileAccessKey1", entry(3, 0x34)},
          {"AppReadAll", entry(4, 0x35)},
          {"AppReadAll1", entry(5, 0x36)},
          {"AppWriteAll", entry(6, 0x37)},
          {"AppWriteAll1", entry(7, 0x38)},
          {"AppWriteAll2", entry(8, 0x39)},
          {"AppWriteAll3", entry(9, 0x3A)},
          {"AppRwLimited", entry(10, 0x3C)},
          {"AppRwLimited1", entry(11, 0x3D)},
          {"AppRwLimited2", entry(12, 0x3E)},
          {"PiccAppRollKey", entry(13, 0x07)}};
}

std::string contractGroup(unsigned i) {
  return "contract" + std::to_string(i);
}
std::string entryGroup(const std::string& array, unsigned n) {
  return array + "/" + std::to_string(n);
}

// Whether the data give any field of the group, a null one too: on a new card a null is a value
// the codec refuses, never a field left out.
bool namesAnyField(const RFID::RecordLayout& layout, const std::string& group, const VariantMap& data) {
  const auto& fields = layout.fields();
  return std::any_of(fields.begin(), fields.end(), [&](const RFID::Field& field) {
    return data.exists(RFID::RecordLayout::keyOf(group, field));
  });
}

// A log record's group with every field the data do not give as 0.
VariantMap withZeroDefaults(const RFID::RecordLayout& layout, const std::string& group,
                            const VariantMap& data) {
  VariantMap filled;
  for (const RFID::Field& field : layout.fields()) {
    const std::string key = RFID::RecordLayout::keyOf(group, field);
    filled.set(key, data.exists(key) ? data[key] : Variant(0u));
  }
  return filled;
}

}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : DESFireEV2CardReader(TemplateName, std::move(tag), std::move(sam), keyTable()) {}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam) {
  return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

bool CardReader::openSession() {
  return selectApplication(Aid) && authenticateEV2First(ReadWriteKey);
}

bool CardReader::guarded(const char* writer, const std::function<bool()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // What throws is a codec refusing a value while the write is planned.
    setError(writer, e.what());
    refusedByTheLayout();
    return false;
  }
}

// ---- Read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned topupLogs) {
  auto card = RFID::Card::make(m_tag, TemplateName);
  log(Log::Info, "Reading Card.");
  const double start = Clock::millis();
  VariantMap& data = card->data();
  const bool ok = openSession() && readCardInfo(data) && readCardState(data) && readCardCounters(data) &&
                  readContracts(data) && (usageLogs == 0 || readUsageLogs(data, usageLogs)) &&
                  (topupLogs == 0 || readTopupLogs(data, topupLogs));
  if (!ok) return nullptr;
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard = card;
  return card->clone();
}

bool CardReader::readFields(uint8_t file, unsigned size, const RFID::RecordLayout& layout,
                            const std::string& group, VariantMap& data) {
  Bytes bytes;
  if (!readDataFile(file, size, bytes, 0)) return false;
  layout.decode(bytes, group, data);
  return true;
}

bool CardReader::readCardInfo(VariantMap& data) {
  return readFields(File::Info, InfoSize, infoLayout(), "info", data);
}

bool CardReader::readCardState(VariantMap& data) {
  return readFields(File::State, StateSize, stateLayout(), "state", data);
}

bool CardReader::readCardCounters(VariantMap& data) {
  return readFields(File::Counters, CountersSize, countersLayout(), "counters", data);
}

bool CardReader::readContracts(VariantMap& data) {
  Bytes bytes;
  if (!readDataFile(File::Contracts, ContractsSize, bytes, 0)) return false;
  for (unsigned i = 0; i < ContractCount; ++i)
    contractLayout().decode(Bytes(bytes.begin() + i * ContractSize, bytes.begin() + (i + 1) * ContractSize),
                            contractGroup(i), data);
  return true;
}

bool CardReader::readLogRecord(uint8_t file, unsigned n, bool& found, Bytes& record) {
  // Skipped while the key is still authenticated; a missing record ends the authentication.
  if (!authenticateEV2First(ReadWriteKey) || !readRecord(file, n, LogRecordSize, record)) return false;
  found = !record.empty();
  return true;
}

bool CardReader::readUsageLog(VariantMap& data, unsigned n, bool& found) {
  Bytes record;
  if (!readLogRecord(File::UsageLog, n, found, record)) return false;
  if (found) usageLogLayout().decode(record, entryGroup("usageLog", n), data);
  return true;
}

bool CardReader::readTopupLog(VariantMap& data, unsigned n, bool& found) {
  Bytes record;
  if (!readLogRecord(File::TopupLog, n, found, record)) return false;
  if (found) topupLogLayout().decode(record, entryGroup("topupLog", n), data);
  return true;
}

bool CardReader::readLogs(VariantMap& data, const std::string& array, unsigned count,
                          bool (CardReader::*readOne)(VariantMap&, unsigned, bool&)) {
  unsigned n = 0;
  for (bool found = true; n < count; ++n) {
    if (!(this->*readOne)(data, n, found)) return false;
    if (!found) break;
  }
  data.set(array + "/_size", Variant(n));
  return true;
}

bool CardReader::readUsageLogs(VariantMap& data, unsigned count) {
  return readLogs(data, "usageLog", count, &CardReader::readUsageLog);
}

bool CardReader::readTopupLogs(VariantMap& data, unsigned count) {
  return readLogs(data, "topupLog", count, &CardReader::readTopupLog);
}

RFID::DataKeys CardReader::dataKeys() const {
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    RFID::DataKeys keys;
    // The write keeps these files only as the card holds them back.
    keys.add("info", infoLayout().storedKeys())
        .add("state", stateLayout().storedKeys())
        .add("counters", countersLayout().storedKeys());
    for (unsigned i = 0; i < ContractCount; ++i) keys.add(contractGroup(i), contractLayout().storedKeys());
    return keys.array("usageLog", usageLogLayout().keys()).array("topupLog", topupLogLayout().keys());
  }();
  return keys;
}

// ---- Write ----

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  // A card read without entries of a log the data give entries of is read again with them.
  const unsigned logs = RFID::logsToRead(data);
  if ((!m_activeCard || !RFID::showsLogsGiven(m_activeCard->data(), data)) && !read(logs, logs)) return nullptr;
  log(Log::Info, "Writing Card.");
  const double start = Clock::millis();
  WritePlan plan;
  if (!openSession() || !planWrite(data, &m_activeCard->data(), plan)) return nullptr;
  startChanges();
  if (!carryOut(plan)) {
    // The next write reads the card first.
    const std::shared_ptr<RFID::Card> before = std::move(m_activeCard);
    if (!changesMayHaveStayed()) return nullptr;
    // A commit (one between records too), or a data write, may have changed the card: only the
    // card knows; read back now, it decides the answer.
    const RFID::ReadBack found = RFID::readBackWrite(*this, data, before->data(), m_error.what());
    if (!found.holdsWrite()) {
      m_activeCard.reset();
      return failedAsTheCardShows(found.failure);
    }
  }
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  return RFID::keptWrite(*m_activeCard, data, {{"usageLog", LogKept}, {"topupLog", LogKept}});
}

bool CardReader::planWrite(const VariantMap& data, const VariantMap* base, WritePlan& plan) {
  if (!planned(data, base, plan)) return false;
  // The transaction counter counts up, one each sale and each top-up.
  static const RFID::OneWayCounter counter{"writeCardCounters", "counters/transactionCounter", true,
                                           {"usageLog", "topupLog"}};
  if (base && !plan.changedSinceRead && RFID::plannedBefore(data, *base, counter))
    plan.changedSinceRead.emplace(counter.writer, counter.key);
  if (!plan.changedSinceRead) return true;
  setError(plan.changedSinceRead->first, plan.changedSinceRead->second + ": " + RFID::ChangedSinceRead);
  refusedByTheLayout();
  return false;
}

bool CardReader::planned(const VariantMap& data, const VariantMap* base, WritePlan& plan) {
  return nothingElseChanged(data, base) &&
         planFields("writeCardInfo", File::Info, infoLayout(), "info", data, base, plan) &&
         planFields("writeCardCounters", File::Counters, countersLayout(), "counters", data, base, plan) &&
         planFields("writeCardState", File::State, stateLayout(), "state", data, base, plan) &&
         planContracts(data, base, plan) &&
         planLog("writeUsageLog", "usageLog", File::UsageLog, usageLogLayout(), data, base, plan,
                 plan.usageRecords) &&
         planLog("writeTopupLog", "topupLog", File::TopupLog, topupLogLayout(), data, base, plan,
                 plan.topupRecords);
}

bool CardReader::nothingElseChanged(const VariantMap& data, const VariantMap* base) {
  // Every key a read gives is a field the write carries: the files' groups and the logs.
  const auto written = [](const std::string& key) {
    for (const char* prefix : {"info/", "state/", "counters/", "usageLog/", "topupLog/"})
      if (key.rfind(prefix, 0) == 0) return true;
    for (unsigned i = 0; i < ContractCount; ++i)
      if (key.rfind(contractGroup(i) + "/", 0) == 0) return true;
    return false;
  };
  if (const auto changed = RFID::firstUnwrittenChange(data, base ? *base : VariantMap{}, written)) {
    setError("write", *changed + ": this write does not change it");
    refusedByTheLayout();
    return false;
  }
  return true;
}

bool CardReader::planFields(const char* writer, uint8_t file, const RFID::RecordLayout& layout,
                            const std::string& group, const VariantMap& data, const VariantMap* base,
                            WritePlan& plan) {
  return guarded(writer, [&] {
    Bytes bytes;
    if (base) {
      if (!dataChanged(file, layout.size(), group, data)) return true;
      bytes = layout.encode(data, group);
    } else {
      // A new card's file holds zeros: the group given changes it, or it is left as it is.
      const Bytes made(layout.size(), 0);
      if (!namesAnyField(layout, group, data)) return true;
      bytes = layout.encodeOver(made, data, group);
      if (bytes == made) return true;
    }
    RFID::requireStored(layout, bytes, data, base ? *base : VariantMap{}, group);
    plan.data.push_back({file, 0, std::move(bytes)});
    return true;
  });
}

bool CardReader::planContracts(const VariantMap& data, const VariantMap* base, WritePlan& plan) {
  return guarded("writeContracts", [&] {
    // As last read (from the cache once the card has been read), or as a new card holds it.
    Bytes file = base ? Bytes{} : Bytes(ContractsSize, 0);
    for (unsigned i = 0; i < ContractCount; ++i) {
      const std::string group = contractGroup(i);
      if (base ? !contractLayout().presentIn(data, group) : !namesAnyField(contractLayout(), group, data))
        continue;
      Bytes record = base ? contractLayout().encode(data, group)
                          : contractLayout().encodeOver(Bytes(ContractSize, 0), data, group);
      RFID::requireStored(contractLayout(), record, data, base ? *base : VariantMap{}, group);
      if (file.empty() && !readDataFile(File::Contracts, ContractsSize, file, 0)) return false;
      const unsigned offset = i * ContractSize;
      if (std::equal(record.begin(), record.end(), file.begin() + offset)) continue;
      plan.data.push_back({File::Contracts, offset, std::move(record)});
    }
    return true;
  });
}

bool CardReader::planLog(const char* writer, const std::string& array, uint8_t file,
                         const RFID::RecordLayout& layout, const VariantMap& data, const VariantMap* base,
                         WritePlan& plan, std::vector<Bytes>& records) {
  std::vector<Bytes> given;
  size_t held = 0;
  if (!guarded(writer, [&] {
        const RFID::LogGiven log = base ? RFID::logGiven(data, *base, array) : RFID::LogGiven{};
        if (log.changed && !plan.changedSinceRead) plan.changedSinceRead.emplace(writer, array);
        for (unsigned n : RFID::logEntryIndexes(data, array)) {
          const std::string group = entryGroup(array, n);
          if (!layout.presentIn(data, group)) continue;
          Bytes record = layout.encode(withZeroDefaults(layout, group, data), group);
          // On a card, only the new entries: one given back it holds, one behind it is the
          // card's or one it dropped.
          if (!base || std::find(log.fresh.begin(), log.fresh.end(), n) != log.fresh.end())
            given.push_back(std::move(record));
          else
            ++held;
        }
        return true;
      }))
    return false;
  if (held > 0) log(Log::Info, "Skipping file          : id=%02x, %zu entries the card holds", file, held);
  // A new card takes every entry, the highest index first, so that it reads them at the indexes
  // given (the newest first).
  if (!base) std::reverse(given.begin(), given.end());
  records = std::move(given);
  // More would push the first of them out of the log as the last goes on.
  if (records.size() > LogKept) {
    setError(writer, LinuxLib::String::format("%s/_size: %u new entries, the log holds %u", array.c_str(),
                                              static_cast<unsigned>(records.size()), LogKept));
    refusedByTheLayout();
    return false;
  }
  // A top-up record carries the SAM's MAC of its fields.
  if (file == File::TopupLog)
    for (Bytes& record : records) {
      Bytes mac;
      if (!guarded(writer, [&] { return generateSignature(mac, record); })) return false;
      if (mac.size() != TopupMacSize) {
        setError(writer, "The SAM's MAC is " + std::to_string(mac.size()) + " bytes, not 4");
        return false;
      }
      record.insert(record.end(), mac.begin(), mac.end());
      record.resize(LogRecordSize, 0);
    }
  return true;
}

bool CardReader::carryOut(const WritePlan& plan) {
  for (const WritePlan::DataWrite& write : plan.data)
    if (!writeDataFile(write.file, static_cast<unsigned>(write.bytes.size()), write.bytes, write.offset))
      return false;
  // A record file takes one new record per transaction: the n-th new entries of both logs go
  // in the n-th transaction, the first with the files above.
  const size_t rounds = std::max(plan.usageRecords.size(), plan.topupRecords.size());
  for (size_t n = 0; n < rounds; ++n) {
    // A commit with nothing to commit ends the session.
    if (n > 0 && (!commitTransaction() || !openSession())) return false;
    if (n < plan.usageRecords.size() && !writeRecord(File::UsageLog, LogRecordSize, plan.usageRecords[n]))
      return false;
    if (n < plan.topupRecords.size() && !writeRecord(File::TopupLog, LogRecordSize, plan.topupRecords[n]))
      return false;
  }
  return commitTransaction();
}

// ---- MAC ----

bool CardReader::generateSignature(Bytes& mac, const Bytes& data) {
  log(Log::Info, "Generating MAC signature for %s (size=%d, key=%Xh)",
      LinuxLib::String::toHex(m_tag->uid()).c_str(), static_cast<int>(data.size()), MacKeyEntry);
  if (!m_sam) {
    log(Log::Warning, "No active SAM");
    mac.assign(TopupMacSize, 0);
    return true;
  }
  const auto sam = RFID::asMifareSAM(m_sam);
  if (!sam) {
    log(Log::Warning, "No active MIFARE SAM");
    return false;
  }
  auto code = sam->activateOfflineKey(MacKeyEntry, 0, {});
  if (code == 0) code = sam->generateMAC(data, mac, TopupMacSize);
  if (code != 0) {
    setError("generateSignature", sam->errorText(code));
    return false;
  }
  return true;
}

bool CardReader::verifySignature(const Bytes& mac, const Bytes& data) {
  log(Log::Info, "Verifying MAC signature (size=%d, key=%Xh)", static_cast<int>(data.size()), MacKeyEntry);
  if (!m_sam) {
    log(Log::Warning, "No active SAM");
    return true;
  }
  const auto sam = RFID::asMifareSAM(m_sam);
  if (!sam) {
    log(Log::Warning, "No active MIFARE SAM");
    return false;
  }
  Bytes signedData = data;
  signedData.insert(signedData.end(), mac.begin(), mac.end());
  auto code = sam->activateOfflineKey(MacKeyEntry, 0, {});
  if (code == 0) code = sam->verifyMAC(signedData, TopupMacSize);
  if (code != 0) {
    setError("verifySignature", sam->errorText(code));
    return false;
  }
  return true;
}

// ---- Create ----

std::shared_ptr<RFID::Card> CardReader::createChecked(bool /*prePerso*/, const LinuxLib::VariantMap& data) {
  if (m_sam) {
    // The card is taken as it is: the data go in as a write, which decides them first.
    log(Log::Info, "Creating Card.");
    const double start = Clock::millis();
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    return thenWrite(read(0, 0), data);
  }
  // A development card holding the data: everything it is to hold is worked out against a new
  // card before the card is formatted.
  WritePlan plan;
  if (!planWrite(data, nullptr, plan)) return nullptr;
  log(Log::Info, "Creating Card.");
  const double start = Clock::millis();
  if (!buildDevelopmentCard(plan)) return settleMade(data);
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  return madeWith(read(0, 0), data);
}

bool CardReader::buildDevelopmentCard(const WritePlan& plan) {
  // The information file, which every read takes first, is made closed to reads and opened
  // last, once the others hold the data: broken off before, the card is refused until the next
  // create makes it anew, never read as a new card without its data.
  return selectApplication(0) && authenticateEV2First(0, 0) && format() && createApplication(Aid) &&
         selectApplication(Aid) && authenticateEV2First(0, 0) &&
         createBackupDataFile(File::Info, InfoSize, KeyZeroWritesOnly) &&
         createBackupDataFile(File::State, StateSize) && createBackupDataFile(File::Counters, CountersSize) &&
         createBackupDataFile(File::Contracts, ContractsSize) &&
         createCyclicRecordFile(File::UsageLog, LogRecordSize, LogRecords) &&
         createCyclicRecordFile(File::TopupLog, LogRecordSize, LogRecords) &&
         (plan.empty() || carryOut(plan)) && authenticateEV2First(0, 0) &&
         changeFileAccess(File::Info, KeyZeroAccess);
}

}  // namespace DunevaDES
