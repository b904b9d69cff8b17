// DESFire authentication (through a MIFARE SAM, a QJ SAM or a key in clear), key changes
// and the QJ SAM's reload operations.

#include <algorithm>
#include <mutex>

#include "NFC/Common/Crypto.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/DESFireFields.h"
#include "NFC/Protocols/DESFireQJReload.h"
#include "core/ByteStream.h"
#include "core/Log.h"
#include "core/String.h"

namespace NFC {

namespace {

using namespace desfire::commands;

constexpr uint8_t CmdAuthenticateNative = 0x0A;
constexpr uint8_t CmdAuthenticateAES = 0xAA;
constexpr uint8_t CmdChangeKey = 0xC4;
constexpr uint8_t CmdChangeKeySettings = 0x54;
constexpr size_t TokenSize = 16;
constexpr size_t AesKeySize = 16;
constexpr size_t CardChallengeAnswer = 9;  // status and 8 cryptogram bytes
// ChangeKey: the command code and key number stay visible, the key's cryptogram (and the
// MAC behind it) is hidden.
const Log::Mask KeyCryptogramTrace = Log::Mask::from(2);

std::mutex fallbackKeyMutex;
Bytes& fallbackKeySetting() {
  static Bytes key(16, 0x00);
  return key;
}

Bytes afterStatus(const Bytes& answer) {
  return Bytes(answer.begin() + 1, answer.end());
}

Bytes crcBytes(uint32_t crc) {
  return LinuxLib::ByteBuilder().le(crc, 4).take();
}

}  // namespace

void DESFire::beginAuthentication() {
  endSession();
  std::fill(m_sessionKey.begin(), m_sessionKey.end(), 0x00);
  m_sessionKey.clear();
  m_sessionKeyNo = -1;
}

void DESFire::setFallbackKey(const Bytes& key) {
  std::lock_guard<std::mutex> lock(fallbackKeyMutex);
  fallbackKeySetting() = key;
}

Bytes DESFire::fallbackKey() {
  std::lock_guard<std::mutex> lock(fallbackKeyMutex);
  return fallbackKeySetting();
}

DESFire::Error DESFire::authenticate(uint8_t keyNo, uint8_t samKeyNo, uint8_t authMode, bool diversify,
                                     uint8_t samKeyVersion) {
  beginAuthentication();
  if (m_sam) return authenticate_MifareSAM(keyNo, samKeyNo, authMode, diversify, samKeyVersion);
  if (m_qjSam) return authenticate_QJsam(keyNo, samKeyNo);
  LinuxLib::Log::warning("%sNo SAM attached: authenticating key %d with the configured fallback key",
                         Log::prefix(Log::Card).c_str(), keyNo);
  return authenticate(keyNo, fallbackKey());
}

DESFire::Error DESFire::challengeStatus(bool exchanged, const Bytes& answer) {
  if (!exchanged) return Timeout;
  if (answer.empty() || answer[0] == Success) return InvalidResponseSize;
  if (answer[0] != AdditionalFrame) return answer[0];
  return answer.size() < CardChallengeAnswer ? InvalidResponseSize : Success;
}

DESFire::Error DESFire::cryptogramStatus(bool exchanged, const Bytes& answer) {
  if (!exchanged) return Timeout;
  if (answer.empty()) return InvalidResponseSize;
  if (answer[0] != Success && answer[0] != AdditionalFrame) return answer[0];
  return answer.size() < CardChallengeAnswer ? InvalidResponseSize : Success;
}

template <typename Finish, typename Reset>
DESFire::Error DESFire::secondPass(const Bytes& token, Finish finish, Reset reset) {
  Bytes answer;
  const bool exchanged =
      transmit(desfire::concat({AdditionalFrame}, token), answer, Log::Secrets::authenticationStep());
  // Everything after the status: 8 bytes for DES keys, 16 for 3K3DES.
  const Error result = cryptogramStatus(exchanged, answer);
  if (result == Success) return finish(afterStatus(answer));
  reset();
  return result;
}

DESFire::Error DESFire::authenticate_MifareSAM(uint8_t keyNo, uint8_t samKeyNo, uint8_t authMode,
                                               bool diversify, uint8_t samKeyVersion) {
  if (!m_sam) return SamError;
  beginAuthentication();
  Bytes answer;
  const bool exchanged =
      transmit({CmdAuthenticateNative, keyNo}, answer, Log::Secrets::authenticationStart());
  if (const Error status = challengeStatus(exchanged, answer)) return status;
  Bytes divInput = m_uid;
  if (diversify) divInput.insert(divInput.begin(), 0x88);
  Bytes token;
  if (const auto code = m_sam->authenticatePICCPart1(samKeyNo, authMode, afterStatus(answer), divInput, token,
                                                     samKeyVersion))
    return fail(code);
  auto sam = m_sam;
  return secondPass(
      desfire::head(token, TokenSize),
      [this, sam](const Bytes& encRndA) {
        if (const auto code = sam->authenticatePICCPart2(encRndA)) return fail(code);
        openChannel(std::make_unique<desfire::PlainChannel>(true));
        return Success;
      },
      // The SAM object kills the authentication left open before its next command.
      [] {});
}

DESFire::Error DESFire::authenticate_QJsam(uint8_t keyNo, uint8_t samKeyNo) {
  if (!m_qjSam) return UnknownError;
  beginAuthentication();
  Bytes file;
  if (!transmit(desfire::fileFrame(CmdReadData, 0x02, 0, 0x30), file)) return Timeout;
  if (file.size() < 18) return InvalidResponseSize;
  const Bytes cardId = LinuxLib::slice(file, 10, 8);
  const uint8_t issuerCenter = file[8];
  const uint8_t keyVersion = file[7];

  Bytes answer;
  const bool exchanged = transmit({CmdAuthenticateISO, keyNo}, answer, Log::Secrets::authenticationStart());
  if (const Error status = challengeStatus(exchanged, answer)) return status;
  Bytes token;
  if (const auto code = m_qjSam->authenticatePICCPart1(samKeyNo, LinuxLib::slice(answer, 1, 8), cardId,
                                                       issuerCenter, keyVersion, token))
    return failQJ(code);
  auto sam = m_qjSam;
  return secondPass(
      desfire::head(token, TokenSize),
      [this, sam](const Bytes& encRndA) {
        const auto code = sam->authenticatePICCPart2(desfire::head(encRndA, 8));
        return code ? failQJ(code) : Success;
      },
      [sam] { sam->authenticatePICCPart2(Bytes(8, 0x00)); });
}

DESFire::Error DESFire::authenticate(uint8_t keyNo, const Bytes& key) {
  beginAuthentication();
  Crypto cipher(Crypto::Mode::TDES_CBC, key);

  Bytes answer;
  bool exchanged = transmit({CmdAuthenticateISO, keyNo}, answer, Log::Secrets::authenticationStart());
  Error status = checkResponse(exchanged, answer, CardChallengeAnswer);
  // A card that skips the challenge has not authenticated anything.
  if (status != AdditionalFrame) return status == Success ? InvalidResponseSize : status;
  const Bytes rndBEnc = afterStatus(answer);
  const Bytes rndB = cipher.decrypt(rndBEnc);
  // The challenge is whole 3DES blocks (8 bytes, 16 for a three-key key); anything else
  // leaves no random number to build a session key from.
  if (rndB.size() < CardChallengeAnswer - 1 || rndB.size() % 8 != 0) return InvalidResponseSize;
  const Bytes rndA = Crypto::random(static_cast<unsigned>(rndB.size()));
  const Bytes tokenEnc = cipher.encrypt(Crypto::concat(rndA, Crypto::rotateLeft(rndB, 1)));

  exchanged =
      transmit(desfire::concat({AdditionalFrame}, tokenEnc), answer, Log::Secrets::authenticationStep());
  status = checkResponse(exchanged, answer, CardChallengeAnswer);
  if (status != Success) return status;
  const Bytes rndAEnc = afterStatus(answer);
  if (rndAEnc.empty() || Crypto::rotateRight(cipher.decrypt(rndAEnc), 1) != rndA) return AuthenticationError;
  m_sessionKey = generateSessionKey(key, rndA, rndB);
  m_sessionKeyNo = desfire::keyNumber(keyNo);
  openChannel(std::make_unique<desfire::CmacChannel>(m_sessionKey));
  return Success;
}

DESFire::Error DESFire::authenticateAESPart1(uint8_t keyNo, Bytes& rndBEnc) {
  beginAuthentication();
  Bytes answer;
  const bool exchanged = transmit({CmdAuthenticateAES, keyNo}, answer, Log::Secrets::authenticationStart());
  const Error status = checkResponse(exchanged, answer, 17);
  if (status != AdditionalFrame) return status == Success ? InvalidResponseSize : status;
  rndBEnc = afterStatus(answer);
  return Success;
}

DESFire::Error DESFire::authenticateAESPart2(const Bytes& token, Bytes& rndAEnc) {
  Bytes answer;
  const bool exchanged =
      transmit(desfire::concat({AdditionalFrame}, token), answer, Log::Secrets::authenticationStep());
  const Error status = checkResponse(exchanged, answer, 17);
  if (status == Success) {
    if (answer.size() == 1) return InvalidResponseSize;
    rndAEnc = afterStatus(answer);
  }
  return status;
}

Bytes DESFire::generateSessionKey(const Bytes& key, const Bytes& rndA, const Bytes& rndB) {
  // Four bytes of RndA, then four of RndB, from each of the given offsets.
  const auto quarters = [&](std::initializer_list<size_t> offsets) {
    Bytes sessionKey;
    for (const size_t at : offsets) {
      sessionKey = Crypto::concat(sessionKey, LinuxLib::slice(rndA, at, 4));
      sessionKey = Crypto::concat(sessionKey, LinuxLib::slice(rndB, at, 4));
    }
    return sessionKey;
  };
  if (Crypto::isSingleDESKey(key)) return quarters({0, 0});
  // A three-key 3DES key exchanges 16-byte random numbers and gets a three-key session key.
  if (key.size() == 24 && rndA.size() >= 16 && rndB.size() >= 16) return quarters({0, 6, 12});
  return quarters({0, rndA.size() - 4});
}

Bytes DESFire::encodeDataEV1Full(const Bytes& data, const Bytes& header, const Bytes& tail) const {
  if (m_sessionKey.empty()) return data;
  Log::print(Log::Card, "Encoding data for EV1 secure messaging");
  // From the session's chained IV; from zero once the card has left the session.
  const desfire::CmacChannel* session = channelOf<desfire::CmacChannel>();
  const Bytes encoded = desfire::CmacChannel::encipher(
      m_sessionKey, session ? session->iv() : Bytes(desfire::CmacChannel::Block, 0x00), data, header, tail);
  // The cryptogram itself shows only in the command's trace, where a key's is hidden.
  Log::print(Log::Card, "-- Header  : (%d) %s", static_cast<int>(header.size()),
             LinuxLib::String::toHex(header).c_str());
  return encoded;
}

DESFire::Error DESFire::changeKey(uint8_t keyNo, const Bytes& newKey, const Bytes& oldKey,
                                  uint8_t keyVersion) {
  if (channelOf<desfire::Ev2Channel>()) return changeKeyEV2(keyNo, newKey, oldKey, keyVersion);
  // Without a session key the new key would cross the air in clear.
  if (m_sessionKey.empty()) return NoSecureChannel;
  // A key from a session the card has left: it would refuse the cryptogram, and only a forged
  // bare status could pass for an answer.
  if (!softwareSession()) return AuthenticationError;
  // The authenticated key is replaced by the new key as it is. Any other key goes XORed with
  // its current value, and the card checks it by a second CRC over the new key.
  const bool otherKey = desfire::keyNumber(keyNo) != m_sessionKeyNo;
  Bytes data = newKey;
  Bytes tail;
  if (otherKey) {
    if (!keyDelta(newKey, oldKey, data)) return UnknownError;
    tail = crcBytes(Crypto::crc32(newKey));
  }
  return changeKeyCrypto(keyNo, encodeDataEV1Full(data, {CmdChangeKey, keyNo}, tail));
}

bool DESFire::keyDelta(const Bytes& newKey, const Bytes& oldKey, Bytes& data) {
  data = newKey;
  if (oldKey.empty() || oldKey == newKey) return true;
  if (oldKey.size() < newKey.size()) return false;
  data = Crypto::XOR(newKey.begin(), oldKey.begin(), static_cast<unsigned>(newKey.size()));
  return true;
}

DESFire::Error DESFire::changeKeyEV2(uint8_t keyNo, const Bytes& newKey, const Bytes& oldKey,
                                     uint8_t keyVersion) {
  if (newKey.size() != AesKeySize) return UnknownError;
  // The key, its version and (for another key than the authenticated one) the CRC of the new
  // key go enciphered under the session's encryption key, never in MAC mode alone.
  const bool otherKey = desfire::keyNumber(keyNo) != m_sessionKeyNo;
  Bytes data = newKey;
  if (otherKey && !keyDelta(newKey, oldKey, data)) return UnknownError;
  data.push_back(keyVersion);
  if (otherKey) data = desfire::concat(data, crcBytes(Crypto::crc32(newKey)));
  Exchange exchange;
  exchange.encipherFrom = 2;
  exchange.traceHides = KeyCryptogramTrace;
  // A new value for the authenticated key ends the session: the card answers without a MAC.
  exchange.endsSession = !otherKey;
  Bytes ignored;
  return command(desfire::concat({CmdChangeKey, keyNo}, data), ignored, exchange);
}

DESFire::Error DESFire::changeKeyCrypto(uint8_t keyNo, const Bytes& cryptogram) {
  // A ready cryptogram is not under the EV2 session's keys: it must not go out MACed alone.
  if (channelOf<desfire::Ev2Channel>()) return NoSecureChannel;
  Exchange exchange;
  exchange.enciphersFrom = 2;
  exchange.traceHides = KeyCryptogramTrace;
  // A new value for the authenticated key ends the session: the card answers without a MAC.
  exchange.endsSession = desfire::keyNumber(keyNo) == m_sessionKeyNo;
  Bytes ignored;
  return command(desfire::concat({CmdChangeKey, keyNo}, cryptogram), ignored, exchange);
}

DESFire::Error DESFire::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                      uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew,
                                      uint8_t keyVerNew) {
  if (!m_sam) return SamError;
  // Nor is the SAM's (changeKeyCrypto): the SAM is not asked for one.
  if (channelOf<desfire::Ev2Channel>()) return NoSecureChannel;
  const Bytes divInput = (keyCompMethod & 0x06) ? m_uid : Bytes{};
  Bytes cryptogram;
  if (const auto code = m_sam->changeKeyPICC(keyCompMethod, desKeyNum, isMasterKey, keyNumCur, keyVerCur,
                                             keyNumNew, keyVerNew, divInput, cryptogram))
    return fail(code);
  return changeKeyCrypto(desKeyNum, cryptogram);
}

