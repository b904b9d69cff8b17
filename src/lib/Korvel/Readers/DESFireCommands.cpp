#include "Korvel/Readers/DESFireCommands.h"

#include <algorithm>
#include <cstdarg>
#include <stdexcept>

#include "Korvel/Readers/CardReader.h"
#include "NFC/Protocols/DESFireEV2.h"

namespace RFID {

using LinuxLib::Log;

namespace {
constexpr NFC::DESFire::Error BoundaryError = 0xBE;
constexpr NFC::DESFire::Error CommandAborted = 0xCA;
}  // namespace

DESFireCommands::DESFireCommands(CardReader& reader, std::shared_ptr<NFC::DESFire> desfire)
    : m_reader(reader), m_desfire(std::move(desfire)) {}

NFC::DESFire::Version DESFireCommands::logCardVersion(CardReader& reader,
                                                      const std::shared_ptr<NFC::Tag>& tag) {
  if (!tag) throw std::invalid_argument("A DESFire card reader needs the tag in the field");
  const NFC::DESFire::Version version = NFC::DESFireEV2::version(tag->iso14443());
  reader.log(Log::Info, "Detected DESFire card : \n%s", version.toString().c_str());
  return version;
}

void DESFireCommands::info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  m_reader.vlog(Log::Info, format, args);
  va_end(args);
}

void DESFireCommands::forgetSession() {
  m_selectedAid = -1;
  m_authenticatedKey = -1;
}

void DESFireCommands::dropCaches() {
  m_fileSettingsCache.clear();
  m_dataCache.clear();
  m_valueCache.clear();
  m_uncommitted.clear();
}

void DESFireCommands::mayHaveStayed(NFC::DESFire::Error status) {
  // A status of the card's own refuses the command: nothing of it stays.
  if (status == NFC::DESFire::Success || status > 0xFF) m_changesMayHaveStayed = true;
}

void DESFireCommands::changeFailed(uint32_t file, NFC::DESFire::Error status) {
  // A lost answer or a torn write may leave the change, or part of it, pending on the card.
  m_dataCache.erase(file);
  m_valueCache.erase(file);
  m_mayBePending = true;
  // A status of the card's own is a refusal, which ends its transaction; any other failure
  // (no answer, a garbled one) leaves the change's fate to the card.
  noteFailedChange(status);
  m_commitUnanswered = false;
}

void DESFireCommands::noteFailedChange(NFC::DESFire::Error status) {
  m_lastChangeUnanswered = status > 0xFF;
  if (!m_lastChangeUnanswered) ++m_refusedChanges;
}

bool DESFireCommands::changeFile(uint32_t file, const char* operation, bool mayStay,
                                 const std::function<NFC::DESFire::Error()>& command) {
  const uint64_t before = m_desfire->framesSent();
  const NFC::DESFire::Error status = command();
  // Failed at a SAM step before its frames, it sent the card nothing: no change to settle, and
  // the next SAM may make it.
  const bool reachedTheCard = m_desfire->framesSent() != before;
  if (reachedTheCard) m_reader.sendsAChange();
  if (reachedTheCard && mayStay) mayHaveStayed(status);
  m_lastChangeFailedBeforeTheCard = false;
  if (!succeeded(status, operation)) {
    if (reachedTheCard) changeFailed(file, status);
    m_lastChangeFailedBeforeTheCard = !reachedTheCard;
    return false;
  }
  changed(file);
  return true;
}

bool DESFireCommands::abortUncertainTransaction() {
  if (!m_mayBePending) return true;
  info("Abort transaction.");
  const NFC::DESFire::Error status = m_desfire->abortTransaction();
  if (status != NFC::DESFire::Success && status != NFC::DESFire::NoChanges) {
    m_reader.setError("abortTransaction", m_desfire->errorstr(status));
    return false;
  }
  // What this side sent in the aborted transaction is not on the card.
  for (const uint32_t file : m_uncommitted) {
    m_dataCache.erase(file);
    m_valueCache.erase(file);
    m_fileSettingsCache.erase(file);
  }
  transactionEnded();
  return true;
}

NFC::DESFire::Error DESFireCommands::authenticateWithFallbackKey() {
  info("Authenticating (default)");
  m_reader.log(Log::Warning, "WARN: No SAM: authenticating card key 0 with the configured fallback key");
  return m_desfire->authenticate(0, NFC::DESFire::fallbackKey());
}

