#include "Korvel/Cards/OrvoABT/Register.h"

#include "Korvel/Cards/OrvoABT/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace OrvoABT {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName, [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams,
                                   unsigned) { return std::make_shared<CardReader>(std::move(tag), sams); });
}

}  // namespace OrvoABT
