// Host authentication of the MIFARE SAM: the three-pass AES protocol that AuthenticateHost and
// LockUnlock share, and the two-pass protocol of AV1 compatibility mode.
//
// Every cryptogram here has a fixed length, so deciphering keeps every byte: a random number
// whose plaintext ends in 0x80 or 0x00 is still a whole random number.

#include <openssl/crypto.h>

#include <algorithm>

#include "NFC/Common/Crypto.h"
#include "NFC/Protocols/MifareSAM.h"
#include "core/ByteStream.h"

namespace NFC {

using LinuxLib::slice;

namespace {

// Proves host and SAM to each other by challenge and response, and sets m_unlocked from the
// outcome. On the AES route a first pass fetches Rnd2; finishThreePass then sends a truncated
// CMAC, derives the session key kxe from Rnd1 and Rnd2, and exchanges RndA and RndB enciphered
// under it. The two AES operations differ in instruction byte and MAC tail. The compatibility
// route deciphers RndB with the host key itself and hands a session key to the caller. The passes
// must run in order, since each builds on random numbers from the one before.
constexpr int kHostAuthSwMore = 0x90AF;
constexpr uint8_t kAuthenticateHost = 0xA4;
constexpr uint8_t kLockUnlock = 0x10;
constexpr uint8_t kHostModePlain = 0x00;
constexpr size_t kMacChallenge = 12;     // Rnd1, Rnd2
constexpr size_t kCipherChallenge = 16;  // RndA, RndB of AV2/AV3

enum LockUnlockMode : uint8_t { Unlock = 0x00, Lock = 0x01, Activate = 0x03 };

// Session material must not outlive the operation in freed memory.
class Wiped {
 public:
  explicit Wiped(Bytes& bytes) : m_bytes(bytes) {}
  // Cleanses what the vector holds at that moment. The guard is declared after its vector because
  // destructors run in reverse order, so the buffer is wiped before it is freed. A guarded vector
  // may be changed in place but must not reallocate, or its old buffer would be missed.
  ~Wiped() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  Bytes& m_bytes;
};

Bytes aesEncipher(const Bytes& key, const Bytes& data) {
  Crypto cipher(Crypto::Mode::AES_CBC, key);
  return cipher.encrypt(data);
}

Bytes aesDecipher(const Bytes& key, const Bytes& data) {
  Crypto cipher(Crypto::Mode::AES_CBC, key);
  return cipher.decrypt(data);
}

// One derivation block: five bytes of each challenge from `high`, five bytes of their XOR
// from `low`, and the block's tag.
Bytes sessionVector(const Bytes& rnd1, const Bytes& rnd2, size_t high, size_t low, uint8_t tag) {
  // With high 7 and low 0 this takes bytes 7-11 of both challenges, then the XOR of their bytes
  // 0-4: 5 + 5 + 5 bytes and the tag make 16, exactly one AES block.
  Bytes vector = Crypto::concat(slice(rnd1, high, 5), slice(rnd2, high, 5));
  vector = Crypto::concat(vector, MifareSAM::XOR(slice(rnd1, low, 5), slice(rnd2, low, 5), 5));
  vector.push_back(tag);
  return vector;
}

}  // namespace

MifareSAM::ErrorCode MifareSAM::challengePass(uint8_t ins, uint8_t p1, const Bytes& data, Bytes& rnd2) {
  Command command{ins, p1, 0x00, data, true};
  command.secrets.answer = Log::Mask::all();
  Bytes answer;
  const ErrorCode code = transmit(command, &answer);
  // 90AF says that the SAM expects another pass, so it is the good outcome here and becomes 0.
  // rnd2 is written only when exactly 12 bytes came with it.
  if (code != kHostAuthSwMore) return code;
  if (answer.size() != kMacChallenge) return WrongResponseSize;
  rnd2 = std::move(answer);
  return 0;
}

MifareSAM::ErrorCode MifareSAM::macPass(uint8_t ins, const Bytes& mac1, const Bytes& rnd1, Bytes& encRndB) {
  Command command{ins, 0x00, 0x00, Crypto::concat(mac1, rnd1), true};
  // The trace mask starts behind the MAC, at Rnd1, because Rnd1 goes into the session key.
  command.secrets.command = Log::Mask::from(mac1.size());
  Bytes answer;
  const ErrorCode code = transmit(command, &answer);
  if (code != kHostAuthSwMore) return code;
  // The SAM's MAC over Rnd1 (bytes 0-7) is not checked: the third pass proves the SAM anyway.
  if (answer.size() < 8 + kCipherChallenge) return WrongResponseSize;
  encRndB = slice(answer, 8, kCipherChallenge);
  return 0;
}

MifareSAM::ErrorCode MifareSAM::cryptogramPass(uint8_t ins, const Bytes& encHost, Bytes& encRndA) {
  return run({ins, 0x00, 0x00, encHost, true}, &encRndA);
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart1(uint8_t keyNo, uint8_t keyVer, Bytes& rnd2) {
  return challengePass(kAuthenticateHost, 0x00, {keyNo, keyVer, kHostModePlain}, rnd2);
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart2(const Bytes& mac1, const Bytes& rnd1, Bytes& encRndB) {
  return macPass(kAuthenticateHost, mac1, rnd1, encRndB);
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart3(const Bytes& encHost, Bytes& encRndA) {
  return cryptogramPass(kAuthenticateHost, encHost, encRndA);
}

MifareSAM::ErrorCode MifareSAM::lockUnlockPart1(uint8_t mode, uint8_t keyNo, uint8_t keyVer, Bytes& rnd2) {
  Bytes data{keyNo, keyVer};
  // The same three bytes return in the MAC input that lockUnlock builds, so a change here must be
  // made there too.
  if (mode == Activate) data.insert(data.end(), 3, 0x00);  // maximum chain blocks: 0
  return challengePass(kLockUnlock, mode, data, rnd2);
}

MifareSAM::ErrorCode MifareSAM::lockUnlockPart2(const Bytes& mac1, const Bytes& rnd1, Bytes& encRndB) {
  return macPass(kLockUnlock, mac1, rnd1, encRndB);
}

MifareSAM::ErrorCode MifareSAM::lockUnlockPart3(const Bytes& encHost, Bytes& encRndA) {
  return cryptogramPass(kLockUnlock, encHost, encRndA);
}

MifareSAM::ErrorCode MifareSAM::finishThreePass(uint8_t ins, const Bytes& key, const Bytes& rnd2,
                                                const Bytes& macTail) {
  const Bytes mac1 = MACt(Crypto::concat(rnd2, macTail), key);
  const Bytes rnd1 = Crypto::random(kMacChallenge);
  Bytes encRndB;
  ErrorCode code = macPass(ins, mac1, rnd1, encRndB);
  if (code != 0) return code;

  Bytes kxe = generateSessionKey(key, rnd1, rnd2);
  Wiped wipeKxe(kxe);
  Bytes rndA = Crypto::random(kCipherChallenge);
  Wiped wipeRndA(rndA);
  Bytes encRndA;
  code = cryptogramPass(ins, calculateEncHost(kxe, encRndB, rndA), encRndA);
  if (code != 0) return code;
  // Only a holder of the same key derives the same kxe and can return RndA under it. An answer of
  // another length compares unequal as well.
  if (calculateRndA(kxe, encRndA) != rndA) return RndAMismatch;
  return 0;
}

MifareSAM::ErrorCode MifareSAM::authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer) {
  // Cleared before the first command, so that a failure in any pass leaves the SAM counted as
  // locked.
  m_unlocked = false;
  Bytes rnd2;
  ErrorCode code = authenticateHostPart1(keyNo, keyVer, rnd2);
  if (code != 0) return code;
  // The MAC input is Rnd2, the host mode and three zero bytes: MACt's zero padding gives that.
  code = finishThreePass(kAuthenticateHost, key, rnd2, {kHostModePlain});
  m_unlocked = code == 0;
  return code;
}

MifareSAM::ErrorCode MifareSAM::lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer, bool activate,
                                           bool lock) {
  m_unlocked = false;
  const uint8_t mode = activate ? uint8_t{Activate} : lock ? uint8_t{Lock} : uint8_t{Unlock};
  Bytes rnd2;
  ErrorCode code = lockUnlockPart1(mode, keyNo, keyVer, rnd2);
  if (code != 0) return code;
  // Rnd2 and the tail fill one 16-byte block: 12 + 4 for activation, 12 + 1 for locking, with
  // three zero bytes added by MACt. Unlocking needs no tail, since its mode byte 0x00 equals the
  // padding.
  const Bytes macTail = activate ? Bytes{Activate, 0x00, 0x00, 0x00} : lock ? Bytes{Lock} : Bytes{};
  code = finishThreePass(kLockUnlock, key, rnd2, macTail);
  m_unlocked = code == 0 && !lock;
  return code;
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart1AV1mode(uint8_t keyNo, uint8_t keyVer, Bytes& encRndB) {
  Bytes answer;
  const ErrorCode code = transmit({kAuthenticateHost, 0x00, 0x00, {keyNo, keyVer}, true}, &answer);
  if (code != kHostAuthSwMore) return code;
  encRndB = std::move(answer);
  return 0;
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart2AV1mode(const Bytes& encHost, Bytes& encRndA) {
  return run({kAuthenticateHost, 0x00, 0x00, encHost, true}, &encRndA);
}

MifareSAM::ErrorCode MifareSAM::authenticateHostAV1mode(const Bytes& key, uint8_t keyNo, uint8_t keyVer,
                                                        Bytes& sessionKey) {
  m_unlocked = false;
  Bytes encRndB;
  ErrorCode code = authenticateHostPart1AV1mode(keyNo, keyVer, encRndB);
  if (code != 0) return code;

  const bool des = isSingleDESKey(key);
  const Crypto::Mode mode = des ? Crypto::Mode::TDES_CBC : Crypto::Mode::AES_CBC;
  const size_t blockSize = des ? 8 : 16;
  // CBC deciphers whole blocks only: 8 bytes for a single DES key, 16 for AES. RndA later takes
  // the length of RndB, so both halves of the host's cryptogram are whole blocks too.
  if (encRndB.empty() || encRndB.size() % blockSize != 0) return WrongResponseSize;
  Bytes rndB = Crypto(mode, key).decrypt(encRndB);
  Wiped wipeRndB(rndB);
  if (rndB.size() != encRndB.size()) return WrongResponseSize;  // a key the cipher refuses

  Bytes rndA = Crypto::random(static_cast<unsigned>(rndB.size()));
  Wiped wipeRndA(rndA);
  Bytes encRndA;
  code = authenticateHostPart2AV1mode(
      Crypto(mode, key).encrypt(Crypto::concat(rndA, Crypto::rotateLeft(rndB, 1))), encRndA);
  if (code != 0) return code;
  Bytes answer = Crypto(mode, key).decrypt(encRndA);
  // The SAM returns RndA rotated left by one byte, and this turns it back for the comparison. The
  // AES three-pass protocol rotates by two bytes instead.
  rotateRight(answer, 1);
  if (answer != rndA) return RndAMismatch;

  sessionKey = generateSessionKeyAV1mode(key, rndA, rndB);
  m_unlocked = true;
  return 0;
}

// A 16-byte key needs one derivation block. Any other size takes two, a and b, which overlap in
// the middle: a's bytes 0-7, a's 8-15 XOR b's 0-7, b's 8-15, together 24 bytes. Challenges under
// 12 bytes give an empty key.
Bytes MifareSAM::generateSessionKey(const Bytes& key, const Bytes& rnd1, const Bytes& rnd2) {
  if (rnd1.size() < kMacChallenge || rnd2.size() < kMacChallenge) return {};
  if (key.size() == 16) return aesEncipher(key, sessionVector(rnd1, rnd2, 7, 0, 0x91));
  const Bytes a = aesEncipher(key, sessionVector(rnd1, rnd2, 7, 0, 0x93));
  const Bytes b = aesEncipher(key, sessionVector(rnd1, rnd2, 6, 1, 0x94));
  if (a.size() != 16 || b.size() != 16) return {};
  Bytes kxe = slice(a, 0, 8);
  kxe = Crypto::concat(kxe, XOR(slice(a, 8, 8), slice(b, 0, 8), 8));
  return Crypto::concat(kxe, slice(b, 8, 8));
}

// With 16-byte random numbers the key is RndA 0-3, RndB 0-3, RndA 12-15, RndB 12-15. A single DES
// key repeats the first 8 bytes instead, so both halves are equal and triple DES with the result
// acts as single DES.
Bytes MifareSAM::generateSessionKeyAV1mode(const Bytes& key, const Bytes& rndA, const Bytes& rndB) {
  if (rndA.size() < 4 || rndB.size() < 4) return {};
  const Bytes head = Crypto::concat(slice(rndA, 0, 4), slice(rndB, 0, 4));
  if (isSingleDESKey(key)) return Crypto::concat(head, head);
  return Crypto::concat(Crypto::concat(head, slice(rndA, rndA.size() - 4, 4)),
                        slice(rndB, rndB.size() - 4, 4));
}

Bytes MifareSAM::calculateEncHost(const Bytes& kxe, const Bytes& encRndB, const Bytes& rndA) {
  Bytes rndB = aesDecipher(kxe, encRndB);
  Wiped wipe(rndB);
  rotateLeft(rndB, 2);
  return aesEncipher(kxe, Crypto::concat(rndA, rndB));
}

Bytes MifareSAM::calculateRndA(const Bytes& kxe, const Bytes& encRndA) {
  Bytes rndA = aesDecipher(kxe, encRndA);
  rotateRight(rndA, 2);
  return rndA;
}

Bytes MifareSAM::MACt(const Bytes& message, const Bytes& key) {
  Bytes block = message;
  // Padding first matters: CMAC would itself pad a 13-byte input with 0x80 and use its other
  // subkey, giving a different MAC. Of the 16 MAC bytes the loop below keeps the eight at odd
  // indexes 1, 3 to 15.
  if (block.size() < 16) block.resize(16, 0x00);
  const Bytes mac = Crypto::CMAC(block, key);
  if (mac.size() != 16) return {};
  Bytes truncated;
  for (size_t i = 1; i < mac.size(); i += 2) truncated.push_back(mac[i]);
  return truncated;
}

Bytes MifareSAM::XOR(const Bytes& a, const Bytes& b, size_t n) {
  // A short operand shortens the result instead of being read past its end.
  return Crypto::XOR(a.begin(), b.begin(), static_cast<unsigned>(std::min({n, a.size(), b.size()})));
}

void MifareSAM::rotateLeft(Bytes& bytes, size_t n) {
  // A count of the size or more, and so any count on an empty vector, changes nothing. {1,2,3,4}
  // by 1 becomes {2,3,4,1}.
  if (n < bytes.size()) std::rotate(bytes.begin(), bytes.begin() + n, bytes.end());
}

void MifareSAM::rotateRight(Bytes& bytes, size_t n) {
  if (n < bytes.size()) std::rotate(bytes.begin(), bytes.end() - n, bytes.end());
}

uint16_t MifareSAM::crc16(const Bytes& bytes) {
  return Crypto::crc16(bytes);
}

bool MifareSAM::isSingleDESKey(const Bytes& key) {
  return Crypto::isSingleDESKey(key);
}

}  // namespace NFC
