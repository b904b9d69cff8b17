/*
 * Runs the EV2 First authentication, with a key in clear or through a SAM, and carries file and
 * value commands over the session it opens. Both handshakes share the same two card exchanges,
 * check the random number the card sends back, and only then open an Ev2Channel holding the two
 * session keys and the transaction identifier. While a session is authenticated, reads pass
 * through read() and writes through send(), which turn a file's mode into the Exchange that
 * command() obeys; without one, those methods fall back to DESFire's own. Clear, commit and abort
 * go straight to command() in both cases.
 */
#include "NFC/Protocols/DESFireEV2.h"

#include <algorithm>

#include "NFC/Common/Crypto.h"
#include "NFC/Protocols/DESFireFields.h"
#include "core/ByteStream.h"
#include "core/Log.h"
#include "core/String.h"

namespace NFC {

namespace {

using namespace desfire::commands;

constexpr uint8_t CmdAuthenticateEV2First = 0x71;
constexpr size_t RandomSize = 16;
// The transaction identifier (4), the rotated RndA (16) and two capability fields (6 each) make 32
// bytes.
constexpr size_t FirstAnswerSize = 32;
// These bytes stay readable when a write is enciphered: 5 bytes of data make a 13-byte frame,
// enciphered from index 8.
constexpr size_t DataHeader = 8;   // command, file, offset (3), length (3)
constexpr size_t ValueHeader = 2;  // command, file

// The value goes to the log in full, so key material and random numbers must not be passed here.
void trace(const char* label, const Bytes& value) {
  Log::print(Log::Card, "%s: (%02d) %s", label, static_cast<int>(value.size()),
             LinuxLib::String::toHex(value).c_str());
}

}  // namespace

DESFireEV2::DESFireEV2(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats)
    : DESFire(std::move(iso14443), uid, ats) {}

// Asks through a temporary DESFire without UID or ATS, so no DESFireEV2 is needed first. A failed
// exchange yields a default Version, not an error code.
DESFire::Version DESFireEV2::version(std::shared_ptr<ISO14443> iso14443) {
  DESFire bare(std::move(iso14443), {}, {});
  Version version;
  if (bare.getVersion(version) != Success) return {};
  return version;
}

// ---- Authentication ----

DESFire::Error DESFireEV2::authenticateEV2FirstPart1(uint8_t keyNo, Bytes& rndBEnc) {
  // Ends any earlier session before the card is asked, so a failed attempt cannot leave the old
  // keys in use.
  beginAuthentication();
  Bytes answer;
  const Error status = checkResponse(
      transmit({CmdAuthenticateEV2First, keyNo, 0x00}, answer, Log::Secrets::authenticationStart()), answer,
      17);
  // Only AdditionalFrame brings a challenge. A plain Success here would let the caller go on
  // without one, so it becomes an error.
  if (status != AdditionalFrame) return status == Success ? InvalidResponseSize : status;
  rndBEnc.assign(answer.begin() + 1, answer.end());
  return Success;
}

// Hands back the card's answer still enciphered and without its status byte. The caller's buffer
// is untouched on failure.
DESFire::Error DESFireEV2::authenticateEV2FirstPart2(const Bytes& token, Bytes& answer) {
  Bytes reply;
  const Error status = checkResponse(
      transmit(desfire::concat({AdditionalFrame}, token), reply, Log::Secrets::authenticationStep()), reply,
      33);
  if (status != Success) return status;
  if (reply.size() == 1) return InvalidResponseSize;
  answer.assign(reply.begin() + 1, reply.end());
  return Success;
}

// Proves that the card knows the key: it must return RndA rotated left by one byte. If RndA is 01
// 02 ... 10, bytes 4 to 19 read 02 ... 10 01, and rotating right restores it. The length check
// comes first because the slices reach up to byte 32.
DESFire::Error DESFireEV2::checkFirstAnswer(const Bytes& rndA, const Bytes& plainAnswer) const {
  if (plainAnswer.size() < FirstAnswerSize) return InvalidResponseSize;
  trace("-- TI           ", LinuxLib::slice(plainAnswer, 0, 4));
  trace("-- PDCap2       ", LinuxLib::slice(plainAnswer, 20, 6));
  trace("-- PCDCap2      ", LinuxLib::slice(plainAnswer, 26, 6));
  return Crypto::rotateRight(LinuxLib::slice(plainAnswer, 4, RandomSize), 1) == rndA ? Success : RndAMismatch;
}

// Call this only after checkFirstAnswer has succeeded. The key number recorded here lets
// changeKeyEV2 tell the authenticated key from the others. m_sessionKey is not set, so an EV2
// session has to be recognised by its channel, as changeKey does.
void DESFireEV2::startSession(uint8_t keyNo, const Bytes& plainAnswer, Bytes macKey, Bytes encKey) {
  m_sessionKeyNo = desfire::keyNumber(keyNo);
  openChannel(std::make_unique<desfire::Ev2Channel>(std::move(macKey), std::move(encKey),
                                                    LinuxLib::slice(plainAnswer, 0, 4)));
}

DESFire::Error DESFireEV2::authenticateEV2First(uint8_t keyNo, const Bytes& key) {
  Bytes rndBEnc;
  if (const Error status = authenticateEV2FirstPart1(keyNo, rndBEnc)) return status;
  // sessionVector reads 16 bytes of each random number without checking, so a challenge of another
  // size must stop here.
  if (rndBEnc.size() != RandomSize) return InvalidResponseSize;
  Crypto cipher(Crypto::Mode::AES_CBC, key);
  const Bytes rndB = cipher.decrypt(rndBEnc);
  const Bytes rndA = Crypto::random(RandomSize);
  // Each cryptogram of this handshake starts from a fresh IV, unlike DESFire::authenticate, where
  // the cipher is never reset between messages.
  cipher.resetIV();
  const Bytes tokenEnc = cipher.encrypt(Crypto::concat(rndA, Crypto::rotateLeft(rndB, 1)));
  Bytes answer;
  if (const Error status = authenticateEV2FirstPart2(tokenEnc, answer)) return status;
  if (answer.size() != FirstAnswerSize) return InvalidResponseSize;
  cipher.resetIV();
  const Bytes plain = cipher.decrypt(answer);
  if (const Error status = checkFirstAnswer(rndA, plain)) return status;
  // The same random numbers give two different keys because the two vectors start differently.
  startSession(keyNo, plain, Crypto::CMAC(sessionVector(rndA, rndB), key),
               Crypto::CMAC(sessionVector(rndA, rndB, true), key));
  return Success;
}

DESFire::Error DESFireEV2::authenticateEV2First(uint8_t keyNo, uint8_t samKeyNo,
                                                std::shared_ptr<MifareSAM> sam) {
  Log::print(Log::Card,
             "Authenticating EV2 First with diversified key (desKeyNo=%d, samKeyNo=%d, samKeyVer=%d)", keyNo,
             samKeyNo, 0);
  // Refused before the card is contacted, so a session already open survives a missing SAM.
  if (!sam) return NoSecureChannel;
  Bytes rndBEnc;
  if (const Error status = authenticateEV2FirstPart1(keyNo, rndBEnc)) return status;
  // The later SAM calls name no key and work with the one activated here, diversified by the
  // card's UID. It must therefore come before them.
  if (const auto code = sam->activateOfflineKey(samKeyNo, 0, m_uid)) return fail(code);
  // The random numbers are fixed-length: no padding may be stripped from them.
  Bytes rndB;
  if (const auto code = sam->decipherOfflineDataRaw(rndBEnc, rndB)) return fail(code);
  if (rndB.size() != RandomSize) return InvalidResponseSize;
  const Bytes rndA = Crypto::random(RandomSize);
  Bytes tokenEnc;
  if (const auto code = sam->encipherOfflineData(Crypto::concat(rndA, Crypto::rotateLeft(rndB, 1)), tokenEnc))
    return fail(code);
  Bytes answer;
  if (const Error status = authenticateEV2FirstPart2(tokenEnc, answer)) return status;
  Bytes plain;
  if (const auto code = sam->decipherOfflineDataRaw(answer, plain)) return fail(code);
  if (const Error status = checkFirstAnswer(rndA, plain)) return status;
  // Both session keys are CMACs of the session vectors under the card key, which only the SAM holds.
  Bytes macKey, encKey;
  if (const auto code = sam->generateKeyMAC(sessionVector(rndA, rndB), macKey, 16)) return fail(code);
  if (const auto code = sam->generateKeyMAC(sessionVector(rndA, rndB, true), encKey, 16)) return fail(code);
  // A SAM call can succeed and still return an unexpected length; such a key must not reach the
  // channel.
  if (macKey.size() != 16 || encKey.size() != 16) return fail(MifareSAM::WrongResponseSize);
  startSession(keyNo, plain, std::move(macKey), std::move(encKey));
  return Success;
}

// Builds 32 bytes, two AES blocks: 6 fixed, RndA 0-1, six XORed, RndB 6-15 and RndA 8-15, so 6 + 2
// + 6 + 10 + 8. Both random numbers must hold at least 16 bytes.
Bytes DESFireEV2::sessionVector(const Bytes& rndA, const Bytes& rndB, bool forEncryption) {
  Bytes vector{0x5A, 0xA5, 0x00, 0x01, 0x00, 0x80, rndA[0], rndA[1]};
  // The encryption vector starts A5 5A instead of 5A A5; nothing else separates the two keys.
  if (forEncryption) std::swap(vector[0], vector[1]);
  const Bytes mixed = Crypto::XOR(rndA.begin() + 2, rndB.begin(), 6);
  vector.insert(vector.end(), mixed.begin(), mixed.end());
  vector.insert(vector.end(), rndB.begin() + 6, rndB.begin() + 16);
  vector.insert(vector.end(), rndA.begin() + 8, rndA.begin() + 16);
  return vector;
}

// An empty result means the SAM failed, with its code kept through setSamError. No key is
// activated here, so with a SAM the right one must already be active.
Bytes DESFireEV2::generateSessionKeyMac(const Bytes& rndA, const Bytes& rndB) {
  const Bytes vector = sessionVector(rndA, rndB);
  if (m_sam) {
    Bytes mac;
    if (const auto code = m_sam->generateKeyMAC(vector, mac, 16)) {
      setSamError(code);
      return {};
    }
    return mac;
  }
  Log::print(Log::Card, "No SAM. Using default key.");
  LinuxLib::Log::warning("%sNo SAM. Deriving the session MAC key from the configured fallback key",
                         Log::prefix(Log::Card).c_str());
  return Crypto::CMAC(vector, fallbackKey());
}

// ---- MACs ----

uint16_t DESFireEV2::commandCounter() const {
  // Zero also stands for no session, so it does not prove that one is open.
  return session() ? session()->counter() : 0;
}

Bytes DESFireEV2::transactionId() const {
  return session() ? session()->transactionId() : Bytes{};
}

Bytes DESFireEV2::requestMAC(const Bytes& frame) const {
  return session() ? session()->requestMAC(frame) : Bytes{};
}

Bytes DESFireEV2::generateResponseMAC(uint8_t code, const Bytes& data) const {
  return session() ? session()->responseMAC(code, data) : Bytes{};
}

// Only a MACed answer inside a session is checked. In the other cases the bytes are copied as they
// came, and Success says nothing about their MAC or encipherment.
DESFire::Error DESFireEV2::decodeResponse(FileCommSet commSet, const Bytes& data, Bytes& plain) {
  if (commSet != MACed || !session()) {
    plain = data;
    return Success;
  }
  return session()->decodeResponse(data, plain);
}

DESFire::Error DESFireEV2::decodeResponse(FileCommSet commSet, const Bytes& data) {
  Bytes ignored;
  const size_t macSize = desfire::Ev2Channel::MacSize;
  // The size test keeps the subtraction from wrapping around on a buffer shorter than a MAC.
  const Bytes tail = data.size() >= macSize ? LinuxLib::slice(data, data.size() - macSize, macSize) : data;
  return decodeResponse(commSet, tail, ignored);
}

// ---- Files in the session ----

namespace {

// The mode of a file command the caller describes.
DESFire::FileCommSet modeOf(bool encipher, bool mac) {
  // Enciphering wins over the MAC flag, so a caller setting both gets Enciphered.
  if (encipher) return DESFire::Enciphered;
  return mac ? DESFire::MACed : DESFire::Plain;
}

}  // namespace

// The caller's flag can only raise the protection: a file recorded as Enciphered stays so even
// when the flag is false.
DESFire::FileCommSet DESFireEV2::knownMode(uint8_t fileNo, bool enciphered) const {
  if (enciphered) return Enciphered;
  const auto known = m_files.find(fileNo);
  // A file this side has not seen is taken for a protected one, which a session is for.
  return known == m_files.end() ? MACed : known->second.commSet;
}

// MACed needs neither flag, as a MAC is what an Exchange expects by default.
DESFire::Exchange DESFireEV2::fileExchange(FileCommSet mode) {
  Exchange exchange;
  exchange.decipherAnswer = mode == Enciphered;
  exchange.macless = mode == Plain;
  return exchange;
}

DESFire::Error DESFireEV2::read(const Bytes& frame, Bytes& data, FileCommSet mode) {
  Bytes checked;
  const Error status = command(frame, checked, fileExchange(mode));
  // The caller's data is replaced only once the whole exchange has succeeded.
  if (status == Success) data = std::move(checked);
  return status;
}

DESFire::Error DESFireEV2::send(const Bytes& frame, size_t header, FileCommSet mode) {
  Bytes answer;
  Exchange exchange = fileExchange(mode);
  // The answer to a write carries no file data to decipher, even when the request is enciphered.
  exchange.decipherAnswer = false;
  if (mode == Enciphered) exchange.encipherFrom = header;
  return command(frame, answer, exchange);
}

DESFire::Error DESFireEV2::readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data,
                                    bool enciphered) {
  // The qualified name is needed: a plain call would enter this method again without end.
  if (!authenticated()) return DESFire::readData(fileNo, offset, length, data, enciphered);
  Log::print(Log::Card, "Reading  'Data' file   : id=%02x, offset=% 4d, size=% 4d", fileNo,
             static_cast<int>(offset), static_cast<int>(length));
  return read(desfire::fileFrame(CmdReadData, fileNo, offset, length), data, knownMode(fileNo, enciphered));
}

