#include "Korvel/Cards/DunevaLUC/CardReader.h"

#include "Korvel/Cards/DunevaLUC/Fields.h"

namespace DunevaLUC {

const Policy& CardReader::policy() {
  static const Policy first{TemplateName, 26, 39, ticketFields("contract/contractExpirationDateTime", false), false};
  return first;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams) : TicketReader(policy(), std::move(tag), sams) {}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, const Sams& sams) {
  return std::make_shared<CardReader>(std::move(tag), sams);
}

}  // namespace DunevaLUC
