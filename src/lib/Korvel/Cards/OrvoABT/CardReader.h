#pragma once
// The maker's DESFire card for account-based ticketing: card state and information, an action
// counter, a transaction counter kept down-counting from a limit, a usage log, an account
// token and a serial number, in application 0xA9C005. It needs a MIFARE SAM; a device whose
// SAMs are all of other kinds gets a clear error instead of the development mode.

#include <memory>

#include "Korvel/Layouts/MakerDESFireReader.h"

namespace OrvoABT {

class CardReader : public RFID::MakerDESFireReader {
 public:
  static constexpr const char* TemplateName = "OrvoABT";

  CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

  // The first MIFARE SAM of the list, local or remote, else none.
  static std::shared_ptr<NFC::SAM> selectSam(const RFID::CardReaderFactory::Sams& sams);
  // The counter's limit, set by each read from the card's file settings.
  uint32_t getTransCounterUpperLimit() const { return m_counterLimit; }

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;
  // Each tap is a transaction.
  std::vector<RFID::OneWayCounter> oneWayCounters() const override { return {transactionCounter(true, {"usageLog"})}; }

 private:
  // False, with the error, when the device has SAMs but none this layout can use.
  bool samUsable(const char* operation);
  bool readFiles(LinuxLib::VariantMap& data, unsigned usageLogs);
  bool planFiles(const LinuxLib::VariantMap& data, Plan& plan);
  bool planTransactionCounter(const LinuxLib::VariantMap& data, Plan& plan);

  bool m_onlyOtherSams;
  uint32_t m_counterLimit = 0;
};

}  // namespace OrvoABT