DESFire::Error DESFireEV2::readRecords(uint8_t fileNo, uint32_t firstRecord, uint32_t numberOfRecords,
                                       uint32_t plainLength, Bytes& data, bool enciphered) {
  if (!authenticated())
    return DESFire::readRecords(fileNo, firstRecord, numberOfRecords, plainLength, data, enciphered);
  Log::print(Log::Card, "Reading  'Record' file : id=%02x, size=% 4d, offset=% 2d, noOfRecords=% 2d", fileNo,
             static_cast<int>(plainLength), static_cast<int>(firstRecord), static_cast<int>(numberOfRecords));
  // In a session plainLength serves only the log line; the card is asked by record count.
  return read(desfire::fileFrame(CmdReadRecords, fileNo, firstRecord, numberOfRecords), data,
              knownMode(fileNo, enciphered));
}

DESFire::Error DESFireEV2::writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher,
                                     bool mac, const Bytes& givenMac) {
  // A MAC supplied by the caller matters only outside a session; inside one it is ignored.
  if (!authenticated()) return DESFire::writeData(fileNo, offset, data, encipher, mac, givenMac);
  Log::print(Log::Card, "Writing  'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo,
             static_cast<int>(data.size()), static_cast<int>(offset));
  // The length field counts the plain data, since the frame is built before command() enciphers
  // it.
  return send(desfire::concat(
                  desfire::fileFrame(CmdWriteData, fileNo, offset, static_cast<uint32_t>(data.size())), data),
              DataHeader, modeOf(encipher, mac));
}

