#include "Korvel/Cards/Veltro/Register.h"

#include "Korvel/Cards/Veltro/AccessCardReader.h"
#include "Korvel/Cards/Veltro/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace {

// The application is fixed in each reader: the factory's AID is not used.
template <class Reader>
void registerReader() {
  RFID::CardReaderFactory::registerTemplate(
      Reader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams, unsigned)
          -> std::shared_ptr<RFID::CardReader> { return std::make_shared<Reader>(std::move(tag), sams); });
}

}  // namespace

namespace Veltro {
void registerLayout() {
  registerReader<CardReader>();
}
}  // namespace Veltro

namespace VeltroFac {
void registerLayout() {
  registerReader<CardReader>();
}
}  // namespace VeltroFac

namespace VeltroAcc {
void registerLayout() {
  registerReader<CardReader>();
}
}  // namespace VeltroAcc
