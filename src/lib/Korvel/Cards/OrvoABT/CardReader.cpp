#include "Korvel/Cards/OrvoABT/CardReader.h"

#include "Korvel/Cards/OrvoABT/Layout.h"
#include "Korvel/Layouts/MakerRecords.h"

namespace OrvoABT {

using LinuxLib::Variant;
using LinuxLib::VariantMap;
namespace MakerRecords = RFID::MakerRecords;

namespace {

constexpr uint8_t PiccKeySettings = 0x0B;
const char* const CounterKey = "transactionCounter";

// The card holds limit - counter in the transaction counter's file: a counter above the file's
// limit is refused.
uint32_t storedCounter(uint64_t counter, uint32_t limit) {
  if (counter > limit)
    throw std::invalid_argument("transactionCounter " + std::to_string(counter) + " above its limit " +
                                std::to_string(limit));
  return static_cast<uint32_t>(limit - counter);
}

bool anySam(const RFID::CardReaderFactory::Sams& sams) {
  for (const auto& sam : sams)
    if (sam) return true;
  return false;
}

}  // namespace

std::shared_ptr<NFC::SAM> CardReader::selectSam(const RFID::CardReaderFactory::Sams& sams) {
  return chooseSam(sams);
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams)
    : MakerDESFireReader(TemplateName, std::move(tag), selectSam(sams), Aid),
      m_onlyOtherSams(!selectSam(sams) && anySam(sams)) {}

bool CardReader::samUsable(const char* operation) {
  if (!m_onlyOtherSams) return true;
  setError(operation, "No active SAM: the device has no MIFARE SAM");
  return false;
}

RFID::DataKeys CardReader::dataKeys() const {
  // A card made new holds the limit of the table's counter file.
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    const uint32_t madeLimit = RFID::fileNumbered(files(), File::TransactionCounter).upper;
    return RFID::DataKeys()
        .add("state", MakerRecords::abtState().keys())
        .add("info", MakerRecords::abtInfo().keys())
        .add("actionCounter", RFID::valueFileCheck(files(), File::ActionCounter))
        .add(CounterKey,
             [madeLimit](const Variant& value) {
               const uint64_t counter = RFID::unsignedValue(value, 32);
               storedCounter(counter, madeLimit);
               return Variant(static_cast<unsigned long long>(counter));
             })
        .array("usageLog", MakerRecords::usageRecord().keys(), LogSizeBits)
        .add("", accountTokenLayout().keys())
        .add("", serialNumberLayout().keys());
  }();
  return keys;
}

// ---- Read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned) {
  if (!samUsable("read")) return nullptr;
  return readCard("Reading Card.", [&](VariantMap& data) { return readFiles(data, usageLogs); });
}

bool CardReader::readFiles(VariantMap& data, unsigned usageLogs) {
  if (!selectApplication(aid())) return false;
  NFC::DESFire::FileSettings counter;
  m_counterLimit =
      getFileSettings(File::TransactionCounter, counter) ? counter.upperLimit : DefaultCounterLimit;
  // Bounded by the records present, so the log never ends at a missing record, which would
  // end the authentication the token and serial number still need.
  const unsigned usage = logCount(File::UsageLog, usageLogs);
  unsigned stored = 0;
  if (!authenticate(Key1) || !readFields(File::State, MakerRecords::abtState(), "state", data) ||
      !readFields(File::Info, MakerRecords::abtInfo(), "info", data) ||
      !readValue(File::ActionCounter, "actionCounter", data) ||
      !readValueFile(File::TransactionCounter, stored, enciphered()))
    return false;
  data.set(CounterKey, Variant(m_counterLimit - stored));
  if (!readLogs(File::UsageLog, MakerRecords::usageRecord(), "usageLog", usage, data) ||
      !readFields(File::AccountToken, accountTokenLayout(), "", data))
    return false;
  data[std::string("sn")] = Variant();
  return readFields(File::SerialNumber, serialNumberLayout(), "", data);
}

// ---- Write ----

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  if (!samUsable("write")) return nullptr;
  return writeCard(data, "Writing Card.", [this](const VariantMap& given, Plan& plan) { return planFiles(given, plan); });
}

bool CardReader::planFiles(const VariantMap& data, Plan& plan) {
  // The information, account-token and serial-number files are standard ones, which the card
  // writes at once: they go last, so that a failure before them leaves the card as it was.
  plan.add("write", [this] { return selectApplication(aid()); });
  return planFields(plan, "writeCardState", File::State, MakerRecords::abtState(), "state", data, Key1) &&
         planValue(plan, "writeActionCounter", File::ActionCounter, "actionCounter", data, {Key1, Key1}) &&
         planTransactionCounter(data, plan) &&
         planLogs(plan, "writeUsageLog", File::UsageLog, MakerRecords::usageRecord(), "usageLog", data, Key1) &&
         planFields(plan, "writeCardInfo", File::Info, MakerRecords::abtInfo(), "info", data, Key2) &&
         planFields(plan, "writeABT", File::AccountToken, accountTokenLayout(), "", data, Key2) &&
         planFields(plan, "writeSN", File::SerialNumber, serialNumberLayout(), "", data, Key2);
}

bool CardReader::planTransactionCounter(const VariantMap& data, Plan& plan) {
  // The card holds limit - counter: a higher counter is a debit; a lower one a credit, which
  // the file refuses. A new card's file is made with the table's limit.
  return guarded("writeTransactionCounter", [&] {
    if (!data.exists(CounterKey)) return true;
    const uint32_t limit =
        plan.base() ? m_counterLimit : RFID::fileNumbered(files(), File::TransactionCounter).upper;
    const auto stored = [limit](const VariantMap& record) {
      return storedCounter(fieldValue(record, CounterKey, 32), limit);
    };
    std::optional<uint32_t> known;
    if (plan.base() && plan.base()->exists(CounterKey)) known = stored(*plan.base());
    // The counter only ever goes up: the stored value only ever down.
    planMove(plan, "writeTransactionCounter", File::TransactionCounter, stored(data), known, {Key1, Key1, false},
             CounterKey);
    return true;
  });
}

// ---- Create ----

std::shared_ptr<RFID::Card> CardReader::createChecked(bool /*prePerso*/, const VariantMap& data) {
  Personalisation how;
  how.files = files();
  how.checkPreparedCard = false;
  how.clearCacheFirst = true;
  how.piccKeySettings = PiccKeySettings;
  return personalise(how, data, [this](const VariantMap& given, Plan& plan) { return planFiles(given, plan); });
}

}  // namespace OrvoABT
