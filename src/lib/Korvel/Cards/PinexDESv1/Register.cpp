#include "Korvel/Cards/PinexDESv1/Register.h"

#include "Korvel/Cards/PinexDESv1/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "Korvel/Readers/SamKinds.h"

namespace PinexDESv1 {

void registerLayout() {
  RFID::CardReaderFactory::registerTemplate(
      CardReader::TemplateName,
      [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams,
         unsigned aid) -> std::shared_ptr<RFID::CardReader> {
        // The card's keys live in a MIFARE SAM; a QJ SAM ahead of it in the list cannot serve them.
        std::shared_ptr<NFC::SAM> sam;
        for (const auto& candidate : sams)
          if (RFID::asMifareSAM(candidate)) {
            sam = candidate;
            break;
          }
        return std::make_shared<CardReader>(std::move(tag), std::move(sam), aid != 0 ? aid : CardReader::DefaultAid);
      });
}

}  // namespace PinexDESv1
