#include "NFC/Protocols/MifareSAM.h"

#include <openssl/crypto.h>

#include <iterator>

#include "NFC/Common/Crypto.h"
#include "NFC/Protocols/SamCommandChain.h"
#include "NFC/Protocols/SamErrorText.h"
#include "core/ByteStream.h"

namespace NFC {

using LinuxLib::ByteBuilder;
using LinuxLib::ByteReader;

namespace {

constexpr int kSwOk = 0x9000;
constexpr int kSwMore = 0x90AF;

enum Ins : uint8_t {
  ActivateOfflineKey = 0x01,
  DecipherOfflineData = 0x0D,
  EncipherOfflineData = 0x0E,
  GetVersion = 0x60,
  GetKeyEntry = 0x64,
  GetKUCEntry = 0x6C,
  LoadInitVector = 0x71,
  GetRandom = 0x84,
  AuthenticatePICC = 0x0A,
  ChangeKeyEntry = 0xC1,
  ChangeKeyPICC = 0xC4,
  KillAuthentication = 0xCA,
  ChangeKUCEntry = 0xCC,
};

const Bytes kAtrPrefix{0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F};

Bytes makeAtr(uint8_t variant, const std::string& name, uint8_t last) {
  return ByteBuilder(kAtrPrefix).byte(variant).byte(0x83).bytes(Bytes(name.begin(), name.end())).byte(last).take();
}

// The key entry as ChangeKeyEntry carries it: keys, DESFire AID and key number, change-entry
// key, KUC, SET, versions.
Bytes keyEntryData(const MifareSAM::KeyEntry& entry) {
  return ByteBuilder()
      .bytes(entry.keyA)
      .bytes(entry.keyB)
      .bytes(entry.keyC)
      .be24(entry.dfAID)
      .byte(entry.dfKeyNo)
      .byte(entry.keyNoCEK)
      .byte(entry.keyVCEK)
      .byte(entry.refNoKUC)
      .be16(entry.SET)
      .byte(entry.verA)
      .byte(entry.verB)
      .byte(entry.verC)
      .take();
}

}  // namespace

const Bytes MifareSAM::ExpectedATR_AV2 = makeAtr(0x03, "MIFARE Plus SAM", 0x3B);
const Bytes MifareSAM::ExpectedATR_AV3 = makeAtr(0x07, "MIFARE SAM AV30", 0x11);

std::string MifareSAM::KeyEntry::keyClass() const {
  switch (extSET & 0x07) {
    case 0:
      return "Host";
    case 1:
      return "PICC";
    case 2:
      return "OfflineChange";
    case 4:
      return "OfflineCrypto";
    case 5:
      return "OfflineUpload";
    case 6:
      return "OfflinePerso";
    default:
      return "Unknown";
  }
}

std::string MifareSAM::KeyEntry::keyType() const {
  static const char* const names[] = {"TDEA DESFire4", "TDEA ISO10116", "MIFARE",        "3TDEA ISO10116",
                                      "AES128",        "AES192",        "TDEA ISO10116", "Unknown"};
  return names[(SET >> 11) & 0x07];
}

MifareSAM::MifareSAM(std::shared_ptr<ISO7816> channel, const Bytes& atr)
    : SAM(std::move(channel), atr, MifareLocal) {}

bool MifareSAM::check() {
  Version scratch;
  return getVersion(scratch) == 0;
}

bool MifareSAM::setDefaultPPS() {
  if (!m_iso7816) return false;
  // T=1 with Fi/Di 0x18; the SAM's echo is not compared.
  Bytes answer;
  if (!m_iso7816->transceive({0xFF, 0x11, 0x18, 0xF6}, answer)) return false;
  Driver::CommSettings settings;
  settings.protocol = 1;
  settings.parameter = 5;
  // CCID T=1: Fi/Di 0x18, LRC, guard time 0, BWI 4 / CWI 3, no clock stop, IFSC 254, NAD 0.
  settings.protocolData = {0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00};
  return m_iso7816->setCommSettings(settings);
}

MifareSAM::ErrorCode MifareSAM::transmit(const Command& command, Bytes* answer) {
  if (!command.midAuthentication)
    if (const ErrorCode code = endUnfinishedCommands()) return code;
  return exchange(command, answer);
}

MifareSAM::ErrorCode MifareSAM::endUnfinishedCommands() {
  if (const ErrorCode code = endBrokenChain()) return code;
  return m_piccAuthenticationOpen ? MifareSAM::killPiccAuthentication() : 0;
}

MifareSAM::ErrorCode MifareSAM::endBrokenChain() {
  if (!m_chainOpen) return 0;
  // A SAM collecting a chain drops it at any other command, which it refuses (6883) without
  // carrying it out; GetVersion changes nothing where no chain was left.
  const ErrorCode code = exchange({GetVersion, 0x00, 0x00, {}, true}, nullptr);
  if (code == TransmitFailed) return code;
  m_chainOpen = false;
  return 0;
}

MifareSAM::ErrorCode MifareSAM::killPiccAuthentication() {
  if (const ErrorCode code = endBrokenChain()) return code;
  // P1 01 ends the card authentication (and any offline key) and keeps the host's.
  const ErrorCode code = exchange({KillAuthentication, 0x01, 0x00, {}}, nullptr);
  if (code != kSwOk) return code;
  m_piccAuthenticationOpen = false;
  return 0;
}

template <typename Call>
MifareSAM::ErrorCode MifareSAM::chained(Call call) {
  if (const ErrorCode code = endUnfinishedCommands()) return code;
  SamCommandChain chain(*this);
  const ErrorCode code = call(chain);
  if (code != 0) m_chainOpen = true;
  return code;
}

MifareSAM::ErrorCode MifareSAM::exchange(const Command& command, Bytes* answer) {
  if (!m_iso7816) return TransmitFailed;
  Driver::APDUHeader header;
  header.cla = static_cast<uint8_t>(0x80 | logicalChannel());
  header.ins = command.ins;
  header.p1 = command.p1;
  header.p2 = command.p2;
  header.lc = static_cast<uint16_t>(command.data.size());
  header.le = command.le;
  header.sendLe = command.sendLe;
  Bytes scratch;
  Bytes& response = answer ? *answer : scratch;
  response.clear();
  int sw = 0;
  if (!m_iso7816->exchangeAPDU(header, command.data.empty() ? nullptr : &command.data, &response, sw,
                               command.secrets))
    return TransmitFailed;
  return static_cast<ErrorCode>(sw);
}

MifareSAM::ErrorCode MifareSAM::run(const Command& command, Bytes* answer) {
  const ErrorCode code = transmit(command, answer);
  return code == kSwOk ? 0 : code;
}

MifareSAM::ErrorCode MifareSAM::getKeyEntry(int keyNo, KeyEntry& entry) {
  Bytes answer;
  const ErrorCode code = run({GetKeyEntry, static_cast<uint8_t>(keyNo), 0x00, {}, true}, &answer);
  if (code != 0) return code;
  if (answer.size() < 12) return WrongResponseSize;
  ByteReader fields(answer);
  entry.verA = fields.byte();
  entry.verB = fields.byte();
  entry.verC = fields.byte();
  entry.dfAID = fields.be24();
  entry.dfKeyNo = fields.byte();
  entry.keyNoCEK = fields.byte();
  entry.keyVCEK = fields.byte();
  entry.refNoKUC = fields.byte();
  entry.SET = fields.be16();
  entry.extSET = fields.atEnd() ? 0 : fields.byte();
  return 0;
}

MifareSAM::ErrorCode MifareSAM::getKUCEntry(int refNoKUC, KUCEntry& entry) {
  Bytes answer;
  const ErrorCode code = run({GetKUCEntry, static_cast<uint8_t>(refNoKUC & 0x0F), 0x00, {}, true}, &answer);
  if (code != 0) return code;
  if (answer.size() < 10) return WrongResponseSize;
  ByteReader fields(answer);
  entry.limit = fields.le32();
  entry.keyNoCKUC = fields.byte();
  entry.keyVCKUC = fields.byte();
  entry.curVal = fields.le32();
  return 0;
}

MifareSAM::ErrorCode MifareSAM::changeKeyEntry(int keyNo, const KeyEntry& entry) {
  Bytes data = keyEntryData(entry);
  data.push_back(entry.extSET);
  Command command{ChangeKeyEntry, static_cast<uint8_t>(keyNo), 0xFF, std::move(data)};
  const size_t keyBytes = entry.keyA.size() + entry.keyB.size() + entry.keyC.size();
  command.secrets.command = {0, keyBytes};
  return run(command);
}

MifareSAM::ErrorCode MifareSAM::changeKeyEntryAV1Mode(int keyNo, const KeyEntry& entry,
                                                      const Bytes& sessionKey) {
  Bytes plain = keyEntryData(entry);
  const uint16_t crc = crc16(plain);
  plain = ByteBuilder(std::move(plain)).le16(crc).le16(0).take();
  Crypto cipher(Crypto::Mode::TDES_CBC, sessionKey);
  Bytes enciphered = cipher.encrypt(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return run({ChangeKeyEntry, static_cast<uint8_t>(keyNo), 0xFF, std::move(enciphered)});
}

MifareSAM::ErrorCode MifareSAM::getVersion(Version& version) {
  Bytes answer;
  const ErrorCode code = run({GetVersion, 0x00, 0x00, {}, true}, &answer);
  if (code != 0) return code;
  if (answer.size() < 31) return WrongResponseSize;
  uint8_t* const fields[] = {&version.hwVendorID,     &version.hwType,         &version.hwSubType,
                             &version.hwMajorVersion, &version.hwMinorVersion, &version.hwStorageSize,
                             &version.hwProtocol,     &version.swVendorID,     &version.swType,
                             &version.swSubType,      &version.swMajorVersion, &version.swMinorVersion,
                             &version.swStorageSize,  &version.swProtocol};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = answer[i];
  version.uid.assign(answer.begin() + 14, answer.begin() + 21);
  version.batchNo.assign(answer.begin() + 21, answer.begin() + 26);
  version.prodDay = answer[26];
  version.prodMonth = answer[27];
  version.prodYear = answer[28];
  version.cryptoSettings = answer[29];
  version.mode = answer[30];
  return 0;
}

MifareSAM::ErrorCode MifareSAM::getRandom(int& value) {
  Command command{GetRandom, 0x00, 0x00, {}, true};
  command.le = 4;
  command.secrets.answer = Log::Mask::all();
  Bytes answer;
  const ErrorCode code = run(command, &answer);
  if (code != 0) return code;
  if (answer.size() < 4) return WrongResponseSize;
  value = static_cast<int>(ByteReader(answer).be32());
  return 0;
}

MifareSAM::ErrorCode MifareSAM::activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput) {
  return run({ActivateOfflineKey, static_cast<uint8_t>(divInput.empty() ? 0x00 : 0x01), 0x00,
              Crypto::concat({keyNo, keyVer}, divInput)});
}

MifareSAM::ErrorCode MifareSAM::loadInitVector(const Bytes& iv) {
  return run({LoadInitVector, 0x00, 0x00, iv});
}

MifareSAM::ErrorCode MifareSAM::killAuthentication() {
  Command command{KillAuthentication, 0x00, 0x00, {}};
  command.midAuthentication = true;
  const ErrorCode code = run(command);
  if (code == 0) m_piccAuthenticationOpen = false;
  return code;
}

MifareSAM::ErrorCode MifareSAM::authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& rndB,
                                                      const Bytes& divInput, Bytes& out, uint8_t keyVer) {
  Bytes data = Crypto::concat({keyNo, keyVer}, rndB);
  if (authMode & 0x01) data = Crypto::concat(data, divInput);
  // The key reference stays in the trace; the card's cryptogram and the token for it do not.
  Command command{AuthenticatePICC, authMode, 0x00, std::move(data), true};
  command.secrets = {Log::Mask::from(2), Log::Mask::all()};
  Bytes answer;
  const ErrorCode code = transmit(command, &answer);
  // A refusal starts nothing; a lost answer may hide a SAM that started.
  if (code == kSwMore || code == TransmitFailed) m_piccAuthenticationOpen = true;
  if (code != kSwMore) return code;
  if (answer.size() < 16) return WrongResponseSize;
  out = std::move(answer);
  return 0;
}

