// The operations a card transaction uses: card authentication, MACs, reloads, the purse
// signature, ticket certificates and ticket data, and the SAM's balance.
#include "NFC/Protocols/QJsam.h"
#include "NFC/Protocols/SamCommandChain.h"

#include "core/ByteStream.h"

namespace NFC {

using LinuxLib::ByteBuilder;
using LinuxLib::ByteReader;

namespace {

constexpr uint8_t NoTransType = 0xFF;
constexpr size_t PurseIdLength = 8;
constexpr size_t SindRequestLength = 23;
constexpr size_t SindResponseLength = 44;
constexpr size_t MacLength = 8;
constexpr size_t ReloadDebitLength = 52;
constexpr size_t IssuerCertLength = 2;
constexpr size_t TicketDecryptLength = 29;  // IDcenter, VKSETissuer, 7-byte UID, counter, 16 enciphered bytes
constexpr size_t TicketPlainLength = 12;
constexpr size_t CardIdOffset = 2;  // after IDcenter and VKSETissuer
constexpr size_t ReloadCryptogramOffset = 19;

}  // namespace

QJsam::Command QJsam::hidingAuthentication(Command command) {
  command.secrets = {Log::Mask::from(CardIdOffset), Log::Mask::all()};
  return command;
}

QJsam::ErrorCode QJsam::authenticatePICCPart1(uint8_t key, const Bytes& rndB, const Bytes& divinput,
                                              uint8_t IDcenter, uint8_t VKSETissuer, Bytes& out) {
  Bytes data = ByteBuilder().byte(IDcenter).byte(VKSETissuer).bytes(divinput).bytes(rndB).take();
  return expectResponse(hidingAuthentication(withData(0x0A, key, 0x00, std::move(data))), 2 * rndB.size(),
                        out);
}

QJsam::ErrorCode QJsam::authenticatePICCPart2(const Bytes& encRndAI) {
  Command command = withData(0x0A, 0x00, 0x00, encRndAI);
  command.secrets.command = Log::Mask::all();
  return expectOk(command);
}

QJsam::ErrorCode QJsam::initSAMforCardReload(uint8_t key, const Bytes& rndB, const Bytes& divinput,
                                             uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, Bytes& out) {
  const uint8_t p2 = getP2transType(trt);
  if (p2 == NoTransType) return BadP1P2;
  Bytes data = ByteBuilder().byte(IDcenter).byte(VKSETissuer).bytes(divinput).bytes(rndB).take();
  return expectResponse(hidingAuthentication(withData(0x52, key, p2, std::move(data))), 2 * rndB.size(), out);
}

QJsam::ErrorCode QJsam::debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                              const Bytes& divinput, const Bytes& transCnt,
                                              const Bytes& balanceOrPriceAmt, const Bytes& encRndAI,
                                              const Bytes& nativeCMD, Bytes& out) {
  if (!hasSlot()) return TransmitFailed;
  // A counter or amount of another size would shift every field behind it.
  if (transCnt.size() != AmountLength || balanceOrPriceAmt.size() != AmountLength) return WrongLength;
  // A transaction type without P2 goes out as FF: the SAM gives the verdict.
  Bytes data = ByteBuilder()
                   .byte(IDcenter)
                   .byte(VKSETissuer)
                   .byte(trt)
                   .bytes(divinput)
                   .bytes(transCnt)
                   .bytes(balanceOrPriceAmt)
                   .bytes(encRndAI)
                   .bytes(nativeCMD)
                   .take();
  Command command = withData(0x54, 0x00, getP2transType(trt), std::move(data),
                             ReloadCryptogramOffset + encRndAI.size() + nativeCMD.size());
  command.secrets.command = Log::Mask{ReloadCryptogramOffset, encRndAI.size()};
  return expectResponse(command, ReloadDebitLength, out);
}

QJsam::ErrorCode QJsam::verifyMAC(const Bytes& data) {
  return expectOk(withData(0x5C, 0x00, 0x00, data));
}

QJsam::ErrorCode QJsam::generateMACforReload(const Bytes& data, Bytes& mac) {
  return expectResponse(withData(0xE2, 0x00, 0x00, data), MacLength, mac);
}

QJsam::ErrorCode QJsam::generateMAC(const Bytes& data, Bytes& mac) {
  return expectResponse(withData(0x7C, 0x00, 0x00, data), MacLength, mac);
}

QJsam::ErrorCode QJsam::getSind(const SindRequest& request, SindResponse& response) {
  const Command command = withData(0x18, 0x00, 0x00,
                                   ByteBuilder()
                                       .byte(request.idCenter)
                                       .byte(request.vkset)
                                       .byte(request.trt)
                                       .bytes(request.idEp)
                                       .be32(request.ntEp)
                                       .be32(request.mDa)
                                       .be32(request.balEp)
                                       .take(),
                                   SindRequestLength);
  Bytes answer;
  if (const ErrorCode result = expectResponse(command, SindResponseLength, answer)) {
    return result;
  }
  ByteReader reader(answer);
  response.idCenter = reader.byte();
  response.vkset = reader.byte();
  response.trt = reader.byte();
  response.idEp = reader.bytes(PurseIdLength);
  response.ntEp = reader.be32();
  response.mDa = reader.be32();
  response.balEp = reader.be32();
  response.idSam = reader.bytes(8);
  response.ntSam = reader.be32();
  response.balSam = reader.be32();
  response.sind = reader.be32();
  response.alg = reader.byte();
  return Success;
}

