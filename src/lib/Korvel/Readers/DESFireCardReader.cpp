/*
 * Turns the steps of a DESFire card layout into commands on one tag object, with an attached SAM
 * supplying the keys where there is one. Steps that depend on what the card already holds go to
 * m_commands, which remembers the selected application, the authenticated key pair and file
 * contents; the others call m_desfire directly and pass its status to m_commands to be judged. A
 * failed status comes back through the virtual setError here, which clears the session record. The
 * usual order is select, authenticate, read or write, then commitTransaction, because changes to
 * value, record and backup files take effect only with the commit.
 */
#include "Korvel/Readers/DESFireCardReader.h"

#include <algorithm>

#include "Korvel/Readers/SamKinds.h"
#include "core/String.h"

namespace RFID {

using LinuxLib::Log;

namespace {

// Shared by authenticate(label) and requireCardKeysOf, so that an unknown label is recorded with
// the same text by both.
constexpr const char* InvalidKeyLabel = "Invalid key requested for authentication";
// A key of the layout's table is asked of the SAM at version 0.
constexpr uint8_t LabelledKeyVersion = 0;

// The version is logged first because logCardVersion throws std::invalid_argument on a null tag,
// before the tag is dereferenced below. The constructor therefore fails instead of leaving a
// reader without a card.
std::shared_ptr<NFC::DESFire> openTag(CardReader& reader, const std::shared_ptr<NFC::Tag>& tag) {
  DESFireCommands::logCardVersion(reader, tag);
  return std::make_shared<NFC::DESFire>(tag->iso14443(), tag->uid(), tag->ats());
}

}  // namespace

DESFireCardReader::DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                     std::shared_ptr<NFC::SAM> sam)
    : DESFireCardReader(name, std::move(tag), std::move(sam), KeyTable{}) {}

// The members are initialised in the order the header declares them: m_desfire before m_commands,
// which is handed the opened tag object. Moving m_commands above m_desfire in the class would give
// it an empty pointer. The key table is copied, so the caller's may go away afterwards.
DESFireCardReader::DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                     std::shared_ptr<NFC::SAM> sam, const KeyTable&& keys)
    : CardReader(name, tag, sam),
      m_desfire(openTag(*this, m_tag)),
      m_keys(keys),
      m_commands(*this, m_desfire) {
  attachSam();
}

void DESFireCardReader::attachSam() {
  // Without a SAM nothing is attached, and authenticate falls back to the configured key.
  if (!m_sam) return;
  if (auto qj = asQJsam(m_sam)) {
    log(Log::Info, "Using QJ SAM");
    m_desfire->assignQJsam(qj);
  } else if (auto mifare = asMifareSAM(m_sam)) {
    log(Log::Info, "Using NXP MIFARE SAM");
    m_desfire->assignMifareSAM(mifare);
  } else {
    // Only a warning: m_sam stays set, so authenticate still takes the SAM path here and not the
    // fallback key.
    log(Log::Warning, "WARN: Unsupported SAM");
  }
}

void DESFireCardReader::setError(const std::string& operation, const std::string& message) {
  // After a failure the card's selection and authentication are in doubt. With the record gone,
  // the next selectApplication and authenticate send their commands again instead of returning
  // true from memory. DESFireCommands reports its own failures through this override too, so they
  // have the same effect.
  m_commands.forgetSession();
  CardReader::setError(operation, message);
}

// ---- Applications, keys and listings ----

bool DESFireCardReader::getApplicationIds(std::vector<unsigned>& aids) {
  return m_commands.getApplicationIds(aids);
}

// False means either that the card does not list the application or that the listing failed; only
// the second records an error.
bool DESFireCardReader::findApplicationId(unsigned aid) {
  std::vector<unsigned> aids;
  return getApplicationIds(aids) && std::find(aids.begin(), aids.end(), aid) != aids.end();
}

