/*
 * Drives a DESFire card through one DESFireCommands object, which holds the selection, the
 * recorded key pair and the caches. The methods here fix how each transfer is protected, choose
 * between SAM and fallback key, and turn key labels into key numbers. Failures of shared commands
 * come back through setError, which clears the session memory before the base class records them.
 * Callers select an application and authenticate before using files, and commit changes held in a
 * transaction. Value operations look up the file's settings first, and file creation seeds the
 * caches so that later calls need fewer exchanges.
 */
#include "Korvel/Readers/DESFireEV2CardReader.h"

#include "Korvel/Readers/SamKinds.h"

namespace RFID {

using LinuxLib::Log;

namespace {

// An empty macData leaves any MAC to the tag layer; neither constant marks a reload.
const DESFireCommands::Protection Enciphered{true, false, false, {}};
const DESFireCommands::Protection Maced{false, true, false, {}};
// How values are read in the session: MACed, like their changes.
constexpr bool ValuesEnciphered = false;
// Reads take this flag while writes take Enciphered, so the two must agree: a data file written
// one way is read back the same way.
constexpr bool DataEnciphered = true;

}  // namespace

// With an empty table the label overloads of both authentications fail with the invalid-key error;
// those taking key numbers still work.
DESFireEV2CardReader::DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                           std::shared_ptr<NFC::SAM> sam)
    : DESFireEV2CardReader(name, std::move(tag), std::move(sam), KeyTable{}) {}

// Members are built in their declared order: the version query runs on the tag first, then the
// DESFire object is made, and m_commands comes last because it shares that object. Reordering the
// declarations would hand it an empty pointer. `keys` is const, so the table is copied and the
// caller's stays intact.
DESFireEV2CardReader::DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                           std::shared_ptr<NFC::SAM> sam, const KeyTable&& keys)
    : CardReader(name, tag, sam),
      m_ev1Card(DESFireCommands::logCardVersion(*this, m_tag).software.majorVersion == 1),
      m_desfire(std::make_shared<NFC::DESFireEV2>(m_tag->iso14443(), m_tag->uid(), m_tag->ats())),
      m_keys(keys),
      m_commands(*this, m_desfire) {
  // A QJ SAM is of no use here: the EV2 session needs the MIFARE SAM's offline keys.
  if (auto mifare = asMifareSAM(m_sam)) m_desfire->assignMifareSAM(mifare);
}

void DESFireEV2CardReader::setError(const std::string& operation, const std::string& message) {
  m_commands.forgetSession();
  CardReader::setError(operation, message);
}

bool DESFireEV2CardReader::getApplicationIds(std::vector<unsigned>& aids) {
  return m_commands.getApplicationIds(aids);
}

bool DESFireEV2CardReader::getFileIds(Bytes& files) {
  return m_commands.getFileIds(files);
}

bool DESFireEV2CardReader::selectApplication(unsigned aid) {
  return m_commands.selectApplication(aid);
}

bool DESFireEV2CardReader::createApplication(unsigned aid) {
  NFC::DESFire::KeySettings1 settings;
  settings.allowChangeMasterKey = 1;
  settings.freeDirectoryList = 1;
  settings.freeCreateDelete = 1;
  settings.configurationChangeable = 1;
  settings.changeKeyAccessRights = 0;
  // AES keys: the EV2 session authenticates with nothing else.
  return m_commands.createApplication(aid, settings, {NFC::DESFire::KeySettings2::AesKeys | 1});
}

bool DESFireEV2CardReader::format() {
  return m_commands.format();
}

bool DESFireEV2CardReader::commitTransaction() {
  return m_commands.commitTransaction(false);
}

// ---- Authentication ----

bool DESFireEV2CardReader::authenticate(uint8_t cardKeyNo, uint8_t samKeyNo, uint8_t authMode) {
  const int32_t pair = DESFireCommands::keyPair(cardKeyNo, samKeyNo);
  if (m_commands.recorded(pair)) return true;
  NFC::DESFire::Error status;
  // Without a SAM, card key 0 is authenticated whatever numbers were asked for, yet the pair
  // recorded below is the requested one, so repeating the same request is still spared.
  if (m_sam) {
    log(Log::Info, "Authenticating         : des=%02x, sam=%02x", cardKeyNo, samKeyNo);
    status = m_desfire->authenticate(cardKeyNo, samKeyNo, authMode, false, 0);
  } else {
    status = m_commands.authenticateWithFallbackKey();
  }
  // The pair is recorded only after a success. A failure passes through setError, which forgets
  // any earlier pair, so the next attempt goes to the card again.
  if (!m_commands.succeeded(status, "authenticate")) return false;
  m_commands.record(pair);
  return true;
}

