#pragma once
// The maker's first DESFire stored-value card: application 0x000003 with a purse, the
// passenger's details, a block flag and a ring of transaction entries. Read with key 1;
// the passenger's details and credits need key 2. A write appends the entry given under
// "lastLog" to the ring and advances the header it was read with.

#include <memory>

#include "Korvel/Cards/OrvoDESv1/Card.h"
#include "Korvel/Layouts/MakerDESFireReader.h"

namespace OrvoDESv1 {

class CardReader : public RFID::MakerDESFireReader {
 public:
  static constexpr const char* TemplateName = Card::TemplateName;

  CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

  // Records are OrvoDESv1::Card; the log counts are ignored: the newest entry is always read.
  std::shared_ptr<RFID::Card> create(bool prePerso) override;
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
  std::shared_ptr<RFID::Card> write(const LinuxLib::VariantMap& data) override;

 private:
  bool readFiles(LinuxLib::VariantMap& data);
  bool readLogEntry(LinuxLib::VariantMap& data, unsigned n);
  bool writeFiles(LinuxLib::VariantMap& data);
  bool writeLogEntry(LinuxLib::VariantMap& data, bool movesBalance);
  bool writeLogHeader(unsigned capacity, unsigned size, unsigned next);
  // Whether the active card's newest entry has these bytes.
  bool isActiveEntry(const Bytes& entry) const;
  bool balanceMoves(const LinuxLib::VariantMap& data) const;
};

}  // namespace OrvoDESv1
