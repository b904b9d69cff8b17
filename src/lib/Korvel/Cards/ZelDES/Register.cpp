#include "Korvel/Cards/ZelDES/Register.h"

#include "Korvel/Cards/ZelDES/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace ZelDES {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams, unsigned /*aid*/) {
        return CardReader::make(std::move(tag), sams);
      });
}

}  // namespace ZelDES
