// The exchanges between the SAM and the operator's host: keys, parameters, issuer, online
// authentication and the SAM's own balance. This side only carries them; the host signs.
#include "NFC/Protocols/QJsam.h"

#include "core/ByteStream.h"

namespace NFC {

using LinuxLib::ByteBuilder;
using LinuxLib::ByteReader;

namespace {

constexpr size_t SamIdLength = 8;
constexpr size_t SignatureLength = 4;
constexpr size_t RandomLength = 8;
constexpr size_t DateLength = 7;
constexpr size_t KeyRecordLength = 28;
constexpr size_t InitReloadLength = 115;
constexpr size_t ReloadRequestLength = 39;
constexpr size_t ReloadResponseLength = 67;

// Answer length of an initialisation kind; 0 for a kind the SAM does not know.
size_t initAnswerLength(uint8_t kind) {
  if (kind >= 3 && kind <= 6) return 29;
  if (kind == 2 || kind == 7) return 28;
  if (kind == 10) return 33;
  return 0;
}

void readBalances(ByteReader& reader, std::initializer_list<uint32_t*> fields) {
  for (uint32_t* field : fields) *field = reader.be32();
}

}  // namespace

QJsam::ErrorCode QJsam::initializeSAM(uint8_t kind, SAMinitData& data) {
  if (!hasSlot()) return TransmitFailed;
  const size_t length = initAnswerLength(kind);
  if (length == 0) return BadP1P2;
  Bytes answer;
  if (const ErrorCode result = expectData(Command{.ins = 0x22, .p1 = kind, .p3 = length}, answer))
    return result;

  ByteReader reader(answer);
  data.issuerId = reader.byte();
  data.keyVer = reader.byte();
  data.algoId = reader.byte();
  if (length == 29) data.keyType = reader.byte();
  data.samType = reader.byte();
  data.samId = reader.bytes(SamIdLength);
  if (kind == 10) {
    data.authRequired = reader.byte();
    data.authMaxCnt = reader.be32();
  }
  data.sign1 = reader.bytes(SignatureLength);
  data.transSeq = reader.be32();
  data.randomNum = reader.bytes(RandomLength);
  return Success;
}

QJsam::ErrorCode QJsam::addUpdateKeySet(bool add, bool issuerKey, uint8_t issuerId, const Bytes& samId,
                                        uint8_t algoId, uint8_t samType, uint8_t keyVer, uint8_t keyType,
                                        uint8_t keyNum, const Bytes& keyData, Bytes& /*out*/) {
  if (!hasSlot()) return TransmitFailed;
  if (keyNum == 0) return Success;
  // Records the data lack would be read past their end.
  if (keyData.size() < size_t{keyNum} * KeyRecordLength) return WrongLength;
  ByteBuilder head;
  head.bytes(samId);
  if (issuerKey) head.byte(issuerId);
  const Bytes prefix = head.byte(algoId).byte(samType).byte(keyVer).byte(keyType).byte(0x01).take();

  // The same P3 for every key: a mismatch with the data refuses the first command already.
  const size_t p3 = keyData.size() / keyNum + (issuerKey ? 14 : 13);
  ByteReader records(keyData);
  for (uint8_t i = 0; i < keyNum; ++i) {
    Command command =
        withData(add ? 0x74 : 0x76, 0x01, keyType,
                 ByteBuilder().bytes(prefix).bytes(records.bytes(KeyRecordLength)).take(), p3);
    command.secrets.command = Log::Mask{prefix.size(), KeyRecordLength};
    if (const ErrorCode result = expectOk(command)) return result;
  }
  return Success;
}

QJsam::ErrorCode QJsam::updateParameter(const Bytes& samId, uint8_t samType, const Bytes& paramId,
                                        const Bytes& paramValue, const Bytes& hostRandom, const Bytes& hostSN,
                                        const Bytes& sign2, Bytes& out) {
  if (!hasSlot()) return TransmitFailed;
  if (paramId.size() != ParamIdLength) return WrongLength;
  const Command command = withData(0x26, 0x00, 0x00,
                                   ByteBuilder()
                                       .bytes(samId)
                                       .byte(samType)
                                       .bytes(paramId)
                                       .bytes(paramValue)
                                       .bytes(hostRandom)
                                       .bytes(hostSN)
                                       .bytes(sign2)
                                       .take(),
                                   91);
  return expectResponse(command, SignatureLength, out);
}

QJsam::ErrorCode QJsam::initReloadSAM(bool load, uint8_t loadType, SAMinitReloadData& data) {
  Bytes answer;
  const Command command{
      .ins = static_cast<uint8_t>(load ? 0x34 : 0xB4), .p1 = loadType, .p3 = InitReloadLength};
  if (const ErrorCode result = expectData(command, answer)) return result;

  ByteReader reader(answer);
  data.issuerId = reader.byte();
  data.keyVer = reader.byte();
  data.algoId = reader.byte();
  data.samId = reader.bytes(SamIdLength);
  readBalances(reader,
               {&data.samTransSN, &data.valueBal, &data.valueMaxBal, &data.countBal, &data.countMaxBal,
                &data.daysBal, &data.daysMaxBal, &data.minutesBal, &data.minutesMaxBal});
  data.transSubType = reader.byte();
  data.sign1 = reader.bytes(SignatureLength);
  LoadRecord& last = data.lastLoadRec;
  last.transType = reader.byte();
  last.transSubType = reader.byte();
  readBalances(reader, {&last.samTransSN, &last.hostTransSN, &last.valueBal, &last.countBal, &last.daysBal,
                        &last.minutesBal, &last.transValueBal, &last.transCountBal, &last.transDaysBal,
                        &last.transMinutesBal});
  last.date = reader.bytes(DateLength);
  last.keyVer = reader.byte();
  last.algoId = reader.byte();
  data.slLlog = reader.bytes(SignatureLength);
  data.random = reader.bytes(RandomLength);
  return Success;
}

QJsam::ErrorCode QJsam::reloadSAM(bool load, uint8_t loadType, const SAMreloadReq& request,
                                  SAMreloadResp& response) {
  if (!hasSlot()) return TransmitFailed;
  // A date, signature or random number of another length would shift the fields behind it.
  if (request.date.size() != DateLength || request.sign2.size() != SignatureLength ||
      request.hostRandom.size() != RandomLength) {
    return WrongLength;
  }
  const Command command = withData(static_cast<uint8_t>(load ? 0x36 : 0xB6), 0x00, loadType,
                                   ByteBuilder()
                                       .be32(request.valueBal)
                                       .be32(request.countBal)
                                       .be32(request.daysBal)
                                       .be32(request.minutesBal)
                                       .be32(request.hostTransSN)
                                       .bytes(request.date)
                                       .bytes(request.sign2)
                                       .bytes(request.hostRandom)
                                       .take(),
                                   ReloadRequestLength);
  Bytes answer;
  if (const ErrorCode result = expectResponse(command, ReloadResponseLength, answer)) return result;

  ByteReader reader(answer);
  response.transType = reader.byte();
  response.loadType = reader.byte();
  response.samId = reader.bytes(SamIdLength);
  readBalances(reader, {&response.samTransSN, &response.hostTransSN, &response.valueBal, &response.countBal,
                        &response.daysBal, &response.minutesBal, &response.transValueBal,
                        &response.transCountBal, &response.transDaysBal, &response.transMinutesBal});
  response.date = reader.bytes(DateLength);
  response.keyVer = reader.byte();
  response.algoId = reader.byte();
  response.signInd = reader.bytes(SignatureLength);
  response.sign3 = reader.bytes(SignatureLength);
  return Success;
}

QJsam::ErrorCode QJsam::updateIssuer(const Bytes& samId, uint8_t issuerId, const Bytes& sign2, Bytes& out) {
  Command command =
      withData(0x72, 0x00, 0x00, ByteBuilder().bytes(samId).byte(issuerId).bytes(sign2).take(), 13);
  return expectResponse(command, SignatureLength, out);
}

QJsam::ErrorCode QJsam::onlineAuth(const Bytes& samId, const Bytes& hostRandom, const Bytes& sign2,
                                   Bytes& out) {
  Command command =
      withData(0x2C, 0x00, 0x00, ByteBuilder().bytes(samId).bytes(hostRandom).bytes(sign2).take(), 20);
  return expectResponse(command, SignatureLength, out);
}

}  // namespace NFC
