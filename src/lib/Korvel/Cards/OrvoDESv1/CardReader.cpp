#include "Korvel/Cards/OrvoDESv1/CardReader.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "Korvel/Cards/OrvoDESv1/Layout.h"
#include "Korvel/Layouts/FieldCodec.h"
#include "Korvel/Layouts/RecordChanges.h"
#include "core/Clock.h"

namespace OrvoDESv1 {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

namespace {

constexpr int MaxEntries = (LogFileSize - LogHeader::Size) / LogEntry::Size;
// The log header a write takes: a capacity of at least one entry and at most the file's, a
// size up to the capacity and the next slot below it.
constexpr long long LeastCapacity = 1;

bool namesEntry(const VariantMap& data) {
  return data.exists("lastLog/amount") || data.exists("lastLog/terminalID") ||
         data.exists("lastLog/timestamp");
}

[[noreturn]] void refuse(const std::string& key, const std::string& why) {
  throw std::invalid_argument("Invalid value of " + key + ": " + why);
}

// A whole number in [low, high] under `key`; refused naming the key else.
long long numberIn(const VariantMap& data, const std::string& key, long long low, long long high) {
  const Variant& value = data[key];
  try {
    return RFID::wholeValue(value, low, high);
  } catch (const std::invalid_argument& e) {
    refuse(key, e.what());
  }
}

RFID::DataKeys::Check numberCheck(long long low, long long high) {
  return [low, high](const Variant& value) { return Variant(static_cast<long long>(RFID::wholeValue(value, low, high))); };
}

}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : MakerDESFireReader(TemplateName, std::move(tag), std::move(sam), Aid) {}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam) {
  return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

RFID::DataKeys CardReader::dataKeys() const {
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    RFID::DataKeys lastLog;
    lastLog.add("amount", numberCheck(INT32_MIN, INT32_MAX))
        .add("terminalID")
        .add("timestamp", RFID::DataKeys::asGiven([](const Variant& value) {
          // A log without entries reads with an empty timestamp.
          if (!value.toString().empty()) parseTimestamp(value.toString());
        }));
    return RFID::DataKeys()
        .add("balance", numberCheck(0, BalanceLimit))
        .add("cardInfo", passengerLayout().keys())
        .add("blockInfo", blockLayout().keys())
        .add("logInfo/capacity", numberCheck(LeastCapacity, MaxEntries))
        .add("logInfo/size", numberCheck(0, MaxEntries))
        .add("logInfo/next", numberCheck(0, MaxEntries - 1))
        .add("lastLog", lastLog);
  }();
  return keys;
}

// ---- Read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned /*usageLogs*/, unsigned /*topupLogs*/) {
  // A read asks the card: a session left open by an earlier command would serve its cache.
  clearCache();
  auto card = Card::make(m_tag);
  log(Log::Info, "Reading Card.");
  const double start = Clock::millis();
  if (!guarded("read", [&] { return readFiles(card->data()); })) return nullptr;
  logCompleted(start);
  m_activeCard = card;
  return card->clone();
}

bool CardReader::readFiles(VariantMap& data) {
  if (!selectApplication(Aid) || !authenticate(Key1) ||
      !readFields(File::Passenger, passengerLayout(), "cardInfo", data))
    return false;
  Bytes block;
  if (!readDataFile(File::Block, blockLayout().size(), block, 0, enciphered())) return false;
  blockLayout().decode(block, "blockInfo", data);
  return finishBrokenWrite(block) && readFields(File::Log, logHeaderLayout(), "logInfo", data) &&
         readLogEntry(data, 0) && readValue(File::Balance, "balance", data);
}

bool CardReader::finishBrokenWrite(const Bytes& block) {
  const Bytes note(block.begin() + WriteJournal::Offset,
                   block.begin() + WriteJournal::Offset + WriteJournal::Size);
  if (!WriteJournal::marked(note)) return true;
  if (const auto journal = WriteJournal::fromBytes(note)) {
    unsigned balance = 0;
    if (!readValueFile(File::Balance, balance, enciphered())) return false;
    if (balance == journal->balanceBefore) {
      log(Log::Warning, "WARN: A write broke off before its purse moved: its log entry is taken back.");
      Bytes bytes;
      if (!readDataFile(File::Log, LogHeader::Size, bytes, 0, enciphered())) return false;
      LogHeader header;
      header.fromVector(bytes);
      header.setSize(journal->size);
      header.setNext(journal->next);
      if (journal->overwrittenEntry && !writeDataFile(File::Log, LogEntry::Size, *journal->overwrittenEntry,
                                                      slotOffset(journal->next), enciphered(), false, {}))
        return false;
      if (!writeLogHeader(header)) return false;
    } else {
      log(Log::Info, "A write broke off after its purse moved: its log entry stays.");
    }
  }
  return clearNote();
}

bool CardReader::clearNote() {
  return writeDataFile(File::Block, WriteJournal::Size, Bytes(WriteJournal::Size, 0), WriteJournal::Offset,
                       enciphered(), false, {});
}

