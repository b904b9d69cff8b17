/*
 * Turns calls on a MIFARE SAM into JSON commands for another device and the replies back into
 * output parameters. A forwarding method builds the arguments, with byte strings as hexadecimal
 * text, and hands them to forward, or to forwardForBytes together with the reply lengths it will
 * accept. Numbers in a reply are checked before the caller's record is touched. The card
 * authentication methods share one flag: the first part sets it, a successful second part or kill
 * clears it, and beforeForward reads it to end an abandoned authentication before another command
 * goes out.
 */
#include "Korvel/SAM/MqttAdapter.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "Korvel/SAM/SamCommandProtocol.h"
#include "core/String.h"

namespace RFID {

using json = nlohmann::json;
using NFC::Bytes;

namespace {

// The serving device's answer to the commands it does not serve.
constexpr NFC::MifareSAM::ErrorCode kNotServed = SamCommand::NotSupported;
// These two names are constants because beforeForward compares against the very text that is sent.
// If the two differed, a second part would be preceded by a kill of the authentication it is meant
// to complete.
const std::string kAuthenticatePart2 = "authenticatePICCPart2";
const std::string kKillAuthentication = "killAuthentication";
// Data shorter than the MAC it should end in.
constexpr NFC::MifareSAM::ErrorCode kWrongLength = 0x6700;
// How many trailing bytes verifyMAC takes as the MAC when it is called with size 0.
constexpr uint8_t kDefaultMacSize = 8;

constexpr std::size_t kMaxBatch = 16;

// The longest MAC a MIFARE SAM gives (a whole CMAC), and the length it answers with when asked
// for none in particular (4 bytes in the native mode, 8 otherwise, up to a whole CMAC).
constexpr std::size_t kWholeMac = 16;
// Gives the reply lengths accepted for a requested MAC size: size 0 allows 4 to 16 bytes, size 8
// allows 1 to 8, and size 20 is capped to 1 to 16.
RemoteSam::Length macLength(uint8_t size) {
  if (size == 0) return {4, kWholeMac};
  return {1, std::min<std::size_t>(size, kWholeMac)};
}

// A SAM's answer to the first part of a card authentication: the card's challenge answered
// with the SAM's own, 16 bytes for DES keys and up to 32 for AES and 3K3DES keys.
constexpr RemoteSam::Length kPiccChallenge{16, 32};
// A cryptogram for DESFire ChangeKey: the new key, its version, CRCs and padding.
constexpr RemoteSam::Length kChangeKeyCryptogram{8, 48};
// Enciphering adds a CRC and padding, at most two blocks; deciphering never adds bytes.
constexpr std::size_t kCipherGrowth = 32;
// The growth allowed for offline enciphering, one block against the two of kCipherGrowth.
constexpr std::size_t kBlock = 16;

}  // namespace

// The MifareSAM base gets no channel of its own, since the traffic runs through RemoteSam. Bases
// are constructed before members, so hexText and checkedText can draw on the announcement that
// RemoteSam was given.
MqttAdapter::MqttAdapter(std::shared_ptr<MQTT::Client> client, const std::string& topic, const json& info,
                         std::optional<int> localSlot)
    : NFC::MifareSAM(nullptr, {}),
      RemoteSam(std::move(client), topic, info, localSlot),
      m_batch(hexText("batch", kMaxBatch)),
      m_mode(checkedText("mode", MaxAnnouncedText)) {}

int MqttAdapter::slot() const {
  return localSlot();
}

// All ten members must be present and within their limits before the first field is written, so a
// bad reply leaves entry as it was. The limits also make the casts lossless: a value above ByteMax
// ends in wrongData instead of being cut down to a wrong key number or version.
MqttAdapter::ErrorCode MqttAdapter::getKeyEntry(int keyNo, KeyEntry& entry) {
  json data;
  if (const ErrorCode status = forward("getKeyEntry", {{"keyNo", keyNo}}, data)) return status;
  const auto va = wholeNumber(data, "va", ByteMax), vb = wholeNumber(data, "vb", ByteMax),
             vc = wholeNumber(data, "vc", ByteMax);
  // A DESFire application identifier has three bytes, hence the limit 0xFFFFFF.
  const auto aid = wholeNumber(data, "DF_AID", 0xFFFFFF), dfKeyNo = wholeNumber(data, "DF_KeyNo", ByteMax);
  const auto keyNoCEK = wholeNumber(data, "keyNoCEK", ByteMax),
             keyVCEK = wholeNumber(data, "keyVCEK", ByteMax);
  const auto refNoKUC = wholeNumber(data, "refNoKUC", ByteMax), set = wholeNumber(data, "SET", 0xFFFF);
  const auto extSet = wholeNumber(data, "extSET", ByteMax);
  if (!va || !vb || !vc || !aid || !dfKeyNo || !keyNoCEK || !keyVCEK || !refNoKUC || !set || !extSet)
    return wrongData("getKeyEntry");
  entry.verA = static_cast<uint8_t>(*va);
  entry.verB = static_cast<uint8_t>(*vb);
  entry.verC = static_cast<uint8_t>(*vc);
  entry.dfAID = *aid;
  entry.dfKeyNo = static_cast<uint8_t>(*dfKeyNo);
  entry.keyNoCEK = static_cast<uint8_t>(*keyNoCEK);
  entry.keyVCEK = static_cast<uint8_t>(*keyVCEK);
  entry.refNoKUC = static_cast<uint8_t>(*refNoKUC);
  entry.SET = static_cast<uint16_t>(*set);
  entry.extSET = static_cast<uint8_t>(*extSet);
  return 0;
}

MqttAdapter::ErrorCode MqttAdapter::getKUCEntry(int refNoKUC, KUCEntry& entry) {
  json data;
  if (const ErrorCode status = forward("getKUCEntry", {{"refNoKUC", refNoKUC}}, data)) return status;
  // Both values are 32-bit and may use the full unsigned range. A counter at 0 is valid too: the
  // test below asks whether the optional holds a value, not whether that value is non-zero.
  const auto limit = wholeNumber(data, "limit", 0xFFFFFFFF), curVal = wholeNumber(data, "curVal", 0xFFFFFFFF);
  const auto keyNo = wholeNumber(data, "keyNoCKUC", ByteMax),
             keyVersion = wholeNumber(data, "keyVCKUC", ByteMax);
  if (!limit || !curVal || !keyNo || !keyVersion) return wrongData("getKUCEntry");
  entry.limit = *limit;
  entry.keyNoCKUC = static_cast<uint8_t>(*keyNo);
  entry.keyVCKUC = static_cast<uint8_t>(*keyVersion);
  entry.curVal = *curVal;
  return 0;
}

MqttAdapter::ErrorCode MqttAdapter::getVersion(Version& version) {
  announcedUid(version.uid);
  announcedProduction(version.prodDay, version.prodMonth, version.prodYear);
  // A batch number or mode that was not announced leaves the caller's field unchanged. An
  // announced mode other than AV3 or AV2 is reported as 0xA1.
  if (m_batch) version.batchNo = *m_batch;
  if (m_mode) version.mode = *m_mode == "AV3" ? 0xA3 : *m_mode == "AV2" ? 0xA2 : 0xA1;
  uint8_t major = 0, minor = 0;
  if (announcedVersion(major, minor)) {
    // The announcement carries a single version pair, which fills the hardware and the software
    // fields alike.
    version.hwMajorVersion = version.swMajorVersion = major;
    version.hwMinorVersion = version.swMinorVersion = minor;
  }
  return 0;
}

MqttAdapter::ErrorCode MqttAdapter::getRandom(int& value) {
  json data;
  if (const ErrorCode status = forward("getRandom", nullptr, data)) return status;
  // Here the reply data is itself the number, not an object with members. The whole int range is
  // accepted, negative values included, so the cast loses nothing.
  const auto number = SamCommand::integer(data, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!number) return wrongData("getRandom");
  value = static_cast<int>(*number);
  return 0;
}

MqttAdapter::ErrorCode MqttAdapter::lockUnlock(const Bytes&, uint8_t, uint8_t, bool, bool) {
  return kNotServed;
}

MqttAdapter::ErrorCode MqttAdapter::authenticateHost(const Bytes&, uint8_t, uint8_t) {
  return kNotServed;
}

MqttAdapter::ErrorCode MqttAdapter::activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput) {
  return forward("activateOfflineKey",
                 {{"key", {{"position", keyNo}, {"version", keyVer}}}, {"divinput", hex(divInput)}});
}

