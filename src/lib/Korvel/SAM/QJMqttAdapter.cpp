/*
 * Turns QJ SAM calls into named commands with JSON arguments, hands them to the inherited forward
 * or forwardForBytes and passes the resulting status back to the caller. Byte strings travel as
 * hex text, while numbers and flags keep their JSON types. Replies are held to the lengths and
 * ranges set at the top, so a caller that gets 0 can rely on the size of its output. The version
 * query is answered from announced values without a command. No progress of an authentication is
 * kept here, so callers must make the calls of one card transaction in order.
 */
#include "Korvel/SAM/QJMqttAdapter.h"

#include <optional>

#include "Korvel/SAM/SamCommandProtocol.h"
#include "core/String.h"

namespace RFID {

using json = nlohmann::json;
using NFC::Bytes;

namespace {

// Gives nothing when the record is no object, the member is missing, the text does not decode, or
// the byte count differs: 7 decoded bytes are refused where 8 are asked for. Presence is tested
// first because at() throws on a missing member.
std::optional<Bytes> hexMember(const json& record, const char* name, std::size_t length) {
  if (!record.is_object() || !record.contains(name)) return std::nullopt;
  auto bytes = SamCommand::fromHex(record.at(name));
  if (!bytes || bytes->size() != length) return std::nullopt;
  return bytes;
}

// The issuer key set a ticket operation works with, joined by the operation's own arguments.
json issuerKeyArgs(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const json& own) {
  // A uint8_t goes into the JSON as a number, not as a character.
  json args = {{"IDkey", IDkey}, {"IDcenter", IDcenter}, {"VKSETissuer", VKSETissuer}};
  // update() overwrites members of the same name, so an operation's own argument named like one of
  // these three would replace it. It also needs an object, which the callers' lists of name and
  // value pairs become.
  args.update(own);
  return args;
}

// Upper bound for reply numbers that are stored in 32-bit fields.
constexpr uint32_t kU32 = 0xFFFFFFFF;

// The lengths a QJ SAM answers with, as the local SAM's commands expect them.
constexpr RemoteSam::Length kIssuerKeyVersion{1, 2};
// Smallest and largest byte count of a reply; two equal numbers leave one valid length.
constexpr RemoteSam::Length kMac = {8, 8};
constexpr RemoteSam::Length kReloadDebit = {52, 52};
constexpr RemoteSam::Length kTpassCipher = {16, 16};
constexpr RemoteSam::Length kTvalueCipher = {60, 60};
constexpr RemoteSam::Length kTicketPlain = {12, 12};
// As much as one answer of the SAM holds.
constexpr RemoteSam::Length kAnyAnswer = {1, 256};
// Exact byte counts getSind demands for "idEp" and "idSam".
constexpr std::size_t kPurseIdLength = 8;
constexpr std::size_t kSamIdLength = 8;

// The card's challenge comes back answered with the SAM's own: twice its length.
RemoteSam::Length challengeAnswer(const Bytes& rndB) {
  // An 8-byte rndB makes 16 bytes the expected answer, a 16-byte one 32.
  return RemoteSam::Length::exactly(2 * rndB.size());
}

}  // namespace

// The QJsam base gets no local channel, as the commands go through RemoteSam. Bases are built
// before members, so the announcement is already in place when byteText reads it. Both bytes are
// read once and stay as they are for the adapter's life.
QJMqttAdapter::QJMqttAdapter(std::shared_ptr<MQTT::Client> client, const std::string& topic, const json& info,
                             std::optional<int> localSlot)
    : NFC::QJsam(nullptr, {}),
      RemoteSam(std::move(client), topic, info, localSlot),
      m_batch(byteText("batch")),
      m_mode(byteText("mode")) {}

int QJMqttAdapter::slot() const {
  return localSlot();
}

// A value missing from the announcement does not make this fail: the status is 0 in any case, so
// callers must expect batchNo, environment or mode to have received nothing.
QJMqttAdapter::ErrorCode QJMqttAdapter::getVersion(Version& version) {
  announcedUid(version.uid);
  announcedProduction(version.prodDay, version.prodMonth, version.prodYear);
  // Tests whether the byte was announced, not its value: a batch of 0 is still passed on.
  if (m_batch) {
    // push_back appends, so the caller should hand in a fresh Version; a reused one would collect
    // a second byte. The one announced byte fills both fields.
    version.batchNo.push_back(*m_batch);
    version.environment.push_back(*m_batch);
  }
  if (m_mode) version.mode.push_back(*m_mode);
  announcedVersion(version.majorVersion, version.minorVersion);
  return 0;
}

// The command takes no arguments, hence the null. The answer may have one or two bytes, so callers
// must go by the size of out.
QJMqttAdapter::ErrorCode QJMqttAdapter::getIssuerKeyVersion(Bytes& out) {
  return forwardForBytes("getIssuerKeyVersion", nullptr, out, kIssuerKeyVersion);
}

// First half of the card authentication: the card's rndB goes out, and the SAM's answer to it
// comes back in out for the card.
QJMqttAdapter::ErrorCode QJMqttAdapter::authenticatePICCPart1(uint8_t key, const Bytes& rndB,
                                                              const Bytes& divinput, uint8_t IDcenter,
                                                              uint8_t VKSETissuer, Bytes& out) {
  return forwardForBytes("authenticatePICCPart1",
                         {{"key", key},
                          {"rndB", hex(rndB)},
                          {"divinput", hex(divinput)},
                          {"IDcenter", IDcenter},
                          {"VKSETissuer", VKSETissuer}},
                         out, challengeAnswer(rndB));
}

// Sends the card's reply alone, without key or issuer data, so it depends on the state that part 1
// left in the SAM. Success or failure is the status; there is no reply data.
QJMqttAdapter::ErrorCode QJMqttAdapter::authenticatePICCPart2(const Bytes& encRndAI) {
  return forward("authenticatePICCPart2", {{"encRndAI", hex(encRndAI)}});
}

// Takes the arguments of authenticatePICCPart1 plus trt and expects an answer of the same length.
// The card's encRndAI then travels inside debitSAMforCardReload instead of in a separate part 2.
QJMqttAdapter::ErrorCode QJMqttAdapter::initSAMforCardReload(uint8_t key, const Bytes& rndB,
                                                             const Bytes& divinput, uint8_t IDcenter,
                                                             uint8_t VKSETissuer, uint8_t trt, Bytes& out) {
  return forwardForBytes("initSAMforCardReload",
                         {{"key", key},
                          {"rndB", hex(rndB)},
                          {"divinput", hex(divinput)},
                          {"IDcenter", IDcenter},
                          {"VKSETissuer", VKSETissuer},
                          {"trt", trt}},
                         out, challengeAnswer(rndB));
}

// The 52 bytes of the answer are handed over undivided; splitting them is left to the caller.
QJMqttAdapter::ErrorCode QJMqttAdapter::debitSAMforCardReload(
    uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, const Bytes& divinput, const Bytes& transCnt,
    const Bytes& balanceOrPriceAmt, const Bytes& encRndAI, const Bytes& nativeCMD, Bytes& out) {
  return forwardForBytes("debitSAMforCardReload",
                         {{"IDcenter", IDcenter},
                          {"VKSETissuer", VKSETissuer},
                          {"trt", trt},
                          {"divinput", hex(divinput)},
                          {"transCnt", hex(transCnt)},
                          {"balanceOrPriceAmt", hex(balanceOrPriceAmt)},
                          {"encRndAI", hex(encRndAI)},
                          {"nativeCMD", hex(nativeCMD)}},
                         out, kReloadDebit);
}

// The command is spelled "verifyMac", unlike the method; the text is what the serving device
// receives, so it must not follow a renaming here. There is no separate MAC argument, and the
// result is the status alone.
QJMqttAdapter::ErrorCode QJMqttAdapter::verifyMAC(const Bytes& data) {
  return forward("verifyMac", {{"data", hex(data)}});
}

// Same argument and same 8-byte answer as generateMAC; only the command name tells the two apart.
QJMqttAdapter::ErrorCode QJMqttAdapter::generateMACforReload(const Bytes& data, Bytes& mac) {
  return forwardForBytes("generateMACforReload", {{"data", hex(data)}}, mac, kMac);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::generateMAC(const Bytes& data, Bytes& mac) {
  return forwardForBytes("generateMac", {{"data", hex(data)}}, mac, kMac);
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
  // Leaves before any field is written, so a failed command does not change the response.
  if (status) return status;
  // Field by field, in the record's order: a bad one ends the reading.
  auto byteField = [&](const char* name, uint8_t& field) {
    // The limit keeps the cast below lossless: 256 is refused instead of turning into 0.
    const auto value = wholeNumber(data, name, ByteMax);
    if (value) field = static_cast<uint8_t>(*value);
    return value.has_value();
  };
  auto u32Field = [&](const char* name, uint32_t& field) {
    const auto value = wholeNumber(data, name, kU32);
    if (value) field = *value;
    return value.has_value();
  };
  auto bytesField = [&](const char* name, Bytes& field, std::size_t length) {
    auto value = hexMember(data, name, length);
    if (value) field = std::move(*value);
    return value.has_value();
  };
  // The && chain stops at the first bad field. If "mDa" is missing, the five fields from idCenter
  // to ntEp are already overwritten and balEp and those after it are not, so the response must not
  // be used unless the status is 0.
  const bool whole = byteField("idCenter", response.idCenter) && byteField("vkset", response.vkset) &&
                     byteField("trt", response.trt) && bytesField("idEp", response.idEp, kPurseIdLength) &&
                     u32Field("ntEp", response.ntEp) && u32Field("mDa", response.mDa) &&
                     u32Field("balEp", response.balEp) && bytesField("idSam", response.idSam, kSamIdLength) &&
                     u32Field("ntSam", response.ntSam) && u32Field("balSam", response.balSam) &&
                     u32Field("sind", response.sind) && byteField("alg", response.alg);
  // The command itself had succeeded by this point, so this error does not mean that the SAM did
  // nothing.
  return whole ? 0 : wrongData("getSind");
}

// The verdict on the certificate is the status alone; no data comes back.
QJMqttAdapter::ErrorCode QJMqttAdapter::checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter,
                                                           uint8_t VKSETissuer, const Bytes& uid,
                                                           const Bytes& issueDate, const Bytes& issueCert) {
  return forward(
      "checkIssueCertUL48",
      issuerKeyArgs(IDkey, IDcenter, VKSETissuer,
                    {{"uid", hex(uid)}, {"issueDate", hex(issueDate)}, {"issueCert", hex(issueCert)}}));
}

// One command serves both directions, chosen by the encrypt flag. The length of the answer is not
// compared with that of encDecData: anything from 1 to 256 bytes passes.
QJMqttAdapter::ErrorCode QJMqttAdapter::encryptDecryptData(uint8_t IDkey, uint8_t IDcenter,
                                                           uint8_t VKSETissuer, const Bytes& IDep,
                                                           bool encrypt, const Bytes& encDecData,
                                                           Bytes& out) {
  return forwardForBytes(
      "encryptDecryptData",
      issuerKeyArgs(IDkey, IDcenter, VKSETissuer,
                    {{"IDep", hex(IDep)}, {"encrypt", encrypt}, {"encDecData", hex(encDecData)}}),
      out, kAnyAnswer);
}

// The length of plainData is not checked here; the answer must be exactly 16 bytes.
QJMqttAdapter::ErrorCode QJMqttAdapter::encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                         uint8_t trt, const Bytes& uid, const Bytes& counter,
                                                         const Bytes& plainData, Bytes& out) {
  return forwardForBytes(
      "encryptTpassData",
      issuerKeyArgs(
          IDkey, IDcenter, VKSETissuer,
          {{"trt", trt}, {"uid", hex(uid)}, {"counter", hex(counter)}, {"plainData", hex(plainData)}}),
      out, kTpassCipher);
}

