#include "NFC/Protocols/DESFireSecureChannel.h"

#include <algorithm>

#include "NFC/Common/Crypto.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/DESFireFields.h"
#include "core/ByteStream.h"
#include "core/String.h"

namespace NFC::desfire {

namespace {

using namespace commands;

constexpr size_t CrcSize = 4;

void wipe(Bytes& secret) {
  std::fill(secret.begin(), secret.end(), 0x00);
  secret.clear();
}

// A commit or abort with nothing pending: not an error, and the card keeps its session,
// answering the bare status without a MAC.
bool nothingToCommit(const Bytes& frame, Error status) {
  return status == DESFire::NoChanges && !frame.empty() && (frame[0] == CmdCommit || frame[0] == CmdAbort);
}

void traceMacInput(const Bytes& input, const Log::Mask& hide = {}) {
  Log::print(Log::Card, "Data for CMAC : (%d) %s", static_cast<int>(input.size()),
             Log::maskedHex(input, hide).c_str());
}

// A command's MAC input puts the counter and the transaction identifier (6 bytes) behind its
// code: a mask of the frame's data moves along by as much. One that starts at the code hides
// them as well.
Log::Mask macInputMask(const Log::Mask& frameMask) {
  constexpr size_t CounterAndTransaction = 6;
  if (frameMask.length == 0 || frameMask.offset == 0) return frameMask;
  return {frameMask.offset + CounterAndTransaction, frameMask.length, 0};
}

// The CBC chain from `iv` with a cipher that starts from zero: the IV folded into the first block.
void foldIV(Bytes& block, const Bytes& iv) {
  for (size_t i = 0; i < iv.size() && i < block.size(); ++i) block[i] ^= iv[i];
}

}  // namespace

Error SecureChannel::deliver(Error status, const Bytes& checked, std::vector<size_t>& frameSizes,
                             size_t macSize, const Exchange& exchange, Bytes& data) {
  if (status == DESFire::Success && checked.size() + 1 < exchange.minLength)
    status = DESFire::InvalidResponseSize;
  // The card has left the session at any error; an answer that fails its check is trusted no further.
  if (status != DESFire::Success) {
    close();
    return status;
  }
  if (exchange.frameSizes) {
    dropTail(frameSizes, macSize);
    exchange.frameSizes->insert(exchange.frameSizes->end(), frameSizes.begin(), frameSizes.end());
  }
  data.insert(data.end(), checked.begin(), checked.end());
  return DESFire::Success;
}

Error SecureChannel::leave(const Bytes& answer) {
  close();
  return answer.empty() ? DESFire::Success : DESFire::InvalidResponseSize;
}

// ---- CMAC session ----

CmacChannel::~CmacChannel() {
  wipe(m_key);
  wipe(m_iv);
}

Bytes CmacChannel::encipher(const Bytes& key, const Bytes& iv, const Bytes& data, const Bytes& header,
                            const Bytes& tail) {
  Bytes plain = concat(data, LinuxLib::ByteBuilder().le(Crypto::crc32(concat(header, data)), CrcSize).take());
  plain = concat(plain, tail);
  plain.resize((plain.size() + Block - 1) / Block * Block, 0x00);
  foldIV(plain, iv);
  Crypto cipher(Crypto::Mode::TDES_CBC, key);
  return cipher.encrypt(plain);
}

Bytes CmacChannel::chainCMAC(const Bytes& message) {
  // OpenSSL's CMAC chains from zero. Put D(IV) in front of the message: its encipherment
  // gives back the IV, and the rest of the chain is that of a CMAC started from the IV.
  Crypto cipher(Crypto::Mode::TDES_CBC, m_key);
  const Bytes lead = cipher.decrypt(m_iv);
  Bytes mac = lead.size() == Block ? Crypto::CMAC_TDES(concat(lead, message), m_key) : Bytes{};
  if (mac.size() != Block) {
    close();
    return {};
  }
  m_iv = mac;
  return mac;
}

std::optional<Bytes> CmacChannel::decipherAnswer(const Bytes& cipherText, size_t plainLength) {
  if (cipherText.empty() || cipherText.size() % Block != 0) return std::nullopt;
  Crypto cipher(Crypto::Mode::TDES_CBC, m_key);
  Bytes plain = cipher.decrypt(cipherText);
  if (plain.size() != cipherText.size()) return std::nullopt;
  foldIV(plain, m_iv);
  m_iv = LinuxLib::slice(cipherText, cipherText.size() - Block, Block);
  // The data end where their CRC is followed by zero padding of less than a block.
  const auto fits = [&](size_t length) {
    if (length + CrcSize > plain.size() || plain.size() - length - CrcSize >= Block) return false;
    const uint32_t crc = Crypto::crc32(concat(LinuxLib::slice(plain, 0, length), {DESFire::Success}));
    LinuxLib::ByteReader reader(plain);
    reader.skip(length);
    return reader.le32() == crc && std::all_of(plain.begin() + static_cast<long>(length + CrcSize),
                                               plain.end(), [](uint8_t byte) { return byte == 0x00; });
  };
  if (plainLength > 0) {
    if (!fits(plainLength)) return std::nullopt;
    return LinuxLib::slice(plain, 0, plainLength);
  }
  for (size_t padding = 0; padding < Block && padding + CrcSize <= plain.size(); ++padding) {
    const size_t length = plain.size() - CrcSize - padding;
    if (fits(length)) return LinuxLib::slice(plain, 0, length);
  }
  return std::nullopt;
}

Error CmacChannel::command(const PlainSend& send, const Bytes& frame, Bytes& data, const Exchange& exchange) {
  // The command moves the IV on before it leaves: enciphered data by their last cipher block,
  // anything else (plain commands too) by a CMAC over the whole command, sent only in MAC mode.
  const size_t from = exchange.enciphersFrom.value_or(frame.size());
  Bytes wire = frame;
  if (from < frame.size() && (frame.size() - from) % Block == 0) {
    m_iv = LinuxLib::slice(frame, frame.size() - Block, Block);
  } else {
    const Bytes mac = chainCMAC(frame);
    if (mac.empty()) return DESFire::UnknownError;
    if (exchange.sendsMac) wire = concat(frame, mac);
  }
  std::vector<size_t> sizes;
  Exchange inner = exchange;
  inner.minLength = 1;
  inner.frameSizes = &sizes;
  Bytes answer;
  Error status = send(wire, answer, inner);
  if (nothingToCommit(frame, status)) return status;
  if (status == DESFire::Success && exchange.endsSession) return leave(answer);
  if (status == DESFire::Success && exchange.decipherAnswer) {
    std::optional<Bytes> plain = decipherAnswer(answer, exchange.plainLength);
    status = plain ? DESFire::Success : DESFire::MacMismatch;
    answer = plain ? std::move(*plain) : Bytes{};
    // The frames' sizes say nothing of the plain data.
    sizes.clear();
  } else if (status == DESFire::Success) {
    // The answer's MAC covers its data and the status byte.
    if (answer.size() < Block) {
      status = DESFire::InvalidResponseSize;
    } else {
      const Bytes body = LinuxLib::slice(answer, 0, answer.size() - Block);
      const Bytes given = LinuxLib::slice(answer, body.size(), Block);
      if (chainCMAC(concat(body, {DESFire::Success})) != given) status = DESFire::MacMismatch;
      answer = body;
    }
  }
  return deliver(status, answer, sizes, Block, exchange, data);
}

// ---- EV2 secure messaging ----

Ev2Channel::~Ev2Channel() {
  wipe(m_macKey);
  wipe(m_encKey);
}

Bytes Ev2Channel::requestMAC(const Bytes& frame, const Log::Mask& hide) const {
  const Bytes input = LinuxLib::ByteBuilder({frame.at(0)})
                          .le(m_counter, 2)
                          .bytes(m_transactionId)
                          .bytes(LinuxLib::slice(frame, 1, frame.size() - 1))
                          .take();
  traceMacInput(input, macInputMask(hide));
  return Crypto::MACt(input, m_macKey);
}

Bytes Ev2Channel::responseMAC(uint8_t code, const Bytes& data) const {
  const Bytes input =
      LinuxLib::ByteBuilder({code}).le(m_counter, 2).bytes(m_transactionId).bytes(data).take();
  traceMacInput(input);
  return Crypto::MACt(input, m_macKey);
}

Error Ev2Channel::decodeResponse(const Bytes& data, Bytes& plain) {
  ++m_counter;
  if (data.size() < MacSize) return DESFire::InvalidResponseSize;
  const Bytes body = LinuxLib::slice(data, 0, data.size() - MacSize);
  if (responseMAC(DESFire::Success, body) != LinuxLib::slice(data, body.size(), MacSize))
    return DESFire::MacMismatch;
  plain = body;
  return DESFire::Success;
}

Bytes Ev2Channel::sessionIV(uint8_t first, uint8_t second) const {
  Bytes block = LinuxLib::ByteBuilder({first}).byte(second).bytes(m_transactionId).le(m_counter, 2).take();
  block.resize(16, 0x00);
  Crypto cipher(Crypto::Mode::AES_CBC, m_encKey);
  return cipher.encrypt(block);
}

Bytes Ev2Channel::encipherCommandData(const Bytes& plain) const {
  // Padding is always added, a whole block when the data fill their last one.
  Bytes padded = concat(plain, {0x80});
  padded.resize((padded.size() + 15) / 16 * 16, 0x00);
  foldIV(padded, sessionIV(0xA5, 0x5A));
  Crypto cipher(Crypto::Mode::AES_CBC, m_encKey);
  return cipher.encrypt(padded);
}

std::optional<Bytes> Ev2Channel::decipherAnswerData(const Bytes& cipherText) const {
  if (cipherText.empty()) return cipherText;
  if (cipherText.size() % 16 != 0) return std::nullopt;
  Crypto cipher(Crypto::Mode::AES_CBC, m_encKey);
  Bytes plain = cipher.decrypt(cipherText);
  foldIV(plain, sessionIV(0x5A, 0xA5));
  size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0x00) --end;
  if (end == 0 || plain[end - 1] != 0x80 || plain.size() - end >= 16) return std::nullopt;
  plain.resize(end - 1);
  return plain;
}

