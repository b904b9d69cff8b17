#pragma once
// The Pinex operator's DESFire card: bit-packed 29-byte files (environment and holder, the
// list of active contracts, four event logs, three special events, eight contracts) and four
// counters in value files. read decodes them all; write keeps the data given without writing
// the card; create personalises a new card (with a SAM) or builds a development card (without).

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

  // With a SAM: prePerso true pre-personalises the card, false would reset a production card,
  // which this layout cannot do (refused, the card unchanged). Without a SAM: a development
  // card. On success the result is read(0, 0)'s.
  std::shared_ptr<RFID::Card> create(bool prePerso) override;
  // The two counts are not used: the card keeps no log records.
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
  // Keeps the data given as the card's without sending anything to the card.
  std::shared_ptr<RFID::Card> write(const LinuxLib::VariantMap& data) override;

 private:
  bool readBitFile(unsigned fileNo, const FileLayout& layout, unsigned number, LinuxLib::VariantMap& data);
  bool readCounter(unsigned number, LinuxLib::VariantMap& data);

  bool authenticate(const SamKey& key, bool force);
  bool authenticateWithDefaultKey();
  bool prePersonalise();
  bool refuseProductionReset();
  bool buildDevelopmentCard();

  unsigned m_aid;
};

}  // namespace PinexDESv1