bool DESFireEV2CardReader::authenticate(const std::string& label) {
  const auto key = DESFireCommands::findKey(m_keys, label);
  if (!key) {
    setError("authenticate", "Invalid key requested for authentication");
    return false;
  }
  // The table entry gives the card key number and the key's position the SAM key number: card key
  // 2 at position 0x15 is recorded as 0x0215. Both are cut to eight bits. The key pointer is not
  // null here, since findKey rejects an entry without a key.
  return authenticate(static_cast<uint8_t>(key->second.first),
                      static_cast<uint8_t>(key->second.second->position()), 0x11);
}

bool DESFireEV2CardReader::authenticateEV2First(uint8_t cardKeyNo, uint8_t samKeyNo) {
  const int32_t pair = DESFireCommands::keyPair(cardKeyNo, samKeyNo);
  if (m_commands.recorded(pair)) return true;
  // Refused before the SAM or the card is asked. Like other errors it also drops the selection, so
  // the application must be selected again before going on.
  if (m_ev1Card) {
    setError("authenticateEV2First", "Cannot perform EV2 secure messaging with DESFire EV1");
    return false;
  }
  NFC::DESFire::Error status;
  if (m_sam) {
    const auto mifare = asMifareSAM(m_sam);
    // The constructor passes over a SAM of another kind silently; it becomes an error only here,
    // where the session keys have to come from it.
    if (!mifare) {
      setError("authenticateEV2First", "Unsupported SAM");
      return false;
    }
    log(Log::Info, "Authenticating EV2 (F) : des=%02x, sam=%02x", cardKeyNo, samKeyNo);
    status = m_desfire->authenticateEV2First(cardKeyNo, samKeyNo, mifare);
  } else {
    status = m_commands.authenticateEV2WithFallbackKey(*m_desfire);
  }
  if (!m_commands.succeeded(status, "authenticateEV2First")) return false;
  m_commands.record(pair);
  return true;
}

bool DESFireEV2CardReader::authenticateEV2First(const std::string& label) {
  const auto key = DESFireCommands::findKey(m_keys, label);
  if (!key) {
    setError("authenticateEV2First", "Invalid key requested for authentication");
    return false;
  }
  return authenticateEV2First(static_cast<uint8_t>(key->second.first),
                              static_cast<uint8_t>(key->second.second->position()));
}

// ---- Files ----

bool DESFireEV2CardReader::getFileSettings(unsigned file, NFC::DESFire::FileSettings& settings) {
  return m_commands.getFileSettings(file, settings);
}

bool DESFireEV2CardReader::readDataFile(unsigned file, unsigned size, Bytes& out, unsigned offset) {
  return m_commands.readDataFile(file, size, out, offset, DataEnciphered);
}

bool DESFireEV2CardReader::writeDataFile(unsigned file, unsigned size, const Bytes& data, unsigned offset) {
  return m_commands.writeDataFile(file, size, data, offset, Enciphered);
}

// Leaves `how` untouched when the settings can't be had, and the callers' && then sends no value
// command. A setting that is neither enciphered nor MACed gives a Protection with every flag
// false, which means plain.
bool DESFireEV2CardReader::valueProtection(unsigned file, DESFireCommands::Protection& how) {
  NFC::DESFire::FileSettings settings;
  if (!m_commands.getFileSettings(file, settings)) return false;
  how = settings.commSet == NFC::DESFire::Enciphered ? Enciphered
        : settings.commSet == NFC::DESFire::MACed    ? Maced
                                                     : DESFireCommands::Protection{};
  return true;
}

// `how` itself goes unused: the call is made so that the file's settings are known before the
// value is read.
bool DESFireEV2CardReader::readValueFile(unsigned file, unsigned& value) {
  DESFireCommands::Protection how;
  return valueProtection(file, how) && m_commands.readValueFile(file, value, ValuesEnciphered);
}

bool DESFireEV2CardReader::debitValueFile(unsigned file, unsigned amount) {
  DESFireCommands::Protection how;
  return valueProtection(file, how) && m_commands.debitValueFile(file, amount, how, ValuesEnciphered);
}

bool DESFireEV2CardReader::creditValueFile(unsigned file, unsigned amount) {
  DESFireCommands::Protection how;
  return valueProtection(file, how) && m_commands.creditValueFile(file, amount, how, ValuesEnciphered);
}

// A stored 100 written as 80 becomes a debit of 20, as 130 would become a credit of 30; writing
// 100 again sends nothing.
bool DESFireEV2CardReader::writeValueFile(unsigned file, unsigned value) {
  DESFireCommands::Protection how;
  return valueProtection(file, how) && m_commands.writeValueFile(file, value, how, ValuesEnciphered);
}

bool DESFireEV2CardReader::readRecord(unsigned file, unsigned n, unsigned size, Bytes& out) {
  return m_commands.readRecord(file, n, size, out, DataEnciphered);
}

