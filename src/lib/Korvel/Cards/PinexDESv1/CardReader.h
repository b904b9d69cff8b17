#pragma once
// The Pinex operator's DESFire card: bit-packed 29-byte files (environment and holder, the
// list of active contracts, four event logs, three special events, eight contracts) and four
// counters in value files. read decodes them all; write keeps the data given without writing
// the card; create personalises a new card (with a SAM) or builds a development card (without).

#include <memory>
#include <span>
#include <string>

#include "Korvel/Cards/PinexDESv1/FileLayout.h"
#include "Korvel/DESFireCardReader.h"

namespace PinexDESv1 {

// A file the create makes, and a card key held in the SAM (both in CardReader.cpp).
struct FileSpec;
struct SamKey;

class CardReader : public RFID::DESFireCardReader {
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
  bool createFiles(std::span<const FileSpec> specs, NFC::DESFire::FileCommSet comm);

  unsigned m_aid;
};

}  // namespace PinexDESv1