MqttAdapter::ErrorCode MqttAdapter::loadInitVector(const Bytes& iv) {
  return forward("loadInitVector", {{"iv", hex(iv)}});
}

MqttAdapter::ErrorCode MqttAdapter::killAuthentication() {
  return killPiccAuthentication();
}

// The flag falls only on success; after a failed kill it stays set, and the next command tries the
// kill again.
MqttAdapter::ErrorCode MqttAdapter::killPiccAuthentication() {
  const ErrorCode status = forward(kKillAuthentication, nullptr);
  if (status == 0) m_cardAuthenticationOpen = false;
  return status;
}

std::pair<std::string, nlohmann::json> MqttAdapter::probeCommand() const {
  return {"getKeyEntry", {{"keyNo", 0}}};
}

// The names must match those that getKeyEntry and getKUCEntry pass to forward.
bool MqttAdapter::readsOnly(const std::string& command) const {
  return command == "getKeyEntry" || command == "getKUCEntry";
}

// Returns 0 when the command may go out, otherwise the error of the kill. After a first part, for
// example, generateMac finds the flag set, so killAuthentication is sent first, and its success
// clears the flag. The second part and the kill itself are exempt, or the kill would call itself
// without end. A new first part is not exempt: it also ends the open authentication beforehand.
RemoteSam::Status MqttAdapter::beforeForward(const std::string& command) {
  if (!m_cardAuthenticationOpen || command == kAuthenticatePart2 || command == kKillAuthentication) return 0;
  const ErrorCode status = killPiccAuthentication();
  // A serving device that does not serve the kill ends the authentication itself.
  if (status == kNotServed) m_cardAuthenticationOpen = false;
  return status == kNotServed ? 0 : status;
}

