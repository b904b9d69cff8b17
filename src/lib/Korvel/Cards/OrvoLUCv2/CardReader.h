#pragma once
// The maker's second Ultralight EV1 ticket, template "OrvoLUCv2": a common block (pages 4 to
// 10), a flag page naming the live layout (page 11: byte 0 not 0 for B, bytes 1 to 3 zero)
// and the product and usage block held twice, as layout A (pages 12 to 22, MAC page 23) and
// layout B (pages 24 to 34, MAC page 35), each sealed by a 4-byte SAM MAC. OTP byte 0 = 2
// marks the card.
//
// A write rewrites the common block in place, then fills the layout that is not live and its
// MAC, and names the new layout in the flag page last. Broken off before the flag page, the
// card still reads with the layout it had. Only the layouts are protected so: the common
// block has no copy and no MAC, and a write broken off inside it leaves a block that mixes
// the old and the new bytes, read as it stands (the format gives nothing to tell it by).
//
// Create puts the derived password on before the OTP mark and switches the protection on
// last: a create broken off anywhere leaves a ticket the next create completes. On a ticket in
// use it first spoils the live layout's MAC, so that until the flag page names the new layout
// the ticket is refused, never read as its old products beside the new common block.

#include <memory>

#include "Korvel/Cards/OrvoLUC/TicketReader.h"
#include "Korvel/Cards/OrvoLUC/TicketRecord.h"

namespace OrvoLUCv2 {

class CardReader : public OrvoLUC::TicketReader {
 public:
  CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams);

  // OTP byte 0 of an Ultralight card, read without a password; 0 when the READ fails.
  static int readCardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight);

  static constexpr const char* TemplateName = "OrvoLUCv2";
  static constexpr int CardVersion = 2;
  static const OrvoLUC::TicketRecord& commonBlock();
  static const OrvoLUC::TicketRecord& layout();

 protected:
  RFID::DataKeys dataKeys() const override;
  bool readTicket(LinuxLib::VariantMap& data) override;
  bool writeTicket(const LinuxLib::VariantMap& data) override;
  bool createTicket(const LinuxLib::VariantMap& data) override;

 private:
  enum class Layout { A, B };
  // The live layout by the flag page this reader knows (read from the card when it does not
  // know it): any value but 0 names B.
  bool liveLayout(Layout& live);
  // The request, with the zone values of `card` (the active card, or none: a new ticket's)
  // when it still carries the first version's "usageLog/toStopId".
  LinuxLib::VariantMap zonesSettled(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap& card);
  // The mark, then `common` and `sealed` (the layout and its MAC) in both layouts, the live
  // one last.
  bool writeNewTicket(const Bytes& common, const Bytes& sealed);
  // The layout followed by its MAC.
  bool sealLayout(const Bytes& layoutBytes, Bytes& sealed);
  // The common block in place, the sealed layout into the layout that is not live, then the
  // flag page naming it.
  bool writeIdleLayout(const Bytes& common, const Bytes& sealed, Layout live);
  // The live layout's MAC page written with every bit turned: the ticket reads refused.
  bool unsealLiveLayout();
  // Whether the card already holds `common` and, as its live layout, `layoutBytes`.
  bool holds(const Bytes& common, const Bytes& layoutBytes, Layout live);
};

}  // namespace OrvoLUCv2