NFC::DESFire::Error DESFireCommands::authenticateEV2WithFallbackKey(NFC::DESFireEV2& tag) {
  info("Authenticating EV2 First (default)");
  m_reader.log(Log::Warning, "WARN: No SAM: authenticating card key 0 with the configured fallback key");
  return tag.authenticateEV2First(0, NFC::DESFire::fallbackKey());
}

const std::pair<const std::string, std::pair<int, std::shared_ptr<Key>>>* DESFireCommands::findKey(
    const std::map<std::string, std::pair<int, std::shared_ptr<Key>>>& keys, const std::string& label) {
  const auto entry = keys.find(label);
  return entry == keys.end() || !entry->second.second ? nullptr : &*entry;
}

bool DESFireCommands::succeeded(NFC::DESFire::Error status, const std::string& operation) {
  if (status == NFC::DESFire::Success) return true;
  m_reader.setError(operation, m_desfire->errorstr(status));
  // A status byte is the card's own answer; this layer's codes above it are not.
  if (status <= 0xFF) m_reader.refusedByTheCard();
  return false;
}

bool DESFireCommands::changeSucceeded(NFC::DESFire::Error status, const std::string& operation) {
  // Sent, answered or not.
  m_reader.sendsAChange();
  if (succeeded(status, operation)) return true;
  noteFailedChange(status);
  m_commitUnanswered = false;
  return false;
}

// ---- Applications ----

bool DESFireCommands::selectApplication(unsigned aid) {
  if (static_cast<int32_t>(aid) == m_selectedAid) return true;
  info("Selecting Application  : %06x", aid & 0xFFFFFF);
  NFC::DESFire::Error status = m_desfire->selectApplication(aid);
  // A command broken off before (an authentication whose SAM step failed) makes the card
  // refuse the next one, which ends it: the selection goes again once.
  if (status == CommandAborted) status = m_desfire->selectApplication(aid);
  if (!succeeded(status, "selectApplication")) return false;
  dropCaches();
  // The card drops any transaction it held.
  transactionEnded();
  m_selectedAid = static_cast<int32_t>(aid);
  // The card has ended the authentication with the selection.
  m_authenticatedKey = -1;
  return true;
}

bool DESFireCommands::getApplicationIds(std::vector<unsigned>& aids) {
  info("Gettting Application IDs");
  std::vector<uint32_t> listed;
  if (!succeeded(m_desfire->getApplicationIDs(listed), "getApplicationIds")) return false;
  aids.assign(listed.begin(), listed.end());
  return true;
}

bool DESFireCommands::getFileIds(Bytes& files) {
  info("Gettting File IDs");
  Bytes listed;
  if (!succeeded(m_desfire->getFileIDs(listed), "getFileIds")) return false;
  files = std::move(listed);
  return true;
}

bool DESFireCommands::getFileSettings(unsigned file, NFC::DESFire::FileSettings& settings) {
  if (const auto cached = m_fileSettingsCache.find(file); cached != m_fileSettingsCache.end()) {
    info("Cached File Settings   : id=%d", static_cast<int>(file));
    settings = cached->second;
    return true;
  }
  info("Gettting File Settings : id = %d", static_cast<int>(file));
  NFC::DESFire::FileSettings read;
  if (!succeeded(m_desfire->getFileSettings(static_cast<uint8_t>(file), read), "getFileSettings"))
    return false;
  m_fileSettingsCache[file] = read;
  settings = read;
  return true;
}

bool DESFireCommands::createApplication(unsigned aid, const NFC::DESFire::KeySettings1& settings,
                                        const NFC::DESFire::KeySettings2& keys) {
  info("Creating Application ID #%06x.", aid & 0xFFFFFF);
  info("allowChangeMasterKey  = %d.", settings.allowChangeMasterKey);
  info("freeDirectoryList     = %d.", settings.freeDirectoryList);
  info("freeCreateDelete      = %d.", settings.freeCreateDelete);
  info("changeKeyAccessRights = %d.", settings.changeKeyAccessRights);
  info("numberOfKeys          = %d.", keys.numberOfKeys & NFC::DESFire::KeySettings2::KeyCount);
  if (!changeSucceeded(m_desfire->createApplication(aid, settings, keys), "createApplication")) return false;
  dropCaches();
  return true;
}

bool DESFireCommands::format() {
  info("Formatting card.");
  if (!changeSucceeded(m_desfire->format(), "format")) return false;
  dropCaches();
  return true;
}