MqttAdapter::ErrorCode MqttAdapter::authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& rndB,
                                                          const Bytes& divInput, Bytes& out, uint8_t keyVer) {
  // The key version travels in keyVersion, while the one inside the key reference is fixed at 0.
  // MqttHandler reads it the same way, taking only the position from the reference.
  const ErrorCode status = forwardForBytes("authenticatePICCPart1",
                                           {{"key", {{"position", keyNo}, {"version", 0}}},
                                            {"authmode", authMode},
                                            {"divinput", hex(divInput)},
                                            {"rndB", hex(rndB)},
                                            {"keyVersion", keyVer}},
                                           out, kPiccChallenge);
  // Only a refusal by the serving device says that its SAM started nothing.
  if (status == 0 || status == NoReply || status == WrongReplyData) m_cardAuthenticationOpen = true;
  return status;
}

MqttAdapter::ErrorCode MqttAdapter::authenticatePICCPart2(const Bytes& encRndA) {
  const ErrorCode status = forward(kAuthenticatePart2, {{"encRndAI", hex(encRndA)}});
  // After a failure the flag stays set, so any later command except a retry of this one or a kill
  // is preceded by a kill.
  if (status == 0) m_cardAuthenticationOpen = false;
  return status;
}

MqttAdapter::ErrorCode MqttAdapter::generateMAC(const Bytes& data, Bytes& mac, uint8_t size) {
  return forwardForBytes("generateMac", {{"data", hex(data)}, {"size", size}}, mac, macLength(size));
}

MqttAdapter::ErrorCode MqttAdapter::generateKeyMAC(const Bytes& data, Bytes& key, uint8_t size) {
  return forwardForBytes("generateKeyMac", {{"data", hex(data)}, {"size", size}}, key, macLength(size));
}

