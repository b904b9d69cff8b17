#pragma once
// The second Duneva Ultralight C ticket: the first one's engine with 28 information bytes
// (the rider type added), the information MAC in its own page, the active layout in the first
// byte of the flag page, the first layout field holding an expiry or a stored value, and lock
// byte 0 marking the version at personalisation. readCardVersion tells the two apart.

#include <memory>

#include "Korvel/Cards/DunevaLUC/TicketReader.h"
#include "NFC/Protocols/Ultralight.h"

namespace DunevaLUCv2 {

class CardReader : public DunevaLUC::TicketReader {
 public:
  static constexpr const char* TemplateName = "DunevaLUCv2";
  static constexpr int FirstVersion = 2, SecondVersion = 5;

  CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams);
  ~CardReader() override = default;
  static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, const Sams& sams);

  static const DunevaLUC::Policy& policy();
  // 5 when lock byte 0 carries the version mark, else 2 (also when page 2 cannot be read).
  static int readCardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight);
};

}  // namespace DunevaLUCv2