bool DESFireEV2CardReader::writeRecord(unsigned file, unsigned size, const Bytes& data) {
  return m_commands.writeRecord(file, size, data, Enciphered.enciphered, Enciphered.mac);
}

bool DESFireEV2CardReader::clearRecords(unsigned file) {
  return m_commands.clearRecords(file);
}

bool DESFireEV2CardReader::createDataFile(unsigned file, unsigned size) {
  log(Log::Info, "Creating Data file (fileID=%d, size=%d).", static_cast<int>(file), static_cast<int>(size));
  // Creation takes effect outside a transaction, hence changeSucceeded, which also counts a
  // creation left unanswered. The zero image is stored only after a success; for size 32 it is 32
  // zero bytes, so a first read needs no exchange.
  if (!m_commands.changeSucceeded(m_desfire->createDataFile(static_cast<uint8_t>(file), NFC::DESFire::Enciphered,
                                                      KeyZeroAccess, size),
                            "createDataFile"))
    return false;
  m_commands.createdDataFile(file, size);
  return true;
}

bool DESFireEV2CardReader::createBackupDataFile(unsigned file, unsigned size, uint16_t access) {
  log(Log::Info, "Creating Backup Data file (fileID=%d, size=%d).", static_cast<int>(file),
      static_cast<int>(size));
  if (!m_commands.changeSucceeded(
          m_desfire->createBackupFile(static_cast<uint8_t>(file), NFC::DESFire::Enciphered, access, size),
          "createBackupDataFile"))
    return false;
  // The image comes from the creation, not from a read, so it is there even when `access` grants
  // no read right.
  m_commands.createdDataFile(file, size);
  return true;
}

// The command sets the communication mode along with the rights, so Enciphered is sent again to
// keep it. It suits files created enciphered; a value file, created MACed, would be switched as
// well. The rights are four digits: read, write, read-and-write, change. In 0xF0F0 the F digits
// give no key the first and third, and the 0 digits give key 0 the second and fourth.
bool DESFireEV2CardReader::changeFileAccess(unsigned file, uint16_t access) {
  log(Log::Info, "Changing file settings (fileID=%d, accessRights=0x%04X).", static_cast<int>(file), access);
  return m_commands.changeSucceeded(
      m_desfire->setFileSettings(static_cast<uint8_t>(file), NFC::DESFire::Enciphered, access),
      "changeFileSettings");
}

bool DESFireEV2CardReader::createValueFile(unsigned file, unsigned initial) {
  log(Log::Info, "Creating Value file (fileID=%d).", static_cast<int>(file));
  if (!m_commands.changeSucceeded(m_desfire->createValueFile(static_cast<uint8_t>(file), NFC::DESFire::MACed,
                                                       KeyZeroAccess, 0, 0xFFFFFF, initial, true, false),
                            "createValueFile"))
    return false;
  m_commands.createdValueFile(file, initial);
  // Built by hand to match what was just created, so that valueProtection finds MACed in the cache
  // without asking the card. After a creation with 500, writing 450 can go out as a debit of 50
  // with neither settings nor value read first.
  NFC::DESFire::FileSettings settings;
  settings.fileType = 2;
  settings.commSet = NFC::DESFire::MACed;
  settings.accessRights = KeyZeroAccess;
  settings.upperLimit = 0xFFFFFF;
  settings.limitedCreditEnabled = true;
  m_commands.createdFile(file, settings);
  return true;
}

bool DESFireEV2CardReader::createLinearRecordFile(unsigned file, unsigned recordSize, unsigned maxRecords) {
  log(Log::Info, "Creating Linear Record file (fileID=%d, size=%d, max=%d).", static_cast<int>(file),
      static_cast<int>(recordSize), static_cast<int>(maxRecords));
  // No cache is seeded, because records are not among the things kept in memory. A full linear
  // file takes no more records until it is cleared.
  return m_commands.changeSucceeded(
      m_desfire->createLinearRecordFile(static_cast<uint8_t>(file), NFC::DESFire::Enciphered, KeyZeroAccess,
                                        recordSize, maxRecords),
      "createLinearRecordFile");
}

bool DESFireEV2CardReader::createCyclicRecordFile(unsigned file, unsigned recordSize, unsigned maxRecords) {
  log(Log::Info, "Creating Cyclic Record file (fileID=%d, size=%d, max=%d).", static_cast<int>(file),
      static_cast<int>(recordSize), static_cast<int>(maxRecords));
  // Unlike a linear file, a full cyclic one overwrites its oldest record.
  return m_commands.changeSucceeded(
      m_desfire->createCyclicRecordFile(static_cast<uint8_t>(file), NFC::DESFire::Enciphered, KeyZeroAccess,
                                        recordSize, maxRecords),
      "createCyclicRecordFile");
}

}  // namespace RFID
