#include "Korvel/Cards/DunevaDES/CardReader.h"

#include <exception>

#include "Korvel/Cards/DunevaDES/Layout.h"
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

std::string contractGroup(unsigned i) { return "contract" + std::to_string(i); }
std::string entryGroup(const std::string& array, unsigned n) { return array + "/" + std::to_string(n); }

// A log record's group with every field the data do not give as 0.
VariantMap withZeroDefaults(const RFID::RecordLayout& layout, const std::string& group, const VariantMap& data) {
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
    setError(writer, e.what());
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

bool CardReader::readCardInfo(VariantMap& data) { return readFields(File::Info, InfoSize, infoLayout(), "info", data); }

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

// ---- Write ----

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data) {
  if (!m_activeCard && !read(0, 0)) return nullptr;
  log(Log::Info, "Writing Card.");
  const double start = Clock::millis();
  const bool ok = openSession() && writeCardInfo(data) && writeCardCounters(data) && writeCardState(data) &&
                  writeContracts(data) && writeUsageLogs(data) && writeTopupLogs(data) && commitTransaction();
  if (!ok) return nullptr;
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard->setData(data);
  return m_activeCard->clone();
}

bool CardReader::writeFields(const char* writer, uint8_t file, unsigned size, const RFID::RecordLayout& layout,
                             const std::string& group, const VariantMap& data) {
  return guarded(writer, [&] {
    if (!dataChanged(file, size, group, data)) {
      log(Log::Info, "Skipping file          : id=%02x", file);
      return true;
    }
    return writeDataFile(file, size, layout.encode(data, group), 0);
  });
}

bool CardReader::writeCardInfo(const VariantMap& data) {
  return writeFields("writeCardInfo", File::Info, InfoSize, infoLayout(), "info", data);
}

bool CardReader::writeCardState(const VariantMap& data) {
  return writeFields("writeCardState", File::State, StateSize, stateLayout(), "state", data);
}

bool CardReader::writeCardCounters(const VariantMap& data) {
  return writeFields("writeCardCounters", File::Counters, CountersSize, countersLayout(), "counters", data);
}

bool CardReader::writeContracts(const VariantMap& data) {
  return guarded("writeContracts", [&] {
    for (unsigned i = 0; i < ContractCount; ++i) {
      const std::string group = contractGroup(i);
      if (!contractLayout().presentIn(data, group)) continue;
      const Bytes record = contractLayout().encode(data, group);
      Bytes file;  // as last read: from the cache once the card has been read
      if (!readDataFile(File::Contracts, ContractsSize, file, 0)) return false;
      const unsigned offset = i * ContractSize;
      if (Bytes(file.begin() + offset, file.begin() + offset + ContractSize) == record) continue;
      if (!writeDataFile(File::Contracts, ContractSize, record, offset)) return false;
    }
    return true;
  });
}

bool CardReader::writeLogs(const VariantMap& data, const std::string& array, uint8_t file,
                           const RFID::RecordLayout& layout,
                           bool (CardReader::*writeOne)(const VariantMap&, unsigned)) {
  const std::string sizeKey = array + "/_size";
  const unsigned size = data.exists(sizeKey) ? data[sizeKey].toUInt() : 0;
  for (unsigned n = 0; n < size; ++n) {
    // Each entry becomes a record of its own; the last is committed with the write.
    if (n > 0 && !commitTransaction()) return false;
    // A commit with nothing to commit ends the session.
    if (!openSession()) return false;
    if (!layout.presentIn(data, entryGroup(array, n))) {
      log(Log::Info, "Skipping file          : id=%02x", file);
      continue;
    }
    if (!(this->*writeOne)(data, n)) return false;
  }
  return true;
}

bool CardReader::writeUsageLogs(const VariantMap& data) {
  return writeLogs(data, "usageLog", File::UsageLog, usageLogLayout(), &CardReader::writeUsageLog);
}

bool CardReader::writeTopupLogs(const VariantMap& data) {
  return writeLogs(data, "topupLog", File::TopupLog, topupLogLayout(), &CardReader::writeTopupLog);
}

bool CardReader::writeUsageLog(const VariantMap& data, unsigned n) {
  return guarded("writeUsageLog", [&] {
    const std::string group = entryGroup("usageLog", n);
    const Bytes record = usageLogLayout().encode(withZeroDefaults(usageLogLayout(), group, data), group);
    return writeRecord(File::UsageLog, LogRecordSize, record);
  });
}

bool CardReader::writeTopupLog(const VariantMap& data, unsigned n) {
  return guarded("writeTopupLog", [&] {
    const std::string group = entryGroup("topupLog", n);
    Bytes record = topupLogLayout().encode(withZeroDefaults(topupLogLayout(), group, data), group);
    Bytes mac;
    if (!generateSignature(mac, record)) return false;
    record.insert(record.end(), mac.begin(), mac.end());
    record.resize(LogRecordSize, 0);
    return writeRecord(File::TopupLog, LogRecordSize, record);
  });
}

// ---- MAC ----

bool CardReader::generateSignature(Bytes& mac, const Bytes& data) {
  log(Log::Info, "Generating MAC signature for %s (size=%d, key=%Xh)", LinuxLib::String::toHex(m_tag->uid()).c_str(),
      static_cast<int>(data.size()), MacKeyEntry);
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
    setError("generateSignature", NFC::MifareSAM::errorToStr(code));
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
    setError("verifySignature", NFC::MifareSAM::errorToStr(code));
    return false;
  }
  return true;
}

// ---- Create ----

std::shared_ptr<RFID::Card> CardReader::create(bool /*prePerso*/) {
  log(Log::Info, "Creating Card.");
  const double start = Clock::millis();
  // With a SAM the card is taken as it is; without one a development card is built.
  if (m_sam || buildDevelopmentCard()) {
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    return read(0, 0);
  }
  return nullptr;
}

bool CardReader::buildDevelopmentCard() {
  return selectApplication(0) && authenticateEV2First(0, 0) && format() && createApplication(Aid) &&
         selectApplication(Aid) && authenticateEV2First(0, 0) && createBackupDataFile(File::Info, InfoSize) &&
         createBackupDataFile(File::State, StateSize) && createBackupDataFile(File::Counters, CountersSize) &&
         createBackupDataFile(File::Contracts, ContractsSize) &&
         createCyclicRecordFile(File::UsageLog, LogRecordSize, LogRecords) &&
         createCyclicRecordFile(File::TopupLog, LogRecordSize, LogRecords);
}

}  // namespace DunevaDES
