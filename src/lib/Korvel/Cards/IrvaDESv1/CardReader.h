#pragma once
// Irva's DESFire stored-value and pass card: card information, holder profile, two products
// with their counters and start dates, a purse, a transaction counter, bus and tram service
// data and cyclic top-up and usage logs, all read in plain. A write is one transaction:
// a top-up that the QJ SAM authorises and MACs (product reload or purse credit/debit), the
// profile, the transaction counter and the top-up record, then the commit.

#include <memory>
#include <optional>

#include "Korvel/Layouts/DESFireLayoutReader.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace IrvaDESv1 {

class CardReader : public RFID::DESFireLayoutReader {
 public:
  static constexpr const char* TemplateName = "IrvaDESv1";

  CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  // The first QJ SAM of the list, or none.
  static std::shared_ptr<NFC::SAM> chooseSam(const RFID::CardReaderFactory::Sams& sams);

  // Does nothing: this side never personalises the card.
  std::shared_ptr<RFID::Card> create(bool prePerso) override;
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
  std::shared_ptr<RFID::Card> write(const LinuxLib::VariantMap& data) override;

 private:
  using VariantMap = LinuxLib::VariantMap;

  bool readFiles(VariantMap& data, unsigned usageLogs, unsigned topupLogs);
  // Reads a whole data file and checks its length; `what` names it in the message.
  bool readFile(const char* reader, const char* what, uint8_t file, unsigned size, Bytes& bytes);
  bool readCardInfo(VariantMap& data);
  bool readCardholderProfile(VariantMap& data);
  bool readCardProducts(VariantMap& data);
  void fillCardProduct(VariantMap& data, const Bytes& productBytes, unsigned index);
  bool readValueFiles(VariantMap& data);
  bool readUtil1File(VariantMap& data);
  bool readLogList(uint8_t file, const RFID::RecordLayout& layout, const char* array, unsigned count,
                   VariantMap& data);
  // Adds the SAM's balance record; false when the SAM cannot give it.
  bool addSamBalance(VariantMap& data);
  // The failure exit: the SAM's balance goes with the error. Returns the empty card.
  std::shared_ptr<RFID::Card> addSamMetadataToError();

  bool writeFiles(VariantMap& data);
  bool applyTopup(const VariantMap& data, const VariantMap& current);
  // The product that differs from the card's bytes (reloaded), none, or -1 on failure.
  std::optional<int> writeCardProducts(const VariantMap& data, uint8_t transType);
  Bytes prepareProductData(const VariantMap& data, const std::string& group);
  bool creditCountFile(const VariantMap& data, const VariantMap& current, unsigned productNr);
  bool creditStartDateFile(const VariantMap& data, const VariantMap& current, unsigned productNr);
  bool creditPurseFile(const VariantMap& data, const VariantMap& current);
  // Asks the QJ SAM to authorise `command`; keeps the top-up signature and gives the MAC.
  bool authoriseReload(const VariantMap& data, uint8_t transType, uint32_t amount, const Bytes& command,
                       Bytes& mac);
  // Moves a value file by the difference of two numbers, with the QJ SAM's reload MAC.
  bool moveByReload(uint8_t file, uint32_t oldValue, uint32_t newValue);
  // Fails when a product counter or start date changed and was not written.
  bool nothingLeftUnwritten(const VariantMap& data, const VariantMap& current);
  bool updateCardholderProfile(const VariantMap& data);
  bool debitCardCounter();
  bool writeTopupLogs(const VariantMap& data);

  Bytes m_topUpSign;
  // The product counters and start dates this write has moved.
  std::vector<std::string> m_movedValues;
};

}  // namespace IrvaDESv1
