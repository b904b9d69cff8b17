#pragma once
// What the DESFire EV1 and EV2 base readers share: the DESFire steps that a card layout may
// repeat freely, with the memory that spares card exchanges. It remembers the application
// selected last and the key pair authenticated last, and keeps three caches of the selected
// application (file settings, images of data files from byte 0, values of value files), so
// that a repeated select or authentication, a repeated read and a write that changes nothing
// send nothing. Failures go through the owning reader's setError, which forgets the
// selection and the key pair.
//
// The caches describe the card as it will be once the running transaction is committed: a
// write or a value change updates them, and a file changed in the transaction is not cached
// from the card again before the commit (a backup file still answers its committed bytes).
// A change whose answer did not come back may be pending on the card without this side
// knowing its effect: its file is no longer cached, and the next change first aborts the
// transaction, so that nothing is applied twice.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Korvel/SAM/Key.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/DESFireEV2.h"

namespace RFID {

class CardReader;

class DESFireCommands {
 public:
  using Bytes = std::vector<uint8_t>;

  // How a file command travels: enciphered, or with a MAC (the given one, or one the tag
  // layer computes when `macData` is empty), or plain.
  struct Protection {
    bool enciphered = false;
    bool mac = false;
    bool reload = false;  // a value change whose MAC is the QJ SAM's reload MAC
    Bytes macData;
  };

  DESFireCommands(CardReader& reader, std::shared_ptr<NFC::DESFire> desfire);

  // Reads the card's version on the bare channel and logs it; the tag must be present.
  static NFC::DESFire::Version logCardVersion(CardReader& reader, const std::shared_ptr<NFC::Tag>& tag);

  NFC::DESFire& tag() { return *m_desfire; }

  // The key pair as it is recorded: (card key number << 8) | SAM key number.
  static int32_t keyPair(uint8_t cardKeyNo, uint8_t samKeyNo) { return (cardKeyNo << 8) | samKeyNo; }
  bool recorded(int32_t pair) const { return m_authenticatedKey == pair; }
  void record(int32_t pair) { m_authenticatedKey = pair; }
  void forgetKeyPair() { m_authenticatedKey = -1; }
  // What a reported failure forgets: the selection and the key pair; the caches stay.
  void forgetSession();
  void dropCaches();

  // Authenticates the card's key 0 with the configured fallback key (16 zero bytes unless set
  // otherwise), as development cards without a SAM need; every use logs a warning.
  NFC::DESFire::Error authenticateWithFallbackKey();
  NFC::DESFire::Error authenticateEV2WithFallbackKey(NFC::DESFireEV2& tag);

  // The entry of a key label, or null when the table has none (or no key) under it.
  static const std::pair<const std::string, std::pair<int, std::shared_ptr<Key>>>* findKey(
      const std::map<std::string, std::pair<int, std::shared_ptr<Key>>>& keys, const std::string& label);

  // Reports a status other than 0 through the reader's setError with the DESFire text.
  bool succeeded(NFC::DESFire::Error status, const std::string& operation);
  // The same for a command that changes the card outside a transaction (a key, a file, an
  // application, the settings): one that got no answer is counted, since the card may have
  // made it.
  bool changeSucceeded(NFC::DESFire::Error status, const std::string& operation);

  bool selectApplication(unsigned aid);
  bool getApplicationIds(std::vector<unsigned>& aids);
  bool getFileIds(Bytes& files);
  bool getFileSettings(unsigned file, NFC::DESFire::FileSettings& settings);
  bool createApplication(unsigned aid, const NFC::DESFire::KeySettings1& settings,
                         const NFC::DESFire::KeySettings2& keys);
  bool format();

  // Appends `size` bytes from `offset` to `out`; a size of 0 reads the whole file from the card.
  bool readDataFile(unsigned file, unsigned size, Bytes& out, unsigned offset, bool enciphered);
  // Writes the first `size` bytes of `data` (no more than it holds).
  bool writeDataFile(unsigned file, unsigned size, const Bytes& data, unsigned offset, const Protection& how);
  // The image of a file just created: `size` zero bytes.
  void createdDataFile(unsigned file, unsigned size) { m_dataCache[file] = Bytes(size, 0); }

