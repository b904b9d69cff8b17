#include "Korvel/Cards/OrvoDESv1/Register.h"

#include "Korvel/Cards/OrvoDESv1/CardReader.h"

namespace OrvoDESv1 {

void registerLayout() {
  // The application is fixed: the AID the factory passes is not used.
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams, unsigned /*aid*/) {
        return CardReader::make(std::move(tag), RFID::MakerDESFireReader::chooseSam(sams));
      });
}

}  // namespace OrvoDESv1