DESFire::Error DESFireEV2::writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher,
                                       bool mac) {
  if (!authenticated()) return DESFire::writeRecord(fileNo, offset, data, encipher, mac);
  Log::print(Log::Card, "Writing  'Record' file : id=%02x, size=% 4d, offset=%d", fileNo,
             static_cast<int>(data.size()), static_cast<int>(offset));
  return send(
      desfire::concat(desfire::fileFrame(CmdWriteRecord, fileNo, offset, static_cast<uint32_t>(data.size())),
                      data),
      DataHeader, modeOf(encipher, mac));
}

DESFire::Error DESFireEV2::clearRecordFile(uint8_t fileNo) {
  Log::print(Log::Card, "Clear record file (fileId=%02x)", fileNo);
  return command({CmdClearRecordFile, fileNo});
}

DESFire::Error DESFireEV2::commitTransaction() {
  Log::print(Log::Card, "Commit transaction.");
  return command({CmdCommit});
}

DESFire::Error DESFireEV2::abortTransaction() {
  Log::print(Log::Card, "Abort transaction.");
  return command({CmdAbort});
}

DESFire::Error DESFireEV2::getValue(uint8_t fileNo, uint32_t& value, bool enciphered) {
  if (!authenticated()) return DESFire::getValue(fileNo, value, enciphered);
  Bytes data;
  Exchange exchange = fileExchange(knownMode(fileNo, enciphered));
  // One status byte and four value bytes.
  exchange.minLength = 5;
  const Error status = command({CmdGetValue, fileNo}, data, exchange);
  // The exchange's shortest answer leaves the value's 4 bytes.
  if (status == Success) value = LinuxLib::ByteReader(data).le32();
  return status;
}

