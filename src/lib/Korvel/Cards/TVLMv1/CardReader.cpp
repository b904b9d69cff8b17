#include "Korvel/Cards/TVLMv1/CardReader.h"

#include <algorithm>

#include "Korvel/Cards/TVLMv1/Layout.h"
#include "Korvel/Layouts/RecordChanges.h"
#include "core/Clock.h"

namespace TVLMv1 {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

namespace {

constexpr uint8_t MasterKeySettings = 0x0B;  // master key and configuration changeable, free listing
const NFC::Bytes DefaultKey(16, 0);          // a new card's and a new application's key 0

constexpr const char* CounterKey = "usageCounter";
constexpr const char* LogArray = "usageLog";
constexpr unsigned LogRecords = 32;  // the usage log's records

std::string logGroup(unsigned index) {
  return std::string(LogArray) + "/" + std::to_string(index);
}

}  // namespace

RFID::ClearKeySetting& cardMasterKey() {
  static RFID::ClearKeySetting setting("tvlmCardMasterKey");
  return setting;
}

RFID::ClearKeySetting& applicationKey() {
  static RFID::ClearKeySetting setting("tvlmApplicationKey");
  return setting;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams&)
    : DESFireLayoutReader(TemplateName, std::move(tag), nullptr, {}, NFC::DESFire::Plain) {}

std::string CardReader::statusToStr(unsigned status) {
  return status == 1 ? "active" : status == 2 ? "blacklisted" : "available";
}
unsigned CardReader::statusFromStr(const std::string& text) {
  return text == "active" ? 1 : text == "blacklisted" ? 2 : 0;
}
std::string CardReader::typeToStr(unsigned type) {
  return type == 0 ? "entry" : "exit";
}
unsigned CardReader::typeFromStr(const std::string& text) {
  return text == "exit" ? 1 : 0;
}

bool CardReader::authenticateWith(const RFID::ClearKeySetting& key) {
  if (key.isDefault())
    log(Log::Warning, "WARN: %s is the all-zero key of a card not personalised", key.name().c_str());
  return authenticate(0, key.get());
}

bool CardReader::authenticateWithDefaultKey() {
  return authenticate(0, DefaultKey);
}

// ---- read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned) {
  const std::string text = "Reading Card (usageLogs=" + std::to_string(usageLogs) + ")";
  return readCard(text.c_str(), [&](VariantMap& data) {
    return selectApplication(Aid) && authenticateWith(applicationKey()) && readCardInfo(data) &&
           readUsageCounter(data) && readUsageLogs(data, usageLogs);
  });
}

bool CardReader::readCardInfo(VariantMap& data) {
  return readFields(File::CardInfo, cardInfoLayout(), "info", data);
}

bool CardReader::readUsageCounter(VariantMap& data) {
  return readValue(File::UsageCounter, CounterKey, data);
}

bool CardReader::readUsageLogs(VariantMap& data, unsigned count) {
  // The log ends at the first record the card does not give: fewer records than asked for
  // are no failure of the read.
  unsigned read = 0;
  while (read < count && readUsageLog(data, read)) ++read;
  data.set(std::string(LogArray) + "/_size", Variant(read));
  return true;
}

bool CardReader::readUsageLog(VariantMap& data, unsigned index) {
  Bytes bytes;
  const RFID::RecordLayout& layout = usageLogLayout();
  if (!readRecord(File::UsageLog, index, layout.size(), bytes, false) || bytes.size() < layout.size())
    return false;
  layout.decode(bytes, logGroup(index), data);
  return true;
}

RFID::DataKeys CardReader::dataKeys() const {
  return RFID::DataKeys()
      // The write keeps the information only as the card holds it back (planCardInfo).
      .add("info", cardInfoLayout().storedKeys())
      .add(CounterKey, RFID::valueFileCheck(files(), File::UsageCounter))
      .array(LogArray, usageLogLayout().keys());
}

// ---- write ----

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  auto written = writeCard(data, "Writing Card", [&](const VariantMap& given) {
    // The information file is a standard data file, written at once: everything is encoded
    // before it is sent, so that a refused value changes nothing.
    WritePlan plan;
    return selectApplication(Aid) && nothingElseChanged(given) && planCardInfo(given, plan) &&
           planUsageCounter(given, plan) && planUsageLogs(given, plan) && carryOut(plan);
  });
  // The information file may be new, or a commit whose answer was lost may have made the whole
  // card new: the next write reads it first.
  if (!written) m_activeCard.reset();
  return written;
}

bool CardReader::nothingElseChanged(const VariantMap& data) {
  const auto written = [](const std::string& key) {
    for (const RFID::Field& field : cardInfoLayout().fields())
      if (key == RFID::RecordLayout::keyOf("info", field)) return true;
    return key == CounterKey || key.rfind(std::string(LogArray) + "/", 0) == 0;
  };
  if (const auto changed = RFID::firstUnwrittenChange(data, m_activeCard->data(), written)) {
    setError("write", *changed + ": this write does not change it");
    return false;
  }
  return true;
}

bool CardReader::planCardInfo(const VariantMap& data, WritePlan& plan) {
  return guarded("writeCardInfo", [&] {
    RFID::CardBytes bytes;
    if (!groupChanged(File::CardInfo, cardInfoLayout(), "info", data, bytes)) return true;
    // A status text the card has no code for is refused, not stored as "available".
    RFID::requireStored(cardInfoLayout(), bytes, data, m_activeCard->data(), "info");
    plan.cardInfo = std::move(bytes);
    return true;
  });
}

