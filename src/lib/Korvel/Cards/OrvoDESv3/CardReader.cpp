#include "Korvel/Cards/OrvoDESv3/CardReader.h"

#include "Korvel/Cards/OrvoDESv3/Layout.h"
#include "Korvel/Layouts/MakerRecords.h"

namespace OrvoDESv3 {

using LinuxLib::VariantMap;

namespace {
// Master key changeable, free listing, applications only with the master key, configuration
// changeable.
constexpr uint8_t PiccKeySettings = 0x0B;
}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned aid)
    : MakerDESFireReader(TemplateName, std::move(tag), std::move(sam), aid ? aid : DefaultAid) {}

RFID::DataKeys CardReader::dataKeys() const {
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    RFID::DataKeys keys;
    keys.add("state", stateLayout().keys()).add("info", infoLayout().keys());
    for (unsigned n = 0; n < 3; ++n) keys.add(productGroup(n), productLayout().keys());
    return keys.add("balance", RFID::valueFileCheck(files(), File::Balance))
        .add("transactionCounter", RFID::valueFileCheck(files(), File::TransactionCounter))
        .array("usageLog", RFID::MakerRecords::usageRecord().keys(), LogSizeBits)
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
  for (unsigned n = 0; n < 3; ++n)
    if (flag(data, "state/flags/hasProduct" + std::to_string(n)) &&
        !readFields(File::Product0 + n, productLayout(), productGroup(n), data))
      return false;
  if (flag(data, "state/flags/hasEPurse") && !readValue(File::Balance, "balance", data)) return false;
  return readValue(File::TransactionCounter, "transactionCounter", data) &&
         (usage == 0 ||
          readLogs(File::UsageLog, RFID::MakerRecords::usageRecord(), "usageLog", usage, data)) &&
         (topup == 0 || readLogs(File::TopupLog, topupLogLayout(), "topupLog", topup, data));
}

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  return writeCard(data, "Writing Card.", [this](const VariantMap& given, Plan& plan) { return planFiles(given, plan); });
}

bool CardReader::planFiles(const VariantMap& data, Plan& plan) {
  // The information file is a standard one, which the card writes at once: it goes last, so
  // that a failure before it leaves the card as it was. The transaction counter only ever
  // goes down. A file a flag of the state leaves out of the read must be shown by it.
  static const std::vector<FlaggedFile> flagged{{"balance", "state/flags/hasEPurse"},
                                                {"product0", "state/flags/hasProduct0"},
                                                {"product1", "state/flags/hasProduct1"},
                                                {"product2", "state/flags/hasProduct2"}};
  if (!flaggedFilesShown(data, plan, flagged)) return false;
  plan.add("write", [this] { return selectApplication(aid()); });
  if (!planFields(plan, "writeCardState", File::State, stateLayout(), "state", data, Key1)) return false;
  for (unsigned n = 0; n < 3; ++n)
    if (!planFields(plan, "writeProductFile", File::Product0 + n, productLayout(), productGroup(n), data, Key1))
      return false;
  return planValue(plan, "writeBalanceValue", File::Balance, "balance", data, {Key1, Key2}) &&
         planValue(plan, "writeTransactionCounter", File::TransactionCounter, "transactionCounter", data,
                   {Key1, Key1, false}) &&
         planLogs(plan, "writeUsageLog", File::UsageLog, RFID::MakerRecords::usageRecord(), "usageLog", data,
                  Key1) &&
         planLogs(plan, "writeTopupLog", File::TopupLog, topupLogLayout(), "topupLog", data, Key1) &&
         planFields(plan, "writeCardInfo", File::Info, infoLayout(), "info", data, Key2);
}

std::shared_ptr<RFID::Card> CardReader::createChecked(bool /*prePerso*/, const VariantMap& data) {
  Personalisation how;
  how.files = files();
  how.piccKeySettings = PiccKeySettings;
  return personalise(how, data, [this](const VariantMap& given, Plan& plan) { return planFiles(given, plan); });
}

}  // namespace OrvoDESv3
