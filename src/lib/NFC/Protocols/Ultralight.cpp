#include "NFC/Protocols/Ultralight.h"

#include <algorithm>

#include "core/ByteStream.h"

namespace NFC {

using LinuxLib::ByteBuilder;
using LinuxLib::ByteReader;

namespace {

constexpr uint8_t CmdRead = 0x30;
constexpr uint8_t CmdFastRead = 0x3A;
constexpr uint8_t CmdWrite = 0xA2;
constexpr uint8_t CmdCompWrite = 0xA0;
constexpr uint8_t CmdGetVersion = 0x60;
constexpr uint8_t CmdReadCounter = 0x39;
constexpr uint8_t CmdIncrCounter = 0xA5;
constexpr uint8_t CmdCheckTearing = 0x3E;
constexpr uint8_t CmdReadSignature = 0x3C;
constexpr uint8_t CmdPwdAuth = 0x1B;
constexpr uint8_t CmdVcsl = 0x4B;
constexpr uint8_t CmdAuthenticate = 0x1A;
constexpr uint8_t CmdContinue = 0xAF;

constexpr size_t PageSize = 4;
constexpr size_t ReadSize = 16;

// Everything after the command byte is hidden, the CRC included, since a CRC over a short
// secret gives part of it away. A lone NAK stays visible.
const Log::Secrets passwordSecrets{Log::Mask::from(1), Log::Mask::all().unlessShorterThan(2)};

Bytes fitted(const Bytes& data, size_t length) {
  Bytes out(data.begin(), data.begin() + static_cast<long>(std::min(data.size(), length)));
  out.resize(length, 0x00);
  return out;
}

}  // namespace

Ultralight::Ultralight(std::shared_ptr<ISO14443> channel, const Bytes& uid, const Bytes& ats)
    : FrameTag(std::move(channel), MifareUltralight, uid, ats) {}

bool Ultralight::isSecretPage(int page) {
  return (page >= 0x2C && page <= 0x2F) || page == 0x12 || page == 0x13 || page == 0x27 || page == 0x28;
}

Ultralight::Error Ultralight::read(int page, Bytes& data) {
  if (!isByte(page)) return InvalidArgument;
  return sendExpectingData({CmdRead, static_cast<uint8_t>(page)}, ReadSize, data);
}

Ultralight::Error Ultralight::fastRead(int startPage, int pageCount, Bytes& data) {
  const int lastPage = startPage + pageCount - 1;
  if (!isByte(startPage) || pageCount < 1 || !isByte(lastPage)) return InvalidArgument;
  return sendExpectingData({CmdFastRead, static_cast<uint8_t>(startPage), static_cast<uint8_t>(lastPage)},
                           PageSize * static_cast<size_t>(pageCount), data);
}

Ultralight::Error Ultralight::write(int page, const Bytes& data) {
  // A WRITE carries exactly one page; anything else would be a malformed frame.
  if (!isByte(page) || data.size() != PageSize) return InvalidArgument;
  Bytes command{CmdWrite, static_cast<uint8_t>(page)};
  command.insert(command.end(), data.begin(), data.end());
  const Log::Secrets secrets{isSecretPage(page) ? Log::Mask::from(2) : Log::Mask::none(), Log::Mask::none()};
  return sendExpectingAck(command, 0, secrets);
}

Ultralight::Error Ultralight::compWrite(int page, const Bytes& data) {
  if (!isByte(page)) return InvalidArgument;
  const Error first = sendExpectingAck({CmdCompWrite, static_cast<uint8_t>(page)}, 0);
  if (first != None) return first;
  const Log::Secrets secrets{isSecretPage(page) ? Log::Mask::all() : Log::Mask::none(), Log::Mask::none()};
  return sendExpectingAck(fitted(data, ReadSize), 0, secrets);
}

Ultralight::Error Ultralight::getVersion(Bytes& version) {
  Bytes answer;
  const bool exchanged = transmit({CmdGetVersion}, answer);
  if (!exchanged && answer == Bytes(8, 0x99)) return static_cast<Error>(DummyVersion);
  return checkDataAnswer(exchanged, answer, 8, version);
}

Ultralight::Error Ultralight::readCounter(int counterNo, int& value) {
  if (!isByte(counterNo)) return InvalidArgument;
  Bytes data;
  const Error result = sendExpectingData({CmdReadCounter, static_cast<uint8_t>(counterNo)}, 3, data);
  if (result == None) value = static_cast<int>(ByteReader(data).le24());
  return result;
}

Ultralight::Error Ultralight::incrCounter(int counterNo, int value) {
  if (!isByte(counterNo)) return InvalidArgument;
  const Bytes command = ByteBuilder()
                            .byte(CmdIncrCounter)
                            .byte(static_cast<uint8_t>(counterNo))
                            .le24(static_cast<uint32_t>(value))
                            .byte(0x00)
                            .take();
  return sendExpectingAck(command, 0);
}

Ultralight::Error Ultralight::checkTearingEvent(int counterNo, uint8_t& flag) {
  if (!isByte(counterNo)) return InvalidArgument;
  Bytes data;
  const Error result = sendExpectingData({CmdCheckTearing, static_cast<uint8_t>(counterNo)}, 1, data, true);
  if (result == None) flag = data[0];
  return result;
}

Ultralight::Error Ultralight::readSignature(Bytes& signature) {
  return sendExpectingData({CmdReadSignature, 0x00}, 32, signature);
}

Ultralight::Error Ultralight::authenticatePass(uint32_t password, uint16_t& pack) {
  Bytes answer;
  const Error result = authenticatePass(ByteBuilder().be32(password).take(), answer);
  if (result == None) pack = ByteReader(answer).be16();
  return result;
}

Ultralight::Error Ultralight::authenticatePass(const Bytes& password, Bytes& pack) {
  return sendExpectingData(ByteBuilder().byte(CmdPwdAuth).bytes(password).take(), 2, pack, false, passwordSecrets);
}

Ultralight::Error Ultralight::vcsl(const Bytes& installationId, uint32_t pcdCapabilities, uint8_t& vctid) {
  const Bytes command =
      ByteBuilder().byte(CmdVcsl).bytes(fitted(installationId, 16)).le32(pcdCapabilities).take();
  Bytes data;
  const Error result = sendExpectingData(command, 1, data, true);
  if (result == None) vctid = data[0];
  return result;
}

Ultralight::Error Ultralight::authenticationStep(const Bytes& command, Bytes& cryptogram,
                                                 const Log::Secrets& secrets) {
  Bytes data;
  const Error result = sendExpectingData(command, 9, data, false, secrets);
  if (result == None) cryptogram.assign(data.begin() + 1, data.end());
  return result;
}

Ultralight::Error Ultralight::authenticatePart1(Bytes& rndBEnc) {
  return authenticationStep({CmdAuthenticate, 0x00}, rndBEnc, Log::Secrets::authenticationStart());
}

Ultralight::Error Ultralight::authenticatePart2(const Bytes& token, Bytes& rndAEnc) {
  Bytes command{CmdContinue};
  command.insert(command.end(), token.begin(), token.end());
  return authenticationStep(command, rndAEnc, Log::Secrets::authenticationStep());
}

}  // namespace NFC
