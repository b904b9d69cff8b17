#include "Korvel/Cards/DunevaDES/Register.h"

#include "Korvel/Cards/DunevaDES/CardReader.h"
#include "Korvel/Layouts/MakerDESFireReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace DunevaDES {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams, unsigned /*aid*/) {
        // The first MIFARE SAM, else none.
        return CardReader::make(std::move(tag), RFID::MakerDESFireReader::chooseSam(sams));
      });
}

}  // namespace DunevaDES