MifareSAM::ErrorCode MifareSAM::authenticatePICCPart2(const Bytes& encRndA) {
  Command command{AuthenticatePICC, 0x00, 0x00, encRndA};
  command.secrets.command = Log::Mask::all();
  command.midAuthentication = true;
  const ErrorCode code = run(command);
  if (code == 0) m_piccAuthenticationOpen = false;
  return code;
}

MifareSAM::ErrorCode MifareSAM::generateMAC(const Bytes& data, Bytes& mac, uint8_t size) {
  return chained([&](SamCommandChain& chain) { return chain.generateMAC(data, mac, size); });
}

MifareSAM::ErrorCode MifareSAM::generateKeyMAC(const Bytes& data, Bytes& key, uint8_t size) {
  return chained([&](SamCommandChain& chain) {
    return chain.generateMAC(data, key, size, {Log::Mask::all(), Log::Mask::all()});
  });
}

MifareSAM::ErrorCode MifareSAM::verifyMAC(const Bytes& dataWithMac, uint8_t size) {
  return chained([&](SamCommandChain& chain) { return chain.verifyMAC(dataWithMac, size); });
}

MifareSAM::ErrorCode MifareSAM::decipherData(const Bytes& cipher, Bytes& plain, unsigned plainSize) {
  return chained([&](SamCommandChain& chain) { return chain.decipher(cipher, plain, plainSize); });
}

