#include "Korvel/Cards/Veltro/CardReader.h"

#include "Korvel/Cards/Veltro/ProfileTables.h"
#include "Korvel/Layouts/MakerDESFireReader.h"

namespace Veltro {

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams)
    : ProfileCardReader(studentTable(), std::move(tag), RFID::MakerDESFireReader::chooseSam(sams)) {}

}  // namespace Veltro

namespace VeltroFac {

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams)
    : ProfileCardReader(Veltro::staffTable(), std::move(tag), RFID::MakerDESFireReader::chooseSam(sams)) {}

}  // namespace VeltroFac