DESFire::Error DESFireEV2::credit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reload,
                                  const Bytes& givenMac) {
  if (!authenticated()) return DESFire::credit(fileNo, value, encipher, mac, reload, givenMac);
  // A credit of 1000 sends E8 03 00 00 after the two header bytes. The reload flag, like givenMac,
  // reaches only the base method.
  return send(LinuxLib::ByteBuilder({CmdCredit}).byte(fileNo).le(value, 4).take(), ValueHeader,
              modeOf(encipher, mac));
}

DESFire::Error DESFireEV2::debit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reload,
                                 const Bytes& givenMac) {
  if (!authenticated()) return DESFire::debit(fileNo, value, encipher, mac, reload, givenMac);
  // The amount goes out as given, without a sign change: the command code alone makes it a debit.
  return send(LinuxLib::ByteBuilder({CmdDebit}).byte(fileNo).le(value, 4).take(), ValueHeader,
              modeOf(encipher, mac));
}

DESFire::Error DESFireEV2::limitedCredit(uint8_t fileNo, uint32_t value) {
  if (!authenticated()) return DESFire::limitedCredit(fileNo, value);
  // With no mode flags from the caller, the recorded mode decides, and an unseen file is sent
  // MACed.
  return send(LinuxLib::ByteBuilder({CmdLimitedCredit}).byte(fileNo).le(value, 4).take(), ValueHeader,
              knownMode(fileNo, false));
}

}  // namespace NFC
