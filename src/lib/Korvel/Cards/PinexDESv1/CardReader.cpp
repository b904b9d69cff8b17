#include "Korvel/Cards/PinexDESv1/CardReader.h"

#include <array>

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

struct FileSpec {
  enum class Kind { Standard, Backup, Value, LinearRecord, CyclicRecord };
  Kind kind;
  unsigned file;
  uint16_t access;
  unsigned size = 0;  // data files; record files: the record size
  unsigned records = 0;
  unsigned initial = 0, lower = 0, upper = 0;
  bool limitedCredit = false, freeGetValue = false;
};

namespace {

using Spec = FileSpec;
using Kind = Spec::Kind;

constexpr unsigned FileSize = 29;

constexpr SamKey CounterKey{3, 0x22, 0xFF, 0x01, true};
constexpr SamKey PiccKey{0, 0x06, 0, 0x11, false};
constexpr SamKey ResetKey{5, 0x13, 0, 0x11, false};

const RFID::DESFireCardReader::Bytes& defaultKey() {
  static const RFID::DESFireCardReader::Bytes key(16, 0);
  return key;
}

constexpr unsigned EnvironmentFile = 0, ContractListFile = 2, FirstEventLogFile = 3, FirstSpecialEventFile = 9,
                   FirstCounterFile = 12, FirstContractFile = 16;
constexpr unsigned EventLogs = 4, SpecialEvents = 3, Counters = 4, Contracts = 8;

Spec backup(unsigned file, unsigned size, uint16_t access) {
  return {Kind::Backup, file, access, size};
}

Spec standard(unsigned file, unsigned size, uint16_t access) {
  return {Kind::Standard, file, access, size};
}

Spec linear(unsigned file, uint16_t access) {
  return {Kind::LinearRecord, file, access, 1, 10};
}

// The application as pre-personalisation creates it, in creation order; every file MACed.
const std::vector<Spec>& prePersonalisedFiles() {
  static const std::vector<Spec> files = [] {
    std::vector<Spec> list{backup(0, FileSize, 0xE11F), linear(1, 0xE31F)};
    for (unsigned file = 2; file <= 6; ++file) list.push_back(backup(file, FileSize, 0xE32F));
    list.push_back(standard(8, 32, 0xEFFF));
    for (unsigned file = 9; file <= 11; ++file) list.push_back(backup(file, FileSize, 0xE32F));
    for (unsigned file = 12; file <= 15; ++file)
      list.push_back({Kind::Value, file, 0x332F, 0, 0, 0, 0, 0x7FFFFFFF, false, false});
    for (unsigned file = 16; file <= 23; ++file) list.push_back(backup(file, FileSize, 0xE22F));
    list.push_back(backup(24, 31, 0xE32F));
    list.push_back(backup(25, 30, 0xE32F));
    list.push_back(backup(27, 32, 0x344F));
    list.push_back(backup(28, 32, 0x344F));
    list.push_back(linear(29, 0xE34F));
    list.push_back(standard(30, 2, 0xE32F));
    return list;
  }();
  return files;
}

// The development card's application, every file plain and free.
const std::vector<Spec>& developmentFiles() {
  constexpr uint16_t Free = 0xEEEE;
  static const std::vector<Spec> files{
      standard(1, 16, Free),
      backup(2, 16, Free),
      backup(3, 16, Free),
      backup(4, 16, Free),
      {Kind::Value, 5, Free, 0, 0, 0, 0, 0xFFFFFF, true, true},
      {Kind::Value, 8, Free, 0, 0, 0, 0, 0xFFFFFF, true, true},
      {Kind::Value, 9, Free, 0, 0, 0xFFFF, 0, 0xFFFFFF, true, true},
      {Kind::CyclicRecord, 10, Free, 32, 10},
      {Kind::CyclicRecord, 11, Free, 32, 10},
      standard(12, 32, Free),
      backup(13, 24, Free),
      backup(14, 24, Free),
  };
  return files;
}

}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned aid)
    : DESFireCardReader(TemplateName, std::move(tag), std::move(sam)), m_aid(aid) {}

