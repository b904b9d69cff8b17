#pragma once
// The academic cards' access application ("VeltroAcc"): reading it proves that the card
// belongs to the scheme, by one authentication of its key 0 with the application key, a
// clear key kept as a setting. Nothing is read from or written to files.

#include <memory>

#include "Korvel/Layouts/ClearKeySetting.h"
#include "Korvel/Layouts/DESFireLayoutReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace VeltroAcc {

// The setting "veltroAccApplicationKey".
RFID::ClearKeySetting& applicationKey();

class CardReader : public RFID::DESFireLayoutReader {
 public:
  static constexpr const char* TemplateName = "VeltroAcc";
  static constexpr unsigned Aid = 0xF1EEF0;

  // The first MIFARE SAM of the list, else none.
  CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams);

  // "accessGranted" true when the key is accepted. The counts are not used.
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

 protected:
  // Checks that the application is there and takes the key; changes nothing on the card.
  // Without a SAM it fails ("No active SAM") without a card command.
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  // Selects the application and sends nothing else: the record read, given back, is kept as
  // the card's; any change fails naming its first key.
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;

 private:
  bool checkAccess();
};

}  // namespace VeltroAcc
