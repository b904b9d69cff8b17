#pragma once
// One secure access module as the SAM manager and the card readers see it: a MIFARE SAM
// (AV1, AV2 or AV3) or a QJ transit SAM, in a slot of this reader or standing in for a SAM of
// another device. It reads the SAM's description once, unlocks it with a key, carries the
// slot's enabled flag and personalises MIFARE SAMs from key stores.
//
// One thread at a time uses the SAM (the card manager's; a remote SAM is made on the thread
// that takes its server's messages). Other threads only read the description: info() gives
// a whole copy, taken under the description's lock, which every rewrite of it holds. Key
// values never reach the log; lines name a key by its id, position and version.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Korvel/SAM/Key.h"
#include "Korvel/SAM/KeyStore.h"
#include "Korvel/Values/Error.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"
#include "core/DateTime.h"
#include "core/Log.h"

namespace RFID {

// Switches an NFC SAM to a logical channel for one operation and back when it goes.
class SAMChannelInitializer {
 public:
  SAMChannelInitializer(std::shared_ptr<NFC::SAM> sam, int channel);
  ~SAMChannelInitializer();
  SAMChannelInitializer(const SAMChannelInitializer&) = delete;
  SAMChannelInitializer& operator=(const SAMChannelInitializer&) = delete;

 private:
  std::shared_ptr<NFC::SAM> m_sam;
  uint8_t m_previous = 0;
};

class SAM {
 public:
  using Bytes = std::vector<uint8_t>;

  // The description that the front-ends publish and peer devices read.
  struct Info {
    int slot = 0;
    int type = 0;
    bool unlocked = false;
    std::string templ;
    std::string uid;
    std::string atr;
    std::string vendor;
    std::string name;
    std::string version;
    LinuxLib::Date production;
    std::string batch;
    std::string mode;
    bool enabled = true;

    nlohmann::json toJson() const;
    // Every member is required; a missing one or one of the wrong type raises the JSON
    // library's error. "production" is read in the written form "YYYY-MM-DD" and in the
    // compact form "YYYYMMDD".
    void fromJson(const nlohmann::json& json);
    // Sixteen framed lines; the ATR is left out.
    std::string toString() const;
  };

  // The key a MIFARE SAM holds in its master key entry when delivered.
  static const Bytes FactoryKey;

  explicit SAM(std::shared_ptr<NFC::SAM> sam);
  virtual ~SAM() = default;

  // A copy of the description, with `unlocked` as the wrapped SAM reports it now; from any
  // thread.
  Info info() const;
  bool check();
  std::shared_ptr<NFC::SAM> nfcSam() const;

  // 307 for a key A that is neither 16 nor 24 bytes (also no key), 304 with the SAM's error
  // text, 301 without a MIFARE or QJ SAM, else 0.
  Error unlock(int channel, std::shared_ptr<Key> key);
  // LockUnlock when the SAM's entry at the key's position is a lock/unlock key, else
  // AuthenticateHost; the SAM's result code.
  NFC::MifareSAM::ErrorCode unlockMifareSAM(int channel, std::shared_ptr<Key> key);
  // Selects the QJ application unless it is selected already; 0x6883 when that fails.
  NFC::QJsam::ErrorCode unlockQJsam();
  static bool isValidKey(const std::shared_ptr<Key>& key);
  bool isUnlockKey(const std::shared_ptr<Key>& key);

  // The template name held in KUC entries 12-15: "Unknown" for entries never written, empty
  // when one cannot be read.
  std::string readTemplStr();
  Info readMifareSamInfo();
  Info readQJsamInfo();
  // The historical bytes of an ISO/IEC 7816-3 answer to reset as characters; "unknown" for
  // an empty one.
  static std::string historicalBytesFromAtr(const Bytes& atr);
  // The MIFARE SAM's key entries as a table in the log (attributes only).
  void printKeySettings();

  // The slot's flag: set by the card manager's thread and, for a remote SAM, by the thread
  // that takes its server's messages; a new description read from the SAM keeps it.
  void setStatus(bool enabled) { m_enabled = enabled; }
  bool isEnabled() const { return m_enabled; }

  // Personalisation of a MIFARE SAM from a key store: "MSK" (or the key at position 0 for
  // an AV3) becomes the master key, the keys from position 1 on fill their entries, the
  // store's name becomes the template string; "cur/MSK", when present, is the master key the
  // SAM holds now. A store with an entry the SAM would refuse (checkKeyEntries) is refused
  // before the first command that changes the SAM. Each step's failure ends the sequence with
  // the SAM's code (306 for a key the store lacks, 305 for a SAM that is not a MIFARE SAM);
  // the description is read again afterwards whatever the outcome.
  Error personalize(int channel, const KeyStore& keys);
  Error personalizeAV2(int channel, const KeyStore& keys, std::shared_ptr<Key> currentMsk);
  Error personalizeAV3(int channel, const KeyStore& keys, std::shared_ptr<Key> currentMsk);
  // Writes the store's keys from `position` on, authenticating with each entry's change key
  // unless `authKey` already stands at that position; `authKey` follows the authentications.
  Error changeKeys(const KeyStore& keys, int position, std::shared_ptr<Key>& authKey);
  Error writeTemplStr(const KeyStore& keys, std::shared_ptr<Key>& authKey);

  // The factory key personalisation starts from (default FactoryKey): for SAMs delivered with
  // another one. Must be 16 or 24 bytes.
  void setFactoryKey(const Bytes& key);

 private:
  void log(LinuxLib::Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // What a SAM of no known kind tells by itself: slot, type and ATR.
  static Info describeOther(const NFC::SAM& sam);
  // Rewrites of the description, under its lock.
  void setDescription(Info info);
  void setUnlockedRecord(bool unlocked);
  // Logs `announce`, runs AuthenticateHost with the key; on failure logs `failure` and gives
  // the SAM's code.
  Error authenticate(const std::shared_ptr<Key>& key, const std::string& announce,
                     const std::string& failure);
  Error lock(const std::shared_ptr<Key>& masterKey);
  // Before the first command that changes the SAM: every entry the store would write fits
  // the SAM (checkKeyEntries); the first fault is logged and returned.
  Error refuseUnfitEntries(const KeyStore& keys, const Key& master);
  std::shared_ptr<Key> factoryKey() const;
  // The master key whose entry writeTemplStr authenticates with.
  static std::shared_ptr<Key> templateKey(const KeyStore& keys);

  // KUC entries 12-15 hold the template name, four characters each, the first in the low byte.
  static constexpr int TemplateFirstKuc = 12;
  static constexpr int TemplateKucCount = 4;

  // Written on the SAM's own thread only, always under m_infoLock; that thread reads it
  // without the lock.
  Info m_info;
  mutable std::mutex m_infoLock;
  std::atomic<bool> m_enabled{true};
  std::shared_ptr<NFC::MifareSAM> m_mifareSam;
  std::shared_ptr<NFC::QJsam> m_qjSam;
  Bytes m_factoryKey = FactoryKey;
};

}  // namespace RFID