QJsam::ErrorCode QJsam::checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                           const Bytes& uid, const Bytes& issueDate, const Bytes& issueCert) {
  const Command command = withData(
      0x10, IDkey, 0x00,
      ByteBuilder().byte(IDcenter).byte(VKSETissuer).bytes(uid).bytes(issueDate).bytes(issueCert).take(),
      13);
  return expectOk(command);
}

QJsam::ErrorCode QJsam::encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                           const Bytes& IDep, bool encrypt, const Bytes& encDecData,
                                           Bytes& out) {
  Command command =
      withData(0xE4, IDkey, encrypt ? 0x00 : 0x01,
               ByteBuilder().byte(IDcenter).byte(VKSETissuer).bytes(IDep).bytes(encDecData).take(),
               10 + encDecData.size());
  // Ticket passwords and PACKs are derived this way: the data and the answer (fetched by GET
  // RESPONSE) stay out of the trace; the issuer key and the purse stay in.
  command.secrets = {Log::Mask::from(CardIdOffset + IDep.size()), Log::Mask::all()};
  return expectAnyResponse(command, out);
}

QJsam::ErrorCode QJsam::generateIssuerCert(uint8_t first, uint8_t second, uint8_t third, const Bytes& data,
                                           Bytes& cert) {
  if (!hasSlot()) return TransmitFailed;
  // The length byte would wrap beyond 255; exchange() refuses such data anyway.
  Bytes fields = ByteBuilder()
                     .byte(first)
                     .byte(second)
                     .byte(0x02)
                     .byte(third)
                     .byte(static_cast<uint8_t>(data.size()))
                     .bytes(data)
                     .take();
  return expectResponse(withData(0x7E, 0x00, 0x00, std::move(fields)), IssuerCertLength, cert);
}

QJsam::ErrorCode QJsam::encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                         const Bytes& uid, const Bytes& counter, const Bytes& plainData,
                                         Bytes& out) {
  const Command command = withData(0xFC, IDkey, getP2transTypeUL(trt),
                                   ByteBuilder()
                                       .byte(IDcenter)
                                       .byte(VKSETissuer)
                                       .byte(trt)
                                       .bytes(uid)
                                       .bytes(counter)
                                       .bytes(plainData)
                                       .take(),
                                   26);
  return expectResponse(command, 16, out);
}

QJsam::ErrorCode QJsam::decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                         const Bytes& uid, const Bytes& counter, const Bytes& encData,
                                         Bytes& out) {
  return decryptTicketData(0xFA, IDkey, IDcenter, VKSETissuer, uid, counter, encData, out);
}

QJsam::ErrorCode QJsam::encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                          const Bytes& uid, const Bytes& passPrice, const Bytes& remainValue,
                                          const Bytes& plainData, Bytes& out) {
  if (!hasSlot()) return TransmitFailed;
  // Within the fixed P3 a short price and a long value would pass unnoticed: each is checked.
  if (passPrice.size() != AmountLength || remainValue.size() != AmountLength) return WrongLength;
  const Command command = withData(0xF6, IDkey, getP2transTypeUL(trt),
                                   ByteBuilder()
                                       .byte(IDcenter)
                                       .byte(VKSETissuer)
                                       .byte(trt)
                                       .bytes(uid)
                                       .bytes(passPrice)
                                       .bytes(remainValue)
                                       .bytes(plainData)
                                       .take(),
                                   30);
  return expectResponse(command, 60, out);
}

QJsam::ErrorCode QJsam::decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                          const Bytes& uid, const Bytes& counter, const Bytes& encData,
                                          Bytes& out) {
  return decryptTicketData(0xF4, IDkey, IDcenter, VKSETissuer, uid, counter, encData, out);
}

QJsam::ErrorCode QJsam::decryptTicketData(uint8_t ins, uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                          const Bytes& uid, const Bytes& counter, const Bytes& encData,
                                          Bytes& out) {
  const Command command = withData(
      ins, IDkey, 0x00,
      ByteBuilder().byte(IDcenter).byte(VKSETissuer).bytes(uid).bytes(counter).bytes(encData).take(),
      TicketDecryptLength);
  return expectResponse(command, TicketPlainLength, out);
}

QJsam::ErrorCode QJsam::decipherData(const Bytes& cipher, Bytes& plain, uint32_t plainSize) {
  if (!hasSlot()) return TransmitFailed;
  return SamCommandChain(*this).decipher(cipher, plain, plainSize);
}

QJsam::ErrorCode QJsam::encipherData(const Bytes& plain, Bytes& cipher, uint8_t offset) {
  if (!hasSlot()) return TransmitFailed;
  return SamCommandChain(*this).encipher(plain, cipher, offset);
}

QJsam::ErrorCode QJsam::getSAMbalance(SAMbalanceData& balance) {
  uint32_t* const fields[] = {&balance.samTransSN, &balance.valueBal, &balance.countBal, &balance.daysBal,
                              &balance.minutesBal};
  for (uint8_t n = 1; n <= 5; ++n) {
    Bytes answer;
    if (const ErrorCode result = expectData(Command{.ins = 0x5B, .p2 = n, .p3 = 4}, answer)) return result;
    ByteReader reader(answer);
    *fields[n - 1] = reader.be32();
  }
  return Success;
}

}  // namespace NFC
