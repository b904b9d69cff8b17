#include "Korvel/SAM/QJMqttAdapter.h"

#include <optional>

#include "Korvel/SAM/SamCommandProtocol.h"
#include "core/String.h"

namespace RFID {

using json = nlohmann::json;
using LinuxLib::String;
using NFC::Bytes;

namespace {

std::string hex(const Bytes& bytes) {
  return SamCommand::toHex(bytes);
}

std::optional<Bytes> hexMember(const json& record, const char* name) {
  if (!record.is_object() || !record.contains(name)) return std::nullopt;
  return SamCommand::fromHex(record.at(name));
}

// The issuer key set a ticket operation works with, joined by the operation's own arguments.
json issuerKeyArgs(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const json& own) {
  json args = {{"IDkey", IDkey}, {"IDcenter", IDcenter}, {"VKSETissuer", VKSETissuer}};
  args.update(own);
  return args;
}

constexpr uint32_t kByte = 0xFF;
constexpr uint32_t kU32 = 0xFFFFFFFF;

}  // namespace

QJMqttAdapter::QJMqttAdapter(MQTT::Client& client, const std::string& topic, const json& info)
    : NFC::QJsam(nullptr, {}), RemoteSam(client, topic, info) {}

int QJMqttAdapter::slot() const {
  return announcedSlot();
}

QJMqttAdapter::ErrorCode QJMqttAdapter::getVersion(Version& version) {
  announcedUid(version.uid);
  announcedProduction(version.prodDay, version.prodMonth, version.prodYear);
  // The SAM wrapper announces the environment byte as "batch".
  if (announcement().is_object() && announcement().contains("batch")) {
    const auto batch = static_cast<uint8_t>(String::toInteger(announcement().at("batch").get<std::string>(), 0));
    version.batchNo.push_back(batch);
    version.environment.push_back(batch);
  }
  if (announcement().is_object() && announcement().contains("mode"))
    version.mode.push_back(static_cast<uint8_t>(String::toInteger(announcement().at("mode").get<std::string>(), 0)));
  announcedVersion(version.majorVersion, version.minorVersion);
  return 0;
}

QJMqttAdapter::ErrorCode QJMqttAdapter::getIssuerKeyVersion(Bytes& out) {
  return forwardForBytes("getIssuerKeyVersion", nullptr, out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::authenticatePICCPart1(uint8_t key, const Bytes& rndB, const Bytes& divinput,
                                                            uint8_t IDcenter, uint8_t VKSETissuer, Bytes& out) {
  return forwardForBytes("authenticatePICCPart1",
                         {{"key", key},
                          {"rndB", hex(rndB)},
                          {"divinput", hex(divinput)},
                          {"IDcenter", IDcenter},
                          {"VKSETissuer", VKSETissuer}},
                         out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::authenticatePICCPart2(const Bytes& encRndAI) {
  return forward("authenticatePICCPart2", {{"encRndAI", hex(encRndAI)}});
}

QJMqttAdapter::ErrorCode QJMqttAdapter::initSAMforCardReload(uint8_t key, const Bytes& rndB, const Bytes& divinput,
                                                           uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                                           Bytes& out) {
  return forwardForBytes("initSAMforCardReload",
                         {{"key", key},
                          {"rndB", hex(rndB)},
                          {"divinput", hex(divinput)},
                          {"IDcenter", IDcenter},
                          {"VKSETissuer", VKSETissuer},
                          {"trt", trt}},
                         out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                                            const Bytes& divinput, const Bytes& transCnt,
                                                            const Bytes& balanceOrPriceAmt, const Bytes& encRndAI,
                                                            const Bytes& nativeCMD, Bytes& out) {
  return forwardForBytes("debitSAMforCardReload",
                         {{"IDcenter", IDcenter},
                          {"VKSETissuer", VKSETissuer},
                          {"trt", trt},
                          {"divinput", hex(divinput)},
                          {"transCnt", hex(transCnt)},
                          {"balanceOrPriceAmt", hex(balanceOrPriceAmt)},
                          {"encRndAI", hex(encRndAI)},
                          {"nativeCMD", hex(nativeCMD)}},
                         out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::verifyMAC(const Bytes& data) {
  return forward("verifyMac", {{"data", hex(data)}});
}

QJMqttAdapter::ErrorCode QJMqttAdapter::generateMACforReload(const Bytes& data, Bytes& mac) {
  return forwardForBytes("generateMACforReload", {{"data", hex(data)}}, mac);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::generateMAC(const Bytes& data, Bytes& mac) {
  return forwardForBytes("generateMac", {{"data", hex(data)}}, mac);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::getSind(const SindRequest& request, SindResponse& response) {
  json data;
  const ErrorCode status = forward("getSind",
                                   {{"idCenter", request.idCenter},
                                    {"vkset", request.vkset},
                                    {"trt", request.trt},
                                    {"idEp", hex(request.idEp)},
                                    {"ntEp", request.ntEp},
                                    {"mDa", request.mDa},
                                    {"balEp", request.balEp}},
                                   data);
  if (status) return status;
  // Field by field, in the record's order: a bad one ends the reading.
  auto byteField = [&](const char* name, uint8_t& field) {
    const auto value = wholeNumber(data, name, kByte);
    if (value) field = static_cast<uint8_t>(*value);
    return value.has_value();
  };
  auto u32Field = [&](const char* name, uint32_t& field) {
    const auto value = wholeNumber(data, name, kU32);
    if (value) field = *value;
    return value.has_value();
  };
  auto bytesField = [&](const char* name, Bytes& field) {
    auto value = hexMember(data, name);
    if (value) field = std::move(*value);
    return value.has_value();
  };
  const bool whole = byteField("idCenter", response.idCenter) && byteField("vkset", response.vkset) &&
                     byteField("trt", response.trt) && bytesField("idEp", response.idEp) &&
                     u32Field("ntEp", response.ntEp) && u32Field("mDa", response.mDa) &&
                     u32Field("balEp", response.balEp) && bytesField("idSam", response.idSam) &&
                     u32Field("ntSam", response.ntSam) && u32Field("balSam", response.balSam) &&
                     u32Field("sind", response.sind) && byteField("alg", response.alg);
  return whole ? 0 : wrongData("getSind");
}

QJMqttAdapter::ErrorCode QJMqttAdapter::checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                         const Bytes& uid, const Bytes& issueDate,
                                                         const Bytes& issueCert) {
  return forward("checkIssueCertUL48",
                 issuerKeyArgs(IDkey, IDcenter, VKSETissuer,
                               {{"uid", hex(uid)}, {"issueDate", hex(issueDate)}, {"issueCert", hex(issueCert)}}));
}

QJMqttAdapter::ErrorCode QJMqttAdapter::encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                         const Bytes& IDep, bool encrypt, const Bytes& encDecData,
                                                         Bytes& out) {
  return forwardForBytes(
      "encryptDecryptData",
      issuerKeyArgs(IDkey, IDcenter, VKSETissuer,
                    {{"IDep", hex(IDep)}, {"encrypt", encrypt}, {"encDecData", hex(encDecData)}}),
      out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                       uint8_t trt, const Bytes& uid, const Bytes& counter,
                                                       const Bytes& plainData, Bytes& out) {
  return forwardForBytes(
      "encryptTpassData",
      issuerKeyArgs(IDkey, IDcenter, VKSETissuer,
                    {{"trt", trt}, {"uid", hex(uid)}, {"counter", hex(counter)}, {"plainData", hex(plainData)}}),
      out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::decryptTicket(const std::string& command, uint8_t IDkey, uint8_t IDcenter,
                                                    uint8_t VKSETissuer, const Bytes& uid, const Bytes& counter,
                                                    const Bytes& encData, Bytes& out) {
  return forwardForBytes(
      command,
      issuerKeyArgs(IDkey, IDcenter, VKSETissuer,
                    {{"uid", hex(uid)}, {"counter", hex(counter)}, {"encData", hex(encData)}}),
      out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                       const Bytes& uid, const Bytes& counter, const Bytes& encData,
                                                       Bytes& out) {
  return decryptTicket("decryptTpassData", IDkey, IDcenter, VKSETissuer, uid, counter, encData, out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                        uint8_t trt, const Bytes& uid, const Bytes& passPrice,
                                                        const Bytes& remainValue, const Bytes& plainData,
                                                        Bytes& out) {
  return forwardForBytes("encryptTvalueData",
                         issuerKeyArgs(IDkey, IDcenter, VKSETissuer,
                                       {{"trt", trt},
                                        {"uid", hex(uid)},
                                        {"passPrice", hex(passPrice)},
                                        {"remainValue", hex(remainValue)},
                                        {"plainData", hex(plainData)}}),
                         out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                        const Bytes& uid, const Bytes& counter, const Bytes& encData,
                                                        Bytes& out) {
  return decryptTicket("decryptTvalueData", IDkey, IDcenter, VKSETissuer, uid, counter, encData, out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::getSAMbalance(SAMbalanceData& balance) {
  json data;
  if (const ErrorCode status = forward("getSAMbalance", nullptr, data)) return status;
  const auto sn = wholeNumber(data, "samTransSN", kU32), value = wholeNumber(data, "valueBal", kU32);
  const auto count = wholeNumber(data, "countBal", kU32), days = wholeNumber(data, "daysBal", kU32);
  const auto minutes = wholeNumber(data, "minutesBal", kU32);
  if (!sn || !value || !count || !days || !minutes) return wrongData("getSAMbalance");
  balance = SAMbalanceData{*sn, *value, *count, *days, *minutes};
  return 0;
}

}  // namespace RFID