// ---- read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned) {
  auto card = RFID::Card::make(m_tag, TemplateName);
  log(Log::Info, "Reading Card.");
  const double start = Clock::millis();
  if (!selectApplication(m_aid)) return nullptr;
  VariantMap& data = card->data();
  if (!readBitFile(EnvironmentFile, environmentLayout(), 0, data)) return nullptr;
  if (!readBitFile(ContractListFile, contractListLayout(), 0, data)) return nullptr;
  for (unsigned n = 1; n <= EventLogs; ++n)
    if (!readBitFile(FirstEventLogFile + n - 1, eventLogLayout(), n, data)) return nullptr;
  for (unsigned n = 1; n <= SpecialEvents; ++n)
    if (!readBitFile(FirstSpecialEventFile + n - 1, specialEventLayout(), n, data)) return nullptr;
  for (unsigned n = 1; n <= Counters; ++n)
    if (!readCounter(n, data)) return nullptr;
  for (unsigned n = 1; n <= Contracts; ++n)
    if (!readBitFile(FirstContractFile + n - 1, contractLayout(), n, data)) return nullptr;
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard = card;
  return card->clone();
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

bool CardReader::readCounter(unsigned number, VariantMap& data) {
  if (!authenticate(CounterKey, false)) return false;
  unsigned value = 0;
  if (!readValueFile(FirstCounterFile + number - 1, value, false)) return false;
  data["counter" + std::to_string(number)] = value;
  return true;
}

// ---- write ----

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data) {
  if (!m_activeCard && !read(0, 0)) return nullptr;
  log(Log::Info, "Writing Card.");
  const double start = Clock::millis();
  log(Log::Warning, "WARN: This layout writes nothing to the card: the data is kept, the card is unchanged.");
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard->setData(data);
  return m_activeCard->clone();
}

// ---- create ----

std::shared_ptr<RFID::Card> CardReader::create(bool prePerso) {
  log(Log::Info, "Creating Card.");
  const double start = Clock::millis();
  const bool done = !m_sam ? buildDevelopmentCard() : prePerso ? prePersonalise() : refuseProductionReset();
  if (!done) return nullptr;
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  return read(0, 0);
}

bool CardReader::authenticate(const SamKey& key, bool force) {
  return DESFireCardReader::authenticate(key.cardKey, key.samEntry, force, key.mode, key.uidPrefix, key.version);
}

bool CardReader::authenticateWithDefaultKey() {
  return DESFireCardReader::authenticate(0, defaultKey());
}

bool CardReader::prePersonalise() {
  if (!selectApplication(0)) return false;
  if (authenticateWithDefaultKey()) {
    log(Log::Info, "Successful authentication with fixed zeros key ===> This is an empty card!");
  } else if (authenticate(PiccKey, true)) {
    log(Log::Info, "Successful authentication with 0x%02X SAM key ===> This is an already personalized card!",
        PiccKey.samEntry);
  } else {
    log(Log::Error, "Authentication failed ===> Pre-personalization aborted!");
    return false;
  }
  return format() && createApplication(m_aid, 6, false) && selectApplication(m_aid) &&
         authenticateWithDefaultKey() && createFiles(prePersonalisedFiles(), DESFire::MACed);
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
  return selectApplication(0) && authenticateWithDefaultKey() && format() && createApplication(m_aid, 1, true) &&
         selectApplication(m_aid) && authenticateWithDefaultKey() && createFiles(developmentFiles(), DESFire::Plain);
}

bool CardReader::createFiles(std::span<const FileSpec> specs, DESFire::FileCommSet comm) {
  for (const FileSpec& f : specs) {
    bool created = false;
    switch (f.kind) {
      case Kind::Standard:
        created = createDataFile(f.file, f.size, comm, f.access);
        break;
      case Kind::Backup:
        created = createBackupDataFile(f.file, f.size, comm, f.access);
        break;
      case Kind::Value:
        created = createValueFile(f.file, f.initial, f.lower, f.upper, comm, f.access, f.limitedCredit,
                                  f.freeGetValue);
        break;
      case Kind::LinearRecord:
        created = createLinearRecordFile(f.file, f.size, f.records, comm, f.access);
        break;
      case Kind::CyclicRecord:
        created = createCyclicRecordFile(f.file, f.size, f.records, comm, f.access);
        break;
    }
    if (!created) return false;
  }
  return true;
}

}  // namespace PinexDESv1