// ---- Data files ----

bool DESFireCommands::readDataFile(unsigned file, unsigned size, Bytes& out, unsigned offset,
                                   bool enciphered) {
  // A size of 0 asks the card for the whole file, which an image may not hold.
  const auto image = m_dataCache.find(file);
  if (image != m_dataCache.end() && offset == 0 && size > 0 && image->second.size() >= size) {
    info("Cached   'Data' file   : id=%02x, size=% 4d", file, static_cast<int>(size));
    out.insert(out.end(), image->second.begin(), image->second.begin() + size);
    return true;
  }
  info("Reading  'Data' file   : id=%02x, size=% 4d", file, static_cast<int>(size));
  Bytes read;
  if (!succeeded(m_desfire->readData(static_cast<uint8_t>(file), offset, size, read, enciphered),
                 "readDataFile"))
    return false;
  if (read.size() < size) {
    m_reader.setError("readDataFile", "Invalid response size");
    return false;
  }
  // A file changed in the running transaction may still answer its committed bytes.
  if (offset == 0 && !m_uncommitted.count(file)) m_dataCache[file] = read;
  out.insert(out.end(), read.begin(), read.end());
  return true;
}

bool DESFireCommands::writeDataFile(unsigned file, unsigned size, const Bytes& data, unsigned offset,
                                    const Protection& how) {
  // Never beyond the bytes the caller holds.
  const Bytes bytes(data.begin(), data.begin() + std::min<size_t>(size, data.size()));
  auto image = m_dataCache.find(file);
  if (image != m_dataCache.end() && image->second.size() >= offset + bytes.size() &&
      std::equal(bytes.begin(), bytes.end(), image->second.begin() + offset)) {
    info("Skipping 'Data'  file  : id=%02x, size=% 4d, offset=%d", file, static_cast<int>(size),
         static_cast<int>(offset));
    return true;
  }
  if (!abortUncertainTransaction()) return false;
  info("Writing  'Data'  file  : id=%02x, size=% 4d, offset=%d", file, static_cast<int>(size),
       static_cast<int>(offset));
  // Whether the file is a standard one, written at once, this side need not know.
  const bool written = changeFile(file, "writeDataFile", true, [&] {
    return m_desfire->writeData(static_cast<uint8_t>(file), offset, bytes, how.enciphered, how.mac, how.macData);
  });
  if (!written) return false;
  image = m_dataCache.find(file);
  if (image != m_dataCache.end() && image->second.size() >= offset) {
    // The bytes written replace those at the offset; the image goes on beyond them.
    Bytes& cached = image->second;
    if (cached.size() < offset + bytes.size()) cached.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), cached.begin() + offset);
  } else if (image == m_dataCache.end() && offset == 0) {
    m_dataCache[file] = bytes;
  }
  return true;
}

// ---- Value files ----

bool DESFireCommands::readValueFile(unsigned file, unsigned& value, bool enciphered) {
  if (const auto cached = m_valueCache.find(file); cached != m_valueCache.end()) {
    info("Cached   'Value' file  : id=%02x", file);
    value = cached->second;
    return true;
  }
  info("Reading  'Value' file  : id=%02x", file);
  uint32_t read = 0;
  if (!succeeded(m_desfire->getValue(static_cast<uint8_t>(file), read, enciphered), "readValueFile"))
    return false;
  m_valueCache[file] = read;
  value = read;
  return true;
}

bool DESFireCommands::changeValue(bool credit, unsigned file, unsigned amount, const Protection& how,
                                  bool readEnciphered) {
  if (!abortUncertainTransaction()) return false;
  unsigned current = 0;
  if (!readValueFile(file, current, readEnciphered)) return false;
  const char* const format = how.reload ? "Reload   'Value' file  : id=%02x, value=%d"
                             : credit   ? "Credit   'Value' file  : id=%02x, value=%d"
                                        : "Debit    'Value' file  : id=%02x, value=%d";
  info(format, file, static_cast<int>(amount));
  // The reload's MAC spends the SAM's value before the card is asked.
  if (how.reload) m_reader.sendsAChange();
  const uint8_t fileNo = static_cast<uint8_t>(file);
  const bool moved = changeFile(file, credit ? "creditValueFile" : "debitValueFile", false, [&] {
    return credit ? m_desfire->credit(fileNo, amount, how.enciphered, how.mac, how.reload, how.macData)
                  : m_desfire->debit(fileNo, amount, how.enciphered, how.mac, how.reload, how.macData);
  });
  if (!moved) return false;
  m_valueCache[file] = credit ? current + amount : current - amount;
  return true;
}

