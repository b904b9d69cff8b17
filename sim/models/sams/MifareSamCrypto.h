#pragma once
// The SAM's half of a DESFire card authentication (native, ISO, AES and EV2 first), and the
// cryptography of the session it opens or of an activated offline key: MACs, encipherment
// and decipherment as the SAM's MAC and cipher commands apply them.

#include <optional>

#include "sim/models/common/Crypto.h"
#include "sim/models/common/Random.h"

namespace Sim {

enum class SamCryptoKind {
  Native,   // DESFire native (legacy) DES / two-key DES: send-mode decipherment, CRC16, 4-byte MAC
  Iso,      // DESFire EV1 ISO (two- or three-key DES) with the IV chained: CRC32, CMAC
  Aes,      // DESFire EV1 AES, chained like ISO
  Ev2,      // DESFire EV2 first authentication: session ENC and MAC keys, truncated CMAC
  Offline,  // an offline key activated by the host
};

// The key material and IV of an open session, and what the SAM's MAC and cipher commands do
// with them. Every operation advances the IV the way the card does.
class SamCryptoContext {
 public:
  SamCryptoContext(SamCryptoKind kind, Crypto::Cipher cipher, Bytes key, bool keepIv = true);

  SamCryptoKind kind() const { return m_kind; }
  Crypto::Cipher cipher() const { return m_cipher; }
  const Bytes& key() const { return m_key; }
  void setEv2Keys(Bytes encKey, Bytes macKey);
  void loadIv(const Bytes& iv);

  // `length` 0 asks for the kind's usual MAC length (4 native, 8 otherwise).
  Bytes generateMac(const Bytes& data, size_t length);
  // `answer` is a card answer as the reader got it: status byte, data, MAC of `length` bytes.
  bool verifyMac(const Bytes& answer, size_t length);
  // The first `offset` bytes count in the checksum but stay plain and are not returned.
  std::optional<Bytes> encipher(const Bytes& data, size_t offset);
  // Deciphers and checks the checksum after the first `plainSize` bytes; those bytes on success.
  std::optional<Bytes> decipher(const Bytes& cipherText, size_t plainSize);
  // The DESFire ChangeKey cryptogram for key number byte `keyNo`: the new key (XORed with
  // `currentKey` when that is not empty, and then followed by the new key's own checksum), an
  // AES key's version, the command checksum and padding, enciphered in the session's way.
  std::optional<Bytes> changeKeyCryptogram(uint8_t keyNo, const Bytes& newKey, const Bytes& currentKey,
                                           std::optional<uint8_t> aesVersion);
  // Offline ciphering: whole blocks only, no checksum.
  std::optional<Bytes> encipherBlocks(const Bytes& data);
  std::optional<Bytes> decipherBlocks(const Bytes& data);

 private:
  size_t block() const { return Crypto::blockSize(m_cipher); }
  Bytes ivForNext();
  Bytes sendModeDecipher(const Bytes& data) const;
  Bytes desMac(const Bytes& data) const;

  SamCryptoKind m_kind;
  Crypto::Cipher m_cipher;
  Bytes m_key;
  bool m_keepIv;
  Bytes m_iv;
  Bytes m_encKey;
  Bytes m_macKey;
};

// One card authentication between its two SAM commands.
class PiccAuthentication {
 public:
  // `kind` is Native, Iso, Aes or Ev2; `key` the (diversified) card key.
  PiccAuthentication(SamCryptoKind kind, Crypto::Cipher cipher, Bytes key);

  // The challenge length the card sends for this kind and key.
  size_t challengeLength() const;
  // Deciphers the card's RndB and returns the token for the card (RndA and rotated RndB).
  Bytes answerChallenge(const Bytes& encRndB, Random& random);
  // The length of the card's final cryptogram, once the challenge is answered.
  size_t cryptogramLength() const;
  // Checks the card's final cryptogram. On success the session, and in `answer` what the SAM
  // returns (EV2: the card's and the reader's capabilities).
  std::optional<SamCryptoContext> finish(const Bytes& cryptogram, Bytes& answer) const;

 private:
  Bytes sessionKey() const;

  SamCryptoKind m_kind;
  Crypto::Cipher m_cipher;
  Bytes m_key;
  Bytes m_rndA;
  Bytes m_rndB;
  Bytes m_iv;  // chaining value for the card's final cryptogram (ISO and AES)
};

}  // namespace Sim
