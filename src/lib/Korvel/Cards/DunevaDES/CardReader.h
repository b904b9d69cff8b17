#pragma once
// The Duneva customer card: one application (AID 5) on a DESFire EV2 card in EV2 secure
// messaging, read and written with the AppRwLimited key of the MIFARE SAM: card information,
// card state, counters, five contracts, and usage and top-up logs whose top-up records carry
// a 4-byte MAC of the SAM's offline key. Without a SAM, create builds a development card
// holding the data it is given, and top-up MACs are zero.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Korvel/Layouts/RecordLayout.h"
#include "Korvel/Readers/DESFireEV2CardReader.h"

namespace DunevaDES {

class CardReader : public RFID::DESFireEV2CardReader {
 public:
  static constexpr const char* TemplateName = "DunevaDES";
  // The SAM's offline MAC key of top-up records, version 0, no diversification.
  static constexpr uint8_t MacKeyEntry = 0x71;

  CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  ~CardReader() override = default;
  static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

  // The 4-byte MAC of `data`; four zero bytes without a SAM.
  bool generateSignature(std::vector<uint8_t>& mac, const std::vector<uint8_t>& data);
  // Checks a 4-byte MAC of `data`; accepts anything without a SAM.
  bool verifySignature(const std::vector<uint8_t>& mac, const std::vector<uint8_t>& data);

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;

 private:
  bool openSession();
  bool readFields(uint8_t file, unsigned size, const RFID::RecordLayout& layout, const std::string& group,
                  LinuxLib::VariantMap& data);
  bool readCardInfo(LinuxLib::VariantMap& data);
  bool readCardState(LinuxLib::VariantMap& data);
  bool readCardCounters(LinuxLib::VariantMap& data);
  bool readContracts(LinuxLib::VariantMap& data);
  bool readUsageLogs(LinuxLib::VariantMap& data, unsigned count);
  bool readTopupLogs(LinuxLib::VariantMap& data, unsigned count);
  // One record per loop turn; `found` false once the card holds no more.
  bool readUsageLog(LinuxLib::VariantMap& data, unsigned n, bool& found);
  bool readTopupLog(LinuxLib::VariantMap& data, unsigned n, bool& found);
  bool readLogs(LinuxLib::VariantMap& data, const std::string& array, unsigned count,
                bool (CardReader::*readOne)(LinuxLib::VariantMap&, unsigned, bool&));
  bool readLogRecord(uint8_t file, unsigned n, bool& found, std::vector<uint8_t>& record);

  // What one write or create sends, worked out (encoded, MACed, compared with the card) before
  // the first command that changes the card.
  struct WritePlan {
    struct DataWrite {
      uint8_t file;
      unsigned offset;
      std::vector<uint8_t> bytes;
    };
    std::vector<DataWrite> data;  // info, counters, state, then the contracts that change
    std::vector<std::vector<uint8_t>> usageRecords, topupRecords;  // the new entries, in order
    // The writer and the key of the first sign that the data were read from an older state of
    // the card, refused once they are all planned.
    std::optional<std::pair<std::string, std::string>> changedSinceRead;
    bool empty() const { return data.empty() && usageRecords.empty() && topupRecords.empty(); }
  };
  // Planned against `base`, the card as last read (the active card's), or, without one,
  // against a new card: its files zeros and its logs empty. Against a card, the data are then
  // judged against it: planned on an older reading (a log given back that is not its newest,
  // the transaction counter behind it, or at it with a new entry), they are refused, "the card
  // changed since it was read".
  bool planWrite(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap* base, WritePlan& plan);
  // The steps of the data, every value checked, before they are judged against the card.
  bool planned(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap* base, WritePlan& plan);
  // False (the error set, naming the key) when the data give a key that is no field.
  bool nothingElseChanged(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap* base);
  bool planFields(const char* writer, uint8_t file, const RFID::RecordLayout& layout,
                  const std::string& group, const LinuxLib::VariantMap& data,
                  const LinuxLib::VariantMap* base, WritePlan& plan);
  // Each contract given whose 23 bytes differ from the file as last read, the file read once.
  bool planContracts(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap* base, WritePlan& plan);
  // The entries given that the card does not hold yet, as records (an entry given behind one
  // given back is not new); entries given back that are not the card's newest are noted in the
  // plan.
  bool planLog(const char* writer, const std::string& array, uint8_t file, const RFID::RecordLayout& layout,
               const LinuxLib::VariantMap& data, const LinuxLib::VariantMap* base, WritePlan& plan,
               std::vector<std::vector<uint8_t>>& records);
  bool carryOut(const WritePlan& plan);
  bool guarded(const char* writer, const std::function<bool()>& body);

  // Formats the card and makes the application holding what the plan sends.
  bool buildDevelopmentCard(const WritePlan& plan);
};

}  // namespace DunevaDES
