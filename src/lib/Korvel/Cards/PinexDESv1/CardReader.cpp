#include "Korvel/Cards/PinexDESv1/CardReader.h"

#include <algorithm>
#include <vector>

#include "Korvel/Layouts/RecordChanges.h"
#include "core/Clock.h"

namespace PinexDESv1 {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::VariantMap;
using NFC::DESFire;

struct SamKey {
  uint8_t cardKey;
  uint8_t samEntry;
  uint8_t version;
  uint8_t mode;    // the SAM's authentication mode; bit 0 diversifies with the UID
  bool uidPrefix;  // 0x88 before the UID
};

namespace {

using RFID::FileSpec;

constexpr unsigned FileSize = 29;

constexpr SamKey CounterKey{3, 0x22, 0xFF, 0x01, true};
constexpr SamKey PiccKey{0, 0x06, 0, 0x11, false};
constexpr SamKey ResetKey{5, 0x13, 0, 0x11, false};

const RFID::DESFireCardReader::Bytes& defaultKey() {
  static const RFID::DESFireCardReader::Bytes key(16, 0);
  return key;
}

constexpr unsigned EnvironmentFile = 0, ContractListFile = 2, FirstEventLogFile = 3,
                   FirstSpecialEventFile = 9, FirstCounterFile = 12, FirstContractFile = 16;
constexpr unsigned EventLogs = 4, SpecialEvents = 3, Counters = 4, Contracts = 8;

// The application as pre-personalisation creates it, in creation order; every file MACed.
const std::vector<FileSpec>& prePersonalisedFiles() {
  static const std::vector<FileSpec> files = [] {
    std::vector<FileSpec> list{FileSpec::backup(0, FileSize, 0xE11F), FileSpec::linear(1, 1, 10, 0xE31F)};
    for (uint8_t file = 2; file <= 6; ++file) list.push_back(FileSpec::backup(file, FileSize, 0xE32F));
    list.push_back(FileSpec::standard(8, 32, 0xEFFF));
    for (uint8_t file = 9; file <= 11; ++file) list.push_back(FileSpec::backup(file, FileSize, 0xE32F));
    for (uint8_t file = 12; file <= 15; ++file)
      list.push_back(FileSpec::value(file, 0x332F, 0, 0, 0x7FFFFFFF));
    for (uint8_t file = 16; file <= 23; ++file) list.push_back(FileSpec::backup(file, FileSize, 0xE22F));
    list.push_back(FileSpec::backup(24, 31, 0xE32F));
    list.push_back(FileSpec::backup(25, 30, 0xE32F));
    list.push_back(FileSpec::backup(27, 32, 0x344F));
    list.push_back(FileSpec::backup(28, 32, 0x344F));
    list.push_back(FileSpec::linear(29, 1, 10, 0xE34F));
    list.push_back(FileSpec::standard(30, 2, 0xE32F));
    return list;
  }();
  return files;
}

// The development card: the application of pre-personalisation with every file free, so that
// the reader reads it without a SAM (its communication setting is then plain).
const std::vector<FileSpec>& developmentFiles() {
  static const std::vector<FileSpec> files = [] {
    std::vector<FileSpec> list = prePersonalisedFiles();
    for (FileSpec& file : list) file.access = 0xEEEE;
    return list;
  }();
  return files;
}

// A bit-packed file: its number, its table, and the number its keys carry (0: none).
struct BitFile {
  unsigned fileNo;
  const FileLayout* layout;
  unsigned number;
};

// The files the read takes before the counters (environment and holder, contract list, event
// logs, special events), then the contracts it takes after them.
const std::vector<BitFile>& filesBeforeCounters() {
  static const std::vector<BitFile> files = [] {
    std::vector<BitFile> list{{EnvironmentFile, &environmentLayout(), 0},
                              {ContractListFile, &contractListLayout(), 0}};
    for (unsigned n = 1; n <= EventLogs; ++n)
      list.push_back({FirstEventLogFile + n - 1, &eventLogLayout(), n});
    for (unsigned n = 1; n <= SpecialEvents; ++n)
      list.push_back({FirstSpecialEventFile + n - 1, &specialEventLayout(), n});
    return list;
  }();
  return files;
}
const std::vector<BitFile>& contractFiles() {
  static const std::vector<BitFile> files = [] {
    std::vector<BitFile> list;
    for (unsigned n = 1; n <= Contracts; ++n)
      list.push_back({FirstContractFile + n - 1, &contractLayout(), n});
    return list;
  }();
  return files;
}

std::string counterKey(unsigned n) {
  return "counter" + std::to_string(n);
}

// What the read of a card a create has just made shows, with or without a SAM: every
// bit-packed file zeros, every counter 0.
const VariantMap& newCardRecord() {
  static const VariantMap record = [] {
    VariantMap data;
    for (const auto* files : {&filesBeforeCounters(), &contractFiles()})
      for (const BitFile& file : *files) decodeFile(*file.layout, file.number, Bytes(FileSize, 0), data);
    for (unsigned n = 1; n <= Counters; ++n) data[counterKey(n)] = 0u;
    return data;
  }();
  return record;
}

}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned aid)
    : DESFireLayoutReader(TemplateName, tag, sam, {}, sam ? DESFire::MACed : DESFire::Plain), m_aid(aid) {}

