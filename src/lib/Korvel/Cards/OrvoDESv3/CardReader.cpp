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
  RFID::DataKeys keys;
  keys.add("state", stateLayout().keys()).add("info", infoLayout().keys());
  for (unsigned n = 0; n < 3; ++n) keys.add(productGroup(n), productLayout().keys());
  return keys.add("balance", RFID::valueFileCheck(files(), File::Balance))
      .add("transactionCounter", RFID::valueFileCheck(files(), File::TransactionCounter))
      .array("usageLog", RFID::MakerRecords::usageRecord().keys(), LogSizeBits)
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
  return writeCard(data, "Writing Card.", [&](const VariantMap& given) { return writeFiles(given); });
}

bool CardReader::writeFiles(const VariantMap& data) {
  // The information file is a standard one, which the card writes at once: it goes last, so
  // that a failure before it leaves the card as it was. The transaction counter only ever
  // goes down.
  if (!selectApplication(aid()) ||
      !writeFields("writeCardState", File::State, stateLayout(), "state", data, Key1))
    return false;
  for (unsigned n = 0; n < 3; ++n)
    if (!writeFields("writeProductFile", File::Product0 + n, productLayout(), productGroup(n), data, Key1))
      return false;
  return writeValue("writeBalanceValue", File::Balance, "balance", data, {Key1, Key2}) &&
         writeValue("writeTransactionCounter", File::TransactionCounter, "transactionCounter", data,
                    {Key1, Key1, false}) &&
         writeLogs("writeUsageLog", File::UsageLog, RFID::MakerRecords::usageRecord(), "usageLog", data,
                   Key1) &&
         writeLogs("writeTopupLog", File::TopupLog, topupLogLayout(), "topupLog", data, Key1) &&
         writeFields("writeCardInfo", File::Info, infoLayout(), "info", data, Key2);
}

std::shared_ptr<RFID::Card> CardReader::createChecked(bool /*prePerso*/, const LinuxLib::VariantMap& data) {
  Personalisation how;
  how.files = files();
  how.piccKeySettings = PiccKeySettings;
  return thenWrite(personalise(how), data);
}

}  // namespace OrvoDESv3
