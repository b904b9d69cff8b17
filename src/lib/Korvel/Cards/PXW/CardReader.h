#pragma once
// A DESFire card that carries several layouts side by side, each in an application of its
// own. This reader works at the card level only: create prepares the card (format, key
// settings, card master key in clear, never through a SAM), read lists the applications with
// the template of each, and write adds applications through the readers of their templates.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Korvel/Readers/CardReaderFactory.h"
#include "Korvel/Readers/DESFireCardReader.h"

namespace PXW {

class CardReader : public RFID::DESFireCardReader {
 public:
  static constexpr const char* TemplateName = "PXW";

  CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

  // Whether the card has been prepared by create(false).
  static bool identify(const std::shared_ptr<NFC::DESFire>& desfire);
  static std::string applicationName(uint32_t aid);

  std::shared_ptr<NFC::SAM> findSAM(int slot) const;
  // Adds one application through its template's reader; the card of that reader's write, or
  // empty with the reason in `failure`.
  std::shared_ptr<RFID::Card> createApplication(const std::string& templateName, uint32_t aid,
                                                std::shared_ptr<NFC::SAM> sam, std::string& failure);
  std::shared_ptr<RFID::Card> createApplication(const std::string& templateName, uint32_t aid,
                                                std::shared_ptr<NFC::SAM> sam);

 protected:
  // Prepares the card level, then adds the applications the data name as a write does; an
  // entry the request alone keeps from being added is refused before the card changes.
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  // Answers per entry ("templates/<i>/result") and fails when any entry was not added.
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& request) override;
  RFID::DataKeys dataKeys() const override;
  // Each entry of a write is answered on its own, a refused one among those added.
  bool writeChecksValues() const override { return false; }
  MadeShown showsMade() override;

 private:
  // Formats the card opened with `current`, then gives it the prepared card's settings and key
  // (m_madeKey).
  bool makeCardLevel(const NFC::Bytes& current);
  // Whether the card lists the application.
  bool listed(uint32_t aid);
  // Whether the card, asked, holds no application `aid` (deleted when it listed one); false
  // when it could not be asked or the deletion failed, the error set.
  bool removedIfListed(uint32_t aid);
  // Deletes an application with the card master key (or the default key of a card prepared
  // without one).
  bool deleteWithMasterKey(uint32_t aid);
  // The first entry of a request that its data alone keep from being added (no layout serves
  // its template, its AID is none, no SAM is where it names one), as "<key>: <reason>"; none
  // when every entry may be tried. Nothing is sent to find it.
  std::optional<std::string> firstRefusedEntry(const LinuxLib::VariantMap& request) const;
  // The reason an entry of a write request is not added, or empty when it is.
  std::string addEntry(const LinuxLib::VariantMap& request, const std::string& entry,
                       LinuxLib::VariantMap& result);

  RFID::CardReaderFactory::Sams m_sams;
  // The card master key the running create gives the card.
  NFC::Bytes m_madeKey;
};

}  // namespace PXW
