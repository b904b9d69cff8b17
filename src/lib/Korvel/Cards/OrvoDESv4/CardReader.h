#pragma once
// The third generation of the maker's DESFire transit card: the second generation's files
// plus an action counter, an account token, daily capping of trips and purse and a serial
// number. The state file's flags say which products, purse and token a read fetches and a
// write sends.

#include <memory>

#include "Korvel/Layouts/MakerDESFireReader.h"

namespace OrvoDESv4 {

class CardReader : public RFID::MakerDESFireReader {
 public:
  static constexpr const char* TemplateName = "OrvoDESv4";

  CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned aid);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;
  // A sale is a transaction; a top-up entry counts none.
  std::vector<RFID::OneWayCounter> oneWayCounters() const override { return {transactionCounter(false, {"usageLog"})}; }

 private:
  struct Flags {
    bool purse = false, token = false;
    bool products[3] = {false, false, false};
  };

  bool readFiles(LinuxLib::VariantMap& data, unsigned usageLogs, unsigned topupLogs);
  // A file the flags leave out reads as an empty group.
  bool readIf(bool wanted, const std::function<bool()>& read, LinuxLib::VariantMap& data,
              const std::string& key);
  bool planFiles(const LinuxLib::VariantMap& data, Plan& plan);
  // The files the flags give, those an earlier check has not refused a change to.
  bool planFiles(const LinuxLib::VariantMap& data, const Flags& flags, Plan& plan);
  bool planCapping(Plan& plan, const char* writer, uint8_t file, const std::string& group,
                   const LinuxLib::VariantMap& data);
  bool planSerialNumber(Plan& plan, const LinuxLib::VariantMap& data);
};

}  // namespace OrvoDESv4