MifareSAM::ErrorCode MifareSAM::encipherData(const Bytes& plain, Bytes& cipher, int offset) {
  return chained(
      [&](SamCommandChain& chain) { return chain.encipher(plain, cipher, static_cast<uint8_t>(offset)); });
}

MifareSAM::ErrorCode MifareSAM::decipherOfflineData(const Bytes& cipher, Bytes& plain) {
  Bytes raw;
  const ErrorCode code = decipherOfflineDataRaw(cipher, raw);
  if (code == 0) plain = Crypto::unpad(raw, 16);
  return code;
}

MifareSAM::ErrorCode MifareSAM::decipherOfflineDataRaw(const Bytes& cipher, Bytes& plain) {
  // Both sides are authentication material: the card's cryptograms in, its random numbers out.
  Command command{DecipherOfflineData, 0x00, 0x00, cipher, true};
  command.secrets = {Log::Mask::all(), Log::Mask::all()};
  Bytes answer;
  const ErrorCode code = run(command, &answer);
  if (code == 0) plain = std::move(answer);
  return code;
}

MifareSAM::ErrorCode MifareSAM::encipherOfflineData(const Bytes& plain, Bytes& cipher) {
  // Both sides are authentication material (RndA with the card's rotated RndB in EV2
  // authentication, and the token for the card), so the trace shows only their lengths.
  Command command{EncipherOfflineData, 0x00, 0x00, Crypto::pad(plain, 16), true};
  command.secrets = {Log::Mask::all(), Log::Mask::all()};
  Bytes answer;
  const ErrorCode code = run(command, &answer);
  if (code == 0) cipher = std::move(answer);
  return code;
}

