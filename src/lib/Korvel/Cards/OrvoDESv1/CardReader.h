#pragma once
// The maker's first DESFire stored-value card: application 0x000003 with a purse, the
// passenger's details, a block flag and a ring of transaction entries. Read with key 1;
// the passenger's details and credits need key 2. A write appends the entry given under
// "lastLog" to the ring, when it is not the newest one already, and advances the header it
// was read with. The purse and the ring stay in step through a note the write leaves while
// both change (WriteJournal.h), which a read after a broken write acts on.

#include <memory>
#include <optional>

#include "Korvel/Cards/OrvoDESv1/Card.h"
#include "Korvel/Cards/OrvoDESv1/WriteJournal.h"
#include "Korvel/Layouts/MakerDESFireReader.h"

namespace OrvoDESv1 {

class CardReader : public RFID::MakerDESFireReader {
 public:
  static constexpr const char* TemplateName = Card::TemplateName;

  CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

  // Records are OrvoDESv1::Card; the log counts are ignored: the newest entry is always read.
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;

 private:
  bool readFiles(LinuxLib::VariantMap& data);
  bool readLogEntry(LinuxLib::VariantMap& data, unsigned n);
  // Puts the ring back, or keeps it, as the note of a broken write says; clears the note.
  bool finishBrokenWrite(const Bytes& blockFile);
  bool clearNote();

  // `advanced`: the header after the entry appended, if one is.
  bool planFiles(const LinuxLib::VariantMap& data, Plan& plan, std::optional<LogHeader>& advanced);
  // The entry to append: the one given when it differs from the newest on the card (`base`,
  // as last read; none for a new card).
  std::optional<Bytes> newEntry(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap* base) const;
  // The header as given, when an entry goes behind it or the data change it; on a new card,
  // the one a create leaves when the data give none. An entry given behind a header other than
  // the card's is noted in the plan: the card took another entry since the data were read.
  std::optional<LogHeader> headerToWrite(const LinuxLib::VariantMap& data, bool appending, Plan& plan) const;
  std::optional<uint32_t> balanceGiven(const LinuxLib::VariantMap& data) const;
  // The active card with the header the new entry went behind, as the card now holds it.
  std::shared_ptr<RFID::Card> withHeader(const LogHeader& header);
  bool noteWrite(const LogHeader& header, uint32_t balanceBefore);
  bool writeLogHeader(const LogHeader& header);

  // Whether the write under way left its note, which goes once the purse is committed.
  bool m_noted = false;
};

}  // namespace OrvoDESv1
