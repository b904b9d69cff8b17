// The exchanges between the SAM and the operator's host: keys, parameters, issuer, online
// authentication and the SAM's own balance. This side only carries them; the host signs.
#include "Korvel/Codecs/CardUtils.h"
#include "NFC/Protocols/CommandFields.h"
#include "NFC/Protocols/QJsam.h"

namespace NFC {

using RFID::ByteReader;
using RFID::popByte;
using RFID::popReverseLong;
using RFID::popVector;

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
  for (uint32_t* field : fields) *field = popReverseLong(reader);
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
  data.issuerId = popByte(reader);
  data.keyVer = popByte(reader);
  data.algoId = popByte(reader);
  if (length == 29) data.keyType = popByte(reader);
  data.samType = popByte(reader);
  data.samId = popVector(reader, SamIdLength);
  if (kind == 10) {
    data.authRequired = popByte(reader);
    data.authMaxCnt = popReverseLong(reader);
  }
  data.sign1 = popVector(reader, SignatureLength);
  data.transSeq = popReverseLong(reader);
  data.randomNum = popVector(reader, RandomLength);
  return Success;
}

QJsam::ErrorCode QJsam::addUpdateKeySet(bool add, bool issuerKey, uint8_t issuerId, const Bytes& samId,
                                        uint8_t algoId, uint8_t samType, uint8_t keyVer, uint8_t keyType,
                                        uint8_t keyNum, const Bytes& keyData, Bytes& /*out*/) {
  if (!hasSlot()) return TransmitFailed;
  if (keyNum == 0) return Success;
  // Records the data lack would be read past their end.
  if (keyData.size() < size_t{keyNum} * KeyRecordLength) return WrongLength;
  CommandFields head;
  head.bytes(samId);
  if (issuerKey) head.byte(issuerId);
  const Bytes prefix = head.byte(algoId).byte(samType).byte(keyVer).byte(keyType).byte(0x01).take();

  // The same P3 for every key: a mismatch with the data refuses the first command already.
  const size_t p3 = keyData.size() / keyNum + (issuerKey ? 14 : 13);
  ByteReader records(keyData);
  for (uint8_t i = 0; i < keyNum; ++i) {
    Command command =
        withData(add ? 0x74 : 0x76, 0x01, keyType,
                 CommandFields().bytes(prefix).bytes(popVector(records, KeyRecordLength)).take(), p3);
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
                                   CommandFields()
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
  data.issuerId = popByte(reader);
  data.keyVer = popByte(reader);
  data.algoId = popByte(reader);
  data.samId = popVector(reader, SamIdLength);
  readBalances(reader,
               {&data.samTransSN, &data.valueBal, &data.valueMaxBal, &data.countBal, &data.countMaxBal,
                &data.daysBal, &data.daysMaxBal, &data.minutesBal, &data.minutesMaxBal});
  data.transSubType = popByte(reader);
  data.sign1 = popVector(reader, SignatureLength);
  LoadRecord& last = data.lastLoadRec;
  last.transType = popByte(reader);
  last.transSubType = popByte(reader);
  readBalances(reader, {&last.samTransSN, &last.hostTransSN, &last.valueBal, &last.countBal, &last.daysBal,
                        &last.minutesBal, &last.transValueBal, &last.transCountBal, &last.transDaysBal,
                        &last.transMinutesBal});
  last.date = popVector(reader, DateLength);
  last.keyVer = popByte(reader);
  last.algoId = popByte(reader);
  data.slLlog = popVector(reader, SignatureLength);
  data.random = popVector(reader, RandomLength);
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
                                   CommandFields()
                                       .reverseLong(request.valueBal)
                                       .reverseLong(request.countBal)
                                       .reverseLong(request.daysBal)
                                       .reverseLong(request.minutesBal)
                                       .reverseLong(request.hostTransSN)
                                       .bytes(request.date)
                                       .bytes(request.sign2)
                                       .bytes(request.hostRandom)
                                       .take(),
                                   ReloadRequestLength);
  Bytes answer;
  if (const ErrorCode result = expectResponse(command, ReloadResponseLength, answer)) return result;

  ByteReader reader(answer);
  response.transType = popByte(reader);
  response.loadType = popByte(reader);
  response.samId = popVector(reader, SamIdLength);
  readBalances(reader, {&response.samTransSN, &response.hostTransSN, &response.valueBal, &response.countBal,
                        &response.daysBal, &response.minutesBal, &response.transValueBal,
                        &response.transCountBal, &response.transDaysBal, &response.transMinutesBal});
  response.date = popVector(reader, DateLength);
  response.keyVer = popByte(reader);
  response.algoId = popByte(reader);
  response.signInd = popVector(reader, SignatureLength);
  response.sign3 = popVector(reader, SignatureLength);
  return Success;
}

QJsam::ErrorCode QJsam::updateIssuer(const Bytes& samId, uint8_t issuerId, const Bytes& sign2, Bytes& out) {
  Command command =
      withData(0x72, 0x00, 0x00, CommandFields().bytes(samId).byte(issuerId).bytes(sign2).take(), 13);
  return expectResponse(command, SignatureLength, out);
}

QJsam::ErrorCode QJsam::onlineAuth(const Bytes& samId, const Bytes& hostRandom, const Bytes& sign2,
                                   Bytes& out) {
  Command command =
      withData(0x2C, 0x00, 0x00, CommandFields().bytes(samId).bytes(hostRandom).bytes(sign2).take(), 20);
  return expectResponse(command, SignatureLength, out);
}

}  // namespace NFC