bool DESFireCardReader::getFileIds(Bytes& files) {
  return m_commands.getFileIds(files);
}

bool DESFireCardReader::findFileId(uint8_t file) {
  Bytes files;
  return getFileIds(files) && std::find(files.begin(), files.end(), file) != files.end();
}

bool DESFireCardReader::getKeySettings(NFC::DESFire::KeySettings1& settings1,
                                       NFC::DESFire::KeySettings2& settings2) {
  log(Log::Info, "Gettting Key Settings");
  // Read into locals, so the caller's settings stay as they were when the command fails.
  NFC::DESFire::KeySettings1 read1;
  NFC::DESFire::KeySettings2 read2;
  if (!m_commands.succeeded(m_desfire->getKeySettings(read1, read2), "getKeySettings")) return false;
  settings1 = read1;
  settings2 = read2;
  return true;
}

bool DESFireCardReader::changeKeySettings(NFC::DESFire::KeySettings1& settings) {
  log(Log::Info, "Changing Key Settings");
  // changeSucceeded, unlike succeeded, also notes that a change was sent and whether a failure was
  // a refusal or went unanswered. lastChangeUnanswered and refusedChanges depend on that, so
  // commands that alter the card go through it.
  return m_commands.changeSucceeded(m_desfire->changeKeySettings(settings), "changeKeySettings");
}

bool DESFireCardReader::selectApplication(unsigned aid) {
  return m_commands.selectApplication(aid);
}

bool DESFireCardReader::createApplication(unsigned aid, uint8_t numberOfKeys, bool freeCreateDelete) {
  NFC::DESFire::KeySettings1 settings;
  settings.allowChangeMasterKey = 1;
  settings.freeDirectoryList = 1;
  settings.freeCreateDelete = freeCreateDelete ? 1 : 0;
  // Leaves the settings open to a later changeKeySettings; with 0 the card would freeze them.
  settings.configurationChangeable = 1;
  // Key 0, the application's master key, is the one that must be authenticated to change the
  // application's keys.
  settings.changeKeyAccessRights = 0;
  return m_commands.createApplication(aid, settings, {numberOfKeys});
}

bool DESFireCardReader::deleteApplication(unsigned aid) {
  log(Log::Info, "Delete Application");
  return m_commands.changeSucceeded(m_desfire->deleteApplication(aid), "deleteApplication");
}

bool DESFireCardReader::deleteFile(uint8_t file) {
  log(Log::Info, "Delete File            : id=%02x", file);
  if (!m_commands.changeSucceeded(m_desfire->deleteFile(file), "deleteFile")) return false;
  // A file created later under the same number must not be judged by the old one's image:
  // writeDataFile would skip bytes equal to the cached ones and the new file would never get them.
  m_commands.dropCaches();
  return true;
}

bool DESFireCardReader::format() {
  return m_commands.format();
}

bool DESFireCardReader::changeKeyPICC(uint8_t keyCompilation, uint8_t cardKeyNo, bool piccMasterKey,
                                      uint8_t currentEntry, uint8_t currentVersion, uint8_t newEntry,
                                      uint8_t newVersion) {
  log(Log::Info, "Changing PICC Key...");
  return m_commands.changeSucceeded(m_desfire->changeKeyPICC(keyCompilation, cardKeyNo, piccMasterKey, currentEntry,
                                                       currentVersion, newEntry, newVersion),
                              "changeKeyPICC");
}

bool DESFireCardReader::changeKeyPICC(int keyNo, const Bytes& newKey, const Bytes& currentKey) {
  log(Log::Info, "Changing PICC Key : keyNo=%d", keyNo);
  return m_commands.changeSucceeded(m_desfire->changeKey(static_cast<uint8_t>(keyNo), newKey, currentKey),
                              "changeKeyPICC");
}

bool DESFireCardReader::commitTransaction() {
  // With true, a successful commit also forgets the session, as a commit with nothing to change
  // does. A failed one forgets it through setError, so the next select and authentication reach
  // the card in each case.
  return m_commands.commitTransaction(true);
}

