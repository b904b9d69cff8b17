#pragma once
// The TVLMv1 card: card information (version, status, customs id), a usage counter in a value
// file and a cyclic log of entries and exits, in one plain application. It needs no SAM:
// every authentication is key 0 with a clear key, the card master key and the application key
// being settings.

#include <memory>
#include <string>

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

  // A new card gets the card master key and its settings, a used one is formatted with the
  // card master key; then the application. On success the result is read(0, 0)'s.
  std::shared_ptr<RFID::Card> create(bool prePerso) override;
  // The newest `usageLogs` records at most; the top-up count is not used.
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
  // The information file and the counter when they changed, then the log records given.
  std::shared_ptr<RFID::Card> write(const LinuxLib::VariantMap& data) override;

  // The texts of the codes: 1 "active", 2 "blacklisted", any other "available" (stored 0);
  // 0 "entry", any other "exit" (stored 1).
  static std::string statusToStr(unsigned status);
  static unsigned statusFromStr(const std::string& text);
  static std::string typeToStr(unsigned type);
  static unsigned typeFromStr(const std::string& text);

 private:
  bool authenticateWith(const RFID::ClearKeySetting& key);
  bool authenticateWithDefaultKey();

  bool readCardInfo(LinuxLib::VariantMap& data);
  bool readUsageCounter(LinuxLib::VariantMap& data);
  bool readUsageLogs(LinuxLib::VariantMap& data, unsigned count);
  bool readUsageLog(LinuxLib::VariantMap& data, unsigned index);
  bool writeCardInfo(const LinuxLib::VariantMap& data);
  bool writeUsageCounter(const LinuxLib::VariantMap& data);
  bool writeUsageLogs(const LinuxLib::VariantMap& data);
  bool writeUsageLog(const LinuxLib::VariantMap& data, unsigned index);
  bool writeMasterSettings();
  bool formatUsedCard();
  bool writeApplication();
};

}  // namespace TVLMv1
