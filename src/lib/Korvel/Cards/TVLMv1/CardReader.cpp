#include "Korvel/Cards/TVLMv1/CardReader.h"

#include "Korvel/Cards/TVLMv1/Layout.h"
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

// ---- write ----

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data) {
  return writeCard(data, "Writing Card", [&](const VariantMap& given) {
    return selectApplication(Aid) && writeCardInfo(given) && writeUsageCounter(given) &&
           writeUsageLogs(given);
  });
}

bool CardReader::writeCardInfo(const VariantMap& data) {
  return guarded("writeCardInfo", [&] {
    const RFID::RecordLayout& layout = cardInfoLayout();
    RFID::CardBytes bytes;
    if (!groupChanged(File::CardInfo, layout, "info", data, bytes)) return true;
    return authenticateWith(applicationKey()) &&
           writeDataFile(File::CardInfo, layout.size(), bytes, 0, false, false, {});
  });
}

bool CardReader::writeUsageCounter(const VariantMap& data) {
  return guarded("writeUsageCounter", [&] {
    std::optional<uint32_t> known;
    const VariantMap& current = m_activeCard->data();
    if (current.exists(CounterKey))
      known = static_cast<uint32_t>(RFID::unsignedValue(current[CounterKey], 32));
    const bool given = data.exists(CounterKey);
    const auto wanted = given ? static_cast<uint32_t>(RFID::unsignedValue(data[CounterKey], 32)) : 0;
    if (!given || known == wanted) {
      log(Log::Info, "Skipping file          : id=%02x", File::UsageCounter);
      return true;
    }
    // Debit and credit both need key 0, the file's read-and-write key.
    return authenticateWith(applicationKey()) && moveValue(File::UsageCounter, wanted, known, {"", ""});
  });
}

bool CardReader::writeUsageLogs(const VariantMap& data) {
  return guarded("writeUsageLogs", [&] {
    const std::string sizeKey = std::string(LogArray) + "/_size";
    const unsigned size =
        data.exists(sizeKey) ? static_cast<unsigned>(RFID::unsignedValue(data[sizeKey], 16)) : 0;
    for (unsigned i = 0; i < size; ++i) {
      if (!usageLogLayout().presentIn(data, logGroup(i))) {
        log(Log::Info, "Skipping file          : id=%02x, record=%d", File::UsageLog, static_cast<int>(i));
        continue;
      }
      if (!writeUsageLog(data, i)) return false;
      // Each entry becomes a record of its own; the write's commit closes the last one.
      if (i + 1 < size && !commitTransaction()) return false;
    }
    return true;
  });
}

bool CardReader::writeUsageLog(const VariantMap& data, unsigned index) {
  return guarded("writeUsageLog", [&] {
    const RFID::RecordLayout& layout = usageLogLayout();
    const RFID::CardBytes bytes = layout.encode(data, logGroup(index));
    return authenticateWith(applicationKey()) &&
           writeRecord(File::UsageLog, layout.size(), bytes, false, false);
  });
}

// ---- create ----

std::shared_ptr<RFID::Card> CardReader::create(bool) {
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
  return read(0, 0);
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
