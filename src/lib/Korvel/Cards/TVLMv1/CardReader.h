#pragma once
// The TVLMv1 card: card information (version, status, customs id), a usage counter in a value
// file and a cyclic log of entries and exits, in one plain application. It needs no SAM:
// every authentication is key 0 with a clear key, the card master key and the application key
// being settings.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Korvel/Layouts/ClearKeySetting.h"
#include "Korvel/Layouts/DESFireLayoutReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace TVLMv1 {

// The settings "tvlmCardMasterKey" and "tvlmApplicationKey".
RFID::ClearKeySetting& cardMasterKey();
RFID::ClearKeySetting& applicationKey();

class CardReader : public RFID::DESFireLayoutReader {
 public:
  static constexpr const char* TemplateName = "TVLMv1";
  static constexpr unsigned Aid = 0xAADE01;

  // The SAM list is not used.
  CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams);

  // The newest `usageLogs` records at most; the top-up count is not used.
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

  // The texts of the codes: 1 "active", 2 "blacklisted", any other "available" (stored 0);
  // 0 "entry", any other "exit" (stored 1).
  static std::string statusToStr(unsigned status);
  static unsigned statusFromStr(const std::string& text);
  static std::string typeToStr(unsigned type);
  static unsigned typeFromStr(const std::string& text);

 protected:
  // A new card gets the card master key and its settings, a used one is formatted with the
  // card master key; then the application with the data. On success the result is read(0, 0)'s.
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  // The information file and the counter when they changed, then the log entries given that
  // the card does not hold yet.
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;
  // The usage counter counts up, one each entry of the usage log.
  std::vector<RFID::OneWayCounter> oneWayCounters() const override {
    return {{"writeUsageCounter", "usageCounter", true, {"usageLog"}}};
  }

 private:
  bool authenticateWith(const RFID::ClearKeySetting& key);
  bool authenticateWithDefaultKey();

  bool readCardInfo(LinuxLib::VariantMap& data);
  bool readUsageCounter(LinuxLib::VariantMap& data);
  bool readUsageLogs(LinuxLib::VariantMap& data, unsigned count);
  bool readUsageLog(LinuxLib::VariantMap& data, unsigned index);
  // Every key label is the application key.
  bool authenticateKey(const std::string& label) override;
  bool planFiles(const LinuxLib::VariantMap& data, Plan& plan);
  // False (the error set, naming the key) when the data give a key that is no field.
  bool nothingElseChanged(const LinuxLib::VariantMap& data, const Plan& plan);
  bool planCardInfo(const LinuxLib::VariantMap& data, Plan& plan);
  bool planUsageLogs(const LinuxLib::VariantMap& data, Plan& plan);
  bool writeMasterSettings();
  bool formatUsedCard();
  // The application and its files, which take the plan as their first contents under the
  // application's default key; its own key goes in last, so that no read opens the
  // application before it holds them.
  bool writeApplication(const Plan& plan);
};

}  // namespace TVLMv1
