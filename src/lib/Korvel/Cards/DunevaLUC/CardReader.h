#pragma once
// The first Duneva Ultralight C ticket: 26 information bytes, their MAC input closed with two
// zero bytes, the active layout in the last byte of the flag page, no version mark.

#include <memory>

#include "Korvel/Cards/DunevaLUC/TicketReader.h"

namespace DunevaLUC {

class CardReader : public TicketReader {
 public:
  static constexpr const char* TemplateName = "DunevaLUC";

  CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams);
  ~CardReader() override = default;
  static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, const Sams& sams);

  static const Policy& policy();
};

}  // namespace DunevaLUC
