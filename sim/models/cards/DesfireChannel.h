#pragma once
// The chip's side of DESFire secure messaging after each kind of authentication: how command
// data arrive (plain, MACed, enciphered) and how answers leave. One object lives from a
// successful authentication until the session ends (error, select, new authentication).

#include <cstdint>
#include <memory>

#include "sim/models/cards/DesfireData.h"

namespace Sim::Desfire {

// Plain, Mac and Full are a file's settings; Own is a command's own mode where no file
// decides: plain under the legacy and EV1 sessions (whose answers still carry the EV1 CMAC),
// MAC under EV2 secure messaging, whose plain mode sends neither command nor answer MAC.
enum class CommMode { Plain, Mac, Full, Own };

// The file setting byte as a mode (bit 0 MAC, both bits enciphered).
CommMode commModeOf(uint8_t commSet);

struct Opened {
  uint8_t status = Ok;
  Bytes data;   // the plain command data
  Bytes extra;  // bytes between the data's check value and the padding (ChangeKey's CRC of the new key)
};

class Channel {
 public:
  virtual ~Channel() = default;

  // `head` is the command byte and its header; `payload` the data as they came.
  // `plainLength` is the length of the plain data (needed to find the check value when
  // enciphered) and `extraLength` the bytes that follow it inside the cryptogram.
  virtual Opened openCommand(const Bytes& head, const Bytes& payload, CommMode mode, size_t plainLength,
                             size_t extraLength = 0) = 0;
  // The answer's bytes after the status byte, for a successful command.
  virtual Bytes sealAnswer(const Bytes& data, CommMode mode) = 0;
  // Length on the air of `plainLength` bytes of command data.
  virtual size_t wireLength(size_t plainLength, CommMode mode) const = 0;
  // Check value over a new key in ChangeKey, as this kind of session computes it.
  virtual Bytes keyCrc(const Bytes& newKey) const = 0;
  // True when the PCD must send the key version after an AES key in ChangeKey.
  virtual bool versionAfterAesKey() const { return true; }
  // True when enciphered data end in padding that shows their length, so commands with
  // options of varying length can be opened with `UnknownLength`.
  virtual bool selfDelimiting() const { return false; }
  static constexpr size_t UnknownLength = SIZE_MAX;
};

// No authentication: only plain traffic.
class PlainChannel : public Channel {
 public:
  Opened openCommand(const Bytes&, const Bytes& payload, CommMode, size_t, size_t) override {
    return {Ok, payload, {}};
  }
  Bytes sealAnswer(const Bytes& data, CommMode) override { return data; }
  size_t wireLength(size_t plainLength, CommMode) const override { return plainLength; }
  Bytes keyCrc(const Bytes&) const override { return {}; }
};

// Native (0A) authentication: DES/2K3DES, 4-byte CBC-MAC over the data, CRC16 and the PCD's
// "send mode" deciphering.
class LegacyChannel : public Channel {
 public:
  explicit LegacyChannel(Bytes sessionKey) : m_key(std::move(sessionKey)) {}
  Opened openCommand(const Bytes& head, const Bytes& payload, CommMode mode, size_t plainLength,
                     size_t extraLength) override;
  Bytes sealAnswer(const Bytes& data, CommMode mode) override;
  size_t wireLength(size_t plainLength, CommMode mode) const override;
  Bytes keyCrc(const Bytes& newKey) const override;
  bool versionAfterAesKey() const override { return false; }

 private:
  Bytes mac(const Bytes& data) const;
  Bytes m_key;
};

// ISO (1A) and AES (AA) authentication: CMAC chained through the session IV, CRC-32.
class Ev1Channel : public Channel {
 public:
  Ev1Channel(Crypto::Cipher cipher, Bytes sessionKey)
      : m_cipher(cipher), m_key(std::move(sessionKey)), m_iv(Crypto::blockSize(cipher), 0) {}
  Opened openCommand(const Bytes& head, const Bytes& payload, CommMode mode, size_t plainLength,
                     size_t extraLength) override;
  Bytes sealAnswer(const Bytes& data, CommMode mode) override;
  size_t wireLength(size_t plainLength, CommMode mode) const override;
  Bytes keyCrc(const Bytes& newKey) const override { return Crypto::crc32Desfire(newKey); }

 private:
  Bytes chainMac(const Bytes& message);
  Crypto::Cipher m_cipher;
  Bytes m_key;
  Bytes m_iv;
};

// EV2 secure messaging after AuthenticateEV2First: truncated AES-CMAC over the command
// counter and transaction identifier, AES-CBC with per-command IVs, ISO 9797-1 padding.
class Ev2Channel : public Channel {
 public:
  Ev2Channel(Bytes ti, Bytes macKey, Bytes encKey)
      : m_ti(std::move(ti)), m_macKey(std::move(macKey)), m_encKey(std::move(encKey)) {}
  Opened openCommand(const Bytes& head, const Bytes& payload, CommMode mode, size_t plainLength,
                     size_t extraLength) override;
  Bytes sealAnswer(const Bytes& data, CommMode mode) override;
  size_t wireLength(size_t plainLength, CommMode mode) const override;
  Bytes keyCrc(const Bytes& newKey) const override { return Crypto::crc32Desfire(newKey); }
  bool selfDelimiting() const override { return true; }

  // The session keys of AuthenticateEV2First from the key and both random numbers.
  static Bytes sessionVector(uint8_t first, uint8_t second, const Bytes& rndA, const Bytes& rndB);

 private:
  Bytes macT(uint8_t code, const Bytes& header, const Bytes& data) const;
  Bytes iv(uint8_t first, uint8_t second) const;
  Bytes m_ti, m_macKey, m_encKey;
  uint16_t m_counter = 0;
};

}  // namespace Sim::Desfire