bool CardReader::readLogEntry(VariantMap& data, unsigned n) {
  const VariantMap& header = data;
  const unsigned capacity = header["logInfo/capacity"].toUInt();
  const unsigned size = header["logInfo/size"].toUInt();
  if (capacity == 0 || size == 0) return true;
  if (capacity > unsigned(MaxEntries)) {
    setError("readLogEntry", "Log capacity " + std::to_string(capacity) + " exceeds the file's " +
                                 std::to_string(MaxEntries) + " entries");
    return false;
  }
  const unsigned slot = ringSlot(header["logInfo/next"].toUInt() % capacity, n, capacity);
  // The entry's own bytes from the card, never a cached copy of a neighbouring range.
  Bytes bytes;
  if (!readDataFile(File::Log, LogEntry::Size, bytes, slotOffset(slot), enciphered())) return false;
  LogEntry entry;
  entry.fromVector(bytes);
  Card::setLastLogEntryOf(data, entry);
  return true;
}

// ---- Write ----

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  std::optional<LogHeader> advanced;
  m_noted = false;
  auto written = writeCard(data, "Writing Card.",
                           [&](const VariantMap& given, Plan& plan) { return planFiles(given, plan, advanced); });
  // Purse and entry are committed: the note goes. A read clears it as well.
  if (written && m_noted && !clearNote())
    log(Log::Warning, "WARN: The write's note stays on the card until its next read.");
  return written && advanced ? withHeader(*advanced) : written;
}

std::shared_ptr<RFID::Card> CardReader::withHeader(const LogHeader& header) {
  VariantMap& active = m_activeCard->data();
  active.set("logInfo/capacity", Variant(header.capacity()));
  active.set("logInfo/size", Variant(header.size()));
  active.set("logInfo/next", Variant(header.next()));
  return m_activeCard->clone();
}

bool CardReader::planFiles(const VariantMap& data, Plan& plan, std::optional<LogHeader>& advanced) {
  advanced.reset();
  // What the data ask of the purse and the log, each refused naming its key before the card
  // is changed.
  std::optional<Bytes> entry;
  std::optional<LogHeader> header;
  std::optional<uint32_t> balance;
  const VariantMap* base = plan.base();
  if (!guarded("writeLogEntry", [&] { return (entry = newEntry(data, base), true); }) ||
      !guarded("writeLogHeader", [&] { return (header = headerToWrite(data, entry.has_value(), plan), true); }) ||
      !guarded("writeBalance", [&] { return (balance = balanceGiven(data), true); }))
    return false;
  plan.add("write", [this] { return selectApplication(Aid) && authenticateFor(Key1); });
  // The passenger and block files stand on their own.
  if (!planFields(plan, "writePassengerInfo", File::Passenger, passengerLayout(), "cardInfo", data, Key2) ||
      !planFields(plan, "writeBlockInfo", File::Block, blockLayout(), "blockInfo", data, ""))
    return false;
  // The purse and its log go together on a card in use: when both change, a note first. A new
  // card is read by nobody before its create is whole.
  if (base && entry && balance)
    plan.add("writeBalance", [this, header = *header, wanted = *balance] {
      unsigned held = 0;
      if (!readValueFile(File::Balance, held, enciphered())) return false;
      m_noted = wanted != held;
      return !m_noted || noteWrite(header, held);
    });
  // A new card given its header takes the entry as the newest behind it: the card reads as
  // the data give it. Else the entry goes into the next slot and the header moves on.
  const bool behindHeader = !base && data.exists("logInfo/capacity");
  if (entry && behindHeader && header->size() == 0) {
    setError("writeLogEntry", "lastLog: logInfo/size 0 leaves no slot for it");
    return false;
  }
  if (entry) {
    const unsigned slot = behindHeader ? ringSlot(unsigned(header->next()), 0, unsigned(header->capacity()))
                                       : unsigned(header->next());
    plan.add("writeLogEntry", [this, entry = *entry, header = *header, slot] {
      log(Log::Info, "Log header: [max=%d, cur=%d, next=%d, index=%u]", header.capacity(), header.size(),
          header.next(), slotOffset(slot));
      return writeDataFile(File::Log, LogEntry::Size, entry, slotOffset(slot), enciphered(), false, {});
    });
    if (!behindHeader) {
      header->setSize(header->size() < header->capacity() ? header->size() + 1 : header->size());
      header->setNext((header->next() + 1) % header->capacity());
      advanced = header;
    }
  }
  if (header) plan.add("writeLogHeader", [this, header = *header] { return writeLogHeader(header); });
  return planValue(plan, "writeBalance", File::Balance, "balance", data, {"", Key2});
}