// Makes the next reads, selection and authentication go to the card. The note that a transaction
// may still be pending is kept, so the next file write still aborts it first.
void DESFireCardReader::clearCache() {
  m_commands.dropCaches();
  m_commands.forgetSession();
}

// ---- Authentication and QJ SAM services ----

bool DESFireCardReader::authenticate(uint8_t cardKeyNo, uint8_t samKeyNo, bool force, uint8_t authMode,
                                     bool diversify, uint8_t keyVersion) {
  const int32_t pair = DESFireCommands::keyPair(cardKeyNo, samKeyNo);
  // The record holds until another application is selected, an error is set, or another
  // authentication replaces it. `force` passes over it and authenticates on the card again.
  if (!force && m_commands.recorded(pair)) return true;
  NFC::DESFire::Error status;
  if (m_sam) {
    log(Log::Info, "Authenticating         : des=%02x, sam=%02x, authMode=%02x", cardKeyNo, samKeyNo,
        authMode);
    status = m_desfire->authenticate(cardKeyNo, samKeyNo, authMode, diversify, keyVersion);
  } else {
    status = m_commands.authenticateWithFallbackKey();
  }
  // Set on success as well, which clears an earlier refusal. A SAM or link failure gives another
  // status and leaves it false.
  m_keyRefusedByCard = status == NFC::DESFire::AuthenticationError;
  if (!m_commands.succeeded(status, "authenticate")) return false;
  // Without a SAM the pair asked for is recorded although key 0 was used. Asking for the same pair
  // again costs nothing, while a different pair repeats the fallback authentication.
  m_commands.record(pair);
  return true;
}

// Looks the label up as a card key number and a SAM entry. A table entry of {3, key at position
// 18} becomes authenticate(3, 18, false, 0x11, false, 0). findKey also returns null for an entry
// without a key object, so position() is not called on a null pointer.
bool DESFireCardReader::authenticate(const std::string& label) {
  const auto key = DESFireCommands::findKey(m_keys, label);
  if (!key) {
    setError("authenticate", InvalidKeyLabel);
    return false;
  }
  return authenticate(static_cast<uint8_t>(key->second.first),
                      static_cast<uint8_t>(key->second.second->position()), false, 0x11, false,
                      LabelledKeyVersion);
}

bool DESFireCardReader::authenticate(int keyNo, const Bytes& key) {
  log(Log::Info, "Authenticating (fixed key) : des=%02x", keyNo);
  // The card now holds this key's session, whatever pair was recorded before.
  m_commands.forgetKeyPair();
  const NFC::DESFire::Error status = m_desfire->authenticate(static_cast<uint8_t>(keyNo), key);
  m_keyRefusedByCard = status == NFC::DESFire::AuthenticationError;
  // No pair is recorded on success, so a later authentication through the SAM goes to the card
  // even for the same key number.
  return m_commands.succeeded(status, "authenticate");
}