RFID::DataKeys CardReader::dataKeys() const {
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    RFID::DataKeys keys;
    for (const FileLayout* layout : {&environmentLayout(), &contractListLayout(), &eventLogLayout(),
                                     &specialEventLayout(), &contractLayout()})
      keys.add("", keysOf(*layout));
    return keys.add("counter#");
  }();
  return keys;
}

// ---- read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned) {
  return readCard("Reading Card.", [this](VariantMap& data) {
    const auto readAll = [&](const std::vector<BitFile>& files) {
      return std::all_of(files.begin(), files.end(), [&](const BitFile& file) {
        return readBitFile(file.fileNo, *file.layout, file.number, data);
      });
    };
    return selectApplication(m_aid) && readAll(filesBeforeCounters()) && readCounters(data) &&
           readAll(contractFiles());
  });
}

bool CardReader::readBitFile(unsigned fileNo, const FileLayout& layout, unsigned number, VariantMap& data) {
  Bytes bytes;
  if (!readDataFile(fileNo, FileSize, bytes, 0, false)) return false;
  // A MACed answer may carry its MAC behind the file's bytes.
  bytes.resize(FileSize);
  try {
    decodeFile(layout, number, std::move(bytes), data);
  } catch (const FieldError& e) {
    setError(e.step(), e.what());
    return false;
  }
  return true;
}

bool CardReader::readCounters(VariantMap& data) {
  // Pre-personalisation changes no key: on the card it has just built, card key 3 is still
  // the default key, which the SAM's counter key cannot open.
  if (m_counterKeyIsDefault ? !DESFireCardReader::authenticate(CounterKey.cardKey, defaultKey())
                            : !authenticate(CounterKey, false))
    return false;
  for (unsigned n = 1; n <= Counters; ++n) {
    unsigned value = 0;
    if (!readValueFile(FirstCounterFile + n - 1, value, false)) return false;
    data[counterKey(n)] = value;
  }
  return true;
}

// ---- write ----

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  if (!m_activeCard && !read(0, 0)) return nullptr;
  log(Log::Info, "Writing Card.");
  const double start = Clock::millis();
  if (!changesNothing(data, m_activeCard->data(), "write", "nothing was written")) return nullptr;
  logCompleted(start);
  m_activeCard->setData(data);
  return m_activeCard->clone();
}

bool CardReader::changesNothing(const VariantMap& data, const VariantMap& base, const std::string& operation,
                                const std::string& unchanged) {
  // This side decodes the card's bit-packed files but does not write them: a change is refused
  // by name rather than reported as written.
  if (const auto changed = RFID::firstUnwrittenChange(data, base, [](const std::string&) { return false; })) {
    setError(operation, *changed + ": this layout is read-only here; " + unchanged);
    refusedByTheLayout();
    return false;
  }
  return true;
}