std::optional<Bytes> CardReader::newEntry(const VariantMap& data, const VariantMap* base) const {
  if (!namesEntry(data)) return std::nullopt;
  // The entry read back is the newest on the card already: only another one goes behind it.
  // A new card holds none, and reads as the record's defaults.
  VariantMap newCard;
  Card::setDefaults(newCard);
  const VariantMap& held = base ? *base : newCard;
  const auto same = [&](const char* key) {
    return data.exists(key) && held.exists(key) && RFID::sameValue(data[key], held[key]);
  };
  if (same("lastLog/amount") && same("lastLog/terminalID") && same("lastLog/timestamp")) return std::nullopt;
  const auto amount = static_cast<int32_t>(numberIn(data, "lastLog/amount", INT32_MIN, INT32_MAX));
  try {
    parseTimestamp(data["lastLog/timestamp"].toString());
  } catch (const std::invalid_argument& e) {
    refuse("lastLog/timestamp", e.what());
  }
  // The entry holds the amount as read above, by the one rule of numbers.
  LogEntry entry = Card::lastLogEntryOf(data);
  entry.setAmount(amount);
  return entry.toVector();
}

std::optional<LogHeader> CardReader::headerToWrite(const VariantMap& data, bool appending, Plan& plan) const {
  const VariantMap* base = plan.base();
  // The header changes when an entry goes behind it, or when the data give another one. A new
  // card's entry goes behind the header a create leaves, unless the data give one.
  if (!appending && !data.exists("logInfo/capacity")) return std::nullopt;
  LogHeader header;
  if (base || data.exists("logInfo/capacity")) {
    const long long capacity = numberIn(data, "logInfo/capacity", LeastCapacity, MaxEntries);
    header.setCapacity(int(capacity));
    header.setSize(int(numberIn(data, "logInfo/size", 0, capacity)));
    header.setNext(int(numberIn(data, "logInfo/next", 0, capacity - 1)));
  }
  if (appending && base) {
    // The entry goes behind the header given, which is the card's as read: one that moved since
    // shows another device's entry in the slot given.
    for (const char* key : {"logInfo/capacity", "logInfo/size", "logInfo/next"})
      if (!base->exists(key) || !RFID::sameValue((*base)[key], data[key])) {
        plan.noteChanged("writeLogHeader", key);
        break;
      }
  }
  if (appending || !base) return header;
  const VariantMap& active = *base;
  if (data.get("logInfo") == active.get("logInfo")) return std::nullopt;
  // The data describe an append the card holds already (the write repeated after its answer
  // was lost, or after a tear that the next read finished): the header read before it does
  // not go back over the one that shows the entry.
  const bool appended =
      data.get("lastLog") == active.get("lastLog") &&
      active.get("logInfo/capacity").toInt() == header.capacity() &&
      active.get("logInfo/size").toInt() == std::min(header.size() + 1, header.capacity()) &&
      active.get("logInfo/next").toInt() == (header.next() + 1) % header.capacity();
  if (appended) return std::nullopt;
  return header;
}

std::optional<uint32_t> CardReader::balanceGiven(const VariantMap& data) const {
  if (!data.exists("balance")) return std::nullopt;
  return uint32_t(numberIn(data, "balance", 0, BalanceLimit));
}

bool CardReader::noteWrite(const LogHeader& header, uint32_t balanceBefore) {
  WriteJournal journal;
  journal.size = uint16_t(header.size());
  journal.next = uint16_t(header.next());
  journal.balanceBefore = balanceBefore;
  if (header.size() >= header.capacity()) {
    // The slot holds the ring's oldest entry, which a broken write must give back.
    Bytes oldest;
    if (!readDataFile(File::Log, LogEntry::Size, oldest, slotOffset(journal.next), enciphered()))
      return false;
    journal.overwrittenEntry = oldest;
  }
  return writeDataFile(File::Block, WriteJournal::Size, journal.toBytes(), WriteJournal::Offset, enciphered(),
                       false, {});
}

bool CardReader::writeLogHeader(const LogHeader& header) {
  log(Log::Info, "Log header: [max=%d, cur=%d, next=%d]", header.capacity(), header.size(), header.next());
  return writeDataFile(File::Log, LogHeader::Size, header.toVector(), 0, enciphered(), false, {});
}

// ---- Create ----

std::shared_ptr<RFID::Card> CardReader::createChecked(bool /*prePerso*/, const VariantMap& data) {
  Personalisation how;
  how.files = files();
  // The card's own keys come from entry 0x11, the card master key as the application master
  // key: a card that holds the application under them keeps it and only gets its files anew,
  // with no entry but those of its keys. Any other card is formatted (with entry 0x11, or the
  // maker's card master key of cards made before) and given the application, which needs the
  // transport key as well. No card prepared for several layouts is taken for granted.
  how.checkPreparedCard = false;
  how.piccMasterKeyEntry = ApplicationMasterKeyEntry;
  how.formatKeyEntries = {ApplicationMasterKeyEntry, PiccMasterKeyEntry};
  how.recreateInPlace = true;
  how.initialise = [this] {
    LogHeader empty;
    return writeLogHeader(empty);
  };
  std::optional<LogHeader> advanced;
  auto made =
      personalise(how, data, [&](const VariantMap& given, Plan& plan) { return planFiles(given, plan, advanced); });
  return made && advanced ? withHeader(*advanced) : made;
}

}  // namespace OrvoDESv1
