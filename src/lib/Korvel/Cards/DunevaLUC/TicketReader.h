#pragma once
// The Duneva Ultralight C ticket, both versions: a header rewritten in place (block status,
// ticket information and its MAC), a layout flag, and two copies of the changing data
// (contract, counters, last usage), each with its own MAC, which covers the header and the
// flag page too.
//
// A write leaves the old ticket or the new one, wherever it is torn. The header has no copy of
// its own in the format, so before a write changes it, the journal (pages 32 to 39, which the
// ticket leaves unused) is made to hold the block status and information the live copy is
// sealed with. The write then rewrites the header, writes the idle copy and its MAC, and flips
// the flag last. A read whose live copy does not verify puts the journal's header back (its
// information MAC made again) when the live copy verifies over it: a write broken off before
// its flag page is undone. Only a MAC that verifies makes a header count, so nothing else is
// ever taken for the ticket.
//
// The TVM SAM (reader slot 0) authenticates the ticket with its key diversified by the UID
// and makes and checks the MACs; the Accreditation SAM (slot 1) gives the offline cipher from
// which create computes the ticket key. Without SAMs the ticket keeps the chip's default key
// and carries zero MACs (development tickets), which nothing checks.
//
// The versions differ only in the facts of their Policy.

#include <memory>
#include <string>
#include <vector>

#include "Korvel/Layouts/FieldCodec.h"
#include "Korvel/Readers/UltralightCCardReader.h"

namespace DunevaLUC {

// One field of the ticket: its offset in the 80 bytes from page 4 (header pages 4-15, then
// the layout data at 48 as if it were layout A) and its key in the card data.
struct TicketField {
  unsigned offset;
  const RFID::FieldCodec* codec;
  const char* key;
};

struct Policy {
  const char* name;
  // Information bytes after the 4-byte header: the MAC follows them.
  unsigned infoSize;
  // The byte of the flag page (page 13, bytes 36-39) whose bit 0 names the active layout.
  unsigned flagByte;
  std::vector<TicketField> fields;
  // Whether personalisation marks the ticket's version in lock byte 0.
  bool marksVersion;
};

class TicketReader : public RFID::UltralightCCardReader {
 public:
  using Sams = std::vector<std::shared_ptr<NFC::SAM>>;

  // SAM slots and entries.
  static constexpr int TvmSlot = 0, AccreditationSlot = 1;
  static constexpr uint8_t AuthenticationEntry = 0x60, AuthenticationVersion = 0x11;
  static constexpr uint8_t MacEntry = 0x61, KeyGenerationEntry = 0x60;
  // Ticket memory.
  static constexpr int HeaderPage = 4, FlagPage = 13, MacPageA = 14, LayoutPageA = 16, LayoutPageB = 24;
  static constexpr int HeaderAreaPages = 12;  // pages 4-15
  static constexpr unsigned HeaderPagesSize = 36, FlagOffset = 36, LayoutOffset = 48, LayoutSize = 32;
  // The journal: the block status and information of the header the live copy is sealed with,
  // kept while a write changes pages 4 to 12.
  static constexpr int JournalPage = 32;
  static constexpr unsigned JournalSize = 32;
  static constexpr unsigned MacSize = 4, MacInputSize = 72, InfoMacInputSize = 28;
  // Configuration written at personalisation: pages from 5 need authentication, reading too.
  static constexpr uint8_t ProtectedFrom = 5;
  static constexpr uint8_t VersionMark = 0x07;

  // `policy`: a version's own, which lasts as long as the program (its keys are built once).
  TicketReader(const Policy& policy, std::shared_ptr<NFC::Tag> tag, const Sams& sams);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
  void resetCardState() override;

  // The ticket key for this UID from the Accreditation SAM's offline cipher (AN10922, 2TDEA).
  bool generateAuthKey(Bytes& key);
  bool generateSignature(Bytes& mac, const Bytes& data);
  bool verifySignature(const Bytes& mac, const Bytes& data);

  // The inputs of the two MACs for a ticket image of 80 bytes from page 4 (the layout data
  // at 48, the flag page as it will be).
  Bytes infoMacInput(const Bytes& image) const;
  Bytes layoutMacInput(const Bytes& image) const;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;

 private:
  std::shared_ptr<NFC::MifareSAM> getSam(int slot) const;
  // Ends an operation that failed. A command the chip refused (or left unanswered) has it
  // woken before the next, which ends its authentication: the next operation authenticates.
  std::shared_ptr<RFID::Card> failed();
  bool authenticate();
  bool authenticateDefault();
  // On a chip the default key does not open: authenticates with `key`, the key a create
  // writes, or with a key a create broken off between its key pages leaves. How many of the
  // key's pages the chip holds (KeyPages: the whole key), or 0 when none of these opens it.
  int openWithNewKey(const Bytes& key);
  // Into `made`: whether the chip holds exactly what a create writes before its key (the
  // version mark where the version has one, `image` in pages 4-31, the configuration). False
  // when a read fails.
  bool madeByCreate(const Bytes& image, bool& made);
  // The header and layout the data give over an empty ticket's (zeros without data), layout B
  // named live; false (the error set) for data that cannot be encoded.
  bool newImage(const LinuxLib::VariantMap& data, Bytes& image);
  // The same sealed, and the layout in both copies: pages 4-31 as a create writes them.
  bool sealNewImage(Bytes& image);
  // Into `image`: the 48 bytes of pages 4-15, then the live copy's 32 layout bytes.
  bool readCardData(Bytes& image);
  // Whether both MACs of `image` verify, its layout being the copy the flag page names.
  bool sealed(const Bytes& image);
  // A write broken off before its flag page, undone: the journal's header put back when the
  // live copy in `image` verifies over it. `area` holds pages 4-15 as read.
  bool recoverTornWrite(const Bytes& area, Bytes& image);
  // The header of `area` replaced by the journal's, its information MAC made again.
  bool journalHeader(const Bytes& area, Bytes& header);
  LinuxLib::VariantMap decodeCardData(const Bytes& image) const;
  Bytes encodeCardData(const LinuxLib::VariantMap& data) const;
  bool unchanged(const Bytes& image) const;
  bool writeCardData(Bytes image);
  bool writeDefaultConfig(const Bytes& key);
  bool writeNewImage(const Bytes& image);
  bool activeIsB(const Bytes& image) const { return image[m_policy.flagByte] & 1; }
  Bytes flagPage(bool b) const;
  bool signImage(Bytes& image);

  const Policy& m_policy;
  std::vector<std::shared_ptr<NFC::MifareSAM>> m_sams;
  bool m_authenticated = false;
  bool m_activeB = false;
  // The ticket as the card holds it after the last read or write: pages 4-15 and the live copy.
  Bytes m_current;
};

}  // namespace DunevaLUC
