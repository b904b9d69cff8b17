#include "Korvel/Cards/PXW/Register.h"

#include "Korvel/Cards/PXW/CardReader.h"

namespace PXW {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName, [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams,
                                   unsigned) { return std::make_shared<CardReader>(std::move(tag), sams); });
}

}  // namespace PXW
