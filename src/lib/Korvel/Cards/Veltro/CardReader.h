#pragma once
// The academic student card ("Veltro") and staff card ("VeltroFac").

#include "Korvel/Cards/Veltro/ProfileCardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace Veltro {

class CardReader : public ProfileCardReader {
 public:
  static constexpr const char* TemplateName = "Veltro";
  // The first MIFARE SAM of the list, else none (development card).
  CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams);
};

}  // namespace Veltro

namespace VeltroFac {

class CardReader : public Veltro::ProfileCardReader {
 public:
  static constexpr const char* TemplateName = "VeltroFac";
  CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams);
};

}  // namespace VeltroFac
