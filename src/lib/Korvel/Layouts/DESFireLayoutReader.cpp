#include "Korvel/Layouts/DESFireLayoutReader.h"

#include <algorithm>
#include <exception>

#include "core/Clock.h"

namespace RFID {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

DESFireLayoutReader::DESFireLayoutReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                         std::shared_ptr<NFC::SAM> sam, KeyTable&& keys,
                                         NFC::DESFire::FileCommSet comm, bool checkFirst)
    : DESFireCardReader(name, std::move(tag), std::move(sam), std::move(keys)),
      m_comm(comm),
      m_checkFirst(checkFirst) {}

// ---- Skeletons ----

std::shared_ptr<Card> DESFireLayoutReader::readCard(const char* text, const Steps& steps) {
  // A read asks the card: a session left open by an earlier command would serve its cache.
  clearCache();
  auto card = Card::make(m_tag, name());
  log(Log::Info, "%s", text);
  const double start = Clock::millis();
  if (!steps(card->data())) return nullptr;
  logCompleted(start);
  m_activeCard = card;
  return card->clone();
}

std::shared_ptr<Card> DESFireLayoutReader::writeCard(const VariantMap& data, const char* text,
                                                     const WriteSteps& steps) {
  // Read first, the values the data change are checked against what the card shows.
  if (!m_activeCard && (!read(0, 0) || !valuesTaken(data))) return nullptr;
  log(Log::Info, "%s", text);
  const double start = Clock::millis();
  m_entriesRead.clear();
  bool checked = true;
  if (m_checkFirst) {
    setCheckingOnly(true);
    checked = steps(data);
    setCheckingOnly(false);
  }
  const bool written = checked && steps(data) && commitTransaction();
  m_entriesRead.clear();
  if (!written) {
    // The card drops what was not committed; images and values the write cached would
    // otherwise make the next write skip them as unchanged.
    clearCache();
    m_activeCard.reset();
    return nullptr;
  }
  logCompleted(start);
  m_activeCard->setData(data);
  return m_activeCard->clone();
}

void DESFireLayoutReader::logCompleted(double start) {
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
}

bool DESFireLayoutReader::guarded(const char* writer, const std::function<bool()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    setError(writer, e.what());
    return false;
  }
}

bool DESFireLayoutReader::authenticateFor(const std::string& label) {
  return label.empty() || authenticate(label);
}

void DESFireLayoutReader::logSkip(uint8_t file) {
  log(Log::Info, "Skipping file          : id=%02x", file);
}

// ---- Data files ----

bool DESFireLayoutReader::readFields(uint8_t file, const RecordLayout& layout, const std::string& group,
                                     VariantMap& data) {
  Bytes bytes;
  if (!readDataFile(file, layout.size(), bytes, 0, enciphered())) return false;
  layout.decode(bytes, group, data);
  return true;
}

bool DESFireLayoutReader::groupChanged(uint8_t file, const RecordLayout& layout, const std::string& group,
                                       const VariantMap& data, CardBytes& bytes) {
  if (!layout.presentIn(data, group)) {
    log(Log::Info, "Skipping file          : id=%02x, size=% 4d", file, static_cast<int>(layout.size()));
    return false;
  }
  bytes = layout.encode(data, group);
  if (!m_activeCard) return true;
  try {
    if (layout.encode(m_activeCard->data(), group) != bytes) return true;
  } catch (const std::exception&) {
    // The active card does not hold the whole group: nothing to compare with.
    return true;
  }
  log(Log::Info, "Skipping file          : id=%02x, size=% 4d", file, static_cast<int>(layout.size()));
  return false;
}

bool DESFireLayoutReader::writeFields(const char* writer, uint8_t file, const RecordLayout& layout,
                                      const std::string& group, const VariantMap& data,
                                      const std::string& keyLabel) {
  return guarded(writer, [&] {
    CardBytes bytes;
    if (!groupChanged(file, layout, group, data, bytes)) return true;
    return authenticateFor(keyLabel) && writeDataFile(file, layout.size(), bytes, 0, enciphered(), false, {});
  });
}

// ---- Value files ----

bool DESFireLayoutReader::readValue(uint8_t file, const std::string& key, VariantMap& data) {
  unsigned value = 0;
  if (!readValueFile(file, value, enciphered())) return false;
  data.set(key, Variant(value));
  return true;
}

bool DESFireLayoutReader::writeValue(const char* writer, uint8_t file, const std::string& key,
                                     const VariantMap& data, const ValueKeys& keys) {
  return guarded(writer, [&] {
    if (!data.exists(key)) {
      logSkip(file);
      return true;
    }
    const VariantMap& current = m_activeCard->data();
    std::optional<uint32_t> known;
    try {
      if (current.exists(key)) known = static_cast<uint32_t>(unsignedValue(current[key], 32));
    } catch (const std::invalid_argument&) {
      // Not a number there (a file the read left out): the card's value decides.
    }
    return moveValue(file, static_cast<uint32_t>(fieldValue(data, key, 32)), known, keys, key);
  });
}

bool DESFireLayoutReader::moveValue(uint8_t file, uint32_t wanted, std::optional<uint32_t> known,
                                    const ValueKeys& keys, const std::string& key) {
  if (known == wanted) {
    logSkip(file);
    return true;
  }
  // The key for the direction the active card's value gives, before the card is asked.
  if (known && !authenticateFor(wanted < *known ? keys.debit : keys.credit)) return false;
  // The amount from the value the card holds as this side last saw it: cached by the read
  // (or a move), else read now, in the layout's communication setting.
  unsigned held = 0;
  if (!readValueFile(file, held, enciphered())) return false;
  if (wanted == held) {
    logSkip(file);
    return true;
  }
  if ((wanted > held && !keys.mayGoUp) || (wanted < held && !keys.mayGoDown))
    throw std::invalid_argument("Invalid value of " + key + ": " + std::to_string(wanted) + " from " +
                                std::to_string(held) + ", which the card does not allow");
  if (wanted < held)
    return authenticateFor(keys.debit) && debitValueFile(file, held - wanted, enciphered(), false, false, {});
  return authenticateFor(keys.credit) && creditValueFile(file, wanted - held, enciphered(), false, false, {});
}

