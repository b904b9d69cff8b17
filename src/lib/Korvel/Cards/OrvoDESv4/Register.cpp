#include "Korvel/Cards/OrvoDESv4/Register.h"

#include "Korvel/CardReaderFactory.h"
#include "Korvel/Cards/OrvoDESv4/CardReader.h"

namespace OrvoDESv4 {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams, unsigned aid) {
        return std::make_shared<CardReader>(std::move(tag), CardReader::chooseSam(sams), aid);
      });
}

}  // namespace OrvoDESv4