// Passes a three-pass authentication between card and SAM: the card's challenge goes to the SAM,
// the SAM's token to the card, and the card's answer back to the SAM. The SAM and the input are
// checked before the first card command, so those errors leave no authentication half done on the
// card.
bool DESFireCardReader::authenticateAES(uint8_t cardKeyNo, uint8_t samKeyNo, const Bytes& divInput) {
  const int32_t pair = DESFireCommands::keyPair(cardKeyNo, samKeyNo);
  if (m_commands.recorded(pair)) return true;
  log(Log::Info, "Authenticating (AES)   : des=%02x, sam=%02x, divInput=%s", cardKeyNo, samKeyNo,
      LinuxLib::String::toHex(divInput).c_str());
  if (!m_sam) {
    setError("authenticateAES", "No active SAM");
    return false;
  }
  const auto qj = asQJsam(m_sam);
  if (!qj) {
    setError("authenticateAES", "Unsupported SAM");
    return false;
  }
  if (divInput.size() < 2) {
    setError("authenticateAES", "Invalid diversification input");
    return false;
  }
  Bytes challenge;
  if (!m_commands.succeeded(m_desfire->authenticateAESPart1(cardKeyNo, challenge), "authenticateAES"))
    return false;
  Bytes token;
  // An input of 01 02 AA BB gives 01 and 02 as the two leading arguments and AA BB as
  // diversification data. An input of exactly two bytes is accepted and leaves this empty.
  const Bytes diversification(divInput.begin() + 2, divInput.end());
  if (const auto code =
          qj->authenticatePICCPart1(samKeyNo, challenge, diversification, divInput[0], divInput[1], token)) {
    // The card is still waiting for the token here and refuses its next command as aborted.
    // setError forgets the selection, so the next selectApplication really is sent, and it repeats
    // itself once on that status.
    setError("authenticateAES", qj->errorText(code));
    return false;
  }
  Bytes cardAnswer;
  if (const auto status = m_desfire->authenticateAESPart2(token, cardAnswer)) {
    // The SAM still waits for the card's answer: end its pending authentication.
    qj->authenticatePICCPart2(Bytes(16, 0));
    // Called for its reporting only: the status is already known to be a failure.
    m_commands.succeeded(status, "authenticateAES");
    return false;
  }
  // The card has accepted the SAM by now, but the SAM must still accept the card. The pair is
  // recorded only after both have agreed.
  if (const auto code = qj->authenticatePICCPart2(cardAnswer)) {
    setError("authenticateAES", qj->errorText(code));
    return false;
  }
  m_commands.record(pair);
  return true;
}

bool DESFireCardReader::authForReload(uint8_t cardKeyNo, uint8_t samKeyNo, uint8_t keyVersion,
                                      const Bytes& cardId, uint8_t transType, uint32_t transSN,
                                      uint32_t amount, const Bytes& command, Bytes& answer) {
  if (!m_sam) {
    log(Log::Warning, "No active SAM!");
    // No command was sent, so no error is set and the recorded session stays valid.
    return false;
  }
  log(Log::Info, "Authenticate for reload: des=%02x, sam=%02x", cardKeyNo, samKeyNo);
  // The reload authenticates a card key of its own: the recorded pair no longer holds.
  m_commands.forgetKeyPair();
  // The SAM pays for the reload it authorises.
  sendsAChange();
  return m_commands.succeeded(m_desfire->authForReload(cardKeyNo, samKeyNo, keyVersion, cardId, transType,
                                                       transSN, amount, command, answer),
                              "authForReload");
}

bool DESFireCardReader::getSAMbalanceData(unsigned& samTransSN, unsigned& countBal, unsigned& daysBal,
                                          unsigned& minutesBal, unsigned& valueBal) {
  if (!m_sam) {
    log(Log::Warning, "No active SAM!");
    return false;
  }
  log(Log::Info, "Getting SAM balance...");
  // The caller's five values are written only after the SAM has answered, so a failure leaves them
  // unchanged.
  uint32_t sn = 0, count = 0, days = 0, minutes = 0, value = 0;
  if (!m_commands.succeeded(m_desfire->getSAMbalance(sn, count, days, minutes, value), "getSAMbalanceData"))
    return false;
  samTransSN = sn;
  countBal = count;
  daysBal = days;
  minutesBal = minutes;
  valueBal = value;
  return true;
}

// The labels are resolved before the SAM is asked, so an unknown label fails even where the SAM is
// no MIFARE SAM. The key version must stay the one authenticate(label) uses, or the check would be
// about a different key.
bool DESFireCardReader::requireCardKeysOf(const std::string& operation,
                                          const std::vector<std::string>& labels) {
  std::vector<SamKeyRef> keys;
  for (const std::string& label : labels) {
    const auto key = DESFireCommands::findKey(m_keys, label);
    if (!key) {
      setError(operation, InvalidKeyLabel);
      return false;
    }
    keys.push_back({static_cast<uint8_t>(key->second.second->position()), LabelledKeyVersion});
  }
  return requireCardKeys(operation, keys);
}

