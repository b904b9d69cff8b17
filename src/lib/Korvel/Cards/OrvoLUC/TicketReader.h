#pragma once
// What the maker's Ultralight EV1 tickets share: the card password and PACK derived by the
// SAM from the UID, the ticket MACs made and checked by the SAM, each with an offline key
// diversified by the UID on a logical channel of its own, and the read, write and create
// skeletons. A layout supplies how its ticket sits in the pages (one sealed record, or two
// layouts written in turn) and the names its errors carry.
//
// The SAM is the first MIFARE SAM of the list. Without one the ticket runs in development
// mode: zero MACs accepted unchecked, no password; each such step logs "No active SAM".
// Passwords and PACKs never reach the log.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Korvel/Readers/UltralightEV1CardReader.h"
#include "NFC/Protocols/MifareSAM.h"

namespace OrvoLUC {

class TicketReader : public RFID::UltralightEV1CardReader {
 public:
  using Sams = std::vector<std::shared_ptr<NFC::SAM>>;

  // Ignores its arguments.
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

  // An offline key of the SAM and the logical channel it is used on.
  struct OfflineKey {
    uint8_t channel;
    uint8_t entry;
    uint8_t version;
    // How the reader remembers an activated key: channel << 16 | entry << 8 | version.
    uint32_t code() const { return uint32_t(channel) << 16 | uint32_t(entry) << 8 | version; }
  };
  static constexpr OfflineKey PasswordKey{1, 0x15, 0};
  static constexpr OfflineKey MacKey{2, 0x16, 0};

  static std::shared_ptr<NFC::MifareSAM> firstMifareSam(const Sams& sams);

 protected:
  // Ignores `prePerso`. The layout builds the ticket from the data before its first page.
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  // Reads first when nothing was read; the record returned holds the data given.
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;

  // The operation names a layout's SAM failures carry; an empty name stands for the step.
  struct StepNames {
    std::string activation;
    std::string password;
    std::string generateMac;
    std::string verifyMac;
  };

  TicketReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, const Sams& sams, StepNames names);

  // The layout's own part of each operation; each reports its failure through setError.
  virtual bool readTicket(LinuxLib::VariantMap& data) = 0;
  virtual bool writeTicket(const LinuxLib::VariantMap& data) = 0;
  // A new ticket holding the data given over what a create leaves: encoded, and so checked,
  // before the first page changes.
  virtual bool createTicket(const LinuxLib::VariantMap& data) = 0;
  // PWD_AUTH with the derived password; the base reader's check unless a layout words it otherwise.
  virtual bool presentPassword(uint32_t password, uint16_t pack) { return verifyPassword(password, pack); }

  bool hasSam() const { return m_mifareSam != nullptr; }
  // Logs "No active SAM" and is true when the reader has no SAM.
  bool developmentMode();

  // Derived once per reader; password and PACK 0 without a SAM.
  bool generatePassword(uint32_t& password, uint16_t& pack);
  // The derived password presented to the card; nothing to do without a SAM.
  bool authenticate();
  // The MAC of `data` made with the ticket MAC key: `macSize` bytes, asked of the SAM with
  // `lengthCode` (0: its default of 8); a SAM answer of any other length fails. Zeros without
  // a SAM.
  bool generateMac(const Bytes& data, size_t macSize, uint8_t lengthCode, Bytes& mac);
  // Checks the MAC at the end of `dataAndMac`; always true without a SAM.
  bool verifyMac(const Bytes& dataAndMac, uint8_t lengthCode);
  // The chip's protection: pages from 4 on need the derived password to read and write,
  // unlimited attempts, configuration left unlocked. Nothing is written without a SAM. The
  // password and PACK pages are never logged.
  bool writeProtection();
  // The same in two halves: the derived password and PACK alone, which protect nothing yet,
  // and then the pages that switch the protection on, AUTH0's last.
  bool writeDerivedPassword();
  bool switchProtectionOn();
  // Whether the pages from 4 on are closed to this reader's reads, learnt without sending the
  // chip a command it refuses: a refusal leaves it deaf until the next tap. An open ticket whose
  // pages 4 to 6 repeat pages 0 to 2 is taken for a protected one, whose password then fails.
  bool userPagesReadProtected(bool& readProtected);
  // Pages first to first + count - 1 from the card, never from the cache: a read is what
  // checks a write. FAST_READ, and READ when that fails; the pages read are cached for the
  // writes that follow.
  bool readPages(int first, int count, Bytes& out);
  // True while the record of the active card is the card's, as the last read or write left
  // it: a write may then leave the card alone when nothing changes.
  bool cardKnown() const { return m_cardKnown; }
  // The SAM's offline keys are activated again on next use.
  void forgetActiveKeys() { m_activeKeys.clear(); }

 private:
  // Whether the SAM holds the password and MAC keys as offline keys (asked of the SAM alone,
  // so that create is refused before its first page); the first it lacks is create's error.
  // True without a SAM.
  bool offlineKeysHeld();
  bool activate(const OfflineKey& key, const std::string& operation);
  const std::string& nameOr(const std::string& name, const std::string& step) const;
  void samError(const std::string& operation, NFC::MifareSAM::ErrorCode code);

  std::shared_ptr<NFC::MifareSAM> m_mifareSam;
  StepNames m_names;
  std::vector<uint32_t> m_activeKeys;
  bool m_cardKnown = false;
  uint32_t m_password = 0xFFFFFFFF;
  uint16_t m_pack = 0xFFFF;
};

}  // namespace OrvoLUC
