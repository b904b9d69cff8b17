#include "Korvel/Cards/EMV/Register.h"

#include "Korvel/Cards/EMV/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace EMV {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams,
         unsigned) -> std::shared_ptr<RFID::CardReader> {
        return CardReader::make(std::move(tag), RFID::CardReaderFactory::firstSam(sams));
      });
}

}  // namespace EMV