bool DESFireCardReader::requireCardKeys(const std::string& operation, const std::vector<SamKeyRef>& keys) {
  const auto mifare = asMifareSAM(m_sam);
  if (!mifare) return true;
  if (const auto unusable = firstUnusableCardKey(*mifare, keys)) {
    // Though only the SAM was asked, setError also forgets the card session, so the layout must
    // select and authenticate again afterwards.
    setError(operation, *unusable);
    return false;
  }
  return true;
}

// ---- Files ----

bool DESFireCardReader::getFileSettings(unsigned file, NFC::DESFire::FileSettings& settings) {
  return m_commands.getFileSettings(file, settings);
}

// The bytes are appended to `out`, so a caller reusing a buffer must clear it first. A read from
// offset 0 may be answered from the cached image; a size of 0 asks the card for the whole file.
bool DESFireCardReader::readDataFile(unsigned file, unsigned size, Bytes& out, unsigned offset,
                                     bool enciphered) {
  return m_commands.readDataFile(file, size, out, offset, enciphered);
}

bool DESFireCardReader::writeDataFile(unsigned file, unsigned size, const Bytes& data, unsigned offset,
                                      bool enciphered, bool mac, const Bytes& macData) {
  // At most data.size() bytes are written: a size of 32 with 20 bytes of data writes 20. Nothing
  // is sent when the cached image already holds the same bytes at that offset.
  return m_commands.writeDataFile(file, size, data, offset, {enciphered, mac, false, macData});
}

bool DESFireCardReader::readValueFile(unsigned file, unsigned& value, bool enciphered) {
  return m_commands.readValueFile(file, value, enciphered);
}

bool DESFireCardReader::debitValueFile(unsigned file, unsigned amount, bool enciphered, bool mac, bool reload,
                                       const Bytes& macData) {
  // The last argument concerns the read of the current value that comes before the debit: that
  // read is enciphered whatever `enciphered` says about the debit itself.
  return m_commands.debitValueFile(file, amount, {enciphered, mac, reload, macData}, true);
}

bool DESFireCardReader::creditValueFile(unsigned file, unsigned amount, bool enciphered, bool mac,
                                        bool reload, const Bytes& macData) {
  return m_commands.creditValueFile(file, amount, {enciphered, mac, reload, macData}, true);
}

bool DESFireCardReader::writeValueFile(unsigned file, unsigned value) {
  // Sent as a difference from the current value: with 100 on the card, 70 becomes a debit of 30,
  // 250 a credit of 150, and 100 sends no change.
  return m_commands.writeValueFile(file, value, {true, false, false, {}}, true);
}

// A record that does not exist is no failure: the result is true with `out` emptied. The card has
// then dropped its authentication, so the recorded pair is forgotten and the next authenticate
// reaches the card.
bool DESFireCardReader::readRecord(unsigned file, unsigned n, unsigned size, Bytes& out, bool enciphered) {
  return m_commands.readRecord(file, n, size, out, enciphered);
}

bool DESFireCardReader::writeRecord(unsigned file, unsigned size, const Bytes& data, bool enciphered,
                                    bool mac) {
  // Records are not compared with earlier ones as data and value writes are: writing the same
  // bytes twice adds two records.
  return m_commands.writeRecord(file, size, data, enciphered, mac);
}

bool DESFireCardReader::clearRecords(unsigned file) {
  return m_commands.clearRecords(file);
}

