#include "Korvel/Cards/DunevaLUCv2/Register.h"

#include "Korvel/Cards/DunevaLUCv2/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace DunevaLUCv2 {

void registerLayout() {
  using Factory = RFID::CardReaderFactory;
  Factory::registerTemplate(CardReader::TemplateName,
                            [](std::shared_ptr<NFC::Tag> tag, const Factory::Sams& sams, unsigned /*aid*/) {
                              return CardReader::make(std::move(tag), sams);
                            });
  Factory::registerVersionReader(Factory::UltralightChip::C, &CardReader::readCardVersion);
}

}  // namespace DunevaLUCv2