// ---- create ----

std::shared_ptr<RFID::Card> CardReader::createChecked(bool prePerso, const LinuxLib::VariantMap& data) {
  // The data are decided before the first command: the card the create makes holds what a new
  // card holds, and nothing else can be written to it.
  if (!changesNothing(data, newCardRecord(), "create", "the card was not changed")) return nullptr;
  log(Log::Info, "Creating Card.");
  const double start = Clock::millis();
  const bool done = !m_sam ? buildDevelopmentCard() : prePerso ? prePersonalise() : refuseProductionReset();
  if (!done) return settleMade(data);
  logCompleted(start);
  // The read that ends create checks what reached the card: it goes to the card.
  clearCache();
  return madeWith(read(0, 0), data);
}

RFID::CardReader::MadeShown CardReader::showsMade() {
  return listsFiles(m_aid, m_sam ? prePersonalisedFiles() : developmentFiles());
}

bool CardReader::authenticate(const SamKey& key, bool force) {
  return DESFireCardReader::authenticate(key.cardKey, key.samEntry, force, key.mode, key.uidPrefix,
                                         key.version);
}

bool CardReader::authenticateWithDefaultKey() {
  return DESFireCardReader::authenticate(0, defaultKey());
}

bool CardReader::prePersonalise() {
  if (!selectApplication(0)) return false;
  if (authenticateWithDefaultKey()) {
    if (!holdsNoHolderData()) return false;
    log(Log::Info, "Successful authentication with fixed zeros key ===> This is an empty card!");
  } else if (authenticate(PiccKey, true)) {
    log(Log::Info, "Successful authentication with 0x%02X SAM key ===> This is an already personalized card!",
        PiccKey.samEntry);
    // Formatting it would lose what the holder has on it.
    setError("create", "The card is personalised already; it was not formatted");
    return false;
  } else {
    log(Log::Error, "Authentication failed ===> Pre-personalization aborted!");
    return false;
  }
  // From the format on, the application the card holds, whole or cut short, is one a
  // pre-personalisation left: its card key 3 is the default key, also for the read that settles
  // a create cut on the way.
  m_counterKeyIsDefault = true;
  return format() && createApplication(m_aid, 6, false) && selectApplication(m_aid) &&
         authenticateWithDefaultKey() && createFiles(prePersonalisedFiles());
}

bool CardReader::holdsNoHolderData() {
  // An application left by pre-personalisation (whole or cut short) has an environment file of
  // zeros, if any; one with data in it belongs to a holder.
  if (!findApplicationId(m_aid)) return true;
  Bytes environment;
  if (!selectApplication(m_aid)) return false;
  if (findFileId(EnvironmentFile)) {
    if (!readDataFile(EnvironmentFile, FileSize, environment, 0, false)) return false;
    if (std::any_of(environment.begin(), environment.end(), [](uint8_t b) { return b != 0; })) {
      setError("create", "The card holds a holder's data already; it was not formatted");
      return false;
    }
  }
  return selectApplication(0) && authenticateWithDefaultKey();
}

// The production reset would write files that this layout's application does not have (data
// files 1-4, value files 5 and 8, records 10 and 11, files 12-14), so it could never end well:
// it is refused before anything is written.
bool CardReader::refuseProductionReset() {
  if (!selectApplication(m_aid) || !authenticate(ResetKey, false)) return false;
  log(Log::Warning, "Production card detected. Resetting card.");
  setError("create", "Production card reset is not defined for this layout; the card was not changed");
  return false;
}

bool CardReader::buildDevelopmentCard() {
  return selectApplication(0) && authenticateWithDefaultKey() && format() &&
         createApplication(m_aid, 1, true) && selectApplication(m_aid) && authenticateWithDefaultKey() &&
         createFiles(developmentFiles());
}

}  // namespace PinexDESv1
