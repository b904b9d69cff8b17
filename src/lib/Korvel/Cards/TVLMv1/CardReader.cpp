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
constexpr const char* AppKey = "application";  // every key label names the application key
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
    : DESFireLayoutReader(TemplateName, std::move(tag), nullptr, {}, NFC::DESFire::Plain) {
  // A cyclic file keeps one record fewer than it is made with.
  logKeeps(File::UsageLog, LogRecords - 1);
}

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
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    return RFID::DataKeys()
        // The write keeps the information only as the card holds it back (planCardInfo).
        .add("info", cardInfoLayout().storedKeys())
        .add(CounterKey, RFID::valueFileCheck(files(), File::UsageCounter))
        .array(LogArray, usageLogLayout().keys());
  }();
  return keys;
}

// ---- write ----

bool CardReader::authenticateKey(const std::string&) {
  return authenticateWith(applicationKey());
}

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  auto written = writeCard(data, "Writing Card",
                           [this](const VariantMap& given, Plan& plan) { return planFiles(given, plan); });
  // The information file may be new, or a commit whose answer was lost may have made the whole
  // card new: the next write reads it first.
  if (!written) m_activeCard.reset();
  return written;
}

bool CardReader::planFiles(const VariantMap& data, Plan& plan) {
  // The information file is a standard data file, written at once: everything is encoded
  // before it is sent, so that a refused value changes nothing. Debit and credit both need
  // key 0, the counter's read-and-write key.
  plan.add("write", [this] { return selectApplication(Aid); });
  return nothingElseChanged(data, plan) && planCardInfo(data, plan) &&
         planValue(plan, "writeUsageCounter", File::UsageCounter, CounterKey, data, {AppKey, AppKey}) &&
         planUsageLogs(data, plan);
}

bool CardReader::nothingElseChanged(const VariantMap& data, const Plan& plan) {
  const auto written = [](const std::string& key) {
    for (const RFID::Field& field : cardInfoLayout().fields())
      if (key == RFID::RecordLayout::keyOf("info", field)) return true;
    return key == CounterKey || key.rfind(std::string(LogArray) + "/", 0) == 0;
  };
  if (const auto changed = RFID::firstUnwrittenChange(data, plan.base() ? *plan.base() : VariantMap{}, written)) {
    setError("write", *changed + ": this write does not change it");
    return false;
  }
  return true;
}

bool CardReader::planCardInfo(const VariantMap& data, Plan& plan) {
  return guarded("writeCardInfo", [&] {
    const auto bytes = changedBytes(plan, File::CardInfo, cardInfoLayout(), "info", data);
    if (!bytes) return true;
    // A status text the card has no code for is refused, not stored as "available".
    RFID::requireStored(cardInfoLayout(), *bytes, data, plan.base() ? *plan.base() : VariantMap{}, "info");
    plan.add("writeCardInfo", [this, bytes = *bytes] {
      return authenticateFor(AppKey) &&
             writeDataFile(File::CardInfo, cardInfoLayout().size(), bytes, 0, false, false, {});
    });
    return true;
  });
}

bool CardReader::planUsageLogs(const VariantMap& data, Plan& plan) {
  const size_t given = RFID::logEntryIndexes(data, LogArray).size();
  if (given > LogRecords) {
    setError("writeUsageLogs", "usageLog/_size: " + std::to_string(given) + " entries, the log holds " +
                                   std::to_string(LogRecords));
    return false;
  }
  return planLogs(plan, "writeUsageLog", File::UsageLog, usageLogLayout(), LogArray, data, AppKey);
}

// ---- create ----

std::shared_ptr<RFID::Card> CardReader::createChecked(bool, const VariantMap& data) {
  Plan plan(nullptr);
  if (!planNewCard(data, [this](const VariantMap& given, Plan& p) { return planFiles(given, p); }, plan))
    return nullptr;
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
  if (!levelReady || !writeApplication(plan)) return settleMade(data);
  logCompleted(start);
  return madeWith(read(0, 0), data);
}

bool CardReader::writeMasterSettings() {
  auto settings = NFC::DESFire::KeySettings1::fromByte(MasterKeySettings);
  return authenticateWithDefaultKey() && changeKeyPICC(0, cardMasterKey().get(), {}) &&
         selectApplication(0) && authenticateWith(cardMasterKey()) && changeKeySettings(settings);
}

bool CardReader::formatUsedCard() {
  return selectApplication(0) && authenticateWith(cardMasterKey()) && format();
}

bool CardReader::writeApplication(const Plan& plan) {
  if (!createApplication(Aid, 1, false) || !selectApplication(Aid) || !authenticateWithDefaultKey() ||
      !createFiles(plan.madeWithValues(files())))
    return false;
  setFilling(true);
  const bool filled = carryOut(plan) && commitTransaction();
  setFilling(false);
  // The commit ended the session.
  return filled && selectApplication(Aid) && authenticateWithDefaultKey() &&
         changeKeyPICC(0, applicationKey().get(), {}) && authenticateWith(applicationKey());
}

}  // namespace TVLMv1
