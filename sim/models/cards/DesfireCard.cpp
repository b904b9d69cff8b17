#include "sim/models/cards/DesfireCard.h"

#include <algorithm>
#include <utility>

namespace Sim {

using namespace Desfire;
using Crypto::Cipher;

namespace {

constexpr size_t MaxApplications = 28;
constexpr uint8_t MaxFileNumber = 31;

uint32_t storageBytes(uint8_t storage) {
  return 1u << (storage >> 1);
}

Bytes ecbEncrypt(const Key& key, const Bytes& block) {
  return Crypto::encryptCbc(key.cipher(), key.value, Bytes(Crypto::blockSize(key.cipher()), 0), block);
}

// Session keys of the native, ISO and AES authentications, from both random numbers.
Bytes sessionKey(uint8_t command, const Key& key, const Bytes& rndA, const Bytes& rndB) {
  auto part = [&](size_t a, size_t b) { return concat(slice(rndA, a, 4), slice(rndB, b, 4)); };
  if (key.type == KeyType::Aes) return concat(part(0, 0), part(12, 12));
  if (key.type == KeyType::ThreeKeyTdes) return concat(concat(part(0, 0), part(6, 6)), part(12, 12));
  if (key.singleDes()) return command == 0x0A ? part(0, 0) : concat(part(0, 0), part(0, 0));
  return concat(part(0, 0), part(4, 4));
}

PlainChannel& plainChannel() {
  static PlainChannel channel;
  return channel;
}

Application factoryPicc() {
  Application picc;
  picc.keySettings = 0x0F;
  picc.keySettings2 = 0x01;
  picc.keys = {Key::zero(KeyType::Tdes)};
  return picc;
}

std::string aidText(uint32_t aid) {
  Bytes be{uint8_t(aid >> 16), uint8_t(aid >> 8), uint8_t(aid)};
  return toHex(be);
}

}  // namespace

DesfireCard::DesfireCard(Generation generation, Bytes uid)
    : m_generation(generation), m_uid(std::move(uid)), m_picc(factoryPicc()) {
  if (m_uid.size() != 7) throw std::invalid_argument("a DESFire UID has 7 bytes");
}

CardIdentity DesfireCard::identity() const {
  return {m_uid, 0x0344, 0x20, {0x06, 0x75, 0x77, 0x81, 0x02, 0x80}};
}

void DesfireCard::powerOff() {
  dropPending();
  endSession();
  m_selected = 0;
  m_authStep.reset();
  m_incoming.reset();
  m_outgoing.clear();
}

void DesfireCard::afterForcedStatus(const Bytes& status) {
  if (!status.empty() && status[0] != Ok && status[0] != AdditionalFrame) {
    endSession();
    dropPending();
    // The error ends the command: frames it still had to send or take are gone.
    m_outgoing.clear();
    m_incoming.reset();
    m_authStep.reset();
  }
}

void DesfireCard::endSession() {
  m_channel.reset();
  m_authKey.reset();
}

void DesfireCard::dropPending() {
  for (auto& [no, f] : current().files) f.pending.reset();
}

bool DesfireCard::hasPending() const {
  const auto& files = current().files;
  return std::any_of(files.begin(), files.end(), [](const auto& e) { return e.second.pending.has_value(); });
}

const Application& DesfireCard::current() const {
  return m_selected == 0 ? m_picc : m_apps.at(m_selected);
}

Application& DesfireCard::current() {
  return const_cast<Application&>(std::as_const(*this).current());
}

File* DesfireCard::file(uint8_t number) {
  if (atPicc()) return nullptr;
  auto& files = current().files;
  auto it = files.find(number);
  return it == files.end() ? nullptr : &it->second;
}

uint32_t DesfireCard::freeBytes() const {
  uint32_t used = 0;
  for (const auto& [aid, app] : m_apps) used += app.footprint();
  uint32_t total = storageBytes(m_storage);
  return used >= total ? 0 : total - used;
}

DesfireCard::Access DesfireCard::access(std::initializer_list<uint8_t> keyNumbers) const {
  bool free = std::any_of(keyNumbers.begin(), keyNumbers.end(), [](uint8_t k) { return k == 0xE; });
  if (free) return Access::Free;
  if (m_authKey && std::find(keyNumbers.begin(), keyNumbers.end(), *m_authKey) != keyNumbers.end())
    return Access::Granted;
  return m_authKey ? Access::Denied : Access::NeedsAuth;
}

DesfireCard::Access DesfireCard::masterAccess(bool freeBit) const {
  if (freeBit) return Access::Free;
  if (m_authKey == 0) return Access::Granted;
  return m_authKey ? Access::Denied : Access::NeedsAuth;
}

uint8_t DesfireCard::refusal(Access a) {
  return a == Access::NeedsAuth ? AuthenticationError : PermissionDenied;
}

CommMode DesfireCard::fileMode(const File& f, Access a) const {
  return a == Access::Free ? CommMode::Plain : commModeOf(f.commSet);
}

Opened DesfireCard::open(const Bytes& c, size_t headLength, CommMode mode, size_t plainLength,
                         size_t extraLength) {
  Channel& channel = m_channel ? *m_channel : plainChannel();
  return channel.openCommand(slice(c, 0, headLength), slice(c, headLength, c.size()), mode, plainLength,
                             extraLength);
}

std::optional<DesfireCard::Answer> DesfireCard::openBare(const Bytes& c, size_t headLength, CommMode mode) {
  if (c.size() < headLength) return Answer{LengthError};
  Opened o = open(c, headLength, mode);
  if (o.status != Ok) return Answer{o.status};
  if (!o.data.empty()) return Answer{LengthError};
  return std::nullopt;
}

// ---- Framing ----

std::optional<Bytes> DesfireCard::respond(const Bytes& command) {
  if (command.empty()) return Bytes{LengthError};
  if (command[0] == AdditionalFrame) {
    if (!m_outgoing.empty()) {
      Bytes frame = m_outgoing.front();
      m_outgoing.pop_front();
      return frame;
    }
    if (m_incoming) {
      m_incoming->insert(m_incoming->end(), command.begin() + 1, command.end());
      if (m_incoming->size() < m_incomingLength) return Bytes{AdditionalFrame};
      Bytes full = std::move(*m_incoming);
      m_incoming.reset();
      if (full.size() > m_incomingLength) return finish({LengthError});
      return finish(execute(full));
    }
    if (m_authStep) return finish(continueAuth(command));
    return finish({IllegalCommand});
  }
  bool restartsAuth = command[0] == 0x0A || command[0] == 0x1A || command[0] == 0xAA || command[0] == 0x71;
  if (!m_outgoing.empty() || m_incoming || (m_authStep && !restartsAuth)) {
    m_outgoing.clear();
    m_incoming.reset();
    m_authStep.reset();
    return finish({CommandAborted});
  }
  if (command[0] == 0x3D || command[0] == 0x3B) return finish(beginWrite(command));
  if (command[0] == 0x60) return finish(getVersion(command), 7, 2);
  if (command[0] == 0x6A) return finish(getApplicationIds(command), 57);
  return finish(execute(command));
}

Bytes DesfireCard::finish(Answer answer, size_t chunk, size_t leadingFrames) {
  // "No changes" to a commit or abort is no error: the session stays, and the bare status
  // goes back without a MAC, so the session's counter does not move.
  if (answer.status == NoChanges) return {NoChanges};
  if (answer.status != Ok && answer.status != AdditionalFrame) {
    // Any error ends the authentication and throws away the running transaction.
    endSession();
    dropPending();
    return {answer.status};
  }
  bool seal = answer.seal && m_channel && answer.status == Ok;
  Bytes payload = seal ? m_channel->sealAnswer(answer.data, answer.mode) : answer.data;
  std::vector<Bytes> frames;
  size_t at = 0;
  while (payload.size() - at > chunk && frames.size() < leadingFrames) {
    frames.push_back(concat({AdditionalFrame}, slice(payload, at, chunk)));
    at += chunk;
  }
  frames.push_back(concat({answer.status}, slice(payload, at, payload.size())));
  m_outgoing.assign(frames.begin() + 1, frames.end());
  return frames.front();
}

DesfireCard::Answer DesfireCard::beginWrite(const Bytes& c) {
  if (c.size() < 8) return {LengthError};
  File* f = file(c[1]);
  if (!f) return {FileNotFound};
  bool record = c[0] == 0x3B;
  bool rightType = record ? (f->type == FileType::LinearRecord || f->type == FileType::CyclicRecord)
                          : (f->type == FileType::Standard || f->type == FileType::Backup);
  if (!rightType) return {ParameterError};
  Access a = access({f->access.write(), f->access.readWrite()});
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  size_t offset = readLE(c, 2, 3), length = readLE(c, 5, 3);
  if (length == 0) return {ParameterError};
  if (offset + length > (record ? f->recordSize : f->data.size())) return {BoundaryError};
  Channel& channel = m_channel ? *m_channel : plainChannel();
  size_t total = 8 + channel.wireLength(length, fileMode(*f, a));
  if (c.size() > total) return {LengthError};
  if (c.size() == total) return execute(c);
  m_incoming = c;
  m_incomingLength = total;
  return {AdditionalFrame};
}

DesfireCard::Answer DesfireCard::execute(const Bytes& c) {
  switch (c[0]) {
    case 0x6E:
      return freeMemory(c);
    case 0x51:
      return getCardUid(c);
    case 0xCA:
      return createApplication(c);
    case 0xDA:
      return deleteApplication(c);
    case 0x5A:
      return selectApplication(c);
    case 0xFC:
      return format(c);
    case 0x45:
      return getKeySettings(c);
    case 0x54:
      return changeKeySettings(c);
    case 0x64:
      return getKeyVersion(c);
    case 0xC4:
      return changeKey(c);
    case 0x0A:
    case 0x1A:
    case 0xAA:
      return authenticate(c);
    case 0x71:
      return authenticateEv2First(c);
    case 0x6F:
      return getFileIds(c);
    case 0xF5:
      return getFileSettings(c);
    case 0x5F:
      return changeFileSettings(c);
    case 0xCD:
    case 0xCB:
    case 0xCC:
    case 0xC1:
    case 0xC0:
      return createFile(c);
    case 0xDF:
      return deleteFile(c);
    case 0xBD:
      return readData(c);
    case 0x3D:
      return writeData(c);
    case 0x6C:
      return getValue(c);
    case 0x0C:
    case 0xDC:
    case 0x1C:
      return changeValue(c);
    case 0x3B:
      return writeRecord(c);
    case 0xBB:
      return readRecords(c);
    case 0xEB:
      return clearRecordFile(c);
    case 0xC7:
      return commit(c);
    case 0xA7:
      return abort(c);
    default:
      return {IllegalCommand};
  }
}

// ---- PICC and applications ----

DesfireCard::Answer DesfireCard::getVersion(const Bytes& c) {
  if (auto refused = openBare(c, 1)) return *refused;
  uint8_t hwMajor = m_generation == Generation::Ev1 ? 0x01 : 0x12;
  uint8_t swMajor = m_generation == Generation::Ev1 ? 0x01 : 0x02;
  Bytes data{0x04, 0x01, 0x01, hwMajor, 0x00, m_storage, 0x05,
             0x04, 0x01, 0x01, swMajor, 0x04, m_storage, 0x05};
  data = concat(concat(data, m_uid), m_batch);
  data.push_back(m_week);
  data.push_back(m_year);
  return {Ok, data};
}

DesfireCard::Answer DesfireCard::getApplicationIds(const Bytes& c) {
  if (!atPicc()) return {PermissionDenied};
  Access a = masterAccess(m_picc.keySettings & 0x02);
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  if (auto refused = openBare(c, 1)) return *refused;
  Bytes data;
  for (const auto& [aid, app] : m_apps) appendLE(data, aid, 3);
  return {Ok, data};
}

DesfireCard::Answer DesfireCard::freeMemory(const Bytes& c) {
  if (auto refused = openBare(c, 1)) return *refused;
  Bytes data;
  appendLE(data, freeBytes(), 3);
  return {Ok, data};
}

DesfireCard::Answer DesfireCard::getCardUid(const Bytes& c) {
  if (!m_authKey) return {AuthenticationError};
  if (auto refused = openBare(c, 1)) return *refused;
  return {Ok, m_uid, CommMode::Full};
}

DesfireCard::Answer DesfireCard::createApplication(const Bytes& c) {
  if (!atPicc()) return {PermissionDenied};
  Access a = masterAccess(m_picc.keySettings & 0x04);
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  if (auto refused = openBare(c, 6)) return *refused;
  uint32_t aid = readLE(c, 1, 3);
  uint8_t settings2 = c[5];
  size_t keyCount = settings2 & 0x0F;
  if (aid == 0 || keyCount < 1 || keyCount > 14 || (settings2 & 0xC0) == 0xC0) return {ParameterError};
  if (m_apps.count(aid)) return {DuplicateError};
  if (m_apps.size() >= MaxApplications) return {CountError};
  Application app;
  app.keySettings = c[4];
  app.keySettings2 = settings2 & 0xCF;
  app.keys.assign(keyCount, Key::zero(app.keyType()));
  nvWrite();
  m_apps[aid] = app;
  return {Ok};
}

DesfireCard::Answer DesfireCard::deleteApplication(const Bytes& c) {
  if (c.size() < 4) return {LengthError};
  uint32_t aid = readLE(c, 1, 3);
  bool ownMaster = m_selected == aid && m_authKey == 0;
  bool piccMaster = atPicc() && m_authKey == 0;
  if (!ownMaster && !piccMaster)
    return {m_authKey ? uint8_t(PermissionDenied) : uint8_t(AuthenticationError)};
  if (auto refused = openBare(c, 4)) return *refused;
  if (!m_apps.count(aid)) return {ApplicationNotFound};
  nvWrite();
  if (m_selected == aid) {
    m_selected = 0;
    endSession();
  }
  m_apps.erase(aid);
  return {Ok};
}

DesfireCard::Answer DesfireCard::selectApplication(const Bytes& c) {
  if (c.size() != 4) return {LengthError};
  uint32_t aid = readLE(c, 1, 3);
  dropPending();
  endSession();
  if (aid != 0 && !m_apps.count(aid)) return {ApplicationNotFound};
  m_selected = aid;
  return {Ok};
}

DesfireCard::Answer DesfireCard::format(const Bytes& c) {
  if (!atPicc()) return {PermissionDenied};
  Access a = masterAccess(false);
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  if (auto refused = openBare(c, 1)) return *refused;
  nvWrite();
  m_apps.clear();
  return {Ok};
}

DesfireCard::Answer DesfireCard::getKeySettings(const Bytes& c) {
  if (auto refused = openBare(c, 1)) return *refused;
  return {Ok, {current().keySettings, current().keySettings2}};
}

DesfireCard::Answer DesfireCard::changeKeySettings(const Bytes& c) {
  Access a = masterAccess(false);
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  if (!(current().keySettings & 0x08)) return {PermissionDenied};
  Opened o = open(c, 1, CommMode::Full, 1);
  if (o.status != Ok) return {o.status};
  nvWrite();
  current().keySettings = o.data[0];
  return {Ok};
}

DesfireCard::Answer DesfireCard::getKeyVersion(const Bytes& c) {
  if (auto refused = openBare(c, 2)) return *refused;
  uint8_t keyNo = atPicc() ? c[1] & 0x3F : c[1];
  if (keyNo >= current().keys.size()) return {NoSuchKey};
  return {Ok, {current().keys[keyNo].version}};
}

DesfireCard::Answer DesfireCard::changeKey(const Bytes& c) {
  if (c.size() < 2) return {LengthError};
  if (!m_authKey) return {AuthenticationError};
  Application& app = current();
  uint8_t keyNo = atPicc() ? c[1] & 0x3F : c[1];
  if (keyNo >= app.keys.size()) return {NoSuchKey};
  KeyType type = atPicc() ? KeyType(c[1] & 0xC0) : app.keyType();
  if (uint8_t(type) == 0xC0) return {ParameterError};
  uint8_t changeRight = app.keySettings >> 4;
  if (keyNo == 0) {
    if (*m_authKey != 0 || !(app.keySettings & 0x01)) return {PermissionDenied};
  } else if (changeRight == 0xF || (changeRight == 0xE ? *m_authKey != keyNo : *m_authKey != changeRight)) {
    return {PermissionDenied};
  }
  size_t keyLength = Key::length(type);
  bool withVersion = type == KeyType::Aes && m_channel->versionAfterAesKey();
  bool sameKey = *m_authKey == keyNo;
  size_t extra = sameKey ? 0 : m_channel->keyCrc(Bytes(keyLength)).size();
  Opened o = open(c, 2, CommMode::Full, keyLength + (withVersion ? 1 : 0), extra);
  if (o.status != Ok) return {o.status};
  Bytes newKey = slice(o.data, 0, keyLength);
  if (!sameKey) {
    newKey = xorBytes(newKey, app.keys[keyNo].value);
    if (o.extra != m_channel->keyCrc(newKey)) return {IntegrityError};
  }
  uint8_t version = withVersion ? o.data[keyLength] : type == KeyType::Aes ? 0 : Key::parityVersion(newKey);
  nvWrite();
  app.keys[keyNo] = Key{type, newKey, version};
  if (atPicc()) m_picc.keySettings2 = uint8_t(type) | 0x01;
  if (sameKey) {
    // The session key came from the key just replaced: the session ends, the answer is bare.
    endSession();
    return {Ok, {}, CommMode::Plain, false};
  }
  return {Ok};
}

// ---- Authentication ----

DesfireCard::Answer DesfireCard::authenticate(const Bytes& c) {
  endSession();
  if (c.size() != 2) return {LengthError};
  Application& app = current();
  if (c[1] >= app.keys.size()) return {NoSuchKey};
  const Key& key = app.keys[c[1]];
  bool fits = c[0] == 0xAA   ? key.type == KeyType::Aes
              : c[0] == 0x0A ? key.type == KeyType::Tdes
                             : key.type != KeyType::Aes;
  if (!fits) return {AuthenticationError};
  size_t length = key.type == KeyType::Tdes ? 8 : 16;
  AuthStep step{c[0], c[1], random().bytes(length), {}, {}};
  Bytes challenge = ecbEncrypt(key, step.rndB);
  step.iv =
      slice(challenge, challenge.size() - Crypto::blockSize(key.cipher()), Crypto::blockSize(key.cipher()));
  m_authStep = step;
  return {AdditionalFrame, challenge, CommMode::Plain, false};
}

DesfireCard::Answer DesfireCard::authenticateEv2First(const Bytes& c) {
  endSession();
  if (m_generation == Generation::Ev1) return {IllegalCommand};
  if (c.size() < 3 || c.size() != size_t(3 + c[2]) || c[2] > 6) return {LengthError};
  Application& app = current();
  uint8_t keyNo = c[1] & 0x0F;
  if (keyNo >= app.keys.size()) return {NoSuchKey};
  const Key& key = app.keys[keyNo];
  if (key.type != KeyType::Aes) return {AuthenticationError};
  AuthStep step{0x71, keyNo, random().bytes(16), Bytes(16, 0), slice(c, 3, c[2])};
  step.pcdCap.resize(6, 0);
  m_authStep = step;
  return {AdditionalFrame, ecbEncrypt(key, step.rndB), CommMode::Plain, false};
}

DesfireCard::Answer DesfireCard::continueAuth(const Bytes& c) {
  AuthStep step = *m_authStep;
  m_authStep.reset();
  const Key& key = current().keys[step.keyNo];
  Cipher cipher = key.cipher();
  size_t n = step.rndB.size();
  Bytes token = slice(c, 1, c.size());
  if (token.size() != 2 * n) return {LengthError};

  Bytes rndA, rndB2;
  if (step.command == 0x0A) {
    // The PCD deciphered both blocks in send mode; undo that with encipherment.
    Bytes c1 = slice(token, 0, 8), c2 = slice(token, 8, 8);
    rndA = ecbEncrypt(key, c1);
    rndB2 = xorBytes(ecbEncrypt(key, c2), c1);
  } else {
    Bytes plain = Crypto::decryptCbc(cipher, key.value, step.iv, token);
    rndA = slice(plain, 0, n);
    rndB2 = slice(plain, n, n);
  }
  if (rndB2 != rotateLeft(step.rndB)) return {AuthenticationError};

  Bytes answer;
  if (step.command == 0x0A) {
    answer = ecbEncrypt(key, rotateLeft(rndA));
    m_channel = std::make_unique<LegacyChannel>(sessionKey(0x0A, key, rndA, step.rndB));
  } else if (step.command == 0x71) {
    Bytes ti = random().bytes(4);
    Bytes plain = concat(concat(concat(ti, rotateLeft(rndA)), Bytes(6, 0)), step.pcdCap);
    answer = Crypto::encryptCbc(cipher, key.value, Bytes(16, 0), plain);
    Bytes encKey = Crypto::cmac(cipher, key.value, Ev2Channel::sessionVector(0xA5, 0x5A, rndA, step.rndB));
    Bytes macKey = Crypto::cmac(cipher, key.value, Ev2Channel::sessionVector(0x5A, 0xA5, rndA, step.rndB));
    m_channel = std::make_unique<Ev2Channel>(ti, macKey, encKey);
  } else {
    Bytes iv = slice(token, token.size() - Crypto::blockSize(cipher), Crypto::blockSize(cipher));
    answer = Crypto::encryptCbc(cipher, key.value, iv, rotateLeft(rndA));
    Bytes session = sessionKey(step.command, key, rndA, step.rndB);
    m_channel = std::make_unique<Ev1Channel>(cipher, session);
  }
  m_authKey = step.keyNo;
  return {Ok, answer, CommMode::Plain, false};
}

// ---- Files ----

DesfireCard::Answer DesfireCard::getFileIds(const Bytes& c) {
  if (atPicc()) return {PermissionDenied};
  Access a = masterAccess(current().keySettings & 0x02);
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  if (auto refused = openBare(c, 1)) return *refused;
  Bytes ids;
  for (const auto& [no, f] : current().files) ids.push_back(no);
  return {Ok, ids};
}

DesfireCard::Answer DesfireCard::getFileSettings(const Bytes& c) {
  if (atPicc()) return {PermissionDenied};
  Access a = masterAccess(current().keySettings & 0x02);
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  if (auto refused = openBare(c, 2)) return *refused;
  const File* f = file(c[1]);
  if (!f) return {FileNotFound};
  Bytes s{uint8_t(f->type), f->commSet};
  appendLE(s, f->access.word, 2);
  switch (f->type) {
    case FileType::Standard:
    case FileType::Backup:
      appendLE(s, uint32_t(f->data.size()), 3);
      break;
    case FileType::Value:
      appendLE(s, uint32_t(f->lower), 4);
      appendLE(s, uint32_t(f->upper), 4);
      appendLE(s, f->value.limitedCredit, 4);
      s.push_back(uint8_t((f->limitedCreditEnabled ? 1 : 0) | (f->freeGetValue ? 2 : 0)));
      break;
    default:
      appendLE(s, f->recordSize, 3);
      appendLE(s, f->maxRecords, 3);
      appendLE(s, uint32_t(f->records.size()), 3);
  }
  return {Ok, s};
}

DesfireCard::Answer DesfireCard::changeFileSettings(const Bytes& c) {
  if (c.size() < 2) return {LengthError};
  File* f = file(c[1]);
  if (!f) return {FileNotFound};
  Access a = access({f->access.change()});
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  Channel& channel = m_channel ? *m_channel : plainChannel();
  Opened o = open(c, 2, a == Access::Free ? CommMode::Plain : CommMode::Full,
                  channel.selfDelimiting() ? Channel::UnknownLength : 3);
  if (o.status != Ok) return {o.status};
  // Options beyond the communication mode (secure dynamic messaging and the like) are not this chip's.
  if (o.data.empty() || (o.data[0] != 0 && o.data[0] != 1 && o.data[0] != 3)) return {ParameterError};
  if (o.data.size() != 3) return {LengthError};
  nvWrite();
  f->commSet = o.data[0];
  f->access.word = uint16_t(readLE(o.data, 1, 2));
  return {Ok};
}

DesfireCard::Answer DesfireCard::createFile(const Bytes& c) {
  if (atPicc()) return {PermissionDenied};
  Access a = masterAccess(current().keySettings & 0x04);
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  size_t headLength = c[0] == 0xCC ? 18 : (c[0] == 0xC1 || c[0] == 0xC0) ? 11 : 8;
  if (auto refused = openBare(c, headLength)) return *refused;
  uint8_t number = c[1];
  if (number > MaxFileNumber) return {ParameterError};
  if (current().files.count(number)) return {DuplicateError};
  File f;
  f.commSet = c[2];
  if (f.commSet != 0 && f.commSet != 1 && f.commSet != 3) return {ParameterError};
  f.access.word = uint16_t(readLE(c, 3, 2));
  switch (c[0]) {
    case 0xCD:
    case 0xCB:
      f.type = c[0] == 0xCD ? FileType::Standard : FileType::Backup;
      if (readLE(c, 5, 3) == 0) return {ParameterError};
      f.data.assign(readLE(c, 5, 3), 0);
      break;
    case 0xCC:
      f.type = FileType::Value;
      f.lower = int32_t(readLE(c, 5, 4));
      f.upper = int32_t(readLE(c, 9, 4));
      f.value.value = int32_t(readLE(c, 13, 4));
      f.limitedCreditEnabled = c[17] & 1;
      f.freeGetValue = c[17] & 2;
      if (f.lower > f.upper || f.value.value < f.lower || f.value.value > f.upper) return {BoundaryError};
      break;
    default:
      f.type = c[0] == 0xC1 ? FileType::LinearRecord : FileType::CyclicRecord;
      f.recordSize = readLE(c, 5, 3);
      f.maxRecords = readLE(c, 8, 3);
      // A cyclic file keeps one record free for the write in progress.
      if (f.recordSize == 0 || f.maxRecords < (f.type == FileType::CyclicRecord ? 2u : 1u))
        return {ParameterError};
  }
  if (f.footprint() > freeBytes()) return {OutOfMemory};
  nvWrite();
  current().files[number] = f;
  return {Ok};
}

DesfireCard::Answer DesfireCard::deleteFile(const Bytes& c) {
  if (atPicc()) return {PermissionDenied};
  Access a = masterAccess(current().keySettings & 0x04);
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  if (auto refused = openBare(c, 2)) return *refused;
  if (!file(c[1])) return {FileNotFound};
  nvWrite();
  current().files.erase(c[1]);
  return {Ok};
}

DesfireCard::Answer DesfireCard::readData(const Bytes& c) {
  if (c.size() < 8) return {LengthError};
  File* f = file(c[1]);
  if (!f) return {FileNotFound};
  if (f->type != FileType::Standard && f->type != FileType::Backup) return {ParameterError};
  Access a = access({f->access.read(), f->access.readWrite()});
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  // The read command itself travels in the file's mode.
  if (auto refused = openBare(c, 8, fileMode(*f, a))) return *refused;
  size_t offset = readLE(c, 2, 3), length = readLE(c, 5, 3);
  if (offset >= f->data.size() || offset + length > f->data.size()) return {BoundaryError};
  if (length == 0) length = f->data.size() - offset;  // zero reads to the end of the file
  return {Ok, slice(f->data, offset, length), fileMode(*f, a)};
}

// Reached through beginWrite, which checked type, rights, length and bounds.
DesfireCard::Answer DesfireCard::writeData(const Bytes& c) {
  File* f = file(c[1]);
  if (!f) return {FileNotFound};
  Access a = access({f->access.write(), f->access.readWrite()});
  size_t offset = readLE(c, 2, 3), length = readLE(c, 5, 3);
  Opened o = open(c, 8, fileMode(*f, a), length);
  if (o.status != Ok) return {o.status};
  if (o.data.size() != length) return {LengthError};
  const Bytes& held = f->type == FileType::Backup ? f->pendingChanges().data : f->data;
  if (std::equal(o.data.begin(), o.data.end(), held.begin() + offset)) countIdleWrite();
  if (f->type == FileType::Backup) {
    std::copy(o.data.begin(), o.data.end(), f->pendingChanges().data.begin() + offset);
    return {Ok};
  }
  // A standard file has no shadow copy: power lost mid-write leaves part of the new bytes.
  nvWrite([&] { std::copy(o.data.begin(), o.data.begin() + length / 2, f->data.begin() + offset); });
  std::copy(o.data.begin(), o.data.end(), f->data.begin() + offset);
  return {Ok};
}

DesfireCard::Answer DesfireCard::getValue(const Bytes& c) {
  if (c.size() < 2) return {LengthError};
  File* f = file(c[1]);
  if (!f) return {FileNotFound};
  if (f->type != FileType::Value) return {ParameterError};
  Access a =
      f->freeGetValue ? Access::Free : access({f->access.read(), f->access.write(), f->access.readWrite()});
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  // The read command itself travels in the file's mode.
  if (auto refused = openBare(c, 2, fileMode(*f, a))) return *refused;
  Bytes value;
  appendLE(value, uint32_t(f->value.value), 4);
  return {Ok, value, fileMode(*f, a)};
}

DesfireCard::Answer DesfireCard::changeValue(const Bytes& c) {
  if (c.size() < 2) return {LengthError};
  File* f = file(c[1]);
  if (!f) return {FileNotFound};
  if (f->type != FileType::Value) return {ParameterError};
  uint8_t command = c[0];
  Access a = command == 0x0C   ? access({f->access.readWrite()})
             : command == 0xDC ? access({f->access.read(), f->access.write(), f->access.readWrite()})
                               : access({f->access.write(), f->access.readWrite()});
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  Opened o = open(c, 2, fileMode(*f, a), 4);
  if (o.status != Ok) return {o.status};
  if (o.data.size() != 4) return {LengthError};
  int32_t amount = int32_t(readLE(o.data, 0, 4));
  if (amount < 0) return {ParameterError};
  if (command == 0x1C && !f->limitedCreditEnabled) return {PermissionDenied};
  File::Pending& p = f->pendingChanges();
  int64_t next = int64_t(p.value.value) + (command == 0xDC ? -int64_t(amount) : int64_t(amount));
  switch (command) {
    case 0xDC:
      if (p.limitedCredited) return {PermissionDenied};
      if (next < f->lower) return {BoundaryError};
      p.debited += amount;
      break;
    case 0x0C:
      if (p.limitedCredited) return {PermissionDenied};
      if (next > f->upper) return {BoundaryError};
      p.credited = true;
      break;
    default:
      // One limited credit per transaction, not mixed with debits or credits, up to what the
      // last committed debits took.
      if (p.debited || p.credited || p.limitedCredited) return {PermissionDenied};
      if (uint32_t(amount) > p.value.limitedCredit || next > f->upper) return {BoundaryError};
      p.limitedCredited = true;
  }
  p.value.value = int32_t(next);
  return {Ok};
}

DesfireCard::Answer DesfireCard::writeRecord(const Bytes& c) {
  File* f = file(c[1]);
  if (!f) return {FileNotFound};
  Access a = access({f->access.write(), f->access.readWrite()});
  size_t offset = readLE(c, 2, 3), length = readLE(c, 5, 3);
  Opened o = open(c, 8, fileMode(*f, a), length);
  if (o.status != Ok) return {o.status};
  if (o.data.size() != length) return {LengthError};
  File::Pending& p = f->pendingChanges();
  if (p.cleared) return {PermissionDenied};
  if (!p.recordOpen) {
    // Writes of one transaction fill one new record; a cyclic file drops its oldest record
    // when only the spare one is left.
    size_t capacity = f->type == FileType::CyclicRecord ? f->maxRecords - 1 : f->maxRecords;
    if (p.records.size() >= capacity) {
      if (f->type == FileType::LinearRecord) return {BoundaryError};
      p.records.erase(p.records.begin());
    }
    p.records.emplace_back(f->recordSize, 0);
    p.recordOpen = true;
  }
  std::copy(o.data.begin(), o.data.end(), p.records.back().begin() + offset);
  return {Ok};
}

DesfireCard::Answer DesfireCard::readRecords(const Bytes& c) {
  if (c.size() < 8) return {LengthError};
  File* f = file(c[1]);
  if (!f) return {FileNotFound};
  if (f->type != FileType::LinearRecord && f->type != FileType::CyclicRecord) return {ParameterError};
  Access a = access({f->access.read(), f->access.readWrite()});
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  // The read command itself travels in the file's mode.
  if (auto refused = openBare(c, 8, fileMode(*f, a))) return *refused;
  // The offset counts back from the newest record; records go out oldest first.
  size_t offset = readLE(c, 2, 3), count = readLE(c, 5, 3), existing = f->records.size();
  if (offset >= existing) return {BoundaryError};
  if (count == 0) count = existing - offset;
  if (offset + count > existing) return {BoundaryError};
  Bytes data;
  for (size_t i = existing - offset - count; i < existing - offset; ++i) data = concat(data, f->records[i]);
  return {Ok, data, fileMode(*f, a)};
}

DesfireCard::Answer DesfireCard::clearRecordFile(const Bytes& c) {
  if (c.size() < 2) return {LengthError};
  File* f = file(c[1]);
  if (!f) return {FileNotFound};
  if (f->type != FileType::LinearRecord && f->type != FileType::CyclicRecord) return {ParameterError};
  Access a = access({f->access.readWrite()});
  if (a == Access::NeedsAuth || a == Access::Denied) return {refusal(a)};
  if (auto refused = openBare(c, 2)) return *refused;
  File::Pending& p = f->pendingChanges();
  if (p.recordOpen) return {PermissionDenied};
  p.records.clear();
  p.cleared = true;
  return {Ok};
}

DesfireCard::Answer DesfireCard::commit(const Bytes& c) {
  if (auto refused = openBare(c, 1)) return *refused;
  if (atPicc() || !hasPending()) return {NoChanges};
  // The chip commits all files at once: power lost during the commit keeps the old state.
  nvWrite();
  for (auto& [no, f] : current().files) {
    if (!f.pending) continue;
    File::Pending& p = *f.pending;
    f.data = p.data;
    f.records = p.records;
    f.value.value = p.value.value;
    if (p.debited) f.value.limitedCredit = uint32_t(std::min<int64_t>(p.debited, UINT32_MAX));
    if (p.limitedCredited) f.value.limitedCredit = 0;
    f.pending.reset();
  }
  return {Ok};
}

DesfireCard::Answer DesfireCard::abort(const Bytes& c) {
  if (auto refused = openBare(c, 1)) return *refused;
  if (atPicc() || !hasPending()) return {NoChanges};
  dropPending();
  return {Ok};
}

// ---- State ----

Json DesfireCard::saveState() const {
  Json apps = Json::object();
  for (const auto& [aid, app] : m_apps) apps[aidText(aid)] = app.toJson();
  return {{"kind", "desfire"},
          {"generation", m_generation == Generation::Ev1 ? "EV1" : "EV2"},
          {"uid", bytesToJson(m_uid)},
          {"storage", m_storage},
          {"batch", bytesToJson(m_batch)},
          {"productionWeek", m_week},
          {"productionYear", m_year},
          {"picc", m_picc.toJson()},
          {"applications", apps}};
}

void DesfireCard::loadState(const Json& state) {
  if (!state.is_object() || state.value("kind", "") != "desfire")
    throw StateError("not a DESFire card state");
  std::string generation = state.value("generation", "");
  if (generation != "EV1" && generation != "EV2") throw StateError("'generation' must be EV1 or EV2");
  uint8_t storage = uint8_t(numberAt(state, "storage", 0x1A));
  if (storage < 0x10) throw StateError("'storage' is too small");
  Application picc = Application::fromJson(objectAt(state, "picc"));
  if (picc.keys.size() != 1 || !picc.files.empty())
    throw StateError("the PICC level holds one key and no files");
  std::map<uint32_t, Application> apps;
  for (const auto& [aid, app] : objectAt(state, "applications").items()) {
    Bytes id;
    try {
      id = fromHex(aid);
    } catch (const std::invalid_argument&) {
    }
    if (id.size() != 3 || (id[0] | id[1] | id[2]) == 0)
      throw StateError("'" + aid + "' is not an application ID");
    apps[uint32_t(id[0]) << 16 | uint32_t(id[1]) << 8 | id[2]] = Application::fromJson(app);
  }
  m_generation = generation == "EV1" ? Generation::Ev1 : Generation::Ev2;
  m_uid = bytesAt(state, "uid", 7);
  m_storage = storage;
  m_batch = bytesAt(state, "batch", 5);
  m_week = uint8_t(numberAt(state, "productionWeek", 255));
  m_year = uint8_t(numberAt(state, "productionYear", 255));
  powerOff();
  m_picc = picc;
  m_apps = apps;
}

}  // namespace Sim
