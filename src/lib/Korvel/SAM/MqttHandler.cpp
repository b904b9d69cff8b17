/*
 * Executes SAM commands, given as a name with JSON arguments, on a local MIFARE SAM. The name is
 * looked up in a static table, and the handler found there reads its arguments, calls the SAM and
 * returns its status as an Error, with any result placed in data as hexadecimal text or a JSON
 * object. Unusable arguments are thrown as SamCommandArguments::Invalid, while a refusal by the
 * SAM comes back as SamFailure. Handlers that can activate an offline key first do so only after
 * reading their arguments, because the activation changes state that the SAM keeps.
 */
#include "Korvel/SAM/MqttHandler.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "Korvel/SAM/SamCommandProtocol.h"
#include "core/Log.h"

namespace RFID {

using LinuxLib::Log;
using Presence = SamCommandArguments::Presence;
namespace Code = SamCommand;

namespace {

const char* const kHandlerPrefix = "[SAMCommand] ";

// A file name a peer may give: one name inside the MAC data directory, nothing that climbs
// out of it, and no control character (NUL cuts the path short, a line break would forge a
// line of the log that names the file).
bool isPlainFileName(const std::string& name) {
  // The names report.bin and a..b pass, while an empty name, "..", a/b and a name with a line
  // break do not. The characters are taken as unsigned char because iscntrl is undefined for
  // negative values other than EOF.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         std::none_of(name.begin(), name.end(), [](unsigned char c) { return std::iscntrl(c); });
}

}  // namespace

MqttHandler::MqttHandler(std::shared_ptr<NFC::MifareSAM> sam, std::string macDataDirectory)
    : m_sam(std::move(sam)), m_macDataDirectory(std::move(macDataDirectory)) {}

const SamCommandTable<MqttHandler>& MqttHandler::commands() {
  // Built once, on the first call, and shared by all handler objects: the entries are member
  // pointers, and command supplies the object to run them on. The names are the contract with the
  // sending side, such as MqttAdapter, so a renamed entry must be renamed there too.
  static const SamCommandTable<MqttHandler>::Operations operations{
      {"unlock", &MqttHandler::handleUnlockCmd},
      {"getKeyEntry", &MqttHandler::handleGetKeyEntryCmd},
      {"getKUCEntry", &MqttHandler::handleGetKUCEntryCmd},
      {"changeKUCEntry", &MqttHandler::handleChangeKUCEntryCmd},
      {"authenticatePICCPart1", &MqttHandler::handleAuthenticatePICCPart1Cmd},
      {"authenticatePICCPart2", &MqttHandler::handleAuthenticatePICCPart2Cmd},
      {"activateOfflineKey", &MqttHandler::handleActivateOfflineKeyCmd},
      {"generateMac", &MqttHandler::handleGenerateMacCmd},
      {"generateKeyMac", &MqttHandler::handleGenerateKeyMacCmd},
      {"verifyMac", &MqttHandler::handleVerifyMacCmd},
      {"encipherData", &MqttHandler::handleEncipherDataCmd},
      {"decipherData", &MqttHandler::handleDecipherDataCmd},
      {"encipherOfflineData", &MqttHandler::handleEncipherOfflineDataCmd},
      {"decipherOfflineData", &MqttHandler::handleDecipherOfflineDataCmd},
      {"decipherOfflineDataRaw", &MqttHandler::handleDecipherOfflineDataRawCmd},
      {"changeKeyPICC", &MqttHandler::handleChangeKeyPICCCmd},
  };
  static const SamCommandTable<MqttHandler> table("MIFARE SAM", operations);
  return table;
}

// The SAM pointer may be null. The table is told so by the second argument, since the handlers use
// the pointer without a test of their own.
Error MqttHandler::command(int /*channel*/, const std::string& name, const json& args, json& data) {
  return commands().run(*this, m_sam != nullptr, name, args, data);
}

// Any SAM status becomes the one code SamFailure; which error it was survives only in the text.
Error MqttHandler::convertSamError(NFC::MifareSAM::ErrorCode status) {
  return Error(Code::SamFailure, NFC::MifareSAM::errorToStr(status));
}

namespace {

Error result(NFC::MifareSAM::ErrorCode status) {
  return status ? MqttHandler::convertSamError(status) : Error();
}

// The bytes must come in by reference: callers fill the same vector in the call that yields
// status, within one argument list, and a by-value parameter might be copied before the SAM has
// written to it. On a failure data stays untouched, so a partial output is not sent.
Error hexResult(NFC::MifareSAM::ErrorCode status, const std::vector<uint8_t>& bytes, nlohmann::json& data) {
  if (!status) data = SamCommand::toHex(bytes);
  return result(status);
}

}  // namespace

Error MqttHandler::handleUnlockCmd(const Arguments& args, json&) {
  // The key is read here with its value, because the SAM call needs the key bytes; the
  // authentication and activation handlers only refer to an entry by position and version.
  const auto key = args.keyWithValue("key");
  return result(m_sam->lockUnlock(key->data(), static_cast<uint8_t>(key->position()),
                                  static_cast<uint8_t>(key->version()), false, false));
}

Error MqttHandler::handleGetKeyEntryCmd(const Arguments& args, json& data) {
  const uint8_t keyNo = args.byte("keyNo");
  NFC::MifareSAM::KeyEntry entry;
  if (const auto status = m_sam->getKeyEntry(keyNo, entry)) return convertSamError(status);
  // MqttAdapter::getKeyEntry needs every member of this object except keyNo and refuses the reply
  // if one is absent.
  data = json{{"keyNo", keyNo},
              {"va", entry.verA},
              {"vb", entry.verB},
              {"vc", entry.verC},
              {"DF_AID", entry.dfAID},
              {"DF_KeyNo", entry.dfKeyNo},
              {"keyNoCEK", entry.keyNoCEK},
              {"keyVCEK", entry.keyVCEK},
              {"refNoKUC", entry.refNoKUC},
              {"SET", entry.SET},
              {"extSET", entry.extSET}};
  return {};
}

// refNoKUC takes precedence, and keyNo is looked at only without it. Counter 15 is accepted and 16
// refused; without the range, a cast of 256 would have ended up at counter 0.
uint8_t MqttHandler::kucReference(const Arguments& args) {
  // The SAM has 16 key usage counters; a larger number must not wrap onto one of them.
  constexpr long long lastCounter = 15;
  if (args.contains("refNoKUC")) return static_cast<uint8_t>(args.integer("refNoKUC", 0, lastCounter));
  if (args.contains("keyNo")) return static_cast<uint8_t>(args.integer("keyNo", 0, lastCounter));
  throw SamCommandArguments::Invalid("refNoKUC");
}

Error MqttHandler::handleGetKUCEntryCmd(const Arguments& args, json& data) {
  const uint8_t reference = kucReference(args);
  NFC::MifareSAM::KUCEntry entry;
  if (const auto status = m_sam->getKUCEntry(reference, entry)) return convertSamError(status);
  data = json{{"refNoKUC", reference},
              {"limit", entry.limit},
              {"keyNoCKUC", entry.keyNoCKUC},
              {"keyVCKUC", entry.keyVCKUC},
              {"curVal", entry.curVal}};
  return {};
}

Error MqttHandler::handleChangeKUCEntryCmd(const Arguments& args, json&) {
  const uint8_t reference = kucReference(args);
  const Bytes crypto = args.hex("crypto");
  const auto keyNo = args.optionalInteger("keyNoCKUC", 0, 0xFF, Presence::Value);
  const auto keyVersion = args.optionalInteger("keyVCKUC", 0, 0xFF, Presence::Value).value_or(0);
  // The key is activated directly before the change, and a failed activation means that no change
  // is attempted. Without keyNoCKUC the SAM's active key is left alone, and a keyVCKUC given by
  // itself has no effect.
  if (keyNo) {
    const auto status =
        m_sam->activateOfflineKey(static_cast<uint8_t>(*keyNo), static_cast<uint8_t>(keyVersion), {});
    if (status) return convertSamError(status);
  }
  return result(m_sam->changeKUCEntry(reference, crypto));
}

Error MqttHandler::handleAuthenticatePICCPart1Cmd(const Arguments& args, json& data) {
  const auto key = args.keyReference("key");
  const uint8_t authMode = args.byte("authmode");
  const Bytes rndB = args.hex("rndB");
  const Bytes divInput = args.optionalHex("divinput", Presence::Member).value_or(Bytes{});
  const auto keyVersion = args.optionalInteger("keyVersion", 0, 0xFF, Presence::Member).value_or(0);
  Bytes out;
  // The SAM receives the separate keyVersion, 0 by default; the version within the key reference
  // is not used here.
  return hexResult(m_sam->authenticatePICCPart1(key.position, authMode, rndB, divInput, out,
                                                static_cast<uint8_t>(keyVersion)),
                   out, data);
}

Error MqttHandler::handleAuthenticatePICCPart2Cmd(const Arguments& args, json&) {
  // Nothing of the first part is kept in this object: the SAM itself remembers the authentication
  // in progress.
  return result(m_sam->authenticatePICCPart2(args.hex("encRndAI")));
}

Error MqttHandler::handleActivateOfflineKeyCmd(const Arguments& args, json&) {
  const auto key = args.keyReference("key");
  const Bytes divInput = args.optionalHex("divinput", Presence::Member).value_or(Bytes{});
  return result(m_sam->activateOfflineKey(key.position, key.version, divInput));
}

// Data given directly wins over a file, but a file name sent along is still checked and can fail
// the command. With neither, the result is empty, which handleGenerateMacCmd refuses and
// handleVerifyMacCmd passes on as an empty message.
MqttHandler::Bytes MqttHandler::macData(const Arguments& args) const {
  std::optional<std::string> name;
  if (args.contains("filename")) {
    name = args.text("filename");
    if (!isPlainFileName(*name)) throw SamCommandArguments::Invalid("filename");
  }
  if (args.contains("data")) return args.hex("data");
  if (!name) return {};
  return readDataFromFile(m_macDataDirectory + "/" + *name);
}

std::optional<MqttHandler::OfflineKey> MqttHandler::optionalOfflineKey(const Arguments& args) {
  if (!args.contains("key")) return std::nullopt;
  return OfflineKey{args.keyReference("key"),
                    args.optionalHex("divinput", Presence::Value).value_or(Bytes{})};
}

// No key counts as success and leaves the SAM's active key as it is, so a MAC command can use a
// key activated by an earlier one.
NFC::MifareSAM::ErrorCode MqttHandler::activate(const std::optional<OfflineKey>& key) {
  if (!key) return 0;
  return m_sam->activateOfflineKey(key->entry.position, key->entry.version, key->divInput);
}

// The largest MAC the SAM makes: a full AES block.
namespace {
constexpr long long kMaxMacSize = 16;
}  // namespace

Error MqttHandler::handleGenerateMacCmd(const Arguments& args, json& data) {
  // Size 0, also the default, leaves the MAC length to the SAM; 16 is the largest size accepted
  // and 17 is refused.
  const auto size = args.optionalInteger("size", 0, kMaxMacSize, Presence::Value).value_or(0);
  const auto key = optionalOfflineKey(args);
  const Bytes input = macData(args);
  // A file that could not be opened also arrives here as empty, and is thus reported as bad data.
  // The test precedes the activation, so a refused command does not change the SAM's active key.
  if (input.empty()) throw SamCommandArguments::Invalid("data");
  if (const auto status = activate(key)) return convertSamError(status);
  Bytes mac;
  return hexResult(m_sam->generateMAC(input, mac, static_cast<uint8_t>(size)), mac, data);
}

Error MqttHandler::handleGenerateKeyMacCmd(const Arguments& args, json& data) {
  const auto size = args.optionalInteger("size", 0, kMaxMacSize, Presence::Value).value_or(0);
  // Only data sent with the command is used here: key, divinput and filename are not looked at,
  // and no key is activated.
  const Bytes input = args.hex("data");
  if (input.empty()) throw SamCommandArguments::Invalid("data");
  Bytes key;
  return hexResult(m_sam->generateKeyMAC(input, key, static_cast<uint8_t>(size)), key, data);
}

Error MqttHandler::handleVerifyMacCmd(const Arguments& args, json&) {
  const auto size = args.optionalInteger("size", 0, kMaxMacSize, Presence::Value).value_or(0);
  const auto key = optionalOfflineKey(args);
  const Bytes mac = args.hex("mac");
  Bytes input = macData(args);
  if (const auto status = activate(key)) return convertSamError(status);
  // The SAM call expects the MAC at the end of the data, so 16 bytes of data and an 8-byte MAC
  // become 24 bytes. This rejoins what MqttAdapter::verifyMAC had split for sending.
  input.insert(input.end(), mac.begin(), mac.end());
  return result(m_sam->verifyMAC(input, static_cast<uint8_t>(size)));
}

Error MqttHandler::handleEncipherDataCmd(const Arguments& args, json& data) {
  const Bytes plain = args.hex("plain");
  const auto offset = args.optionalInteger("offset", 0, 0xFF, Presence::Member).value_or(0);
  Bytes cipher;
  return hexResult(m_sam->encipherData(plain, cipher, static_cast<int>(offset)), cipher, data);
}

Error MqttHandler::handleDecipherDataCmd(const Arguments& args, json& data) {
  const Bytes cipher = args.hex("cipher");
  // The plaintext is never longer than its cryptogram.
  const auto plainSize = args.integer("plainSize", 0, static_cast<long long>(cipher.size()));
  Bytes plain;
  return hexResult(m_sam->decipherData(cipher, plain, static_cast<unsigned>(plainSize)), plain, data);
}

// The command names no key: the SAM works with the offline key activated before it, as it does for
// the two offline decipher commands below.
Error MqttHandler::handleEncipherOfflineDataCmd(const Arguments& args, json& data) {
  const Bytes plain = args.hex("plain");
  Bytes cipher;
  return hexResult(m_sam->encipherOfflineData(plain, cipher), cipher, data);
}

Error MqttHandler::handleDecipherOfflineDataCmd(const Arguments& args, json& data) {
  const Bytes cipher = args.hex("cipher");
  Bytes plain;
  return hexResult(m_sam->decipherOfflineData(cipher, plain), plain, data);
}

Error MqttHandler::handleDecipherOfflineDataRawCmd(const Arguments& args, json& data) {
  const Bytes cipher = args.hex("cipher");
  Bytes plain;
  return hexResult(m_sam->decipherOfflineDataRaw(cipher, plain), plain, data);
}

Error MqttHandler::handleChangeKeyPICCCmd(const Arguments& args, json& data) {
  const uint8_t keyCompMethod = args.byte("keyCompMethod");
  const uint8_t desKeyNum = args.byte("desKeyNum");
  const bool isMasterKey = args.boolean("isMasterKey");
  const uint8_t keyNumCur = args.byte("keyNumCur");
  const uint8_t keyVerCur = args.byte("keyVerCur");
  const uint8_t keyNumNew = args.byte("keyNumNew");
  const uint8_t keyVerNew = args.byte("keyVerNew");
  // The diversification input has to be present here, whereas the authentication and activation
  // handlers take a missing one as empty.
  const Bytes divInput = args.hex("divInput");
  Bytes cryptogram;
  return hexResult(m_sam->changeKeyPICC(keyCompMethod, desKeyNum, isMasterKey, keyNumCur, keyVerCur,
                                        keyNumNew, keyVerNew, divInput, cryptogram),
                   cryptogram, data);
}

// The two failures differ: a file that cannot be opened gives empty content, while one over the
// limit throws Invalid.
MqttHandler::Bytes MqttHandler::readDataFromFile(const std::string& path) {
  Log::debug("%sReading data from file : %s", kHandlerPrefix, path.c_str());
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    Log::error("%sERROR: Could not open file : %s", kHandlerPrefix, path.c_str());
    return {};
  }
  // Read only as far as the limit: a bigger file (or a device that never ends) is refused
  // before it can take the memory.
  Bytes content(MaxMacDataFileSize + 1);
  // The buffer has room for one byte more than the limit, so a file of exactly the limit passes
  // and any larger one shows up as limit plus one. A shorter file sets the stream's fail state,
  // which is expected; gcount tells how many bytes really arrived, and the buffer is cut to that.
  file.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  if (content.size() > MaxMacDataFileSize) {
    Log::error("%sERROR: File larger than %zu bytes : %s", kHandlerPrefix, MaxMacDataFileSize, path.c_str());
    throw SamCommandArguments::Invalid("filename");
  }
  return content;
}

}  // namespace RFID
