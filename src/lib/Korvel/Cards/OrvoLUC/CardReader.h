#pragma once
// The maker's first Ultralight EV1 ticket, template "OrvoLUC": one 80-byte record in pages 4
// to 23 sealed by an 8-byte SAM MAC in pages 24 and 25. A write sends only the pages that
// change, the MAC last, so a write broken off leaves a record whose MAC fails: the ticket
// then reads as an error, never as a mix of old and new fields.

#include <memory>
#include <vector>

#include "Korvel/Cards/OrvoLUC/TicketReader.h"
#include "Korvel/Cards/OrvoLUC/TicketRecord.h"

namespace OrvoLUC {

class CardReader : public TicketReader {
 public:
  CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams);

  static constexpr const char* TemplateName = "OrvoLUC";
  static const TicketRecord& record();

 protected:
  RFID::DataKeys dataKeys() const override;
  bool readTicket(LinuxLib::VariantMap& data) override;
  bool writeTicket(const LinuxLib::VariantMap& data) override;
  bool createTicket(const LinuxLib::VariantMap& data) override;
  bool presentPassword(uint32_t password, uint16_t pack) override;

 private:
  // The record and its MAC, pages 4 to 25.
  bool writeSealed(const Bytes& record);
};

}  // namespace OrvoLUC
