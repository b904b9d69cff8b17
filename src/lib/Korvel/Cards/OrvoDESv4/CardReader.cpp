#include "Korvel/Cards/OrvoDESv4/CardReader.h"

#include "Korvel/Cards/OrvoDESv4/Layout.h"
#include "Korvel/Layouts/FieldCodec.h"
#include "Korvel/Layouts/MakerRecords.h"
#include "Korvel/Layouts/RecordChanges.h"

namespace OrvoDESv4 {

using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
namespace MakerRecords = RFID::MakerRecords;

namespace {
constexpr uint8_t PiccKeySettings = 0x0B;
}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned aid)
    : MakerDESFireReader(TemplateName, std::move(tag), std::move(sam), aid ? aid : DefaultAid) {}

RFID::DataKeys CardReader::dataKeys() const {
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    RFID::DataKeys keys;
    keys.add("state", MakerRecords::abtState().keys()).add("info", MakerRecords::abtInfo().keys());
    for (unsigned n = 0; n < 3; ++n) keys.add(productGroup(n), productLayout().keys());
    keys.add("actionCounter", RFID::valueFileCheck(files(), File::ActionCounter))
        .add("balance", RFID::valueFileCheck(files(), File::Balance))
        .add("transactionCounter", RFID::valueFileCheck(files(), File::TransactionCounter))
        .array("usageLog", MakerRecords::usageRecord().keys(), LogSizeBits)
        .array("topupLog", topupLogLayout().keys(), LogSizeBits)
        .add("", accountTokenLayout().keys())
        .add("", serialNumberLayout().keys())
        // The purse and the account token read as {} while their flags are off (readIf).
        .readsEmpty("balance")
        .readsEmpty("accountToken");
    // A capping group of the older data format is left as the card holds it (writeCapping).
    for (const char* group : {"capping-trips", "capping-epurse"})
      keys.add(group, cappingLayout().keys()).add(std::string(group) + "/dailySince");
    return keys;
  }();
  return keys;
}

// ---- Read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned topupLogs) {
  return readCard("Reading Card.", [&](VariantMap& data) { return readFiles(data, usageLogs, topupLogs); });
}

bool CardReader::readIf(bool wanted, const std::function<bool()>& read, VariantMap& data,
                        const std::string& key) {
  if (wanted) return read();
  data[key] = Variant("{}", Variant::Map);
  return true;
}

bool CardReader::readFiles(VariantMap& data, unsigned usageLogs, unsigned topupLogs) {
  if (!selectApplication(aid())) return false;
  const unsigned usage = logCount(File::UsageLog, usageLogs);
  const unsigned topup = logCount(File::TopupLog, topupLogs);
  if (!authenticate(Key1) || !readFields(File::State, MakerRecords::abtState(), "state", data) ||
      !readFields(File::Info, MakerRecords::abtInfo(), "info", data))
    return false;
  for (unsigned n = 0; n < 3; ++n) {
    const std::string group = productGroup(n);
    if (!readIf(
            flag(data, "state/flags/hasProduct" + std::to_string(n)),
            [&] { return readFields(File::Product0 + n, productLayout(), group, data); }, data, group))
      return false;
  }
  if (!readValue(File::ActionCounter, "actionCounter", data) ||
      !readIf(
          flag(data, "state/flags/hasEPurse"), [&] { return readValue(File::Balance, "balance", data); },
          data, "balance") ||
      !readValue(File::TransactionCounter, "transactionCounter", data) ||
      (usage > 0 && !readLogs(File::UsageLog, MakerRecords::usageRecord(), "usageLog", usage, data)) ||
      (topup > 0 && !readLogs(File::TopupLog, topupLogLayout(), "topupLog", topup, data)) ||
      !readIf(
          flag(data, "state/flags/hasAbt"),
          [&] { return readFields(File::AccountToken, accountTokenLayout(), "", data); }, data,
          "accountToken") ||
      !readFields(File::CappingTrips, cappingLayout(), "capping-trips", data) ||
      !readFields(File::CappingPurse, cappingLayout(), "capping-epurse", data))
    return false;
  // Cards personalised before the serial number existed lack its file: the read goes on with
  // the failure recorded.
  data[std::string("sn")] = Variant();
  VariantMap serial;
  if (readFields(File::SerialNumber, serialNumberLayout(), "", serial) &&
      !serial.get("sn").toString().empty())
    data.set("sn", serial.get("sn"));
  return true;
}