  bool readValueFile(unsigned file, unsigned& value, bool enciphered);
  // `readEnciphered`: how the current value is read when it is not cached.
  bool debitValueFile(unsigned file, unsigned amount, const Protection& how, bool readEnciphered);
  bool creditValueFile(unsigned file, unsigned amount, const Protection& how, bool readEnciphered);
  // Moves the value by its difference to the cached (or read) value, `how` for the change.
  bool writeValueFile(unsigned file, unsigned value, const Protection& how, bool readEnciphered);
  void createdValueFile(unsigned file, unsigned initial) { m_valueCache[file] = initial; }
  // The settings of a file just created, as the card now holds them.
  void createdFile(unsigned file, const NFC::DESFire::FileSettings& settings) {
    m_fileSettingsCache[file] = settings;
  }

  // Appends the n-th newest record to `out`; a record that is not there empties `out` and is
  // no failure.
  bool readRecord(unsigned file, unsigned n, unsigned size, Bytes& out, bool enciphered);
  bool writeRecord(unsigned file, unsigned size, const Bytes& data, bool enciphered, bool mac);
  bool clearRecords(unsigned file);

  // `forgetOnCommit`: whether a commit answered 0 forgets the selection and the key pair as
  // one answered "no changes" always does.
  bool commitTransaction(bool forgetOnCommit);

  // Whether the last change or commit that failed got no answer from the card (or one that
  // could not be read), so that the card may have made it, rather than a refusal of its own.
  bool lastChangeUnanswered() const { return m_lastChangeUnanswered; }
  // Whether the last change failed at its SAM step, before any frame of it went out: the card
  // holds its transaction as the changes before it left it.
  bool lastChangeFailedBeforeTheCard() const { return m_lastChangeFailedBeforeTheCard; }
  // Whether the last failure of a change or commit was a commit that got no answer: the card
  // holds the transaction committed or not, and only it can tell.
  bool commitUnanswered() const { return m_commitUnanswered; }
  // Whether, since startChanges(), a command that the card keeps outside a transaction (a data
  // write, which a standard file takes at once) or a commit was carried out or went
  // unanswered: a write that fails after it may have left part of itself on the card. The
  // changes of a transaction never committed the card drops.
  bool changesMayHaveStayed() const { return m_changesMayHaveStayed; }
  void startChanges() { m_changesMayHaveStayed = false; }
  // How many card changes and commits the card refused so far by a status of its own: the
  // other changes sent may have reached it.
  unsigned refusedChanges() const { return m_refusedChanges; }

 private:
  bool changeValue(bool credit, unsigned file, unsigned amount, const Protection& how, bool readEnciphered);
  // A change of `file` by `command`, whose SAM steps come before its frames: a change of the card
  // (CardReader::sendsAChange, its failure left to the card) once a frame of it went out.
  // `mayStay`: the card may keep it outside a transaction (mayHaveStayed).
  bool changeFile(uint32_t file, const char* operation, bool mayStay,
                  const std::function<NFC::DESFire::Error()>& command);
  // Before a change: aborts a transaction that a change with a lost answer may have left
  // open, and forgets what this side sent in it.
  bool abortUncertainTransaction();
  // After a change the card took, or one whose outcome is unknown.
  void changed(uint32_t file) { m_uncommitted.insert(file); }
  void changeFailed(uint32_t file, NFC::DESFire::Error status);
  // After a command the card keeps outside a transaction, or a commit, answered `status`.
  void mayHaveStayed(NFC::DESFire::Error status);
  // Whether the change's failure left it to the card: no answer, or one that could not be read.
  void noteFailedChange(NFC::DESFire::Error status);
  // The card no longer holds a transaction: committed, aborted or ended by a selection.
  void transactionEnded() {
    m_uncommitted.clear();
    m_mayBePending = false;
  }
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));

  CardReader& m_reader;
  std::shared_ptr<NFC::DESFire> m_desfire;
  int32_t m_selectedAid = -1;
  int32_t m_authenticatedKey = -1;
  std::map<uint32_t, NFC::DESFire::FileSettings> m_fileSettingsCache;
  std::map<uint32_t, Bytes> m_dataCache;
  std::map<uint32_t, uint32_t> m_valueCache;
  // Files changed in the running transaction.
  std::set<uint32_t> m_uncommitted;
  bool m_mayBePending = false;
  bool m_lastChangeUnanswered = false;
  bool m_lastChangeFailedBeforeTheCard = false;
  bool m_commitUnanswered = false;
  bool m_changesMayHaveStayed = false;
  unsigned m_refusedChanges = 0;
};

}  // namespace RFID
