#pragma once
// Zel's DESFire rail card: card information, holder profile, transfer records, a transaction
// counter and service data, read in plain. Its AES keys are authenticated through the QJ SAM
// with a diversification input from the card; a write updates the profile, counts the
// transaction and returns the QJ SAM's purse signature (SIND) over it.

#include <memory>
#include <optional>

#include "Korvel/Layouts/DESFireLayoutReader.h"
#include "Korvel/Layouts/RecordChanges.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace ZelDES {

class CardReader : public RFID::DESFireLayoutReader {
 public:
  static constexpr const char* TemplateName = "ZelDES";

  // Takes the first QJ SAM of the list, or none.
  CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams);
  static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag,
                                          const RFID::CardReaderFactory::Sams& sams);

  // `topupLogs` is ignored: the card keeps none.
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

  // Issuer centre, key version, then the eight bytes of the card id.
  static Bytes calcDivInput(uint8_t idCenter, uint8_t keyVersion, const Bytes& cardId);

 protected:
  // Refused by name: this side never personalises the card.
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;

 private:
  using VariantMap = LinuxLib::VariantMap;

  bool readFiles(VariantMap& data, unsigned usageLogs);
  bool readFile(const char* reader, uint8_t file, unsigned size, Bytes& bytes);
  bool readCardInfo(VariantMap& data);
  bool readProfileInfo(VariantMap& data);
  static void fillProfile(VariantMap& data, const Bytes& bytes);
  bool readTransferInfo(VariantMap& data, unsigned count);
  bool readCounter(VariantMap& data);
  bool readUtil1(VariantMap& data);

  VariantMap mergeData(const VariantMap& data) const;
  // False (the error set) for data naming the counter otherwise than the card holds it: behind,
  // they were read before another write counted ("the card changed since it was read": the card
  // keeps no trace that tells this write's count from another's); ahead, the card cannot hold it.
  bool counterAsRead(const VariantMap& data);
  // False (the error set, naming the key) when the data change what the write leaves alone.
  bool nothingElseChanged(const VariantMap& data);
  // The profile's 50 bytes when they change the card's; the SIND's amount when one is given,
  // and its transaction type.
  bool planProfile(const VariantMap& merged, std::optional<Bytes>& profile);
  bool sindInputs(const VariantMap& merged, std::optional<uint32_t>& amount, uint8_t& trt);
  bool writeProfileInfo(const Bytes& profile);
  bool debitCounter();
  bool appendSind(VariantMap& merged, uint32_t amount, uint8_t trt);

  uint8_t m_idCenter = 0;
  uint8_t m_keyVersion = 0;
  Bytes m_cardId;
  Bytes m_divInput;
  RFID::UnconfirmedWrite m_unconfirmed{"counter"};
};

}  // namespace ZelDES