// Shared by both ticket decryptions, which differ only in the command name. Each must yield
// exactly 12 bytes, although the matching encryptions answer with 16 and 60. Unlike the
// encryptions, no trt is sent.
QJMqttAdapter::ErrorCode QJMqttAdapter::decryptTicket(const std::string& command, uint8_t IDkey,
                                                      uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                                      const Bytes& counter, const Bytes& encData,
                                                      Bytes& out) {
  return forwardForBytes(
      command,
      issuerKeyArgs(IDkey, IDcenter, VKSETissuer,
                    {{"uid", hex(uid)}, {"counter", hex(counter)}, {"encData", hex(encData)}}),
      out, kTicketPlain);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                         const Bytes& uid, const Bytes& counter,
                                                         const Bytes& encData, Bytes& out) {
  return decryptTicket("decryptTpassData", IDkey, IDcenter, VKSETissuer, uid, counter, encData, out);
}

// Sends passPrice and remainValue where encryptTpassData sends a counter, and expects 60 bytes
// back.
QJMqttAdapter::ErrorCode QJMqttAdapter::encryptTvalueData(uint8_t IDkey, uint8_t IDcenter,
                                                          uint8_t VKSETissuer, uint8_t trt, const Bytes& uid,
                                                          const Bytes& passPrice, const Bytes& remainValue,
                                                          const Bytes& plainData, Bytes& out) {
  return forwardForBytes("encryptTvalueData",
                         issuerKeyArgs(IDkey, IDcenter, VKSETissuer,
                                       {{"trt", trt},
                                        {"uid", hex(uid)},
                                        {"passPrice", hex(passPrice)},
                                        {"remainValue", hex(remainValue)},
                                        {"plainData", hex(plainData)}}),
                         out, kTvalueCipher);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::decryptTvalueData(uint8_t IDkey, uint8_t IDcenter,
                                                          uint8_t VKSETissuer, const Bytes& uid,
                                                          const Bytes& counter, const Bytes& encData,
                                                          Bytes& out) {
  return decryptTicket("decryptTvalueData", IDkey, IDcenter, VKSETissuer, uid, counter, encData, out);
}

QJMqttAdapter::ErrorCode QJMqttAdapter::getSAMbalance(SAMbalanceData& balance) {
  json data;
  if (const ErrorCode status = forward("getSAMbalance", nullptr, data)) return status;
  // All five numbers are read before the balance is touched, so it is replaced as a whole or,
  // unlike the response of getSind, left as it was.
  const auto sn = wholeNumber(data, "samTransSN", kU32), value = wholeNumber(data, "valueBal", kU32);
  const auto count = wholeNumber(data, "countBal", kU32), days = wholeNumber(data, "daysBal", kU32);
  const auto minutes = wholeNumber(data, "minutesBal", kU32);
  // These test for a missing or unusable number, not for zero: a balance of 0 is a valid answer.
  if (!sn || !value || !count || !days || !minutes) return wrongData("getSAMbalance");
  // Filled by position, so the order here must match the members of SAMbalanceData; the five
  // values share one type, and a swap would still compile.
  balance = SAMbalanceData{*sn, *value, *count, *days, *minutes};
  return 0;
}

}  // namespace RFID
