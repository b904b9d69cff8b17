#pragma once
// The secure channel a DESFire card and this side share from an authentication on: how each
// command goes out and how its answer is checked. One is chosen at authentication and every
// command of the tag passes through it. The card leaves it at any error, and then so does
// this side; a new selection or authentication starts over with the plain channel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "NFC/Common/Bytes.h"
#include "NFC/Common/Log.h"

namespace NFC::desfire {

using Error = uint16_t;

// How one command travels.
struct Exchange {
  size_t minLength = 1;                       // shortest answer (status included) that is not an error
  std::vector<size_t>* frameSizes = nullptr;  // data bytes of each answer frame, when wanted
  // For EV2 secure messaging: the frame's bytes from this offset are command data to encipher
  // under the session's encryption key.
  std::optional<size_t> encipherFrom{};
  // The answer's data come enciphered under the session key.
  bool decipherAnswer = false;
  // For the CMAC session: the frame's bytes from this offset are already enciphered under the
  // session key, so the IV continues from their last block instead of a MAC over the frame.
  std::optional<size_t> enciphersFrom{};
  // The card answers a bare status and leaves the session (a change of the authenticated key).
  bool endsSession = false;
  // For the CMAC session: the command's MAC goes out after its data (a file in MAC mode).
  bool sendsMac = false;
  // For the CMAC session with `decipherAnswer`: the length of the plain data, 0 when the
  // card decides it.
  size_t plainLength = 0;
  // For EV2 secure messaging: a plain file's data, whose command and answer carry no MAC;
  // the pair still advances the command counter.
  bool macless = false;
  // The bytes of the command as it goes out (after the channel's work) that the trace hides:
  // a key's cryptogram.
  Log::Mask traceHides{};
};

// The exchange of one command as it is: the frame in pieces of at most 60 bytes, answers
// followed over AF frames, their data appended.
using PlainSend = std::function<Error(const Bytes& frame, Bytes& data, const Exchange& exchange)>;

class SecureChannel {
 public:
  virtual ~SecureChannel() = default;

  virtual Error command(const PlainSend& send, const Bytes& frame, Bytes& data, const Exchange& exchange) = 0;
  // False once the card has left the session.
  bool open() const { return m_open; }
  // After the native (0A) authentication through the MIFARE SAM: MACs cover the data alone,
  // and answers to writes carry none.
  virtual bool native() const { return false; }

 protected:
  // The end of every answer in a session, its MAC checked (`status`) and taken off: the checked
  // data must hold what the command needs, then they are appended to `data` (and their frame
  // sizes, less the MAC, to the exchange's). Any failure closes the channel.
  Error deliver(Error status, const Bytes& checked, std::vector<size_t>& frameSizes, size_t macSize,
                const Exchange& exchange, Bytes& data);
  void close() { m_open = false; }
  // The bare answer of a command after which the card has left the session.
  Error leave(const Bytes& answer);

 private:
  bool m_open = true;
};

// No session, or one whose keys stay in a SAM: commands go as they are.
class PlainChannel : public SecureChannel {
 public:
  explicit PlainChannel(bool native = false) : m_native(native) {}
  Error command(const PlainSend& send, const Bytes& frame, Bytes& data, const Exchange& exchange) override {
    return send(frame, data, exchange);
  }
  bool native() const override { return m_native; }

 private:
  bool m_native;
};

// The chip's CMAC session after a software ISO (1A) authentication with a DES or 3DES key:
// every command moves the IV on, every successful answer ends in a CMAC that is checked and
// stripped, enciphered data continue the same chain.
class CmacChannel : public SecureChannel {
 public:
  static constexpr size_t Block = 8;

  explicit CmacChannel(const Bytes& sessionKey) : m_key(sessionKey), m_iv(Block, 0x00) {}
  ~CmacChannel() override;

  Error command(const PlainSend& send, const Bytes& frame, Bytes& data, const Exchange& exchange) override;
  // The IV the next encipherment starts from.
  const Bytes& iv() const { return m_iv; }
  // Data, their CRC-32 over header and data, `tail`, zero padding, 3DES-CBC from `iv`.
  static Bytes encipher(const Bytes& key, const Bytes& iv, const Bytes& data, const Bytes& header,
                        const Bytes& tail);

 private:
  // CMAC of `message` chained from the IV, which it then replaces. Empty (and the channel
  // closed) when the key cannot MAC.
  Bytes chainCMAC(const Bytes& message);
  // An enciphered answer: data, CRC-32 over data and status, zero padding. Empty when the CRC
  // or the padding is not the card's.
  std::optional<Bytes> decipherAnswer(const Bytes& cipherText, size_t plainLength);

  Bytes m_key;
  Bytes m_iv;
};

// EV2 secure messaging after AuthenticateEV2First: a truncated CMAC over the command counter
// and the transaction identifier on every command and answer (but those of a plain file's
// data), enciphered data under the session's encryption key. Every command and answer pair
// advances the counter, as on the card.
class Ev2Channel : public SecureChannel {
 public:
  static constexpr size_t MacSize = 8;

  Ev2Channel(Bytes macKey, Bytes encKey, Bytes transactionId)
      : m_macKey(std::move(macKey)), m_encKey(std::move(encKey)), m_transactionId(std::move(transactionId)) {}
  ~Ev2Channel() override;

  Error command(const PlainSend& send, const Bytes& frame, Bytes& data, const Exchange& exchange) override;

  // MAC of a command frame (command byte, then its fields and data) at the current counter.
  // `hide`: the frame's bytes its trace hides, hidden in the trace of the MAC input too.
  Bytes requestMAC(const Bytes& frame, const Log::Mask& hide = {}) const;
  Bytes responseMAC(uint8_t code, const Bytes& data) const;
  // Advances the counter, then checks the MAC at the end of `data`; `plain` is written only
  // when it verifies.
  Error decodeResponse(const Bytes& data, Bytes& plain);

  uint16_t counter() const { return m_counter; }
  const Bytes& transactionId() const { return m_transactionId; }

 private:
  // The session's IV of a command (A5 5A) or an answer (5A A5) at the current counter.
  Bytes sessionIV(uint8_t first, uint8_t second) const;
  Bytes encipherCommandData(const Bytes& plain) const;
  // Empty when the padding is not the session's: the data are then not the card's.
  std::optional<Bytes> decipherAnswerData(const Bytes& cipherText) const;

  Bytes m_macKey;
  Bytes m_encKey;
  Bytes m_transactionId;
  uint16_t m_counter = 0;
};

}  // namespace NFC::desfire
