/*
 * Turns requests to the SAM into Commands and judges what comes back. Each Command goes through
 * exchange, which reports link failures and leaves the status word to its caller; the expect
 * functions then match status and answer length, and those that want 61xx fetch the data with
 * getResponse. Link codes, status words and 0 share one ErrorCode, so a caller can pass on the
 * first nonzero result. selectFile needs the AID read first, and getVersion builds on selectFile.
 * The rest maps transaction types to P2 and codes to text.
 */
#include "NFC/Protocols/QJsam.h"

#include "NFC/Protocols/SamErrorText.h"
#include "core/ByteStream.h"
#include "core/String.h"

namespace NFC {

using LinuxLib::String;
using LinuxLib::ByteReader;

namespace {

constexpr int StatusOk = 0x9000;
constexpr uint8_t ClaIso = 0x00;
constexpr size_t AidRecordLength = 12;
constexpr size_t MaxAidLength = 10;
constexpr size_t SamInfoLength = 0x51;

// The length a T=0 P3 or SW2 names: 0 stands for 256.
size_t namedLength(uint8_t value) {
  return value ? value : 256;
}

// 0x24 gives 2 x 10 + 4 = 24.
uint8_t bcd(uint8_t byte) {
  return static_cast<uint8_t>((byte >> 4) * 10 + (byte & 0x0F));
}

// 9000 with exactly the answer length P3 names.
QJsam::ErrorCode takeData(size_t p3, int sw, Bytes& answer, Bytes& out) {
  if (sw != StatusOk) return static_cast<QJsam::ErrorCode>(sw);
  // The cast makes a P3 of 0 and of 256 both mean 256 bytes. out is written only when status and
  // length both fit.
  if (answer.size() != namedLength(static_cast<uint8_t>(p3))) return QJsam::WrongAnswerSize;
  out = std::move(answer);
  return QJsam::Success;
}

Bytes blockAt(ByteReader& reader) {
  return reader.bytes(4);
}

}  // namespace

const Bytes QJsam::ExpectedATR{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD};

QJsam::QJsam(std::shared_ptr<ISO7816> channel, const Bytes& atr) : SAM(std::move(channel), atr, QJLocal) {}

QJsam::Command QJsam::withData(uint8_t ins, uint8_t p1, uint8_t p2, Bytes data) {
  // p3 is taken before data is moved away; the other order could announce a length of zero. cla
  // keeps its default 0x80, so commands of the ISO class set it afterwards.
  Command command{.ins = ins, .p1 = p1, .p2 = p2, .p3 = data.size()};
  command.data = std::move(data);
  return command;
}

QJsam::Command QJsam::withData(uint8_t ins, uint8_t p1, uint8_t p2, Bytes data, size_t p3) {
  Command command = withData(ins, p1, p2, std::move(data));
  command.p3 = p3;
  return command;
}

// Success means that a status word arrived, not that the SAM accepted the command: the caller must
// still judge sw. A p3 above 255 is refused, so 256 answer bytes have to be requested with P3 0.
QJsam::ErrorCode QJsam::exchange(const Command& command, Bytes& answer, int& sw, bool statusDecides) {
  if (!hasSlot()) return TransmitFailed;
  // T=0 carries at most 255 data bytes, announced in P3; anything else would desynchronise the slot.
  if (command.p3 > 0xFF || (!command.data.empty() && command.data.size() != command.p3)) return WrongLength;
  const Driver::TPDUHeader header{command.cla, command.ins, command.p1, command.p2,
                                  static_cast<uint8_t>(command.p3)};
  // expectDataAdjustingLength passes the same answer and sw to a second exchange, so nothing of
  // the first may remain.
  answer.clear();
  sw = 0;
  const Bytes* data = command.data.empty() ? nullptr : &command.data;
  if (!m_iso7816->exchangeTPDU(header, data, &answer, sw, command.secrets)) return TransmitFailed;
  // No card sends SW1 outside 6x and 9x; such a pair is a mangled answer, and passing it on
  // as the result could even read as success (0000).
  const int sw1 = sw >> 8;
  const bool plausible = (sw1 & 0xF0) == 0x60 || (sw1 & 0xF0) == 0x90;
  return plausible || !statusDecides ? Success : TransmitFailed;
}

QJsam::ErrorCode QJsam::expectOk(const Command& command) {
  Bytes answer;
  int sw = 0;
  if (const ErrorCode result = exchange(command, answer, sw)) return result;
  return sw == StatusOk ? Success : static_cast<ErrorCode>(sw);
}

QJsam::ErrorCode QJsam::expectData(const Command& command, Bytes& out) {
  Bytes answer;
  int sw = 0;
  if (const ErrorCode result = exchange(command, answer, sw)) return result;
  return takeData(command.p3, sw, answer, out);
}

QJsam::ErrorCode QJsam::expectDataAdjustingLength(Command command, Bytes& out) {
  Bytes answer;
  int sw = 0;
  if (const ErrorCode result = exchange(command, answer, sw)) return result;
  // 6C04 says that the answer has 4 bytes: P3 becomes 4 and the command is sent again. A second
  // 6Cxx is not followed; takeData returns it as the error code.
  if ((sw & 0xFF00) == 0x6C00) {
    command.p3 = static_cast<uint8_t>(sw);
    if (const ErrorCode result = exchange(command, answer, sw)) return result;
  }
  return takeData(command.p3, sw, answer, out);
}

QJsam::ErrorCode QJsam::expectResponse(const Command& command, size_t length, Bytes& out) {
  Bytes answer;
  int sw = 0;
  if (const ErrorCode result = exchange(command, answer, sw)) return result;
  // For a length of 0x51 only 6151 fits. Any other status goes back as the error, even 9000 or
  // 6150, because the caller relies on the exact length.
  if ((sw & 0xFF00) != 0x6100 || namedLength(static_cast<uint8_t>(sw)) != length)
    return static_cast<ErrorCode>(sw);
  // The data travel in the answer to GET RESPONSE, so the mask for the command's answer has to be
  // applied there.
  return getResponse(length, out, command.secrets.answer);
}

QJsam::ErrorCode QJsam::expectAnyResponse(const Command& command, Bytes& out) {
  Bytes answer;
  int sw = 0;
  if (const ErrorCode result = exchange(command, answer, sw)) return result;
  if ((sw & 0xFF00) != 0x6100) return static_cast<ErrorCode>(sw);
  return getResponse(namedLength(static_cast<uint8_t>(sw)), out, command.secrets.answer);
}

// A length of 256 is sent as P3 0, since 256 & 0xFF is 0, while the size check still asks for 256
// bytes.
QJsam::ErrorCode QJsam::getResponse(size_t length, Bytes& out, const Log::Mask& hide) {
  // Only the length of the answer counts; GET RESPONSE's own status word is not examined.
  const Command command{
      .cla = ClaIso, .ins = 0xC0, .p3 = length & 0xFF, .secrets = {Log::Mask::none(), hide}};
  Bytes answer;
  int sw = 0;
  if (const ErrorCode result = exchange(command, answer, sw, false)) return result;
  if (answer.size() != length) return WrongAnswerSize;
  out = std::move(answer);
  return Success;
}

bool QJsam::check() {
  Bytes hostSN;
  return getHostSN(hostSN) == Success;
}

// The request ends with the XOR of its first three bytes, FF ^ 10 ^ 18 = F7, so another PPS1 needs
// another check byte. The link settings change only after the request went out under the old ones;
// switched earlier, it would go out at a speed the SAM does not use yet.
bool QJsam::setDefaultPPS() {
  if (!m_iso7816) return false;
  // T=0 with PPS1 0x18; the echo is not compared, the speed change shows in the next command.
  const Bytes request{0xFF, 0x10, 0x18, 0xF7};
  Bytes answer;
  if (!m_iso7816->transceive(request, answer)) return false;
  Driver::CommSettings settings;
  settings.protocol = T0;
  settings.parameter = 5;
  settings.protocolData = {0x18, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00};  // Fi/Di, convention, guard time, WI
  return m_iso7816->setCommSettings(settings);
}

QJsam::ErrorCode QJsam::getHostSN(Bytes& out) {
  return expectData(Command{.cla = ClaIso, .ins = 0xCA, .p1 = 0x01, .p2 = 0x02, .p3 = 4}, out);
}

QJsam::ErrorCode QJsam::getData(uint8_t p1, uint8_t p2, uint8_t le, Bytes& out) {
  return expectDataAdjustingLength(Command{.cla = ClaIso, .ins = 0xCA, .p1 = p1, .p2 = p2, .p3 = le}, out);
}

QJsam::ErrorCode QJsam::getAID(Bytes& out) {
  Bytes record;
  if (const ErrorCode result = getData(0x02, 0x01, AidRecordLength, record)) return result;
  // getData may have adjusted the length, so the record is measured again. Byte 1 is the AID
  // length; the limit of 10 keeps the copy inside the record, as 2 + 10 = 12. A length of 7 copies
  // bytes 2 to 8.
  if (record.size() != AidRecordLength || record[1] > MaxAidLength) return WrongAnswerSize;
  out.assign(record.begin() + 2, record.begin() + 2 + record[1]);
  return Success;
}

QJsam::ErrorCode QJsam::selectFile(SAMinfo& info) {
  if (const ErrorCode result = getAID(info.aid)) return result;
  Command select = withData(0xA4, 0x04, 0x00, info.aid);
  select.cla = ClaIso;
  Bytes answer;
  if (const ErrorCode result = expectResponse(select, SamInfoLength, answer)) return result;
  // The reads below follow the layout of the answer, so their order is the format, and unused
  // bytes must be read to step over them. expectResponse has already ensured all 81 bytes.
  ByteReader reader(answer);
  reader.bytes(4);
  info.infoByte4 = reader.byte();
  info.infoByte5 = reader.byte();
  info.infoByte6 = reader.byte();
  info.batchNo = reader.byte();
  info.samId = reader.bytes(8);
  info.prodDate = reader.bytes(4);
  info.block20 = blockAt(reader);
  info.mode = reader.byte();
  // Nine blocks of four bytes cover offsets 25 to 60; the order of this list decides which field
  // gets which.
  for (Bytes* block : {&info.block25, &info.block29, &info.block33, &info.block37, &info.block41,
                       &info.block45, &info.block49, &info.block53, &info.block57}) {
    *block = blockAt(reader);
  }
  reader.bytes(10);
  info.infoByte71 = reader.byte();
  info.block72 = blockAt(reader);
  info.block76 = blockAt(reader);
  info.infoByte80 = reader.byte();
  m_unlocked = true;
  return Success;
}

// Selects the application as a side effect, since serial number, date and mode come from that
// answer. version is written only after both steps succeeded, and expectData guarantees the two
// bytes read from numbers.
QJsam::ErrorCode QJsam::getVersion(Version& version) {
  Bytes numbers;
  if (const ErrorCode result =
          expectData(Command{.cla = ClaIso, .ins = 0xCA, .p1 = 0x02, .p2 = 0x00, .p3 = 2}, numbers)) {
    return result;
  }
  SAMinfo info;
  if (const ErrorCode result = selectFile(info)) return result;
  version.uid = info.samId;
  version.majorVersion = numbers[0];
  version.minorVersion = numbers[1];
  // Date bytes 20 24 give 2000 + 24 + 48 = 2072, whose low eight bits are 24.
  const Bytes& date = info.prodDate;
  // The BCD year plus 48 in eight bits is the year since 2000 (2000 + 48 = 8 x 256).
  version.prodYear = static_cast<uint8_t>(bcd(date[0]) * 100 + bcd(date[1]) + 48);
  version.prodMonth = bcd(date[2]);
  version.prodDay = bcd(date[3]);
  version.batchNo = Bytes{info.batchNo};
  version.environment = Bytes{info.batchNo};
  version.mode = Bytes{info.mode};
  version.aid = String::toHex(info.aid);
  return Success;
}

QJsam::ErrorCode QJsam::getIssuerKeyVersion(Bytes& out) {
  Command command = withData(0x78, 0x02, 0x00, {0x01});
  command.cla = ClaIso;
  Bytes answer;
  int sw = 0;
  if (const ErrorCode result = exchange(command, answer, sw)) return result;
  // One or two bytes are accepted, and the low status byte is the length to fetch: 6102 fetches 2.
  // expectResponse would allow a single length, expectAnyResponse any.
  if (sw != 0x6101 && sw != 0x6102) return static_cast<ErrorCode>(sw);
  return getResponse(static_cast<uint8_t>(sw), out);
}

// Type 2 has a P2 only here; the other types share the Ultralight mapping. So 9 gives 0x01 in both
// functions, while 2 gives 0x00 here and 0xFF there.
uint8_t QJsam::getP2transType(uint8_t trt) {
  return trt == 2 ? 0x00 : getP2transTypeUL(trt);
}

uint8_t QJsam::getP2transTypeUL(uint8_t trt) {
  switch (trt) {
    case 8:
    case 10:
      return 0x02;
    case 9:
      return 0x01;
    case 11:
      return 0x03;
    default:
      return 0xFF;
  }
}

namespace {

// The QJ SAM's own meanings of the status words where they differ from the MIFARE SAM's, and
// its application statuses.
const SamErrorTexts& qjTexts() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ makes this first initialisation safe against concurrent callers.
  static const SamErrorTexts texts{
      {0x6981, "Command incompatible with file structure."},
      {0x6983, "Authentication method blocked."},
      {0x6988, "MAC Error."},
      {0x6A81, "Function not supported."},
      {0x6A82, "File not found."},
      {0x6A83, "Record not found."},
      {0x6A84, "There is insufficient memory space in record or file."},
      {0x6A85, "Lc inconsistent with TLV structure."},
      {0x9101, "Incorrect data."},
      {0x9103, "Command order error."},
      {0x9104, "Transaction count exceeded."},
      {0x9105, "Duplication process error(Parameter update, PIN Update)."},
      {0x910B, "Chargeable amount exceeded."},
      {0x910C, "LSAM balance is insufficient."},
      {0x910D, "Transaction amount error."},
      {0x9110, "Unregistered algorithm."},
      {0x9111, "Key version inconsistence."},
      {0x9112, "Algorithm error."},
      {0x9113, "Encrypted/Decrypted data length."},
      {0x9114, "TRT value error by transaction type."},
      {0x9120, "Transaction status error"},
      {0x9131, "CERTISSUE error"},
      {0x9132, "CERTTRANS error"},
      {0x9133, "CERTLOAD error"},
      {0x9141, "Inconsistence between TYPESAM and command use"},
      {0x9151, "Pass applicable Zone error"},
      {0x9152, "Pass remaining count error"},
      {0x9153, "Pass in use"},
      {0x9154, "Error in amount before UL"},
      {0x9155, "Error in transaction count before UL"},
      {0x9156, "UL transaction amount error"},
      {0x9157, "UL EV1 PACK verification error"},
      {0x9158, "CSN inconsistent error"},
      {0x9159, "UL128 remaining count integrity error"},
      {0x915A, "UL128 remaining balance integrity error"},
      {0x915B, "Inconsistence error between UL128 data and card data"},
      {0x915C, "UL128 pass remained data error"},
      {0x91A1, "IDCENTER error"},
      {0x91A2, "IDCENTER is not exist in the LSAM"},
      {0x91A3, "Data element over flow error"},
  };
  return texts;
}

}  // namespace

// Uses the same table as errorToStr, so a new status word is added in one place for both.
const char* QJsam::errorMeaning(ErrorCode code) {
  return samErrorMeaning(code, qjTexts());
}

std::string QJsam::errorToStr(ErrorCode code) {
  return samErrorText(code, qjTexts());
}

}  // namespace NFC
