#pragma once
// The maker's DESFire card products share their keys and their personalisation: one
// application of three keys held in the MIFARE SAM and diversified by the card UID, a card
// master key in the SAM, and a create that turns a new card (or formats a used one) into the
// product, or only adds the application on a card prepared for several layouts. A product
// gives its AID, file table and the few steps of its own.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Korvel/Layouts/DESFireLayoutReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace RFID {

class MakerDESFireReader : public DESFireLayoutReader {
 public:
  // SAM key entries of the maker's scheme, key version 0.
  static constexpr uint8_t TransportKeyEntry = 0x0E;  // new cards and new applications
  static constexpr uint8_t PiccMasterKeyEntry = 0x10;
  static constexpr uint8_t ApplicationMasterKeyEntry = 0x11;
  static constexpr uint8_t ReadKeyEntry = 0x12;   // application key 1
  static constexpr uint8_t WriteKeyEntry = 0x13;  // application key 2
  // Key labels of the table: application keys 0, 1 and 2.
  static constexpr const char* Key0 = "key0";
  static constexpr const char* Key1 = "key1";
  static constexpr const char* Key2 = "key2";

  // The SAM a product reader uses from the factory's list: the first MIFARE SAM, else none
  // (development mode: the DESFire layer authenticates key 0 with its fallback key).
  static std::shared_ptr<NFC::SAM> chooseSam(const CardReaderFactory::Sams& sams);

  // Registers a product reader made from (tag, SAM, AID) under its TemplateName.
  template <class Reader>
  static void registerProduct() {
    CardReaderFactory::registerTemplate(
        Reader::TemplateName,
        [](std::shared_ptr<NFC::Tag> tag, const CardReaderFactory::Sams& sams, unsigned aid) {
          return std::make_shared<Reader>(std::move(tag), chooseSam(sams), aid);
        });
  }

 protected:
  struct Personalisation {
    std::vector<FileSpec> files;  // in creation order
    // Whether a card prepared for several layouts only gets the application added.
    bool checkPreparedCard = true;
    // The PICC key settings written after the new card master key, when the product sets them.
    std::optional<uint8_t> piccKeySettings;
    // The initial state of the files, or none: made before the application's own keys open it
    // (under its transport keys, key 2 authenticated), or, when only the files are made anew,
    // before the last of them comes back (key 2 authenticated). The data a create is given go
    // in right after it, under the same key, and one commit takes both.
    std::function<bool()> initialise;
    // The bytes the initial state leaves in a data file, for the files it does not leave zeros.
    std::map<uint8_t, CardBytes> startsWith;
    // Whether the caches are dropped right after the SAM check.
    bool clearCacheFirst = false;
    // The SAM entry of the card master key a new card is given.
    uint8_t piccMasterKeyEntry = PiccMasterKeyEntry;
    // The SAM entries whose card master key a used card is formatted with, tried in turn.
    std::vector<uint8_t> formatKeyEntries{PiccMasterKeyEntry};
    // Whether a card that holds the application under the product's own application master key
    // keeps it, its keys and the rest of the card: only the application's files are made anew.
    bool recreateInPlace = false;
  };

  MakerDESFireReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                     unsigned aid);

  unsigned aid() const { return m_aid; }
  // The products' transaction counter ("transactionCounter", moved by "writeTransactionCounter"),
  // one a transaction: counting down, or up as OrvoABT reads it; each new entry of
  // `transactionLogs` is a transaction.
  static OneWayCounter transactionCounter(bool countsUp, std::vector<std::string> transactionLogs) {
    return {"writeTransactionCounter", "transactionCounter", countsUp, std::move(transactionLogs)};
  }

  // The personalising create of a card holding `data`; its result is the product's own
  // read(0, 0). The data are planned by the layout's `planner` against the new card before
  // anything is sent, and every SAM key entry its steps use is checked before the first of them
  // changes the card. The value files are made holding the values given, and the rest of the
  // plan goes in with the initial state, before the card reads: broken off, the card is refused
  // until the next create, never read as a new card without its data. A card that holds the
  // application already and is not made anew takes the data as a write.
  std::shared_ptr<Card> personalise(Personalisation how, const LinuxLib::VariantMap& data,
                                    const Planner& planner);
  // Change the card master key from the transport key to the product's, then log in with it.
  bool writeMasterSettings(const Personalisation& how);
  // Create the application, its files and their initial state, then its keys, and check each
  // new key.
  bool writeApplication(const Personalisation& how);
  // Authenticates a diversified key of the SAM, forced.
  bool authenticateDiversified(uint8_t cardKeyNo, uint8_t entry);
  // The application opens with each of its own keys, as a whole create leaves it.
  bool opensWithItsKeys();
  MadeShown showsMade() override;

 private:
  // Where a create starts from, as the card shows it before anything on it changes.
  enum class Start {
    New,                      // the card master key is the default key
    InUse,                    // formatted first
    Prepared,                 // prepared for several layouts: the application is added
    PreparedWithApplication,  // prepared, and the application is there: nothing to make
    OwnApplication,           // the application under the product's keys: its files made anew
    Unknown,                  // the card could not be told apart: nothing is done
  };
  Start startingPoint(const Personalisation& how);
  enum class CardMasterKey { Opens, Refused, Unknown };
  // Whether the card level opens with a card master key this service puts on a card; Refused
  // only when the card itself refused every one of them.
  CardMasterKey tryCardMasterKey(const Personalisation& how);
  bool opensWithCardMasterKey(const Personalisation& how) {
    return tryCardMasterKey(how) == CardMasterKey::Opens;
  }
  std::vector<SamKeyRef> keysFor(Start from, const Personalisation& how) const;
  bool makeFrom(Start from, const Personalisation& how);
  bool formatCardInUse(const Personalisation& how);
  bool recreateFiles(const Personalisation& how);

  unsigned m_aid;
};

}  // namespace RFID
