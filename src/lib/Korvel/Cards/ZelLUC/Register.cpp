#include "Korvel/Cards/ZelLUC/Register.h"

#include "Korvel/Cards/ZelLUC/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace ZelLUC {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams,
         unsigned) -> std::shared_ptr<RFID::CardReader> {
        return std::make_shared<CardReader>(std::move(tag), sams);
      });
}

}  // namespace ZelLUC