MqttAdapter::ErrorCode MqttAdapter::verifyMAC(const Bytes& dataWithMac, uint8_t size) {
  // With size 8, 24 bytes split into 16 of data and 8 of MAC. Size 0 splits at 8 bytes too, but is
  // still sent as 0. The length test must precede the subtraction, which would otherwise give an
  // iterator before the start of the data.
  const std::size_t macLength = size != 0 ? size : kDefaultMacSize;
  if (dataWithMac.size() < macLength) return kWrongLength;
  const auto split = dataWithMac.end() - static_cast<std::ptrdiff_t>(macLength);
  return forward("verifyMac", {{"data", hex(Bytes(dataWithMac.begin(), split))},
                               {"mac", hex(Bytes(split, dataWithMac.end()))},
                               {"size", size}});
}

MqttAdapter::ErrorCode MqttAdapter::decipherData(const Bytes& cipher, Bytes& plain, unsigned plainSize) {
  return forwardForBytes("decipherData", {{"cipher", hex(cipher)}, {"plainSize", plainSize}}, plain,
                         Length::upTo(cipher.size()));
}

// For 16 bytes of plain text a reply of 1 to 48 bytes is accepted; an empty cryptogram counts as
// wrong data.
MqttAdapter::ErrorCode MqttAdapter::encipherData(const Bytes& plain, Bytes& cipher, int offset) {
  return forwardForBytes("encipherData", {{"plain", hex(plain)}, {"offset", offset}}, cipher,
                         Length::between(1, plain.size() + kCipherGrowth));
}

MqttAdapter::ErrorCode MqttAdapter::decipherOfflineData(const Bytes& cipher, Bytes& plain) {
  return forwardForBytes("decipherOfflineData", {{"cipher", hex(cipher)}}, plain,
                         Length::upTo(cipher.size()));
}

MqttAdapter::ErrorCode MqttAdapter::decipherOfflineDataRaw(const Bytes& cipher, Bytes& plain) {
  return forwardForBytes("decipherOfflineDataRaw", {{"cipher", hex(cipher)}}, plain,
                         Length::upTo(cipher.size()));
}

MqttAdapter::ErrorCode MqttAdapter::encipherOfflineData(const Bytes& plain, Bytes& cipher) {
  return forwardForBytes("encipherOfflineData", {{"plain", hex(plain)}}, cipher,
                         Length::between(1, plain.size() + kBlock));
}

MqttAdapter::ErrorCode MqttAdapter::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                                  uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew,
                                                  uint8_t keyVerNew, const Bytes& divInput,
                                                  Bytes& cryptogram) {
  // The member is spelled divInput here but divinput in the first part and the key activation.
  // MqttHandler looks up exactly these spellings, so a change has to be made at both ends.
  return forwardForBytes("changeKeyPICC",
                         {{"keyCompMethod", keyCompMethod},
                          {"desKeyNum", desKeyNum},
                          {"isMasterKey", isMasterKey},
                          {"keyNumCur", keyNumCur},
                          {"keyVerCur", keyVerCur},
                          {"keyNumNew", keyNumNew},
                          {"keyVerNew", keyVerNew},
                          {"divInput", hex(divInput)}},
                         cryptogram, kChangeKeyCryptogram);
}

MqttAdapter::ErrorCode MqttAdapter::changeKUCEntry(int refNoKUC, const KUCEntry& entry) {
  return forward("changeKUCEntry", {{"refNoKUC", refNoKUC},
                                    {"limit", entry.limit},
                                    {"keyNoCKUC", entry.keyNoCKUC},
                                    {"keyVCKUC", entry.keyVCKUC}});
}

MqttAdapter::ErrorCode MqttAdapter::changeKUCEntry(int refNoKUC, const Bytes& data) {
  // The bytes go out unchanged as hexadecimal text. As no keyNoCKUC is sent along, MqttHandler
  // activates no offline key before the change.
  return forward("changeKUCEntry", {{"refNoKUC", refNoKUC}, {"crypto", hex(data)}});
}

}  // namespace RFID