// ---- Log arrays ----

unsigned DESFireLayoutReader::recordsPresent(uint8_t file) {
  NFC::DESFire::FileSettings settings;
  if (!getFileSettings(file, settings)) return 0;
  return settings.limitedCreditValue;  // a record file's current number of records
}

unsigned DESFireLayoutReader::logCount(uint8_t file, unsigned asked) {
  return asked == 0 ? 0 : std::min(asked, recordsPresent(file));
}

uint64_t DESFireLayoutReader::fieldValue(const VariantMap& data, const std::string& key, unsigned bits) {
  try {
    return unsignedValue(data[key], bits);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("Invalid value of " + key + ": " + e.what());
  }
}

bool DESFireLayoutReader::flag(const VariantMap& data, const std::string& key) {
  return data.exists(key) && data[key].toBool();
}

bool DESFireLayoutReader::readLogs(uint8_t file, const RecordLayout& layout, const std::string& array,
                                   unsigned count, VariantMap& data) {
  unsigned read = 0;
  for (; read < count; ++read) {
    Bytes bytes;
    if (!readRecord(file, read, layout.size(), bytes, enciphered())) return false;
    // Fewer records than the settings said: the array ends at the oldest one there is.
    if (bytes.empty()) break;
    layout.decode(bytes, array + "/" + std::to_string(read), data);
  }
  data.set(array + "/_size", Variant(read));
  return true;
}

bool DESFireLayoutReader::writeLogs(const char* writer, uint8_t file, const RecordLayout& layout,
                                    const std::string& array, const VariantMap& data,
                                    const std::string& keyLabel) {
  return guarded(writer, [&] {
    const std::string sizeKey = array + "/_size";
    if (!data.exists(sizeKey)) return true;
    const auto size = static_cast<unsigned>(fieldValue(data, sizeKey, LogSizeBits));
    // Every entry encoded, and so checked, before any is sent.
    std::vector<CardBytes> given;
    for (unsigned i = 0; i < size; ++i) {
      const std::string group = array + "/" + std::to_string(i);
      if (layout.presentIn(data, group)) given.push_back(layout.encode(data, group));
    }
    if (given.empty()) {
      logSkip(file);
      return true;
    }
    std::vector<CardBytes> held;
    if (!entriesOnCard(file, layout, array, given.size(), held)) return false;
    bool first = true;
    for (const CardBytes& bytes : given) {
      if (const auto same = std::find(held.begin(), held.end(), bytes); same != held.end()) {
        held.erase(same);
        logSkip(file);
        continue;
      }
      // Each entry is a record of its own: the card fills one record per transaction.
      if (!first && !commitTransaction()) return false;
      if (!authenticateFor(keyLabel) || !writeRecord(file, layout.size(), bytes, enciphered(), false))
        return false;
      first = false;
    }
    return true;
  });
}

bool DESFireLayoutReader::entriesOnCard(uint8_t file, const RecordLayout& layout, const std::string& array,
                                        size_t count, std::vector<CardBytes>& entries) {
  // What a read showed, when it showed as many entries as are given.
  const VariantMap& active = m_activeCard->data();
  const std::string sizeKey = array + "/_size";
  if (active.exists(sizeKey) && active[sizeKey].toUInt() >= count) {
    for (unsigned i = 0; i < active[sizeKey].toUInt(); ++i) {
      const std::string group = array + "/" + std::to_string(i);
      if (layout.presentIn(active, group)) entries.push_back(layout.encode(active, group));
    }
    return true;
  }
  if (const auto read = m_entriesRead.find(file);
      read != m_entriesRead.end() && read->second.size() >= count) {
    entries = read->second;
    return true;
  }
  const unsigned present = recordsPresent(file);
  for (unsigned n = 0; n < std::min<size_t>(count, present); ++n) {
    Bytes record;
    if (!readRecord(file, n, layout.size(), record, enciphered())) return false;
    if (record.empty()) break;
    // As a read takes it: bytes no field covers do not count.
    VariantMap fields;
    layout.decode(record, "", fields);
    entries.push_back(layout.encode(fields, ""));
  }
  m_entriesRead[file] = entries;
  return true;
}

// ---- Files ----

bool DESFireLayoutReader::createFiles(const std::vector<FileSpec>& files) {
  for (const FileSpec& f : files) {
    bool created = false;
    switch (f.kind) {
      case FileSpec::Kind::StandardData:
        created = createDataFile(f.number, f.size, m_comm, f.access);
        break;
      case FileSpec::Kind::BackupData:
        created = createBackupDataFile(f.number, f.size, m_comm, f.access);
        break;
      case FileSpec::Kind::Value:
        created = createValueFile(f.number, f.initial, f.lower, f.upper, m_comm, f.access, f.limitedCredit,
                                  f.freeGetValue);
        break;
      case FileSpec::Kind::LinearRecord:
        created = createLinearRecordFile(f.number, f.size, f.maxRecords, m_comm, f.access);
        break;
      case FileSpec::Kind::CyclicRecord:
        created = createCyclicRecordFile(f.number, f.size, f.maxRecords, m_comm, f.access);
        break;
    }
    if (!created) return false;
  }
  return true;
}

}  // namespace RFID