DESFire::Error DESFire::changeKeySettings(const KeySettings1& keySettings1) {
  Bytes data{keySettings1.toByte()};
  if (channelOf<desfire::Ev2Channel>()) {
    // Enciphered under the EV2 session's encryption key, as the card takes them.
    Exchange exchange;
    exchange.encipherFrom = 1;
    Bytes ignored;
    return command(desfire::concat({CmdChangeKeySettings}, data), ignored, exchange);
  }
  if (!m_sessionKey.empty() && !softwareSession()) return AuthenticationError;  // as in changeKey
  if (m_sessionKey.empty()) {
    if (const Error status = encipherData(data, 0)) return status;
  } else {
    data = encodeDataEV1Full(data, {CmdChangeKeySettings});
  }
  Exchange exchange;
  exchange.enciphersFrom = 1;
  Bytes ignored;
  return command(desfire::concat({CmdChangeKeySettings}, data), ignored, exchange);
}

// ---- QJ SAM operations ----

DESFire::Error DESFire::authForReload(uint8_t keyNo, uint8_t samKeyNo, uint8_t keyVersion,
                                      const Bytes& cardId, uint8_t transType, uint32_t transSN,
                                      uint32_t amount, const Bytes& command, Bytes& answer) {
  return reload_QJcard(keyNo, samKeyNo, keyVersion, cardId, transType, transSN, amount, command, answer);
}

DESFire::Error DESFire::reload_QJcard(uint8_t keyNo, uint8_t samKeyNo, uint8_t keyVersion,
                                      const Bytes& cardId, uint8_t transType, uint32_t transSN,
                                      uint32_t amount, const Bytes& command, Bytes& answer) {
  if (!m_qjSam) return UnknownError;
  return DESFireQJReload(*this, *m_qjSam)
      .reload(keyNo, {samKeyNo, keyVersion}, cardId, transType, transSN, amount, command, answer);
}

DESFire::Error DESFire::getSAMbalance(uint32_t& transactionNo, uint32_t& countBalance, uint32_t& daysBalance,
                                      uint32_t& minutesBalance, uint32_t& valueBalance) {
  if (!m_qjSam) return UnknownError;
  return DESFireQJReload(*this, *m_qjSam)
      .balance(transactionNo, countBalance, daysBalance, minutesBalance, valueBalance);
}

DESFire::Error DESFire::increaseQJcardCounter() {
  if (!m_qjSam) return UnknownError;
  return DESFireQJReload(*this, *m_qjSam).increaseCounter();
}

}  // namespace NFC
