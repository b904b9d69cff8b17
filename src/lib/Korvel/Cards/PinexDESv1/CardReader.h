#pragma once
// The Pinex operator's DESFire card: bit-packed 29-byte files (environment and holder, the
// list of active contracts, four event logs, three special events, eight contracts) and four
// counters in value files. read decodes them all; write and create refuse any change (this side
// has no encoder for the files); create pre-personalises a card that holds no holder's data (with a
// SAM) or builds a development card of the same files, free and plain (without).

#include <memory>
#include <string>

#include "Korvel/Cards/PinexDESv1/FileLayout.h"
#include "Korvel/Layouts/DESFireLayoutReader.h"

namespace PinexDESv1 {

// A card key held in the SAM (CardReader.cpp).
struct SamKey;

// With a SAM the application's files are MACed; without one the development card's are plain.
class CardReader : public RFID::DESFireLayoutReader {
 public:
  static constexpr const char* TemplateName = "PinexDESv1";
  static constexpr unsigned DefaultAid = 0xF01010;

  CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned aid);

  // The two counts are not used: the card keeps no log records.
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

 protected:
  // With a SAM: prePerso true pre-personalises the card (a card personalised already is refused
  // unchanged), false would reset a production card, which this layout cannot do (refused, the
  // card unchanged). Without a SAM: a development card. Data other than what the new card holds
  // are refused by name before the first command. On success the result is read(0, 0)'s.
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  // The files of the card the create made: its read does not take every one.
  MadeShown showsMade() override;
  // Sends nothing: the record given back unchanged is kept as the card's, a change fails naming
  // its first key.
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;

 private:
  bool readBitFile(unsigned fileNo, const FileLayout& layout, unsigned number, LinuxLib::VariantMap& data);
  bool readCounters(LinuxLib::VariantMap& data);
  // False, the error set under `operation` naming the key, when the data change what `base`
  // holds: the card as last read, or as a create leaves it.
  bool changesNothing(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap& base,
                      const std::string& operation, const std::string& unchanged);

  bool authenticate(const SamKey& key, bool force);
  bool authenticateWithDefaultKey();
  bool prePersonalise();
  // False (the error set) when the card's application holds a holder's data.
  bool holdsNoHolderData();
  bool refuseProductionReset();
  bool buildDevelopmentCard();

  unsigned m_aid;
  // Set once this reader's pre-personalisation starts changing the card: the application the
  // card holds from then on is one a pre-personalisation leaves, its card key 3 the default key.
  bool m_counterKeyIsDefault = false;
};

}  // namespace PinexDESv1
