#pragma once
// The base of the DESFire EV1 card layouts: one protected step per DESFire command a layout
// needs, each logging one line and reporting a failure under a fixed operation name. A layout
// may select and authenticate before every step and write back every file of a record: only
// the first select and authentication, the first read of each file and the writes that change
// something reach the card (DESFireCommands).

#include <memory>
#include <string>
#include <vector>

#include "Korvel/Readers/CardReader.h"
#include "Korvel/Readers/DESFireCommands.h"
#include "Korvel/Readers/SamKeyCheck.h"
#include "NFC/Protocols/DESFire.h"

namespace RFID {

class DESFireCardReader : public CardReader {
 public:
  using Bytes = std::vector<uint8_t>;

  DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                    const KeyTable&& keys);

 protected:
  // Forgets the selected application and the authenticated key pair, then records the error.
  void setError(const std::string& operation, const std::string& message) override;

  // Applications, keys and listings.
  bool getApplicationIds(std::vector<unsigned>& aids);
  bool findApplicationId(unsigned aid);
  bool getFileIds(Bytes& files);
  bool findFileId(uint8_t file);
  bool getKeySettings(NFC::DESFire::KeySettings1& settings1, NFC::DESFire::KeySettings2& settings2);
  bool changeKeySettings(NFC::DESFire::KeySettings1& settings);
  bool selectApplication(unsigned aid);
  bool createApplication(unsigned aid, uint8_t numberOfKeys, bool freeCreateDelete);
  bool deleteApplication(unsigned aid);
  bool deleteFile(uint8_t file);
  bool format();
  // The new key made by the attached MIFARE SAM from its key entries.
  bool changeKeyPICC(uint8_t keyCompilation, uint8_t cardKeyNo, bool piccMasterKey, uint8_t currentEntry,
                     uint8_t currentVersion, uint8_t newEntry, uint8_t newVersion);
  // A key given in clear; `currentKey` empty when the key changed is the authenticated one.
  bool changeKeyPICC(int keyNo, const Bytes& newKey, const Bytes& currentKey);
  bool commitTransaction();
  // Whether the last card change that failed went unanswered: the card may have made it.
  bool lastChangeUnanswered() const { return m_commands.lastChangeUnanswered(); }
  bool lastChangeFailedBeforeTheCard() const { return m_commands.lastChangeFailedBeforeTheCard(); }
  bool commitUnanswered() const { return m_commands.commitUnanswered(); }
  // A write's start, and whether it has since sent what the card may keep (DESFireCommands).
  void startChanges() { m_commands.startChanges(); }
  bool changesMayHaveStayed() const { return m_commands.changesMayHaveStayed(); }
  unsigned refusedChanges() const override { return m_commands.refusedChanges(); }
  // Every change goes through the DESFire commands, which tell it.
  bool tellsItsChanges() const override { return true; }
  void clearCache();

  // Authentication. Without a SAM the card's key 0 is authenticated with the configured
  // fallback key (16 zero bytes unless set otherwise), whichever pair was asked for.
  bool authenticate(uint8_t cardKeyNo, uint8_t samKeyNo, bool force, uint8_t authMode, bool diversify,
                    uint8_t keyVersion);
  bool authenticate(const std::string& label);
  bool authenticate(int keyNo, const Bytes& key);
  // Whether the last authentication (through the SAM or with a fixed key) failed because the
  // card refused the key, as opposed to the SAM or the link failing: only a refusal tells
  // anything about the card's key.
  bool keyRefusedByCard() const { return m_keyRefusedByCard; }
  // Through the QJ SAM: the input's first two bytes are the issuer centre and key set, the
  // rest the diversification data.
  bool authenticateAES(uint8_t cardKeyNo, uint8_t samKeyNo, const Bytes& divInput);
  bool authForReload(uint8_t cardKeyNo, uint8_t samKeyNo, uint8_t keyVersion, const Bytes& cardId,
                     uint8_t transType, uint32_t transSN, uint32_t amount, const Bytes& command,
                     Bytes& answer);
  bool getSAMbalanceData(unsigned& samTransSN, unsigned& countBal, unsigned& daysBal, unsigned& minutesBal,
                         unsigned& valueBal);
  // Whether the attached MIFARE SAM holds each of `keys` as a card key; the first it lacks is
  // recorded under `operation`. Only the SAM is asked; true where the SAM is no MIFARE SAM.
  bool requireCardKeys(const std::string& operation, const std::vector<SamKeyRef>& keys);
  // The same for the SAM entries of the key table's labels, as authenticate(label) asks for
  // them; a label the table lacks is recorded as authenticate records it.
  bool requireCardKeysOf(const std::string& operation, const std::vector<std::string>& labels);

  // Files.
  bool getFileSettings(unsigned file, NFC::DESFire::FileSettings& settings);
  bool readDataFile(unsigned file, unsigned size, Bytes& out, unsigned offset, bool enciphered);
  bool writeDataFile(unsigned file, unsigned size, const Bytes& data, unsigned offset, bool enciphered,
                     bool mac, const Bytes& macData);
  bool readValueFile(unsigned file, unsigned& value, bool enciphered);
  bool debitValueFile(unsigned file, unsigned amount, bool enciphered, bool mac, bool reload,
                      const Bytes& macData);
  bool creditValueFile(unsigned file, unsigned amount, bool enciphered, bool mac, bool reload,
                       const Bytes& macData);
  bool writeValueFile(unsigned file, unsigned value);
  bool readRecord(unsigned file, unsigned n, unsigned size, Bytes& out, bool enciphered);
  bool writeRecord(unsigned file, unsigned size, const Bytes& data, bool enciphered, bool mac);
  bool clearRecords(unsigned file);
  bool createDataFile(unsigned file, unsigned size, NFC::DESFire::FileCommSet comm, uint16_t access);
  bool createBackupDataFile(unsigned file, unsigned size, NFC::DESFire::FileCommSet comm, uint16_t access);
  bool createValueFile(unsigned file, unsigned initial, unsigned lower, unsigned upper,
                       NFC::DESFire::FileCommSet comm, uint16_t access, bool limitedCredit,
                       bool freeGetValue);
  bool createLinearRecordFile(unsigned file, unsigned recordSize, unsigned maxRecords,
                              NFC::DESFire::FileCommSet comm, uint16_t access);
  bool createCyclicRecordFile(unsigned file, unsigned recordSize, unsigned maxRecords,
                              NFC::DESFire::FileCommSet comm, uint16_t access);

  std::shared_ptr<NFC::DESFire> m_desfire;
  KeyTable m_keys;

 private:
  // Attaches the SAM to the tag object when the tag object can use its kind.
  void attachSam();

  DESFireCommands m_commands;
  bool m_keyRefusedByCard = false;
};

}  // namespace RFID