// ---- Write ----

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  return writeCard(data, "Writing Card.", [this](const VariantMap& given, Plan& plan) { return planFiles(given, plan); });
}

bool CardReader::planFiles(const VariantMap& data, Plan& plan) {
  // The five flags decide what is sent; all are taken before anything is.
  Flags flags;
  const bool taken = guarded("write", [&] {
    const auto take = [&](const std::string& name) { return RFID::flagValue(data["state/flags/" + name]); };
    flags.purse = take("hasEPurse");
    for (unsigned n = 0; n < 3; ++n) flags.products[n] = take("hasProduct" + std::to_string(n));
    flags.token = take("hasAbt");
    return true;
  });
  // A file a flag leaves out is not written: a change to it cannot reach the card.
  static const std::vector<FlaggedFile> flagged{{"balance", "state/flags/hasEPurse"},
                                                {"accountToken", "state/flags/hasAbt"},
                                                {"product0", "state/flags/hasProduct0"},
                                                {"product1", "state/flags/hasProduct1"},
                                                {"product2", "state/flags/hasProduct2"}};
  return taken && flaggedFilesShown(data, plan, flagged) && planFiles(data, flags, plan);
}

bool CardReader::planFiles(const VariantMap& data, const Flags& flags, Plan& plan) {
  // The information, account-token and serial-number files are standard ones, which the card
  // writes at once: they go last, so that a failure before them leaves the card as it was.
  // The transaction counter only ever goes down.
  plan.add("write", [this] { return selectApplication(aid()); });
  if (!planFields(plan, "writeCardState", File::State, MakerRecords::abtState(), "state", data, Key1)) return false;
  for (unsigned n = 0; n < 3; ++n)
    if (flags.products[n] && !planFields(plan, "writeProductFile", File::Product0 + n, productLayout(),
                                         productGroup(n), data, Key1))
      return false;
  return planValue(plan, "writeActionCounter", File::ActionCounter, "actionCounter", data, {Key1, Key1}) &&
         (!flags.purse || planValue(plan, "writeBalanceValue", File::Balance, "balance", data, {Key1, Key2})) &&
         planValue(plan, "writeTransactionCounter", File::TransactionCounter, "transactionCounter", data,
                   {Key1, Key1, false}) &&
         planLogs(plan, "writeUsageLog", File::UsageLog, MakerRecords::usageRecord(), "usageLog", data, Key1) &&
         planLogs(plan, "writeTopupLog", File::TopupLog, topupLogLayout(), "topupLog", data, Key1) &&
         planCapping(plan, "writeCap0", File::CappingTrips, "capping-trips", data) &&
         planCapping(plan, "writeCap1", File::CappingPurse, "capping-epurse", data) &&
         planFields(plan, "writeCardInfo", File::Info, MakerRecords::abtInfo(), "info", data, Key2) &&
         (!flags.token ||
          planFields(plan, "writeABT", File::AccountToken, accountTokenLayout(), "", data, Key2)) &&
         planSerialNumber(plan, data);
}

bool CardReader::planCapping(Plan& plan, const char* writer, uint8_t file, const std::string& group,
                             const VariantMap& data) {
  if (data.exists(group + "/dailySince")) {
    log(Log::Warning, "Invalid data format in '%s'. Skipping writing.", group.c_str());
    return true;
  }
  return planFields(plan, writer, file, cappingLayout(), group, data, Key1);
}

bool CardReader::planSerialNumber(Plan& plan, const VariantMap& data) {
  return guarded("writeSN", [&] {
    const auto bytes = changedBytes(plan, File::SerialNumber, serialNumberLayout(), "", data);
    if (!bytes) return true;
    plan.add("writeSN", [this, bytes = *bytes] {
      // Cards personalised before the serial number existed get its file on their first write.
      if (!findFileId(File::SerialNumber) && (!authenticateFor(Key0) || !createFiles({serialNumberFile()})))
        return false;
      return authenticateFor(Key2) &&
             writeDataFile(File::SerialNumber, serialNumberLayout().size(), bytes, 0, enciphered(), false, {});
    });
    return true;
  });
}

// ---- Create ----

std::shared_ptr<RFID::Card> CardReader::createChecked(bool /*prePerso*/, const VariantMap& data) {
  Personalisation how;
  how.files = files();
  how.piccKeySettings = PiccKeySettings;
  how.clearCacheFirst = true;
  return personalise(how, data, [this](const VariantMap& given, Plan& plan) { return planFiles(given, plan); });
}

}  // namespace OrvoDESv4