bool DESFireCommands::debitValueFile(unsigned file, unsigned amount, const Protection& how,
                                     bool readEnciphered) {
  return changeValue(false, file, amount, how, readEnciphered);
}

bool DESFireCommands::creditValueFile(unsigned file, unsigned amount, const Protection& how,
                                      bool readEnciphered) {
  return changeValue(true, file, amount, how, readEnciphered);
}

bool DESFireCommands::writeValueFile(unsigned file, unsigned value, const Protection& how,
                                     bool readEnciphered) {
  // The value to move from is the one the card holds once any doubtful change is undone.
  if (!abortUncertainTransaction()) return false;
  unsigned current = 0;
  if (!readValueFile(file, current, readEnciphered)) return false;
  const int32_t difference = static_cast<int32_t>(value - current);
  if (difference == 0) {
    info("Skipping 'Value' file  : id=%02x, value=%d", file, 0);
    return true;
  }
  // The magnitude in unsigned arithmetic: -INT32_MIN does not fit a signed number.
  if (difference < 0) return changeValue(false, file, current - value, how, readEnciphered);
  return changeValue(true, file, value - current, how, readEnciphered);
}

// ---- Record files ----

bool DESFireCommands::readRecord(unsigned file, unsigned n, unsigned size, Bytes& out, bool enciphered) {
  info("Reading  'Record' file : id=%02x, size=% 4d, record=% 2d", file, static_cast<int>(size),
       static_cast<int>(n));
  Bytes read;
  const NFC::DESFire::Error status =
      m_desfire->readRecords(static_cast<uint8_t>(file), n, 1, size, read, enciphered);
  if (status == BoundaryError) {
    // There is no n-th newest record; the card has ended the authentication with its error.
    info("Record not found. Aborting.");
    m_authenticatedKey = -1;
    out.clear();
    return true;
  }
  if (!succeeded(status, "readRecord")) return false;
  if (read.size() < size) {
    m_reader.setError("readRecord", "Wrong response size");
    return false;
  }
  out.insert(out.end(), read.begin(), read.end());
  return true;
}

bool DESFireCommands::writeRecord(unsigned file, unsigned size, const Bytes& data, bool enciphered,
                                  bool mac) {
  if (!abortUncertainTransaction()) return false;
  info("Writing  'Record' file : id=%02x, size=% 4d", file, static_cast<int>(size));
  const bool written = changeFile(file, "writeRecord", false, [&] {
    return m_desfire->writeRecord(static_cast<uint8_t>(file), 0, data, enciphered, mac);
  });
  if (!written) return false;
  m_fileSettingsCache.erase(file);
  return true;
}

bool DESFireCommands::clearRecords(unsigned file) {
  if (!abortUncertainTransaction()) return false;
  info("Clearing 'Record' file : id=%02x", file);
  m_reader.sendsAChange();
  const NFC::DESFire::Error status = m_desfire->clearRecordFile(static_cast<uint8_t>(file));
  if (!succeeded(status, "clearRecords")) {
    changeFailed(file, status);
    return false;
  }
  changed(file);
  m_fileSettingsCache.erase(file);
  return true;
}

// ---- Transactions ----

bool DESFireCommands::commitTransaction(bool forgetOnCommit) {
  info("Commit transaction.");
  // Only this commit's answer says whether the last one went unanswered.
  m_commitUnanswered = false;
  m_reader.sendsAChange();
  const NFC::DESFire::Error status = m_desfire->commitTransaction();
  if (status != NFC::DESFire::NoChanges) mayHaveStayed(status);
  if (status == NFC::DESFire::Success || status == NFC::DESFire::NoChanges) transactionEnded();
  if (status == NFC::DESFire::NoChanges || (status == NFC::DESFire::Success && forgetOnCommit)) {
    forgetSession();
    return true;
  }
  if (status == NFC::DESFire::Success) return true;
  m_reader.setError("commitTransaction", m_desfire->errorstr(status));
  dropCaches();
  // The commit may not have reached the card: its transaction may still be open. Or the card
  // carried it out and its answer was lost: only the card can tell.
  m_mayBePending = true;
  noteFailedChange(status);
  m_commitUnanswered = m_lastChangeUnanswered;
  return false;
}

}  // namespace RFID
