#include "Korvel/Cards/OrvoDESv1/CardReader.h"

#include <utility>

#include "Korvel/Cards/OrvoDESv1/Layout.h"
#include "core/Clock.h"

namespace OrvoDESv1 {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

namespace {

constexpr int MaxEntries = (LogFileSize - LogHeader::Size) / LogEntry::Size;

bool namesEntry(const VariantMap& data) {
  return data.exists("lastLog/amount") || data.exists("lastLog/terminalID") || data.exists("lastLog/timestamp");
}

}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : MakerDESFireReader(TemplateName, std::move(tag), std::move(sam), Aid) {}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam) {
  return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned /*usageLogs*/, unsigned /*topupLogs*/) {
  auto card = Card::make(m_tag);
  log(Log::Info, "Reading Card.");
  const double start = Clock::millis();
  if (!guarded("read", [&] { return readFiles(card->data()); })) return nullptr;
  logCompleted(start);
  m_activeCard = card;
  return card->clone();
}

bool CardReader::readFiles(VariantMap& data) {
  return selectApplication(Aid) && authenticate(Key1) &&
         readFields(File::Passenger, passengerLayout(), "cardInfo", data) &&
         readFields(File::Block, blockLayout(), "blockInfo", data) &&
         readFields(File::Log, logHeaderLayout(), "logInfo", data) && readLogEntry(data, 0) &&
         readValue(File::Balance, "balance", data);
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

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data) {
  // The log writer advances the header in this copy, which becomes the card's data.
  VariantMap copy = data;
  return writeCard(copy, "Writing Card.", [&](const VariantMap&) { return writeFiles(copy); });
}

bool CardReader::writeFiles(VariantMap& data) {
  // Taken before the balance is written: a purse that moves always gets its log entry.
  const bool movesBalance = balanceMoves(data);
  // A commit ends the authentication this side knows of, so every write logs in with key 1.
  return selectApplication(Aid) && authenticate(Key1) &&
         writeFields("writePassengerInfo", File::Passenger, passengerLayout(), "cardInfo", data, Key2) &&
         writeValue("writeBalance", File::Balance, "balance", data, {"", Key2}) &&
         writeFields("writeBlockInfo", File::Block, blockLayout(), "blockInfo", data, "") &&
         writeLogEntry(data, movesBalance) &&
         writeFields("writeLogHeader", File::Log, logHeaderLayout(), "logInfo", data, "");
}

bool CardReader::balanceMoves(const VariantMap& data) const {
  if (!data.exists("balance")) return false;
  if (!m_activeCard) return true;
  try {
    return data["balance"].toUInt() != std::as_const(*m_activeCard).data()["balance"].toUInt();
  } catch (const std::exception&) {
    return true;  // no comparable balance: let the entry be written
  }
}

bool CardReader::isActiveEntry(const Bytes& entry) const {
  if (!m_activeCard) return false;
  try {
    return Card::lastLogEntryOf(std::as_const(*m_activeCard).data()).toVector() == entry;
  } catch (const std::exception&) {
    return false;  // the active card holds no whole entry
  }
}

bool CardReader::writeLogEntry(VariantMap& data, bool movesBalance) {
  return guarded("writeLogEntry", [&] {
    const VariantMap& given = data;
    if (!namesEntry(given)) {
      log(Log::Info, "Skipping file          : id=%02x", File::Log);
      return true;
    }
    const Bytes bytes = Card::lastLogEntryOf(given).toVector();
    // The entry as read back is not a new one, unless the purse moves with it: two equal
    // debits in one second are two entries.
    if (!movesBalance && isActiveEntry(bytes)) {
      log(Log::Info, "Skipping file          : id=%02x", File::Log);
      return true;
    }
    const int capacity = given["logInfo/capacity"].toInt();
    const int size = given["logInfo/size"].toInt();
    const int next = given["logInfo/next"].toInt();
    if (capacity <= 0 || capacity > MaxEntries) {
      setError("writeLogEntry", "Log capacity " + std::to_string(capacity) + " outside 1.." + std::to_string(MaxEntries));
      return false;
    }
    if (next < 0 || next >= capacity || size < 0 || size > capacity) {
      setError("writeLogEntry", "Log header out of range (size " + std::to_string(size) + ", next " +
                                    std::to_string(next) + ", capacity " + std::to_string(capacity) + ")");
      return false;
    }
    const unsigned offset = slotOffset(unsigned(next));
    log(Log::Info, "Log header: [max=%d, cur=%d, next=%d, index=%u]", capacity, size, next, offset);
    if (!writeDataFile(File::Log, LogEntry::Size, bytes, offset, enciphered(), false, {})) return false;
    data.set("logInfo/capacity", Variant(unsigned(capacity)));
    data.set("logInfo/size", Variant(unsigned(size < capacity ? size + 1 : size)));
    data.set("logInfo/next", Variant(unsigned((next + 1) % capacity)));
    return true;
  });
}

bool CardReader::writeLogHeader(unsigned capacity, unsigned size, unsigned next) {
  log(Log::Info, "Log header: [max=%u, cur=%u, next=%u]", capacity, size, next);
  LogHeader header;
  header.setCapacity(int(capacity));
  header.setSize(int(size));
  header.setNext(int(next));
  return writeDataFile(File::Log, LogHeader::Size, header.toVector(), 0, enciphered(), false, {});
}

std::shared_ptr<RFID::Card> CardReader::create(bool /*prePerso*/) {
  Personalisation how;
  how.files = files();
  how.initialise = [this] { return writeLogHeader(LogHeader::DefaultCapacity, 0, 0) && commitTransaction(); };
  return personalise(how);
}

}  // namespace OrvoDESv1
