#pragma once
// The base of the DESFire EV2 card layouts. The same memory and caches as the EV1 base
// (DESFireCommands), with AuthenticateEV2First through the MIFARE SAM (or the fallback key
// without a SAM) and fixed communication settings: in an EV2 session data and records travel
// enciphered, value and transaction commands MACed; files are created for that session: data
// and records enciphered, values MACed, every right with key 0.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Korvel/Readers/CardReader.h"
#include "Korvel/Readers/DESFireCommands.h"
#include "NFC/Protocols/DESFireEV2.h"

namespace RFID {

class DESFireEV2CardReader : public CardReader {
 public:
  using Bytes = std::vector<uint8_t>;

  DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                       const KeyTable&& keys);

 protected:
  // The files this reader creates serve its own session: every right needs key 0, the created
  // application's only key, so the card protects their transfers as the session asks. A free
  // right would make the card answer in plain what the session expects enciphered or MACed.
  static constexpr uint16_t KeyZeroAccess = 0x0000;
  // Key 0 writes and changes the file, and no key reads it: a file no read takes until its
  // access is changed.
  static constexpr uint16_t KeyZeroWritesOnly = 0xF0F0;

  // Forgets the selected application and the authenticated key pair, then records the error.
  void setError(const std::string& operation, const std::string& message) override;

  bool getApplicationIds(std::vector<unsigned>& aids);
  bool getFileIds(Bytes& files);
  bool selectApplication(unsigned aid);
  // All four key-settings flags set, keys changed with key 0, one AES key.
  bool createApplication(unsigned aid);
  bool format();
  // A commit answered 0 keeps the selection and the key pair; "no changes" forgets them.
  bool commitTransaction();
  // Whether the last failure of a change or commit was a commit that got no answer.
  bool commitUnanswered() const { return m_commands.commitUnanswered(); }
  // A write's start, and whether it has since sent what the card may keep (DESFireCommands).
  void startChanges() { m_commands.startChanges(); }
  bool changesMayHaveStayed() const { return m_commands.changesMayHaveStayed(); }
  unsigned refusedChanges() const override { return m_commands.refusedChanges(); }
  // Every change goes through the DESFire commands, which tell it.
  bool tellsItsChanges() const override { return true; }

  // Legacy authentication through the SAM, without the UID prefix and with key version 0.
  bool authenticate(uint8_t cardKeyNo, uint8_t samKeyNo, uint8_t authMode);
  bool authenticate(const std::string& label);
  // AuthenticateEV2First with the MIFARE SAM's offline key entry, diversified with the UID;
  // opens the EV2 session.
  bool authenticateEV2First(uint8_t cardKeyNo, uint8_t samKeyNo);
  bool authenticateEV2First(const std::string& label);

  bool getFileSettings(unsigned file, NFC::DESFire::FileSettings& settings);
  bool readDataFile(unsigned file, unsigned size, Bytes& out, unsigned offset);
  bool writeDataFile(unsigned file, unsigned size, const Bytes& data, unsigned offset);
  bool readValueFile(unsigned file, unsigned& value);
  bool debitValueFile(unsigned file, unsigned amount);
  bool creditValueFile(unsigned file, unsigned amount);
  bool writeValueFile(unsigned file, unsigned value);
  bool readRecord(unsigned file, unsigned n, unsigned size, Bytes& out);
  bool writeRecord(unsigned file, unsigned size, const Bytes& data);
  bool clearRecords(unsigned file);
  bool createDataFile(unsigned file, unsigned size);
  bool createBackupDataFile(unsigned file, unsigned size, uint16_t access = KeyZeroAccess);
  // Changes a file's access rights; its transfers stay enciphered.
  bool changeFileAccess(unsigned file, uint16_t access);
  // Limits 0 and 0xFFFFFF, limited credit on; GetValue needs key 0 like the other rights.
  bool createValueFile(unsigned file, unsigned initial);
  bool createLinearRecordFile(unsigned file, unsigned recordSize, unsigned maxRecords);
  bool createCyclicRecordFile(unsigned file, unsigned recordSize, unsigned maxRecords);

  // Whether the card said it is an EV1, which has no EV2 secure messaging. Set first: the
  // card's version is read before the tag object is built.
  const bool m_ev1Card;
  std::shared_ptr<NFC::DESFireEV2> m_desfire;
  KeyTable m_keys;

 private:
  // In a session the tag protects a file's commands as the file's settings say; a file it
  // has not seen is taken for a MACed one. The settings of a value file are read first (once
  // per application), so a plain one is neither read nor changed as a MACed one.
  bool valueProtection(unsigned file, DESFireCommands::Protection& how);

  DESFireCommands m_commands;
};

}  // namespace RFID
