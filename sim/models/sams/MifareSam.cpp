#include "sim/models/sams/MifareSam.h"

#include <stdexcept>

#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/SamCipherCommands.h"

namespace Sim {
namespace {

using Crypto::Cipher;

constexpr uint16_t SwOk = 0x9000;
constexpr uint16_t SwMoreFrames = 0x90AF;
constexpr uint16_t SwAuthenticationFailed = 0x901E;
constexpr uint16_t SwKeyReference = 0x6502;
constexpr uint16_t SwKucReference = 0x6503;
constexpr uint16_t SwWrongLength = 0x6700;
constexpr uint16_t SwChainExpected = 0x6883;
constexpr uint16_t SwSecurity = 0x6982;
constexpr uint16_t SwConditions = 0x6985;
constexpr uint16_t SwNotAllowed = 0x6986;
constexpr uint16_t SwBadData = 0x6A80;
constexpr uint16_t SwVersionNotFound = 0x6A82;
constexpr uint16_t SwBadP1P2 = 0x6A86;
constexpr uint16_t SwBadIns = 0x6D00;
constexpr uint16_t SwBadCla = 0x6E00;

constexpr uint8_t InsGetVersion = 0x60;
constexpr uint8_t InsGetKeyEntry = 0x64;
constexpr uint8_t InsGetKucEntry = 0x6C;
constexpr uint8_t InsGetRandom = 0x84;
constexpr uint8_t InsLockUnlock = 0x10;
constexpr uint8_t InsAuthenticateHost = 0xA4;
constexpr uint8_t InsKillAuthentication = 0xCA;
constexpr uint8_t InsAuthenticatePicc = 0x0A;

constexpr uint8_t LockModeUnlock = 0x00;
constexpr uint8_t LockModeLock = 0x01;
constexpr uint8_t LockModeActivate = 0x03;

Bytes atrWith(uint8_t generationByte, const std::string& name, uint8_t last) {
  Bytes atr{0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F, generationByte, 0x83};
  for (char c : name) atr.push_back(uint8_t(c));
  atr.push_back(last);
  return atr;
}

const char* modeName(MifareSam::Mode mode) {
  switch (mode) {
    case MifareSam::Mode::AV1:
      return "AV1";
    case MifareSam::Mode::AV2:
      return "AV2";
    case MifareSam::Mode::AV3:
      return "AV3";
  }
  return "";
}

bool isAes(Cipher cipher) {
  return cipher == Cipher::Aes128 || cipher == Cipher::Aes192;
}

}  // namespace

const Bytes MifareSam::AtrAv2 = atrWith(0x03, "MIFARE Plus SAM", 0x3B);
const Bytes MifareSam::AtrAv3 = atrWith(0x07, "MIFARE SAM AV30", 0x11);

void MifareSam::Channel::dropAuthentications() {
  hostKeyNo.reset();
  av1SessionKey.clear();
  hostAuth.reset();
  av1HostAuth.reset();
  piccAuth.reset();
  pendingIns = 0;
  crypto.reset();
}

MifareSam::MifareSam(Generation generation)
    : m_state{generation,
              generation == Generation::AV2 ? Mode::AV1 : Mode::AV3,
              generation == Generation::AV2,
              false,
              {0x04, 0x53, 0x41, 0x4D, 0x00, 0x00, 0x01},
              {0x00, 0x00, 0x00, 0x00, 0x01},
              {15, 3, 24},
              SamKeyStore(generation == Generation::AV2 ? SamKeyType::DesfireNative : SamKeyType::Aes128)} {}

void MifareSam::personalise(const std::map<uint8_t, SamKeyEntry>& entries, const std::string& templateName,
                            bool lock) {
  m_state.mode = m_state.generation == Generation::AV2 ? Mode::AV2 : Mode::AV3;
  m_state.activated = true;
  for (const auto& [number, entry] : entries) m_state.keys.entry(number) = entry;
  std::string name = templateName.substr(0, 16);
  name.resize(16, '\0');
  for (uint8_t i = 0; i < 4; ++i) {
    uint32_t limit = 0;
    for (int c = 3; c >= 0; --c) limit = limit << 8 | uint8_t(name[i * 4 + c]);
    m_state.keys.kuc(12 + i) = SamKucEntry{limit, 0, 0, 0};
  }
  m_state.locked = lock;
  powerOff();
}

Json MifareSam::State::toJson() const {
  return Json{{"model", "MIFARE SAM"},
              {"generation", generation == Generation::AV2 ? "AV2" : "AV3"},
              {"mode", modeName(mode)},
              {"activated", activated},
              {"locked", locked},
              {"uid", bytesToJson(uid)},
              {"batch", bytesToJson(batch)},
              {"production", bytesToJson(production)},
              {"keys", keys.toJson()}};
}

MifareSam::State MifareSam::State::fromJson(const Json& state) {
  if (!state.is_object() || state.value("model", "") != "MIFARE SAM")
    throw StateError("not a MIFARE SAM state");
  const std::string generation = state.value("generation", "");
  const std::string mode = state.value("mode", "");
  if (generation != "AV2" && generation != "AV3") throw StateError("'generation' must be AV2 or AV3");
  if (mode != "AV1" && mode != "AV2" && mode != "AV3") throw StateError("'mode' must be AV1, AV2 or AV3");
  const Generation newGeneration = generation == "AV2" ? Generation::AV2 : Generation::AV3;
  const Mode newMode = mode == "AV1" ? Mode::AV1 : mode == "AV2" ? Mode::AV2 : Mode::AV3;
  if ((newGeneration == Generation::AV2) == (newMode == Mode::AV3))
    throw StateError("an AV2 works in AV1 or AV2 mode, an AV3 in AV3 mode");
  SamKeyStore keys = SamKeyStore::fromJson(objectAt(state, "keys"));
  Bytes uid = bytesAt(state, "uid", 7);
  Bytes batch = bytesAt(state, "batch", 5);
  Bytes production = bytesAt(state, "production", 3);
  const bool activated = flagAt(state, "activated");
  const bool locked = flagAt(state, "locked");
  return State{newGeneration, newMode,          activated,         locked, std::move(uid),
               std::move(batch), std::move(production), std::move(keys)};
}

Json MifareSam::saveState() const {
  return m_state.toJson();
}

void MifareSam::loadState(const Json& state) {
  m_state = State::fromJson(state);
  powerOff();
}

std::shared_ptr<const ModelState> MifareSam::state() const {
  return std::make_shared<StateValues<State>>(m_state);
}

bool MifareSam::holds(const ModelState& state) const {
  const auto* values = dynamic_cast<const StateValues<State>*>(&state);
  return values ? values->values() == m_state : Model::holds(state);
}

void MifareSam::setState(const ModelState& state) {
  const auto* values = dynamic_cast<const StateValues<State>*>(&state);
  if (!values) return loadState(state.toJson());
  m_state = values->values();
  powerOff();
}

void MifareSam::powerOff() {
  m_unlockedSincePowerOn = false;
  for (Channel& channel : m_channels) channel = Channel{};
}

std::optional<Bytes> MifareSam::respond(const Bytes& command) {
  if (const auto pps = ppsExchange(command)) return *pps;
  const std::optional<Apdu> apdu = Apdu::parse(command);
  if (!apdu) return answer(SwWrongLength);
  if ((apdu->cla & 0xFC) != 0x80) return answer(SwBadCla);
  return dispatch(m_channels[apdu->cla & 0x03], *apdu);
}

bool MifareSam::allowedBeforeActivation(uint8_t ins) const {
  return ins == InsGetVersion || ins == InsGetKeyEntry || ins == InsGetKucEntry || ins == InsGetRandom ||
         ins == InsLockUnlock || ins == InsKillAuthentication;
}

bool MifareSam::allowedWhileLocked(uint8_t ins) const {
  return allowedBeforeActivation(ins) || ins == InsAuthenticateHost;
}

Bytes MifareSam::dispatch(Channel& channel, const Apdu& apdu) {
  static const std::map<uint8_t, Handler> handlers = {
      {InsGetVersion, &MifareSam::getVersion},
      {InsGetKeyEntry, &MifareSam::getKeyEntry},
      {InsGetKucEntry, &MifareSam::getKucEntry},
      {0xC1, &MifareSam::changeKeyEntry},
      {0xCC, &MifareSam::changeKucEntry},
      {InsGetRandom, &MifareSam::getRandom},
      {InsKillAuthentication, &MifareSam::killAuthentication},
      {InsAuthenticateHost, &MifareSam::authenticateHost},
      {InsLockUnlock, &MifareSam::lockUnlock},
      {InsAuthenticatePicc, &MifareSam::authenticatePicc},
      {0x7C, &MifareSam::generateMac},
      {0x5C, &MifareSam::verifyMac},
      {0xED, &MifareSam::cipherData},
      {0xDD, &MifareSam::cipherData},
      {0x01, &MifareSam::activateOfflineKey},
      {0x71, &MifareSam::loadInitVector},
      {0x0E, &MifareSam::encipherOfflineData},
      {0x0D, &MifareSam::decipherOfflineData},
      {0xC4, &MifareSam::changeKeyPicc},
  };
  if (!channel.chain.belongsTo(apdu.ins)) {
    channel.chain.clear();
    return answer(SwChainExpected);
  }
  // A card authentication waits for its second part as a chain for its next frame: anything
  // but that part or a kill is refused, and the authentication keeps waiting.
  if (channel.piccAuth && apdu.ins != InsAuthenticatePicc && apdu.ins != InsKillAuthentication)
    return answer(SwChainExpected);
  if (channel.pendingIns && apdu.ins != channel.pendingIns) {
    // Any other command abandons a host authentication between its passes.
    channel.hostAuth.reset();
    channel.av1HostAuth.reset();
    channel.piccAuth.reset();
    channel.pendingIns = 0;
  }
  const auto handler = handlers.find(apdu.ins);
  if (handler == handlers.end()) return answer(SwBadIns);
  if (!m_state.activated && !allowedBeforeActivation(apdu.ins)) return answer(SwNotAllowed);
  if (m_state.locked && !m_unlockedSincePowerOn && !allowedWhileLocked(apdu.ins)) return answer(SwConditions);
  return (this->*handler->second)(channel, apdu);
}

Bytes MifareSam::getVersion(Channel&, const Apdu&) {
  const uint8_t major = m_state.generation == Generation::AV2 ? 0x02 : 0x03;
  const Bytes block{0x04, 0x01, 0x01, major, 0x00, 0x1A, 0x04};
  Bytes version = concat(block, block);
  version = concat(version, m_state.uid);
  version = concat(version, m_state.batch);
  version = concat(version, m_state.production);
  version.push_back(0xDF);  // crypto settings: every algorithm enabled
  version.push_back(m_state.mode == Mode::AV3 ? 0xA3 : m_state.mode == Mode::AV2 ? 0xA2 : 0xA1);
  return answer(SwOk, version);
}

Bytes MifareSam::getKeyEntry(Channel&, const Apdu& apdu) {
  if (apdu.p1 >= SamKeyStore::EntryCount) return answer(SwKeyReference);
  return answer(SwOk, m_state.keys.entry(apdu.p1).encode(m_state.mode != Mode::AV1));
}

Bytes MifareSam::getKucEntry(Channel&, const Apdu& apdu) {
  if (apdu.p1 >= SamKeyStore::KucCount) return answer(SwKucReference);
  return answer(SwOk, m_state.keys.kuc(apdu.p1).encode());
}

Bytes MifareSam::changeKeyEntry(Channel& channel, const Apdu& apdu) {
  if (apdu.p1 >= SamKeyStore::EntryCount) return answer(SwKeyReference);
  SamKeyEntry& entry = m_state.keys.entry(apdu.p1);
  if (channel.hostKeyNo != entry.keyNoCek) return answer(SwSecurity);
  if (m_state.mode == Mode::AV1) {
    // AV1 mode takes the entry enciphered under the session key, with its CRC16 and two zeros.
    if (apdu.data.size() != 64) return answer(SwWrongLength);
    if (channel.av1SessionKey.empty()) return answer(SwSecurity);
    const Bytes plain =
        Crypto::decryptCbc(Cipher::TwoKeyTdes, channel.av1SessionKey, Bytes(8, 0x00), apdu.data);
    const Bytes body = slice(plain, 0, 60);
    if (slice(plain, 60, 4) != concat(Crypto::crcA(body), Bytes{0x00, 0x00})) return answer(SwSecurity);
    nvWrite();
    entry.change(body, apdu.p2, false);
    return answer(SwOk);
  }
  if (apdu.data.size() != 61) return answer(SwWrongLength);
  nvWrite();
  entry.change(apdu.data, apdu.p2, true);
  return answer(SwOk);
}

Bytes MifareSam::changeKucEntry(Channel& channel, const Apdu& apdu) {
  if (apdu.p1 >= SamKeyStore::KucCount) return answer(SwKucReference);
  SamKucEntry& kuc = m_state.keys.kuc(apdu.p1);
  if (channel.hostKeyNo != kuc.keyNoCkuc) return answer(SwSecurity);
  if (apdu.data.size() != 6) return answer(SwWrongLength);
  nvWrite();
  kuc.change(apdu.data, apdu.p2);
  return answer(SwOk);
}

Bytes MifareSam::getRandom(Channel&, const Apdu& apdu) {
  if (!apdu.le) return answer(SwWrongLength);
  return answer(SwOk, random().bytes(*apdu.le ? *apdu.le : 256));
}

Bytes MifareSam::killAuthentication(Channel& channel, const Apdu& apdu) {
  if (apdu.p1 == 0x00) {
    channel.dropAuthentications();
  } else if (apdu.p1 == 0x01) {
    channel.piccAuth.reset();
    channel.crypto.reset();
    if (channel.pendingIns == InsAuthenticatePicc) channel.pendingIns = 0;
  } else {
    return answer(SwBadP1P2);
  }
  return answer(SwOk);
}

MifareSam::KeyChoice MifareSam::chooseKey(uint8_t keyNo, uint8_t keyVer,
                                          std::optional<SamKeyClass> requiredClass) const {
  KeyChoice choice;
  if (keyNo >= SamKeyStore::EntryCount) {
    choice.status = SwKeyReference;
    return choice;
  }
  const SamKeyEntry& entry = m_state.keys.entry(keyNo);
  const std::optional<Bytes> key = entry.keyOfVersion(keyVer);
  const std::optional<Cipher> cipher = entry.cipher();
  if (!key) {
    choice.status = SwVersionNotFound;
  } else if (entry.refNoKuc < SamKeyStore::KucCount &&
             m_state.keys.kuc(entry.refNoKuc).value >= m_state.keys.kuc(entry.refNoKuc).limit) {
    choice.status = SwConditions;  // the key's usage counter has reached its limit
  } else if (!cipher || (requiredClass && m_state.mode != Mode::AV1 && entry.keyClass() != *requiredClass)) {
    choice.status = SwConditions;
  } else {
    choice.key = *key;
    choice.cipher = *cipher;
  }
  return choice;
}

void MifareSam::countUse(uint8_t keyNo) {
  const uint8_t kuc = m_state.keys.entry(keyNo).refNoKuc;
  if (kuc >= SamKeyStore::KucCount) return;
  nvWrite();
  ++m_state.keys.kuc(kuc).value;
}

std::optional<Bytes> MifareSam::diversify(const KeyChoice& key, uint8_t mode, const Bytes& input) const {
  if (!(mode & 0x01)) return key.key;
  try {
    if (mode & 0x08) return KeyDiversification::an10922(key.cipher, key.key, input);
    return KeyDiversification::av1(key.cipher, key.key, input, mode & 0x10);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

Bytes MifareSam::authenticateHost(Channel& channel, const Apdu& apdu) {
  if (m_state.mode == Mode::AV1) return authenticateHostAv1(channel, apdu);
  if (channel.hostAuth && apdu.data.size() != 3) return threePass(channel, apdu);
  if (apdu.data.size() != 3) return answer(SwWrongLength);
  const uint8_t keyNo = apdu.data[0];
  const KeyChoice key = chooseKey(keyNo, apdu.data[1], SamKeyClass::Host);
  if (key.status != SwOk) return answer(key.status);
  if (!isAes(key.cipher)) return answer(SwConditions);
  if (apdu.data[2] != 0x00) return answer(SwBadData);  // only plain host mode is modelled
  countUse(keyNo);
  channel.hostKeyNo.reset();
  channel.hostAuth = std::make_unique<HostAuthentication>(key.key, Bytes{apdu.data[2], 0x00, 0x00, 0x00});
  channel.pendingIns = InsAuthenticateHost;
  channel.pendingKeyNo = keyNo;
  return answer(SwMoreFrames, channel.hostAuth->challenge(random()));
}

Bytes MifareSam::authenticateHostAv1(Channel& channel, const Apdu& apdu) {
  if (channel.av1HostAuth && apdu.data.size() != 2) {
    std::unique_ptr<Av1HostAuthentication> auth = std::move(channel.av1HostAuth);
    channel.pendingIns = 0;
    const std::optional<Bytes> cryptogram = auth->answerCryptogram(apdu.data);
    if (!cryptogram) return answer(SwSecurity);
    channel.hostKeyNo = channel.pendingKeyNo;
    channel.av1SessionKey = auth->sessionKey();
    m_unlockedSincePowerOn = true;
    return answer(SwOk, *cryptogram);
  }
  if (apdu.data.size() != 2) return answer(SwWrongLength);
  const KeyChoice key = chooseKey(apdu.data[0], apdu.data[1], std::nullopt);
  if (key.status != SwOk) return answer(key.status);
  if (key.cipher == Cipher::Aes192) return answer(SwConditions);
  countUse(apdu.data[0]);
  channel.hostKeyNo.reset();
  channel.av1SessionKey.clear();
  channel.av1HostAuth = std::make_unique<Av1HostAuthentication>(key.cipher, key.key);
  channel.pendingIns = InsAuthenticateHost;
  channel.pendingKeyNo = apdu.data[0];
  return answer(SwMoreFrames, channel.av1HostAuth->challenge(random()));
}

Bytes MifareSam::lockUnlock(Channel& channel, const Apdu& apdu) {
  if (channel.hostAuth && (apdu.data.size() == 20 || apdu.data.size() == 32)) return threePass(channel, apdu);
  const uint8_t mode = apdu.p1;
  if (mode != LockModeUnlock && mode != LockModeLock && mode != LockModeActivate) return answer(SwBadP1P2);
  if (apdu.data.size() != (mode == LockModeActivate ? 5u : 2u)) return answer(SwWrongLength);
  const bool activatable = m_state.generation == Generation::AV2 ? m_state.mode == Mode::AV1 : !m_state.activated;
  if ((mode == LockModeActivate) != activatable) return answer(SwNotAllowed);
  const uint8_t keyNo = apdu.data[0];
  const KeyChoice key = chooseKey(keyNo, apdu.data[1], std::nullopt);
  if (key.status != SwOk) return answer(key.status);
  if (!isAes(key.cipher) || (keyNo != 0 && !m_state.keys.entry(keyNo).hasSetBit(SamKeyEntry::SetLockUnlockKey)))
    return answer(SwConditions);
  const Bytes tail = mode == LockModeActivate ? Bytes{mode, apdu.data[2], apdu.data[3], apdu.data[4]}
                                              : Bytes{mode, 0x00, 0x00, 0x00};
  channel.hostAuth = std::make_unique<HostAuthentication>(key.key, tail);
  channel.pendingIns = InsLockUnlock;
  channel.pendingKeyNo = keyNo;
  channel.lockUnlockMode = mode;
  return answer(SwMoreFrames, channel.hostAuth->challenge(random()));
}

Bytes MifareSam::threePass(Channel& channel, const Apdu& apdu) {
  HostAuthentication& auth = *channel.hostAuth;
  if (auth.passesDone() == 1) {
    const std::optional<Bytes> reply = auth.answerMac(apdu.data, random());
    if (reply) return answer(SwMoreFrames, *reply);
    channel.hostAuth.reset();
    channel.pendingIns = 0;
    return answer(SwSecurity);
  }
  const std::optional<Bytes> reply = auth.answerCryptogram(apdu.data);
  const uint8_t ins = channel.pendingIns;
  channel.hostAuth.reset();
  channel.pendingIns = 0;
  if (!reply) return answer(SwAuthenticationFailed);
  if (ins == InsAuthenticateHost) {
    channel.hostKeyNo = channel.pendingKeyNo;
    m_unlockedSincePowerOn = true;
  } else if (channel.lockUnlockMode == LockModeLock) {
    nvWrite();
    m_state.locked = true;
    m_unlockedSincePowerOn = false;
    for (Channel& other : m_channels) other.hostKeyNo.reset();
  } else if (channel.lockUnlockMode == LockModeActivate) {
    nvWrite();
    m_state.mode = m_state.generation == Generation::AV2 ? Mode::AV2 : Mode::AV3;
    m_state.activated = true;
    m_unlockedSincePowerOn = true;
  } else {
    m_unlockedSincePowerOn = true;
  }
  return answer(SwOk, *reply);
}

Bytes MifareSam::authenticatePicc(Channel& channel, const Apdu& apdu) {
  if (channel.piccAuth) {
    // A new first part sent instead is refused by its length and changes nothing.
    if (apdu.data.size() != channel.piccAuth->cryptogramLength()) return answer(SwWrongLength);
    std::unique_ptr<PiccAuthentication> auth = std::move(channel.piccAuth);
    channel.pendingIns = 0;
    Bytes reply;
    std::optional<SamCryptoContext> session = auth->finish(apdu.data, reply);
    if (!session) return answer(SwAuthenticationFailed);
    channel.crypto = std::move(session);
    return answer(SwOk, reply);
  }
  if (apdu.data.size() < 2) return answer(SwWrongLength);
  const uint8_t mode = apdu.p1;
  const KeyChoice key = chooseKey(apdu.data[0], apdu.data[1], SamKeyClass::Picc);
  if (key.status != SwOk) return answer(key.status);
  SamCryptoKind kind;
  switch (m_state.keys.entry(apdu.data[0]).type()) {
    case SamKeyType::DesfireNative:
      kind = SamCryptoKind::Native;
      break;
    case SamKeyType::TdesIso:
    case SamKeyType::TdesIsoCrc32:
    case SamKeyType::Tdes3Iso:
      kind = SamCryptoKind::Iso;
      break;
    case SamKeyType::Aes128:
      kind = (mode & 0x80) ? SamCryptoKind::Ev2 : SamCryptoKind::Aes;
      break;
    default:
      return answer(SwConditions);
  }
  // EV2 first authentication (mode bit 7) is an AV3 command.
  if ((mode & 0x80) && (kind != SamCryptoKind::Ev2 || m_state.generation != Generation::AV3))
    return answer(SwBadP1P2);
  const size_t challengeLength = PiccAuthentication(kind, key.cipher, key.key).challengeLength();
  if (apdu.data.size() < 2 + challengeLength) return answer(SwWrongLength);
  const Bytes divInput = slice(apdu.data, 2 + challengeLength, apdu.data.size());
  if ((mode & 0x01) != !divInput.empty()) return answer(SwWrongLength);
  const std::optional<Bytes> cardKey = diversify(key, mode, divInput);
  if (!cardKey) return answer(SwBadData);
  countUse(apdu.data[0]);
  channel.crypto.reset();
  channel.piccAuth = std::make_unique<PiccAuthentication>(kind, key.cipher, *cardKey);
  channel.pendingIns = InsAuthenticatePicc;
  return answer(SwMoreFrames,
                channel.piccAuth->answerChallenge(slice(apdu.data, 2, challengeLength), random()));
}

Bytes MifareSam::generateMac(Channel& channel, const Apdu& apdu) {
  if (!channel.chain.add(apdu)) return answer(SwMoreFrames);
  if (!channel.crypto) return answer(SwNotAllowed);
  return answer(SwOk, channel.crypto->generateMac(channel.chain.data(), apdu.p2 & 0x1F));
}

Bytes MifareSam::verifyMac(Channel& channel, const Apdu& apdu) {
  if (!channel.chain.add(apdu)) return answer(SwMoreFrames);
  if (!channel.crypto) return answer(SwNotAllowed);
  return answer(channel.crypto->verifyMac(channel.chain.data(), apdu.p2 & 0x1F) ? SwOk : SwSecurity);
}

Bytes MifareSam::cipherData(Channel& channel, const Apdu& apdu) {
  return cipherCommand(channel.chain, channel.crypto, apdu, SwNotAllowed, SwSecurity);
}

Bytes MifareSam::activateOfflineKey(Channel& channel, const Apdu& apdu) {
  if (apdu.data.size() < 2) return answer(SwWrongLength);
  const KeyChoice key = chooseKey(apdu.data[0], apdu.data[1], SamKeyClass::OfflineCrypto);
  if (key.status != SwOk) return answer(key.status);
  const Bytes divInput = slice(apdu.data, 2, apdu.data.size());
  if ((apdu.p1 & 0x01) != !divInput.empty()) return answer(SwWrongLength);
  // The offline commands' P1 bit 0 asks for diversification of the key's kind: AN10922.
  const std::optional<Bytes> offlineKey = diversify(key, apdu.p1 & 0x01 ? 0x09 : 0x00, divInput);
  if (!offlineKey) return answer(SwBadData);
  countUse(apdu.data[0]);
  channel.piccAuth.reset();
  channel.crypto.emplace(SamCryptoKind::Offline, key.cipher, *offlineKey,
                         m_state.keys.entry(apdu.data[0]).hasSetBit(SamKeyEntry::SetKeepIv));
  return answer(SwOk);
}

Bytes MifareSam::loadInitVector(Channel& channel, const Apdu& apdu) {
  if (!channel.crypto) return answer(SwNotAllowed);
  if (apdu.data.size() != Crypto::blockSize(channel.crypto->cipher())) return answer(SwWrongLength);
  channel.crypto->loadIv(apdu.data);
  return answer(SwOk);
}

Bytes MifareSam::encipherOfflineData(Channel& channel, const Apdu& apdu) {
  if (!channel.crypto || channel.crypto->kind() != SamCryptoKind::Offline) return answer(SwNotAllowed);
  const std::optional<Bytes> cipherText = channel.crypto->encipherBlocks(apdu.data);
  return cipherText ? answer(SwOk, *cipherText) : answer(SwWrongLength);
}

Bytes MifareSam::decipherOfflineData(Channel& channel, const Apdu& apdu) {
  if (!channel.crypto || channel.crypto->kind() != SamCryptoKind::Offline) return answer(SwNotAllowed);
  const std::optional<Bytes> plain = channel.crypto->decipherBlocks(apdu.data);
  return plain ? answer(SwOk, *plain) : answer(SwWrongLength);
}

Bytes MifareSam::changeKeyPicc(Channel& channel, const Apdu& apdu) {
  // P1: bit 0 the card key changed is the session's own key; bit 1 diversify the new key,
  // bit 2 the current key; bit 3 one AV1 round for the new key, bit 4 for the current key;
  // bit 5 AN10922 for both (else the AV1 method). P2: bit 4 the card's master key, bits 0-3
  // the card key number. Data: current and new key entry and version, then the
  // diversification input.
  if (apdu.data.size() < 4) return answer(SwWrongLength);
  if (!channel.crypto) return answer(SwNotAllowed);
  const uint8_t method = apdu.p1;
  const Bytes divInput = slice(apdu.data, 4, apdu.data.size() - 4);
  if (((method & 0x06) != 0) != !divInput.empty()) return answer(SwWrongLength);
  const KeyChoice current = chooseKey(apdu.data[0], apdu.data[1], SamKeyClass::Picc);
  const KeyChoice next = chooseKey(apdu.data[2], apdu.data[3], SamKeyClass::Picc);
  if (current.status != SwOk) return answer(current.status);
  if (next.status != SwOk) return answer(next.status);
  // The same choice in PICC authentication's bits: 0x01 diversify, 0x08 AN10922, 0x10 one round.
  const uint8_t an10922 = (method & 0x20) ? 0x08 : 0x00;
  const auto authBits = [&](uint8_t divBit, uint8_t oneRoundBit) -> uint8_t {
    if (!(method & divBit)) return 0x00;
    return static_cast<uint8_t>(0x01 | an10922 | ((method & oneRoundBit) ? 0x10 : 0x00));
  };
  const std::optional<Bytes> currentKey = diversify(current, authBits(0x04, 0x10), divInput);
  const std::optional<Bytes> newKey = diversify(next, authBits(0x02, 0x08), divInput);
  if (!currentKey || !newKey) return answer(SwBadData);
  const bool aes = next.cipher == Cipher::Aes128;
  uint8_t keyNo = apdu.p2 & 0x0F;
  // A card master key change names the new key's type in the key number byte.
  if (apdu.p2 & 0x10) keyNo |= aes ? 0x80 : next.cipher == Cipher::ThreeKeyTdes ? 0x40 : 0x00;
  const std::optional<Bytes> cryptogram =
      channel.crypto->changeKeyCryptogram(keyNo, *newKey, (method & 0x01) ? Bytes{} : *currentKey,
                                          aes ? std::optional<uint8_t>(apdu.data[3]) : std::nullopt);
  return cryptogram ? answer(SwOk, *cryptogram) : answer(SwNotAllowed);
}

}  // namespace Sim
