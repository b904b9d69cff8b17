#include "Korvel/Layouts/DESFireLayoutReader.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "Korvel/Layouts/RecordChanges.h"
#include "core/Clock.h"
#include "core/String.h"

namespace RFID {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

DESFireLayoutReader::DESFireLayoutReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                         std::shared_ptr<NFC::SAM> sam, KeyTable&& keys,
                                         NFC::DESFire::FileCommSet comm)
    : DESFireCardReader(name, std::move(tag), std::move(sam), std::move(keys)), m_comm(comm) {}

std::vector<FileSpec> DESFireLayoutReader::Plan::madeWithValues(std::vector<FileSpec> files) const {
  for (FileSpec& file : files)
    if (const auto value = m_firstValues.find(file.number); value != m_firstValues.end())
      file.initial = value->second;
  return files;
}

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

std::shared_ptr<Card> DESFireLayoutReader::writeCard(const VariantMap& given, const char* text,
                                                     const Planner& planner) {
  // Read first, the values the data change are checked against what the card shows; a card
  // read without entries of a log the data give entries of is read again with them.
  std::optional<VariantMap> checked;
  if (!m_activeCard || !showsLogsGiven(m_activeCard->data(), given)) {
    const bool known = m_activeCard != nullptr;
    const unsigned logs = logsToRead(given);
    if (!read(logs, logs)) return nullptr;
    if (!known && !(checked = valuesTaken(given))) return nullptr;
  }
  const VariantMap& data = checked ? *checked : given;
  log(Log::Info, "%s", text);
  const double start = Clock::millis();
  Plan plan(&m_activeCard->data());
  if (!planner(data, plan)) {
    refusedByTheLayout();
    return nullptr;
  }
  if (!plannedOnThisCard(data, plan)) return nullptr;
  m_writtenLogs = plan.m_logs;
  startChanges();
  const bool written = carryOut(plan) && commitTransaction();
  if (!written && changesMayHaveStayed()) return readBack(data, start);
  if (!written) {
    // The card drops what was not committed; images and values the write cached would
    // otherwise make the next write skip them as unchanged.
    clearCache();
    m_activeCard.reset();
    return nullptr;
  }
  return answerWritten(data, start);
}

std::shared_ptr<Card> DESFireLayoutReader::answerWritten(const VariantMap& data, double start) {
  logCompleted(start);
  return keptWrite(*m_activeCard, data, m_writtenLogs);
}

bool DESFireLayoutReader::plannedOnThisCard(const VariantMap& data, const Plan& plan) {
  std::optional<std::pair<std::string, std::string>> changed = plan.m_changed;
  for (const OneWayCounter& counter : oneWayCounters())
    if (!changed && plannedBefore(data, *plan.base(), counter)) changed.emplace(counter.writer, counter.key);
  if (!changed) return true;
  setError(changed->first, changed->second + ": " + ChangedSinceRead);
  refusedByTheLayout();
  return false;
}

std::shared_ptr<Card> DESFireLayoutReader::readBack(const VariantMap& data, double start) {
  log(Log::Warning, "WARN: The write broke off after the card may have kept part of it: the card is read back "
                    "to learn what it holds.");
  // Kept: the record the write was planned against.
  const std::shared_ptr<Card> before = m_activeCard;
  m_activeCard.reset();
  const ReadBack found = readBackWrite(*this, data, before->data(), m_error.what());
  if (found.holdsWrite()) {
    log(Log::Info, "The card holds the write.");
    return answerWritten(data, start);
  }
  // As after any failed write: the next one reads the card first.
  clearCache();
  m_activeCard.reset();
  return failedAsTheCardShows(found.failure);
}

bool DESFireLayoutReader::planNewCard(const VariantMap& data, const Planner& planner, Plan& plan) {
  if (data.empty() || planner(data, plan)) return true;
  refusedByTheLayout();
  return false;
}

bool DESFireLayoutReader::carryOut(const Plan& plan) {
  for (const auto& [writer, send] : plan.m_steps)
    if (!guarded(writer, send)) return false;
  return true;
}

void DESFireLayoutReader::logCompleted(double start) {
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
}

bool DESFireLayoutReader::guarded(const char* writer, const std::function<bool()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    setError(writer, e.what());
    m_refusedAValue = true;
    return false;
  }
}

