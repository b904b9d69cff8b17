#pragma once
// The SAM's side of host authentication: the AV2/AV3 three-pass protocol that AuthenticateHost
// and LockUnlock share, and the two-pass protocol of AV1 compatibility mode.

#include <optional>

#include "sim/models/common/Crypto.h"
#include "sim/models/common/Random.h"

namespace Sim {

class HostAuthentication {
 public:
  // `macTail` follows Rnd2 (and Rnd1) in the MAC inputs: the mode byte and three more bytes.
  HostAuthentication(Bytes key, Bytes macTail);

  int passesDone() const { return m_passes; }
  // First pass: Rnd2, 12 bytes.
  Bytes challenge(Random& random);
  // Second pass: checks the host's MAC over Rnd2; answers the SAM's MAC over Rnd1 and RndB
  // enciphered under the session key.
  std::optional<Bytes> answerMac(const Bytes& macAndRnd1, Random& random);
  // Third pass: checks RndB' in the host's cryptogram; answers RndA rotated by two bytes.
  std::optional<Bytes> answerCryptogram(const Bytes& cryptogram);
  const Bytes& sessionKey() const { return m_sessionKey; }

  // MAC of at most 16 bytes, zero-padded: bytes 1, 3, ..., 15 of the AES-CMAC.
  static Bytes truncatedMac(const Bytes& message, const Bytes& key);
  // Kxe from the two MAC challenges (one derivation block for AES-128, two for AES-192).
  static Bytes deriveSessionKey(const Bytes& key, const Bytes& rnd1, const Bytes& rnd2);

 private:
  Bytes m_key;
  Bytes m_macTail;
  int m_passes = 0;
  Bytes m_rnd2;
  Bytes m_rndB;
  Bytes m_sessionKey;
};

class Av1HostAuthentication {
 public:
  Av1HostAuthentication(Crypto::Cipher cipher, Bytes key);

  int passesDone() const { return m_passes; }
  // First pass: RndB enciphered under the key.
  Bytes challenge(Random& random);
  // Second pass: checks RndB' and answers RndA rotated by one byte, enciphered.
  std::optional<Bytes> answerCryptogram(const Bytes& cryptogram);
  // The AV1 session key, 16 bytes.
  const Bytes& sessionKey() const { return m_sessionKey; }

 private:
  Crypto::Cipher m_cipher;
  Bytes m_key;
  int m_passes = 0;
  Bytes m_rndB;
  Bytes m_sessionKey;
};

}  // namespace Sim
