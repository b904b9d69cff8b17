#include "Korvel/Cards/OrvoLUCv2/Register.h"

#include "Korvel/Cards/OrvoLUCv2/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace OrvoLUCv2 {

void registerLayout() {
  using Factory = RFID::CardReaderFactory;
  Factory::registerTemplate(CardReader::TemplateName,
                            [](std::shared_ptr<NFC::Tag> tag, const Factory::Sams& sams,
                               unsigned) -> std::shared_ptr<RFID::CardReader> {
                              return std::make_shared<CardReader>(std::move(tag), sams);
                            });
  Factory::registerVersionReader(Factory::UltralightChip::EV1, &CardReader::readCardVersion);
}

}  // namespace OrvoLUCv2
