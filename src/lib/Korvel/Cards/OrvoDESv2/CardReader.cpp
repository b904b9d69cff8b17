#include "Korvel/Cards/OrvoDESv2/CardReader.h"

#include <optional>

#include "Korvel/Cards/OrvoDESv2/Layout.h"
#include "Korvel/Layouts/FieldCodec.h"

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
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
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
  }();
  return keys;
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
  return writeCard(data, "Writing Card.", [this](const VariantMap& given, Plan& plan) { return planFiles(given, plan); });
}

bool CardReader::planFiles(const VariantMap& data, Plan& plan) {
  // Key 1 writes the state, contract and log files and debits; key 2 alone writes the
  // information file and credits. The information file is a standard one, which the card
  // writes at once: it goes last, so that a failure before it leaves the card as it was.
  // The transaction counter only ever goes down. Every file whose group or value is given is
  // written, but one a flag of the state leaves out of the read must be shown by it.
  static const std::vector<FlaggedFile> flagged{{"balance", "state/cardType/hasEPurse"},
                                                {"periodPass/0", "state/cardType/hasPeriodPass0"},
                                                {"periodPass/1", "state/cardType/hasPeriodPass1"},
                                                {"storedJourneys", "state/cardType/hasStoredJourneys"},
                                                {"remainingJourneys", "state/cardType/hasStoredJourneys"}};
  if (!flaggedFilesShown(data, plan, flagged) || !passCountShown(data, plan)) return false;
  plan.add("write", [this] { return selectApplication(aid()) && authenticateFor(Key1); });
  return planFields(plan, "writeCardState", File::State, stateLayout(), "state", data, "") &&
         planFields(plan, "writePeriodPassContract", File::PeriodPass0, periodPassLayout(), "periodPass/0", data,
                    "") &&
         planFields(plan, "writePeriodPassContract2", File::PeriodPass1, periodPassLayout(), "periodPass/1",
                    data, "") &&
         planFields(plan, "writeStoredJourneysContract", File::StoredJourneys, storedJourneysLayout(),
                    "storedJourneys", data, "") &&
         planValue(plan, "writeTransactionCounter", File::TransactionCounter, "transactionCounter", data,
                   {Key1, Key2, false}) &&
         planValue(plan, "writeBalanceValue", File::Balance, "balance", data, {"", Key2}) &&
         planValue(plan, "writeRemainingJourneysValue", File::RemainingJourneys, "remainingJourneys", data,
                   {"", Key2}) &&
         planLogs(plan, "writeUsageLog", File::UsageLog, usageLogLayout(), "usageLog", data, Key1) &&
         planLogs(plan, "writeTopupLog", File::TopupLog, topupLogLayout(), "topupLog", data, Key1) &&
         planFields(plan, "writeCardInfo", File::Info, infoLayout(), "info", data, Key2);
}

bool CardReader::passCountShown(const VariantMap& data, const Plan& plan) {
  const std::string countKey = "periodPass/_size";
  if (!data.exists(countKey)) return true;
  // As the flags, given or else as the card holds them, make the read show it.
  std::optional<unsigned> shown;
  for (unsigned pass = 0; pass < 2; ++pass) {
    const std::string flag = "state/cardType/hasPeriodPass" + std::to_string(pass);
    const VariantMap* from = data.exists(flag) ? &data : plan.base();
    if (from && !from->exists(flag)) return true;  // the card as last read does not tell
    try {
      if (from && RFID::flagValue((*from)[flag])) shown = pass + 1;
    } catch (const std::invalid_argument&) {
      return true;  // the state's own encoding refuses it, naming the flag
    }
  }
  const Variant& given = data[countKey];
  if (shown ? RFID::sameValue(given, Variant(*shown)) : given.isNull()) return true;
  setError("write", countKey + ": the read shows " + (shown ? std::to_string(*shown) : std::string("none")) +
                        " for the passes state/cardType/hasPeriodPass0 and state/cardType/hasPeriodPass1 "
                        "give; nothing was written");
  return false;
}

std::shared_ptr<RFID::Card> CardReader::createChecked(bool /*prePerso*/, const VariantMap& data) {
  Personalisation how;
  how.files = files();
  how.initialise = [this] { return writeInitialState(); };
  how.startsWith[File::State] = initialState();
  return personalise(how, data, [this](const VariantMap& given, Plan& plan) { return planFiles(given, plan); });
}

RFID::CardBytes CardReader::initialState() {
  // Status 1, every flag off.
  RFID::CardBytes state(stateLayout().size(), 0);
  state[0] = 1;
  return state;
}

bool CardReader::writeInitialState() {
  return writeDataFile(File::State, stateLayout().size(), initialState(), 0, enciphered(), false, {});
}

}  // namespace OrvoDESv2
