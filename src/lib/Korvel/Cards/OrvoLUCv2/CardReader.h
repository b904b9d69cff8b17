#pragma once
// The maker's second Ultralight EV1 ticket, template "OrvoLUCv2": a common block (pages 4 to
// 10), a flag page naming the live layout (page 11: byte 0 not 0 for B) and the product and
// usage block held twice, as layout A (pages 12 to 22, MAC page 23) and layout B (pages 24 to
// 34, MAC page 35), each sealed by a 4-byte SAM MAC. OTP byte 0 = 2 marks the card.
//
// A write fills the layout that is not live and its MAC first, then the common block, and
// names the new layout in the flag page last. Broken off before the flag page, the card still
// reads with the layout it had. The common block has no copy, so this reader seals it: flag
// page bytes 1 to 3 hold the first 3 bytes of the SAM MAC of the 28 common bytes, and a read
// refuses a block that does not match its seal instead of showing fields of two writes.
// Tickets this reader creates are sealed from the start. Readers that leave those bytes 0 (and
// tickets made without a SAM) write no seal; an unsealed block is read unchecked, and its
// first write here seals it.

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
  bool readTicket(LinuxLib::VariantMap& data) override;
  bool writeTicket(const LinuxLib::VariantMap& data) override;
  bool createTicket() override;

 private:
  enum class Layout { A, B };
  // The live layout by the card's flag page: any value but 0 names B.
  bool liveLayout(Layout& live);
  // The request, with the zone values of the active card when it still carries the first
  // version's "usageLog/toStopId".
  LinuxLib::VariantMap zonesSettled(const LinuxLib::VariantMap& data);
  bool writeDefaultData();
  // The layout followed by its MAC.
  bool sealLayout(const Bytes& layoutBytes, Bytes& sealed);
  // The layout with its MAC into the layout that is not live, then the common block, then the
  // flag page naming the layout written, with the block's seal.
  bool writeIdleLayout(const Bytes& common, const Bytes& layoutBytes, Layout& written);
  // The seal of the common block at the start of `common`; zeros without a SAM.
  bool sealOf(const Bytes& common, Bytes& seal);
  // `common` holds the common block and the flag page, as read.
  bool verifySeal(const Bytes& common);
};

}  // namespace OrvoLUCv2