bool DESFireCardReader::createDataFile(unsigned file, unsigned size, NFC::DESFire::FileCommSet comm,
                                       uint16_t access) {
  log(Log::Info, "Creating Data file (fileID=%d, size=%d, commSet=%d, accessRights=0x%04X).",
      static_cast<int>(file), static_cast<int>(size), comm, access);
  if (!m_commands.changeSucceeded(m_desfire->createDataFile(static_cast<uint8_t>(file), comm, access, size),
                            "createDataFile"))
    return false;
  // Told only once the card has created the file, so a refused creation leaves m_commands as it
  // was. The card gets the number as one byte and m_commands the full one, so `file` must fit in a
  // byte.
  m_commands.createdDataFile(file, size);
  return true;
}

bool DESFireCardReader::createBackupDataFile(unsigned file, unsigned size, NFC::DESFire::FileCommSet comm,
                                             uint16_t access) {
  log(Log::Info, "Creating Backup Data file (fileID=%d, size=%d, commSet=%d, accessRights=0x%04X).",
      static_cast<int>(file), static_cast<int>(size), comm, access);
  if (!m_commands.changeSucceeded(m_desfire->createBackupFile(static_cast<uint8_t>(file), comm, access, size),
                            "createBackupDataFile"))
    return false;
  m_commands.createdDataFile(file, size);
  return true;
}

bool DESFireCardReader::createValueFile(unsigned file, unsigned initial, unsigned lower, unsigned upper,
                                        NFC::DESFire::FileCommSet comm, uint16_t access, bool limitedCredit,
                                        bool freeGetValue) {
  log(Log::Info,
      "Creating Value file (fileID=%d, commSet=%d, accessRights=0x%04X, limitEnabled=%d, freeGetValue=%d).",
      static_cast<int>(file), comm, access, limitedCredit, freeGetValue);
  log(Log::Info, "File counter data   (initialValue=0x%08X, lowerLimit=0x%08X, upperLimit=0x%08X)", initial,
      lower, upper);
  // The tag object takes the limits before the initial value, unlike this method: initial 5, lower
  // 0 and upper 100 are passed on as 0, 100, 5.
  if (!m_commands.changeSucceeded(m_desfire->createValueFile(static_cast<uint8_t>(file), comm, access, lower, upper,
                                                       initial, limitedCredit, freeGetValue),
                            "createValueFile"))
    return false;
  m_commands.createdValueFile(file, initial);
  return true;
}

bool DESFireCardReader::createLinearRecordFile(unsigned file, unsigned recordSize, unsigned maxRecords,
                                               NFC::DESFire::FileCommSet comm, uint16_t access) {
  log(Log::Info, "Creating Linear Record file (fileID=%d, size=%d, max=%d, commSet=%d, accessRights=0x%04X).",
      static_cast<int>(file), static_cast<int>(recordSize), static_cast<int>(maxRecords), comm, access);
  // m_commands needs no notice of the new file, because readRecord asks the card each time. A
  // linear file refuses further records once it is full, until clearRecords empties it.
  return m_commands.changeSucceeded(
      m_desfire->createLinearRecordFile(static_cast<uint8_t>(file), comm, access, recordSize, maxRecords),
      "createLinearRecordFile");
}

bool DESFireCardReader::createCyclicRecordFile(unsigned file, unsigned recordSize, unsigned maxRecords,
                                               NFC::DESFire::FileCommSet comm, uint16_t access) {
  log(Log::Info, "Creating Cyclic Record file (fileID=%d, size=%d, max=%d, commSet=%d, accessRights=0x%04X).",
      static_cast<int>(file), static_cast<int>(recordSize), static_cast<int>(maxRecords), comm, access);
  // A full cyclic file overwrites its oldest record. One record is kept spare for the write
  // awaiting its commit, so a maximum of 6 leaves 5 to read.
  return m_commands.changeSucceeded(
      m_desfire->createCyclicRecordFile(static_cast<uint8_t>(file), comm, access, recordSize, maxRecords),
      "createCyclicRecordFile");
}

}  // namespace RFID
