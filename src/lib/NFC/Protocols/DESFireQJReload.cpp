/*
 * Drives the exchanges in which a QJ SAM and the card work together, with this side only passing
 * bytes between them. A reload is a two-step card authentication whose cryptograms come from and
 * go to the SAM, the SAM's debit coming last. The counter increase is one card command that the
 * SAM MACs beforehand and checks afterwards. Each step needs the one before it, so the first
 * failure ends the operation, SAM codes being turned into the tag's errors by failQJ.
 */
#include "NFC/Protocols/DESFireQJReload.h"

#include "core/ByteStream.h"

namespace NFC {

namespace {

using namespace desfire::commands;

// A file number, unrelated to the authentication command that has the same value.
constexpr uint8_t CounterFile = 0x1A;
constexpr uint8_t IssuerCenter = 1;
constexpr size_t ReloadTokenSize = 16;
constexpr size_t CryptogramSize = 8;

// The QJ SAM takes its counters and amounts most significant byte first.
Bytes bigEndian32(uint32_t value) {
  // An amount of 500 becomes 00 00 01 F4, the reverse of the card's own order.
  return LinuxLib::ByteBuilder().be32(value).take();
}

}  // namespace

DESFireQJReload::Error DESFireQJReload::reload(uint8_t keyNo, desfire::SamKey samKey, const Bytes& cardId,
                                               uint8_t transType, uint32_t transSN, uint32_t amount,
                                               const Bytes& command, Bytes& answer) {
  m_tag.beginAuthentication();
  Bytes reply;
  bool exchanged = m_tag.transmit({CmdAuthenticateISO, keyNo}, reply, Log::Secrets::authenticationStart());
  if (const Error status = DESFire::challengeStatus(exchanged, reply)) return status;
  Bytes token;
  // Byte 0 of the reply is the status, so the card's 8-byte cryptogram starts at 1.
  if (const auto code = m_sam.initSAMforCardReload(samKey.number, LinuxLib::slice(reply, 1, CryptogramSize),
                                                   cardId, IssuerCenter, samKey.version, transType, token))
    return m_tag.failQJ(code);
  exchanged = m_tag.transmit(desfire::concat({DESFire::AdditionalFrame}, desfire::head(token, ReloadTokenSize)),
                             reply, Log::Secrets::authenticationStep());
  if (const Error status = DESFire::cryptogramStatus(exchanged, reply)) return status;
  // Reached only once the card has answered the token, so a refused authentication never debits
  // the SAM.
  if (const auto code = m_sam.debitSAMforCardReload(
          IssuerCenter, samKey.version, transType, cardId, bigEndian32(transSN), bigEndian32(amount),
          LinuxLib::slice(reply, 1, CryptogramSize), command, answer))
    return m_tag.failQJ(code);
  return DESFire::Success;
}

DESFireQJReload::Error DESFireQJReload::balance(uint32_t& transactionNo, uint32_t& countBalance,
                                                uint32_t& daysBalance, uint32_t& minutesBalance,
                                                uint32_t& valueBalance) {
  QJsam::SAMbalanceData balance;
  // On failure the caller's five values stay untouched.
  if (const auto code = m_sam.getSAMbalance(balance)) return m_tag.failQJ(code);
  transactionNo = balance.samTransSN;
  countBalance = balance.countBal;
  daysBalance = balance.daysBal;
  minutesBalance = balance.minutesBal;
  valueBalance = balance.valueBal;
  return DESFire::Success;
}

DESFireQJReload::Error DESFireQJReload::increaseCounter() {
  // The frame carries the QJ SAM's MAC only: the card leaves any other session at it.
  m_tag.endSession();
  // A debit of one, little-endian as every DESFire value.
  Bytes frame = LinuxLib::ByteBuilder({CmdDebit}).byte(CounterFile).le(1, 4).take();
  Bytes mac;
  if (const auto code = m_sam.generateMAC(frame, mac)) return m_tag.failQJ(code);
  // The MAC covers the six bytes DC 1A 01 00 00 00; its first 8 bytes follow them, making 14.
  frame = desfire::concat(frame, desfire::head(mac, CryptogramSize));
  Bytes answer;
  if (!m_tag.transmit(frame, answer)) return DESFire::Timeout;
  if (const auto code = m_sam.verifyMAC(answer)) return m_tag.failQJ(code);
  return DESFire::Success;
}

}  // namespace NFC