MifareSAM::ErrorCode MifareSAM::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                              uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew,
                                              uint8_t keyVerNew, const Bytes& divInput, Bytes& cryptogram) {
  const uint8_t p2 = static_cast<uint8_t>((isMasterKey ? 0x10 : 0x00) | (desKeyNum & 0x0F));
  Command command{ChangeKeyPICC, keyCompMethod, p2,
                  Crypto::concat({keyNumCur, keyVerCur, keyNumNew, keyVerNew}, divInput), true};
  // The answer is the new key's cryptogram for the card: it stays out of the trace.
  command.secrets.answer = Log::Mask::all();
  Bytes answer;
  const ErrorCode code = run(command, &answer);
  if (code == 0) cryptogram = std::move(answer);
  return code;
}

MifareSAM::ErrorCode MifareSAM::changeKUCEntry(int refNoKUC, const KUCEntry& entry) {
  return changeKUCEntry(refNoKUC, ByteBuilder().le32(entry.limit).byte(entry.keyNoCKUC).byte(entry.keyVCKUC).take());
}

MifareSAM::ErrorCode MifareSAM::changeKUCEntry(int refNoKUC, const Bytes& data) {
  // P2 80: the limit is what changes.
  return run({ChangeKUCEntry, static_cast<uint8_t>(refNoKUC), 0x80, data});
}

std::string MifareSAM::errorToStr(ErrorCode code) {
  // The status words whose meaning the MIFARE SAM does not share with the QJ SAM.
  static const SamErrorTexts own{
      {0x6A82, "Key Version not found."},
      {0x6A84, "SAM Host protection error, only valid in AV2 mode."},
  };
  return samErrorText(code, own);
}

}  // namespace NFC
