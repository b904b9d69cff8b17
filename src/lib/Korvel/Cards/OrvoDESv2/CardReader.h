#pragma once
// The maker's DESFire transit card: card state, card and passenger information, two period
// passes, a stored-journeys contract, a transaction counter, a purse, remaining journeys and
// cyclic usage and top-up logs, in one application read with key 1 and written with keys 1
// and 2. The state file's flags say which contracts and values a read fetches.

#include <memory>

#include "Korvel/Layouts/MakerDESFireReader.h"

namespace OrvoDESv2 {

class CardReader : public RFID::MakerDESFireReader {
 public:
  static constexpr const char* TemplateName = "OrvoDESv2";

  CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned aid);
  static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                          unsigned aid);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;
  // A sale and a top-up are each a transaction.
  std::vector<RFID::OneWayCounter> oneWayCounters() const override { return {transactionCounter(false, {"usageLog", "topupLog"})}; }

 private:
  bool readFiles(LinuxLib::VariantMap& data, unsigned usageLogs, unsigned topupLogs);
  bool planFiles(const LinuxLib::VariantMap& data, Plan& plan);
  // False, the error set, when the data give a count of period passes other than the one the
  // read shows for the passes their flags give.
  bool passCountShown(const LinuxLib::VariantMap& data, const Plan& plan);
  // The state file a create leaves: status 1, every flag off.
  static RFID::CardBytes initialState();
  bool writeInitialState();
};

}  // namespace OrvoDESv2
