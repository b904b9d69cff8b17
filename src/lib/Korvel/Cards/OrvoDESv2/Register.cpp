#include "Korvel/Cards/OrvoDESv2/Register.h"

#include "Korvel/CardReaderFactory.h"
#include "Korvel/Cards/OrvoDESv2/CardReader.h"

namespace OrvoDESv2 {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams, unsigned aid) {
        return CardReader::make(std::move(tag), CardReader::chooseSam(sams), aid);
      });
}

}  // namespace OrvoDESv2
