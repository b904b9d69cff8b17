#include "Korvel/Cards/IrvaDESv1/Register.h"

#include "Korvel/Cards/IrvaDESv1/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace IrvaDESv1 {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams, unsigned /*aid*/) {
        return CardReader::make(std::move(tag), CardReader::chooseSam(sams));
      });
}

}  // namespace IrvaDESv1