bool DESFireLayoutReader::authenticateFor(const std::string& label) {
  return label.empty() || m_filling || authenticateKey(label);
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

std::optional<CardBytes> DESFireLayoutReader::changedBytes(const Plan& plan, uint8_t file,
                                                           const RecordLayout& layout, const std::string& group,
                                                           const VariantMap& data) {
  const auto skip = [&] {
    log(Log::Info, "Skipping file          : id=%02x, size=% 4d", file, static_cast<int>(layout.size()));
    return std::nullopt;
  };
  // A group of nulls is a file a read found empty, given back: written only where the base
  // holds a value there, and then refused by its codec, never answered as written.
  const auto nullChanges = [&] {
    for (const Field& field : layout.fields()) {
      const std::string key = RecordLayout::keyOf(group, field);
      if (data.exists(key) && data[key].isNull() &&
          !(plan.base() && plan.base()->exists(key) && (*plan.base())[key].isNull()))
        return true;
    }
    return false;
  };
  if (!layout.presentIn(data, group) && !nullChanges()) return skip();
  if (!plan.base()) {
    // What the data leave out of the group is as the new file holds it.
    const auto first = plan.m_firstBytes.find(file);
    const CardBytes made = first != plan.m_firstBytes.end() ? first->second : CardBytes(layout.size(), 0);
    CardBytes bytes = layout.encodeOver(made, data, group);
    if (bytes == made) return skip();
    return bytes;
  }
  CardBytes bytes = layout.encode(data, group);
  try {
    if (layout.encode(*plan.base(), group) == bytes) return skip();
  } catch (const std::exception&) {
    // The base does not hold the whole group: nothing to compare with.
  }
  return bytes;
}

bool DESFireLayoutReader::planFields(Plan& plan, const char* writer, uint8_t file, const RecordLayout& layout,
                                     const std::string& group, const VariantMap& data,
                                     const std::string& keyLabel) {
  return guarded(writer, [&] {
    const auto bytes = changedBytes(plan, file, layout, group, data);
    if (!bytes) return true;
    plan.add(writer, [this, file, size = layout.size(), bytes = *bytes, keyLabel] {
      return authenticateFor(keyLabel) && writeDataFile(file, size, bytes, 0, enciphered(), false, {});
    });
    return true;
  });
}

bool DESFireLayoutReader::flaggedFilesShown(const VariantMap& data, const Plan& plan,
                                            const std::vector<FlaggedFile>& files) {
  return guarded("write", [&] {
    const VariantMap none;
    const VariantMap& base = plan.base() ? *plan.base() : none;
    const auto on = [&](const std::string& flag) {
      const VariantMap& from = data.exists(flag) ? data : base;
      // A base that does not show the flag (it holds what an earlier write was given) tells
      // nothing of it; a new card has every flag off.
      if (!from.exists(flag)) return plan.base() != nullptr;
      try {
        return flagValue(from[flag]);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("Invalid value of " + flag + ": " + e.what());
      }
    };
    for (const auto& [key, value] : data) {
      if (value.isNull() || value.type() == Variant::Map) continue;
      if (base.exists(key) && sameValue(base[key], value)) continue;
      for (const FlaggedFile& file : files) {
        if (key != file.key && key.rfind(file.key + "/", 0) != 0) continue;
        if (on(file.flag)) continue;
        setError("write", key + ": " + file.flag + " is off, so its file is not written; nothing was written");
        return false;
      }
    }
    return true;
  });
}

// ---- Value files ----

bool DESFireLayoutReader::readValue(uint8_t file, const std::string& key, VariantMap& data) {
  unsigned value = 0;
  if (!readValueFile(file, value, enciphered())) return false;
  data.set(key, Variant(value));
  return true;
}

bool DESFireLayoutReader::planValue(Plan& plan, const char* writer, uint8_t file, const std::string& key,
                                    const VariantMap& data, const ValueKeys& keys) {
  return guarded(writer, [&] {
    if (!data.exists(key)) {
      logSkip(file);
      return true;
    }
    const auto wanted = static_cast<uint32_t>(fieldValue(data, key, 32));
    std::optional<uint32_t> known;
    try {
      if (plan.base() && plan.base()->exists(key))
        known = static_cast<uint32_t>(unsignedValue((*plan.base())[key], 32));
    } catch (const std::invalid_argument&) {
      // Not a number there (a file the read left out): the card's value decides.
    }
    planMove(plan, writer, file, wanted, known, keys, key);
    return true;
  });
}

void DESFireLayoutReader::planMove(Plan& plan, const char* writer, uint8_t file, uint32_t wanted,
                                   std::optional<uint32_t> known, const ValueKeys& keys, const std::string& key) {
  if (!plan.base()) {
    // A new card's file is made holding it.
    plan.m_firstValues[file] = wanted;
    return;
  }
  if (known == wanted) {
    logSkip(file);
    return;
  }
  const auto refuse = [key, wanted](uint32_t held) {
    throw std::invalid_argument("Invalid value of " + key + ": " + std::to_string(wanted) + " from " +
                                std::to_string(held) + ", which the card does not allow");
  };
  // The card moved it past the value given, the way the file moves.
  if (known && ((wanted > *known && !keys.mayGoUp) || (wanted < *known && !keys.mayGoDown))) {
    plan.noteChanged(writer, key);
    return;
  }
  plan.add(writer, [this, file, wanted, known, keys, refuse] {
    // The key for the direction the base's value gives, before the card is asked.
    if (known && !authenticateFor(wanted < *known ? keys.debit : keys.credit)) return false;
    // The amount from the value the card holds as this side last saw it: cached by the read
    // (or a move), else read now, in the layout's communication setting.
    unsigned held = 0;
    if (!readValueFile(file, held, enciphered())) return false;
    if (wanted == held) {
      logSkip(file);
      return true;
    }
    if ((wanted > held && !keys.mayGoUp) || (wanted < held && !keys.mayGoDown)) refuse(held);
    if (wanted < held)
      return authenticateFor(keys.debit) && debitValueFile(file, held - wanted, enciphered(), false, false, {});
    return authenticateFor(keys.credit) && creditValueFile(file, wanted - held, enciphered(), false, false, {});
  });
}

// ---- Log arrays ----

unsigned DESFireLayoutReader::recordsPresent(uint8_t file) {
  NFC::DESFire::FileSettings settings;
  if (!getFileSettings(file, settings)) return 0;
  // A cyclic record file keeps one record fewer than it is made with.
  constexpr int CyclicRecordFile = 4;
  m_logCapacity[file] = settings.fileType == CyclicRecordFile && settings.upperLimit > 0 ? settings.upperLimit - 1
                                                                                         : settings.upperLimit;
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

bool DESFireLayoutReader::planLogs(Plan& plan, const char* writer, uint8_t file, const RecordLayout& layout,
                                   const std::string& array, const VariantMap& data,
                                   const std::string& keyLabel) {
  return guarded(writer, [&] {
    const std::string sizeKey = array + "/_size";
    if (!data.exists(sizeKey)) return true;
    const auto size = static_cast<unsigned>(fieldValue(data, sizeKey, LogSizeBits));
    // Every index below the count holds an entry: a count the entries do not fill is refused
    // with the data's keys.
    std::map<unsigned, CardBytes> given;
    for (const unsigned i : layout.entriesIn(data, array, size))
      given.emplace(i, layout.encode(data, array + "/" + std::to_string(i)));
    const auto capacity = m_logCapacity.find(file);
    plan.m_logs[array] = capacity == m_logCapacity.end() ? 0 : capacity->second;
    std::vector<CardBytes> fresh;
    if (const VariantMap* base = plan.base()) {
      const LogGiven entries = logGiven(data, *base, array);
      if (entries.changed) plan.noteChanged(writer, array);
      // Only the new entries go on the card: one given back it holds, one behind it is the
      // card's or one it dropped.
      for (const unsigned i : entries.fresh) fresh.push_back(given.at(i));
      if (fresh.size() < given.size())
        log(Log::Info, "Skipping file          : id=%02x, %zu entries the card holds", file,
            given.size() - fresh.size());
    } else {
      // A new card reads its newest record first: the entry of index 0 goes last.
      for (auto entry = given.rbegin(); entry != given.rend(); ++entry) fresh.push_back(entry->second);
    }
    if (given.empty()) logSkip(file);
    if (fresh.empty()) return true;
    plan.add(writer, [this, file, &layout, fresh = std::move(fresh), keyLabel] {
      return appendRecords(file, layout, fresh, keyLabel);
    });
    return true;
  });
}

bool DESFireLayoutReader::appendRecords(uint8_t file, const RecordLayout& layout, const std::vector<CardBytes>& entries,
                                        const std::string& keyLabel) {
  for (size_t n = 0; n < entries.size(); ++n) {
    // Each entry is a record of its own: the card fills one record per transaction.
    if ((n > 0 && !commitTransaction()) || !authenticateFor(keyLabel) ||
        !writeRecord(file, layout.size(), entries[n], enciphered(), false))
      return false;
  }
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

CardReader::MadeShown DESFireLayoutReader::listsFiles(unsigned aid, const std::vector<FileSpec>& files) {
  Bytes listed;
  if (!selectApplication(aid) || !getFileIds(listed)) return MadeShown::Unknown;
  for (const FileSpec& file : files)
    if (std::find(listed.begin(), listed.end(), file.number) == listed.end()) {
      setError("getFileIds", LinuxLib::String::format("file %02X is not on the card", file.number));
      return MadeShown::NotWhole;
    }
  return MadeShown::Whole;
}

}  // namespace RFID
