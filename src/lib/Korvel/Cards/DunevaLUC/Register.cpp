#include "Korvel/Cards/DunevaLUC/Register.h"

#include "Korvel/Cards/DunevaLUC/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace DunevaLUC {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams, unsigned /*aid*/) {
        return CardReader::make(std::move(tag), sams);
      });
}

}  // namespace DunevaLUC
