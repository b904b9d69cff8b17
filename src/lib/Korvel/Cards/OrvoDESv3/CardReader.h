#pragma once
// The second generation of the maker's DESFire transit card: card state, card information,
// three generic product files, a purse, a transaction counter and usage and top-up logs of
// 32-byte records. Each writer authenticates the key its file needs just before it sends.

#include <memory>

#include "Korvel/Layouts/MakerDESFireReader.h"

namespace OrvoDESv3 {

class CardReader : public RFID::MakerDESFireReader {
 public:
  static constexpr const char* TemplateName = "OrvoDESv3";

  CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned aid);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;
  // A sale is a transaction; a top-up entry counts none.
  std::vector<RFID::OneWayCounter> oneWayCounters() const override { return {transactionCounter(false, {"usageLog"})}; }

 private:
  bool readFiles(LinuxLib::VariantMap& data, unsigned usageLogs, unsigned topupLogs);
  bool planFiles(const LinuxLib::VariantMap& data, Plan& plan);
};

}  // namespace OrvoDESv3
