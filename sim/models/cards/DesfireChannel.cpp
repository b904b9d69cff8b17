/*
 * Opens incoming command data and seals outgoing answers under three kinds of authenticated
 * session. openCommand verifies a MAC, or deciphers and verifies what surrounds the data;
 * sealAnswer does the reverse for the answer, and wireLength predicts the size of command data
 * under the same rules. The legacy channel starts every call from a zero IV, the EV1 channel
 * carries its IV from message to message, and the EV2 channel counts a pair when the answer is
 * sealed. Calls must therefore follow the traffic, one open and then one seal per command.
 */
#include "sim/models/cards/DesfireChannel.h"

#include <algorithm>

namespace Sim::Desfire {

using Crypto::Cipher;

// Bit 1 counts only together with bit 0: 0 and 2 are both plain, 1 is MAC, 3 is enciphered. Higher
// bits are ignored.
CommMode commModeOf(uint8_t commSet) {
  if ((commSet & 3) == 3) return CommMode::Full;
  return (commSet & 1) ? CommMode::Mac : CommMode::Plain;
}

namespace {

// An exact multiple, zero included, gains no extra block: with 8-byte blocks 8 stays 8 and 9
// becomes 16.
size_t padded(size_t length, size_t block) {
  return (length + block - 1) / block * block;
}

bool allZero(const Bytes& bytes, size_t from) {
  return std::all_of(bytes.begin() + std::min(from, bytes.size()), bytes.end(),
                     [](uint8_t b) { return b == 0; });
}

// Splits a deciphered cryptogram into data, check value, extra bytes and zero padding.
Opened splitPlain(const Bytes& plain, size_t plainLength, const Bytes& expectedCrc, size_t extraLength) {
  // With 5 data bytes, a 2-byte CRC and no extra, the CRC sits at 5 and byte 7 must be zero. The
  // lengths must be real ones, since UnknownLength would wrap these sums.
  size_t crcAt = plainLength, extraAt = crcAt + expectedCrc.size(), padAt = extraAt + extraLength;
  if (plain.size() < padAt || slice(plain, crcAt, expectedCrc.size()) != expectedCrc ||
      !allZero(plain, padAt))
    return {IntegrityError, {}, {}};
  return {Ok, slice(plain, 0, plainLength), slice(plain, extraAt, extraLength)};
}

}  // namespace

// ---- Legacy ----

Bytes LegacyChannel::mac(const Bytes& data) const {
  Bytes block(data);
  block.resize(padded(data.size(), 8), 0);
  // The last CBC block depends on all the data; its first four bytes are the MAC.
  Bytes chain = Crypto::encryptCbc(Cipher::TwoKeyTdes, m_key, Bytes(8, 0), block);
  return slice(chain, chain.size() - 8, 4);
}

Bytes LegacyChannel::keyCrc(const Bytes& newKey) const {
  return Crypto::crcA(newKey);
}

// The head is not used, because the legacy MAC and CRC cover the data alone.
Opened LegacyChannel::openCommand(const Bytes&, const Bytes& payload, CommMode mode, size_t plainLength,
                                  size_t extraLength) {
  if (payload.empty() || mode == CommMode::Plain || mode == CommMode::Own) return {Ok, payload, {}};
  if (mode == CommMode::Mac) {
    if (payload.size() < 4) return {LengthError, {}, {}};
    Bytes data = slice(payload, 0, payload.size() - 4);
    if (mac(data) != slice(payload, payload.size() - 4, 4)) return {IntegrityError, {}, {}};
    return {Ok, data, {}};
  }
  if (payload.size() % 8 != 0) return {LengthError, {}, {}};
  // The PCD deciphers to send ("send mode"), so the chip enciphers each block and undoes the chaining.
  Bytes plain;
  Bytes previous(8, 0);
  for (size_t i = 0; i < payload.size(); i += 8) {
    Bytes block = slice(payload, i, 8);
    // One block under a zero IV is a bare block encryption, so the chaining is left to the XOR
    // below.
    Bytes clear = Crypto::encryptCbc(Cipher::TwoKeyTdes, m_key, Bytes(8, 0), block);
    for (size_t j = 0; j < 8; ++j) plain.push_back(clear[j] ^ previous[j]);
    // The chain runs over the blocks as received, not over the recovered plain text.
    previous = block;
  }
  return splitPlain(plain, plainLength, Crypto::crcA(slice(plain, 0, plainLength)), extraLength);
}

Bytes LegacyChannel::sealAnswer(const Bytes& data, CommMode mode) {
  if (mode == CommMode::Plain || mode == CommMode::Own) return data;
  if (mode == CommMode::Mac) return concat(data, mac(data));
  Bytes plain = concat(data, Crypto::crcA(data));
  plain.resize(padded(plain.size(), 8), 0);
  return Crypto::encryptCbc(Cipher::TwoKeyTdes, m_key, Bytes(8, 0), plain);
}

size_t LegacyChannel::wireLength(size_t plainLength, CommMode mode) const {
  if (mode == CommMode::Plain || mode == CommMode::Own) return plainLength;
  // 32 bytes take 36 with a MAC; enciphered, 32 + 2 CRC bytes round up to 40.
  return mode == CommMode::Mac ? plainLength + 4 : padded(plainLength + 2, 8);
}

// ---- EV1 ----

Bytes Ev1Channel::chainMac(const Bytes& message) {
  // The whole CMAC becomes the next IV although only 8 bytes are sent, so each MAC depends on all
  // earlier traffic.
  m_iv = Crypto::cmacFromIv(m_cipher, m_key, m_iv, message);
  return slice(m_iv, 0, 8);
}

Opened Ev1Channel::openCommand(const Bytes& head, const Bytes& payload, CommMode mode, size_t plainLength,
                               size_t extraLength) {
  if (payload.empty() || mode == CommMode::Plain || mode == CommMode::Own) {
    chainMac(concat(head, payload));  // every command moves the IV on
    return {Ok, payload, {}};
  }
  if (mode == CommMode::Mac) {
    if (payload.size() < 8) return {LengthError, {}, {}};
    Bytes data = slice(payload, 0, payload.size() - 8);
    // The IV moves even when the comparison fails, so the channel is out of step after an
    // integrity error.
    if (chainMac(concat(head, data)) != slice(payload, payload.size() - 8, 8))
      return {IntegrityError, {}, {}};
    return {Ok, data, {}};
  }
  size_t block = Crypto::blockSize(m_cipher);
  if (payload.size() % block != 0) return {LengthError, {}, {}};
  Bytes plain = Crypto::decryptCbc(m_cipher, m_key, m_iv, payload);
  // Deciphering needs the old IV, so the last cipher block may replace it only now.
  m_iv = slice(payload, payload.size() - block, block);
  Bytes data = slice(plain, 0, plainLength);
  // The CRC also covers the head, which travels in clear outside the cryptogram.
  return splitPlain(plain, plainLength, Crypto::crc32Desfire(concat(head, data)), extraLength);
}

Bytes Ev1Channel::sealAnswer(const Bytes& data, CommMode mode) {
  // The status leads the answer on the air but comes last in the CMAC and CRC input. Plain answers
  // carry the CMAC too.
  if (mode != CommMode::Full) return concat(data, chainMac(concat(data, {Ok})));
  size_t block = Crypto::blockSize(m_cipher);
  Bytes plain = concat(data, Crypto::crc32Desfire(concat(data, {Ok})));
  plain.resize(padded(plain.size(), block), 0);
  Bytes cipher = Crypto::encryptCbc(m_cipher, m_key, m_iv, plain);
  m_iv = slice(cipher, cipher.size() - block, block);
  return cipher;
}

size_t Ev1Channel::wireLength(size_t plainLength, CommMode mode) const {
  if (mode == CommMode::Plain || mode == CommMode::Own) return plainLength;
  return mode == CommMode::Mac ? plainLength + 8 : padded(plainLength + 4, Crypto::blockSize(m_cipher));
}

// ---- EV2 ----

Bytes Ev2Channel::sessionVector(uint8_t first, uint8_t second, const Bytes& rndA, const Bytes& rndB) {
  // Needs 16-byte random numbers and gives 32 bytes: 8 fixed and leading, 6 mixed, 10 from rndB
  // and 8 from rndA.
  Bytes sv{first, second, 0x00, 0x01, 0x00, 0x80, rndA[0], rndA[1]};
  for (size_t i = 0; i < 6; ++i) sv.push_back(rndA[2 + i] ^ rndB[i]);
  sv.insert(sv.end(), rndB.begin() + 6, rndB.end());
  sv.insert(sv.end(), rndA.begin() + 8, rndA.end());
  return sv;
}

Bytes Ev2Channel::macT(uint8_t code, const Bytes& header, const Bytes& data) const {
  Bytes input{code};
  appendLE(input, m_counter, 2);
  input = concat(concat(concat(input, m_ti), header), data);
  Bytes full = Crypto::cmac(Cipher::Aes128, m_macKey, input);
  Bytes truncated;
  // Keeps the odd-indexed bytes 1, 3 to 15, eight of the sixteen.
  for (size_t i = 1; i < 16; i += 2) truncated.push_back(full[i]);
  return truncated;
}

// The two label bytes keep command and answer IVs apart, and the counter changes them from one
// pair to the next.
Bytes Ev2Channel::iv(uint8_t first, uint8_t second) const {
  Bytes input{first, second};
  input = concat(input, m_ti);
  appendLE(input, m_counter, 2);
  input.resize(16, 0);
  return Crypto::encryptCbc(Cipher::Aes128, m_encKey, Bytes(16, 0), input);
}

Opened Ev2Channel::openCommand(const Bytes& head, const Bytes& payload, CommMode mode, size_t plainLength,
                               size_t extraLength) {
  // A plain file's data go without MAC; every other command carries one.
  if (mode == CommMode::Plain) return {Ok, payload, {}};
  if (payload.size() < 8) return {LengthError, {}, {}};
  Bytes body = slice(payload, 0, payload.size() - 8);
  // The MAC covers the body as received, so it is verified before anything is deciphered. The head
  // must hold at least the command byte.
  if (macT(head[0], slice(head, 1, head.size()), body) != slice(payload, payload.size() - 8, 8))
    return {IntegrityError, {}, {}};
  if (mode != CommMode::Full || body.empty()) return {Ok, body, {}};
  if (body.size() % 16 != 0) return {LengthError, {}, {}};
  Bytes plain = Crypto::decryptCbc(Cipher::Aes128, m_encKey, iv(0xA5, 0x5A), body);
  if (plainLength == UnknownLength) {
    // Zeros are stripped back to the 0x80 marker: 5 data bytes in one block give end = 6. Data
    // ending in zeros survive because the marker follows them.
    size_t end = plain.size();
    while (end > 0 && plain[end - 1] == 0) --end;
    if (end == 0 || plain[end - 1] != 0x80 || plain.size() - end >= 16) return {IntegrityError, {}, {}};
    return {Ok, slice(plain, 0, end - 1), {}};
  }
  size_t end = plainLength + extraLength;
  // The padding takes 1 to 16 bytes, marker included: 32 data bytes arrive as 48, leaving exactly
  // 16.
  if (plain.size() <= end || plain[end] != 0x80 || !allZero(plain, end + 1) || plain.size() - end > 16)
    return {IntegrityError, {}, {}};
  return {Ok, slice(plain, 0, plainLength), slice(plain, plainLength, extraLength)};
}

// The counter moves before the IV and MAC are computed: the first command uses 0, its answer and
// the next command use 1.
Bytes Ev2Channel::sealAnswer(const Bytes& data, CommMode mode) {
  // The pair counts, plain ones too.
  ++m_counter;
  if (mode == CommMode::Plain) return data;
  Bytes body = data;
  if (mode == CommMode::Full && !data.empty()) {
    Bytes plain = concat(data, {0x80});
    plain.resize(padded(plain.size(), 16), 0);
    body = Crypto::encryptCbc(Cipher::Aes128, m_encKey, iv(0x5A, 0xA5), plain);
  }
  return concat(body, macT(Ok, {}, body));
}

size_t Ev2Channel::wireLength(size_t plainLength, CommMode mode) const {
  if (mode == CommMode::Plain) return plainLength;
  if (mode != CommMode::Full || plainLength == 0) return plainLength + 8;
  // The marker always needs a byte, so 15 data bytes take 16 + 8 = 24 but 16 take 32 + 8 = 40.
  return padded(plainLength + 1, 16) + 8;
}

}  // namespace Sim::Desfire
