#pragma once
// Irva's DESFire stored-value and pass card: card information, holder profile, two products
// with their counters and start dates, a purse, a transaction counter, bus and tram service
// data and cyclic top-up and usage logs, all read in plain. A write is one transaction:
// a top-up that the QJ SAM authorises and MACs (product reload or purse credit/debit), the
// profile, the transaction counter and the top-up record, then the commit.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Korvel/Layouts/DESFireLayoutReader.h"
#include "Korvel/Layouts/RecordChanges.h"
#include "Korvel/Layouts/SamBalance.h"
#include "Korvel/Readers/CardReaderFactory.h"

namespace IrvaDESv1 {

class CardReader : public RFID::DESFireLayoutReader {
 public:
  static constexpr const char* TemplateName = "IrvaDESv1";

  CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  // The first QJ SAM of the list, or none.
  static std::shared_ptr<NFC::SAM> chooseSam(const RFID::CardReaderFactory::Sams& sams);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

 protected:
  // Refused by name, with the SAM's balance: this side never personalises the card.
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;
  // A refusal of the data by the shared checks carries the SAM's balance, as every failure does.
  void addFailureDetails() override { addSamMetadataToError(); }

 private:
  using VariantMap = LinuxLib::VariantMap;

  bool readFiles(VariantMap& data, unsigned usageLogs, unsigned topupLogs);
  // Reads a whole data file and checks its length; `what` names it in the message.
  bool readFile(const char* reader, const char* what, uint8_t file, unsigned size, Bytes& bytes);
  bool readCardInfo(VariantMap& data);
  bool readCardholderProfile(VariantMap& data);
  static void fillCardholderProfile(VariantMap& data, const Bytes& bytes);
  bool readCardProducts(VariantMap& data);
  static void fillCardProduct(VariantMap& data, const Bytes& productBytes, unsigned index);
  bool readValueFiles(VariantMap& data);
  bool readUtil1File(VariantMap& data);
  bool readLogList(uint8_t file, const RFID::RecordLayout& layout, const char* array, unsigned count,
                   VariantMap& data);
  // The SAM's balance record; false when the SAM cannot give it.
  bool samBalance(RFID::SamBalance& balance);
  // Adds the SAM's balance record; false when the SAM cannot give it.
  bool addSamBalance(VariantMap& data);
  // The failure exit: the SAM's balance goes with the error, unless the SAM's server has just
  // left a call unanswered (it is not asked again). Returns the empty card.
  std::shared_ptr<RFID::Card> addSamMetadataToError();

  // What one write sends, worked out and checked before the first command that changes the
  // card or spends the SAM's reload budget.
  struct ValueMove {
    uint8_t file;
    uint32_t from, to;
  };
  struct Reload {
    uint8_t transType;
    uint32_t amount;  // what the SAM is told: a product's price, the purse balance after it
    Bytes command;    // the native command the card receives with the SAM's MAC
  };
  struct WritePlan {
    std::optional<Bytes> profile;  // all 50 bytes; bytes 0-16 and 34-41 are written
    std::optional<Bytes> topupRecord;
    std::string topupGroup;           // the top-up being made: the new entry, else the newest given
    std::optional<unsigned> product;  // the product reloaded, its 32 bytes in productBytes
    Bytes productBytes;
    std::vector<ValueMove> moves;  // product counters and start dates, MACed for a reload
    std::optional<ValueMove> purse;
    std::optional<Reload> reload;
    uint8_t keyVersion = 0;
    Bytes cardId;
    uint32_t samTransSN = 0;  // the top-up's transSN - 1, as the SAM takes it
    // The key of a second top-up entry the card does not hold, beside the one being made:
    // refused, unless the card changed since the data were read (then they give back entries it
    // no longer shows as its newest).
    std::optional<std::string> secondTopup;
    bool changesCard() const { return profile || topupRecord || product || !moves.empty() || purse; }
  };

  bool planWrite(const VariantMap& data, const VariantMap& current, WritePlan& plan);
  // False (the error set, naming the key) when the data change what a write never writes.
  bool nothingElseChanged(const VariantMap& data, const VariantMap& current);
  // False (the error set, naming the key) for a usage entry given that the card does not hold.
  bool addsNoUsageRecord(const VariantMap& data, const VariantMap& current);
  // The top-up entry given that the card does not hold yet (one given ahead of the entries given
  // back): at most one, a second noted in the plan.
  bool planTopupRecord(const VariantMap& data, const VariantMap& current, WritePlan& plan);
  // The card's newest top-up records, read from the card (the last read left its top-up log out).
  bool knownTopups(unsigned wanted, std::vector<Bytes>& known);
  // False (the error set) for a type this side does not know.
  bool transactionType(const VariantMap& data, const std::string& topupGroup, std::optional<uint8_t>& type);
  bool planProduct(const VariantMap& data, const VariantMap& current, std::optional<uint8_t> type,
                   WritePlan& plan);
  Bytes prepareProductData(const VariantMap& data, const std::string& group);
  bool planValueMoves(const VariantMap& data, const VariantMap& current, std::optional<uint8_t> type,
                      WritePlan& plan);
  bool planPurse(const VariantMap& data, const VariantMap& current, std::optional<uint8_t> type,
                 WritePlan& plan);
  bool planReload(const VariantMap& data, std::optional<uint8_t> type, WritePlan& plan);
  bool planProfile(const VariantMap& data, const VariantMap& current, WritePlan& plan);

  // The write's card changes, the commit aside; `paid` tells whether the SAM paid a reload.
  bool carryOut(const WritePlan& plan, bool& paid);
  // The reload (product or purse) and the value moves, the SAM paying last but for the product.
  bool applyTopup(const WritePlan& plan, const std::vector<ValueMove>& moves, bool& paid);
  // After the card's answer to a change of the paid top-up was lost, or a change of it failed at
  // its SAM step before reaching the card: commits what the card holds, reads back what it took
  // and makes the rest again, so that the transaction the write then commits completes it; the
  // SAM pays again only for a top-up that never reached the card. False (the error set) when the
  // card holds none of the write.
  bool takeUpPaidTopup(const WritePlan& plan, unsigned counterBefore);
  bool updateCardholderProfile(const Bytes& profile);
  bool debitCardCounter();
  // Has the QJ SAM authorise the reload (spending its budget) and gives the MAC for the card.
  bool authoriseReload(const WritePlan& plan, Bytes& mac);
  // Moves a value file by the difference of two numbers, with the QJ SAM's reload MAC.
  bool moveByReload(const ValueMove& move);

  // The top-up signature, when the SAM gave one, added to a write's result.
  VariantMap withTopUpSign(VariantMap out);
  // Adds the SAM's balance, makes `out` the active card's data and returns a copy of it.
  std::shared_ptr<RFID::Card> finishWrite(VariantMap out, double start);

  Bytes m_topUpSign;
  RFID::UnconfirmedWrite m_unconfirmed{"counter"};
};

}  // namespace IrvaDESv1