Error Ev2Channel::command(const PlainSend& send, const Bytes& frame, Bytes& data, const Exchange& exchange) {
  if (exchange.macless) {
    std::vector<size_t> sizes;
    Exchange plain = exchange;
    plain.minLength = 1;
    plain.frameSizes = &sizes;
    Bytes answer;
    const Error status = send(frame, answer, plain);
    if (status == DESFire::Success) ++m_counter;
    return deliver(status, answer, sizes, 0, exchange, data);
  }
  Bytes wire = frame;
  if (exchange.encipherFrom && *exchange.encipherFrom < frame.size()) {
    const size_t from = *exchange.encipherFrom;
    wire = concat(LinuxLib::slice(frame, 0, from),
                  encipherCommandData(LinuxLib::slice(frame, from, frame.size() - from)));
  }
  std::vector<size_t> sizes;
  Exchange secured = exchange;
  secured.minLength = 1;
  secured.frameSizes = &sizes;
  Bytes answer;
  Error status = send(concat(wire, requestMAC(wire, exchange.traceHides)), answer, secured);
  // The counter does not move on either.
  if (nothingToCommit(frame, status)) return status;
  if (status == DESFire::Success && exchange.endsSession) return leave(answer);
  Bytes plain;
  if (status == DESFire::Success) status = decodeResponse(answer, plain);
  if (status == DESFire::Success && exchange.decipherAnswer) {
    const std::optional<Bytes> deciphered = decipherAnswerData(plain);
    status = deciphered ? DESFire::Success : DESFire::InvalidResponseSize;
    if (deciphered) plain = *deciphered;
  }
  return deliver(status, plain, sizes, MacSize, exchange, data);
}

}  // namespace NFC::desfire
