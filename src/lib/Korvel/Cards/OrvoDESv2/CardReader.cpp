#include "Korvel/Cards/OrvoDESv2/CardReader.h"

#include "Korvel/Cards/OrvoDESv2/Layout.h"

namespace OrvoDESv2 {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned aid)
    : MakerDESFireReader(TemplateName, std::move(tag), std::move(sam), aid ? aid : DefaultAid) {}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                             unsigned aid) {
  return std::make_shared<CardReader>(std::move(tag), std::move(sam), aid);
}

RFID::DataKeys CardReader::dataKeys() const {
  return RFID::DataKeys()
      .add("state", stateLayout().keys())
      .add("info", infoLayout().keys())
      .add("periodPass/0", periodPassLayout().keys())
      .add("periodPass/1", periodPassLayout().keys())
      .add("periodPass/_size")
      .add("storedJourneys", storedJourneysLayout().keys())
      .add("transactionCounter", RFID::valueFileCheck(files(), File::TransactionCounter))
      .add("balance", RFID::valueFileCheck(files(), File::Balance))
      .add("remainingJourneys", RFID::valueFileCheck(files(), File::RemainingJourneys))
      .array("usageLog", usageLogLayout().keys(), LogSizeBits)
      .array("topupLog", topupLogLayout().keys(), LogSizeBits);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned topupLogs) {
  return readCard("Reading Card.", [&](VariantMap& data) { return readFiles(data, usageLogs, topupLogs); });
}

bool CardReader::readFiles(VariantMap& data, unsigned usageLogs, unsigned topupLogs) {
  if (!selectApplication(aid())) return false;
  const unsigned usage = logCount(File::UsageLog, usageLogs);
  const unsigned topup = logCount(File::TopupLog, topupLogs);
  if (!authenticate(Key1) || !readFields(File::State, stateLayout(), "state", data) ||
      !readFields(File::Info, infoLayout(), "info", data))
    return false;
  const auto flag = [&](const char* name) {
    return DESFireLayoutReader::flag(data, std::string("state/cardType/") + name);
  };
  if (flag("hasPeriodPass0")) {
    if (!readFields(File::PeriodPass0, periodPassLayout(), "periodPass/0", data)) return false;
    data.set("periodPass/_size", Variant(1u));
  }
  if (flag("hasPeriodPass1")) {
    if (!readFields(File::PeriodPass1, periodPassLayout(), "periodPass/1", data)) return false;
    data.set("periodPass/_size", Variant(2u));
  }
  if (flag("hasStoredJourneys") &&
      !readFields(File::StoredJourneys, storedJourneysLayout(), "storedJourneys", data))
    return false;
  if (!readValue(File::TransactionCounter, "transactionCounter", data)) return false;
  if (flag("hasEPurse") && !readValue(File::Balance, "balance", data)) return false;
  if (flag("hasStoredJourneys") && !readValue(File::RemainingJourneys, "remainingJourneys", data))
    return false;
  if (usage > 0 && !readLogs(File::UsageLog, usageLogLayout(), "usageLog", usage, data)) return false;
  if (topup > 0 && !readLogs(File::TopupLog, topupLogLayout(), "topupLog", topup, data)) return false;
  return true;
}

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  return writeCard(data, "Writing Card.", [&](const VariantMap& given) { return writeFiles(given); });
}

bool CardReader::writeFiles(const VariantMap& data) {
  // Key 1 writes the state, contract and log files and debits; key 2 alone writes the
  // information file and credits. The information file is a standard one, which the card
  // writes at once: it goes last, so that a failure before it leaves the card as it was.
  // The transaction counter only ever goes down.
  return selectApplication(aid()) && authenticate(Key1) &&
         writeFields("writeCardState", File::State, stateLayout(), "state", data, "") &&
         writeFields("writePeriodPassContract", File::PeriodPass0, periodPassLayout(), "periodPass/0", data,
                     "") &&
         writeFields("writePeriodPassContract2", File::PeriodPass1, periodPassLayout(), "periodPass/1", data,
                     "") &&
         writeFields("writeStoredJourneysContract", File::StoredJourneys, storedJourneysLayout(),
                     "storedJourneys", data, "") &&
         writeValue("writeTransactionCounter", File::TransactionCounter, "transactionCounter", data,
                    {Key1, Key2, false}) &&
         writeValue("writeBalanceValue", File::Balance, "balance", data, {"", Key2}) &&
         writeValue("writeRemainingJourneysValue", File::RemainingJourneys, "remainingJourneys", data,
                    {"", Key2}) &&
         writeLogs("writeUsageLog", File::UsageLog, usageLogLayout(), "usageLog", data, Key1) &&
         writeLogs("writeTopupLog", File::TopupLog, topupLogLayout(), "topupLog", data, Key1) &&
         writeFields("writeCardInfo", File::Info, infoLayout(), "info", data, Key2);
}

std::shared_ptr<RFID::Card> CardReader::createChecked(bool /*prePerso*/, const LinuxLib::VariantMap& data) {
  Personalisation how;
  how.files = files();
  how.initialise = [this] { return writeInitialState(); };
  return thenWrite(personalise(how), data);
}

bool CardReader::writeInitialState() {
  // Status 1, every flag off.
  Bytes state(stateLayout().size(), 0);
  state[0] = 1;
  return writeDataFile(File::State, stateLayout().size(), state, 0, enciphered(), false, {}) &&
         commitTransaction();
}

}  // namespace OrvoDESv2