bool CardReader::planUsageCounter(const VariantMap& data, WritePlan& plan) {
  return guarded("writeUsageCounter", [&] {
    const VariantMap& current = m_activeCard->data();
    if (current.exists(CounterKey))
      plan.knownCounter = static_cast<uint32_t>(RFID::unsignedAt(current, CounterKey, 32));
    const bool given = data.exists(CounterKey);
    const auto wanted = given ? static_cast<uint32_t>(RFID::unsignedAt(data, CounterKey, 32)) : 0;
    if (!given || plan.knownCounter == wanted) {
      log(Log::Info, "Skipping file          : id=%02x", File::UsageCounter);
      return true;
    }
    plan.counter = wanted;
    return true;
  });
}

bool CardReader::planUsageLogs(const VariantMap& data, WritePlan& plan) {
  const RFID::RecordLayout& layout = usageLogLayout();
  std::vector<RFID::CardBytes> given;
  if (!guarded("writeUsageLogs", [&] {
        // Up to the last entry given (never further, whatever the size says).
        const std::vector<unsigned> indexes = RFID::logEntryIndexes(data, LogArray);
        for (unsigned i = 0; !indexes.empty() && i <= indexes.back(); ++i) {
          if (!layout.presentIn(data, logGroup(i))) {
            log(Log::Info, "Skipping file          : id=%02x, record=%d", File::UsageLog,
                static_cast<int>(i));
            continue;
          }
          if (!guarded("writeUsageLog", [&] {
                given.push_back(layout.encode(data, logGroup(i)));
                return true;
              }))
            return false;
        }
        return true;
      }))
    return false;
  if (given.empty()) return true;
  std::vector<RFID::CardBytes> known;
  if (!knownUsageLogs(static_cast<unsigned>(given.size()), known)) return false;
  for (RFID::CardBytes& record : given) {
    // An entry the card holds already (read, and given back) is not appended again.
    if (std::find(known.begin(), known.end(), record) != known.end()) continue;
    plan.usageLogs.push_back(std::move(record));
  }
  if (plan.usageLogs.size() > LogRecords) {
    setError("writeUsageLogs", "usageLog/_size: " + std::to_string(plan.usageLogs.size()) +
                                   " new entries, the log holds " + std::to_string(LogRecords));
    return false;
  }
  return true;
}

bool CardReader::knownUsageLogs(unsigned wanted, std::vector<RFID::CardBytes>& known) {
  const RFID::RecordLayout& layout = usageLogLayout();
  const VariantMap& current = m_activeCard->data();
  const std::string sizeKey = std::string(LogArray) + "/_size";
  const unsigned newest = std::min(wanted, LogRecords);
  // The entries of the last read, when it took as many as are given; else the card's newest.
  if (current.exists(sizeKey) && RFID::unsignedValue(current[sizeKey], 32) >= newest) {
    for (unsigned i = 0; layout.presentIn(current, logGroup(i)); ++i)
      known.push_back(layout.encode(current, logGroup(i)));
    return true;
  }
  if (!authenticateWith(applicationKey())) return false;
  for (unsigned i = 0; i < newest; ++i) {
    Bytes record;
    if (!readRecord(File::UsageLog, i, layout.size(), record, false)) return false;
    if (record.empty()) break;
    record.resize(layout.size());
    known.push_back(std::move(record));
  }
  return true;
}

bool CardReader::carryOut(const WritePlan& plan) {
  if (plan.cardInfo &&
      !(authenticateWith(applicationKey()) &&
        writeDataFile(File::CardInfo, cardInfoLayout().size(), *plan.cardInfo, 0, false, false, {})))
    return false;
  // Debit and credit both need key 0, the file's read-and-write key.
  if (plan.counter && !(authenticateWith(applicationKey()) &&
                        moveValue(File::UsageCounter, *plan.counter, plan.knownCounter, {"", ""})))
    return false;
  for (size_t i = 0; i < plan.usageLogs.size(); ++i) {
    if (!authenticateWith(applicationKey()) ||
        !writeRecord(File::UsageLog, usageLogLayout().size(), plan.usageLogs[i], false, false))
      return false;
    // Each entry becomes a record of its own; the write's commit closes the last one.
    if (i + 1 < plan.usageLogs.size() && !commitTransaction()) return false;
  }
  return true;
}

// ---- create ----

std::shared_ptr<RFID::Card> CardReader::createChecked(bool, const LinuxLib::VariantMap& data) {
  log(Log::Info, "Creating Card.");
  const double start = Clock::millis();
  if (!selectApplication(0)) return nullptr;
  bool levelReady;
  if (authenticateWithDefaultKey()) {
    log(Log::Info, "New card detected. Writing card master settings.");
    levelReady = writeMasterSettings();
  } else {
    log(Log::Warning, "WARN: Card already initialized. Formatting card.");
    levelReady = formatUsedCard();
  }
  if (!levelReady || !writeApplication()) return nullptr;
  logCompleted(start);
  return thenWrite(read(0, 0), data);
}

bool CardReader::writeMasterSettings() {
  auto settings = NFC::DESFire::KeySettings1::fromByte(MasterKeySettings);
  return authenticateWithDefaultKey() && changeKeyPICC(0, cardMasterKey().get(), {}) &&
         selectApplication(0) && authenticateWith(cardMasterKey()) && changeKeySettings(settings);
}

bool CardReader::formatUsedCard() {
  return selectApplication(0) && authenticateWith(cardMasterKey()) && format();
}

bool CardReader::writeApplication() {
  return createApplication(Aid, 1, false) && selectApplication(Aid) && authenticateWithDefaultKey() &&
         changeKeyPICC(0, applicationKey().get(), {}) && authenticateWith(applicationKey()) &&
         createFiles(files());
}

}  // namespace TVLMv1
