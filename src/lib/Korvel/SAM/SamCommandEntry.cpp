// The SAM manager's entry for SAM commands that other processes and devices send for this
// device's SAMs: the manager-level commands run here, every other command goes to the
// command handler of the SAM's family, made for the one call.

#include <algorithm>
#include <cctype>

#include "Korvel/SAM/MqttHandler.h"
#include "Korvel/SAM/QJMqttHandler.h"
#include "Korvel/SAM/SAMManager.h"
#include "Korvel/SAM/SamCommandProtocol.h"

namespace RFID {

using LinuxLib::Log;
using namespace SamCommand;

namespace {

constexpr int kUnlockAttempts = 3;
constexpr std::size_t kLoggedNameLength = 64;

// A command name comes from outside: it reaches the log only when it reads as a name, so that
// no line break or stray value can ride on it.
std::string loggableName(const std::string& command) {
  const bool plain = !command.empty() && command.size() <= kLoggedNameLength &&
                     std::all_of(command.begin(), command.end(),
                                 [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  return plain ? command : "(unnamed)";
}

}  // namespace

bool SAMManager::isSamCommandAllowed(const std::string& command) const {
  return !m_options.allowedSamCommands || m_options.allowedSamCommands->count(command) > 0;
}

Error SAMManager::executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                                    nlohmann::json& result) {
  if (!isSamCommandAllowed(command)) {
    log(Log::Warning, "SAM command refused by the configuration: %s", loggableName(command).c_str());
    return Error(NotSupported);
  }
  const SAMPtr found = sam(slot);
  if (!found) return Error(NoSamInSlot, "SAM in requested slot, is not initialized");
  try {
    return dispatchSamCommand(found, channel, command, args, result);
  } catch (...) {
    // The exception's text may quote the request: the command's name alone is logged.
    log(Log::Error, "ERROR: SAM command %s failed: internal error", loggableName(command).c_str());
  }
  return Error(InternalError, "Internal Error");
}

Error SAMManager::dispatchSamCommand(const SAMPtr& sam, int channel, const std::string& command,
                                     const nlohmann::json& args, nlohmann::json& result) {
  if (command == Ping) return Error();
  if (command == "unlock") return handleUnlockCmd(sam, args);
  if (command == "personalize") return handlePersonalizeCmd(sam, args);
  if (command == "enable" || command == "disable") {
    // A status file that could not be updated leaves the SAM's flag as it was, so the caller
    // is told (100) instead of being answered as if the SAM had changed.
    const int slot = sam->info().slot;
    const Error error = command == "enable" ? enableSam(slot) : disableSam(slot);
    if (error) log(Log::Error, "ERROR: SAM %d: %s", slot, error.what().c_str());
    return error;
  }
  return handleFamilyCommand(sam, channel, command, args, result);
}

Error SAMManager::handleUnlockCmd(const SAMPtr& sam, const nlohmann::json& args) {
  std::shared_ptr<Key> key;
  if (args.is_object() && args.contains("key")) {
    try {
      key = Key::fromJson(args.at("key"));
    } catch (const std::exception&) {
      // Its text may quote the key: the refusal says nothing more than the code.
    }
  }
  // The key must carry its value: a key object naming an entry alone unlocks nothing.
  if (!key || key->data().empty()) return Error(InvalidParameter);
  // Always on channel 0, whatever channel the request names.
  const Error error = unlockSAM(sam, key, kUnlockAttempts);
  if (error) return error;
  log(Log::Info, "\n%s", sam->info().toString().c_str());
  samChanged.emit(sam);
  return Error();
}

Error SAMManager::handleFamilyCommand(const SAMPtr& sam, int channel, const std::string& command,
                                      const nlohmann::json& args, nlohmann::json& result) const {
  const std::shared_ptr<NFC::SAM> nfcSam = sam->nfcSam();
  if (auto qj = std::dynamic_pointer_cast<NFC::QJsam>(nfcSam))
    return QJMqttHandler(std::move(qj)).command(channel, command, args, result);
  // A SAM of neither family reaches the MIFARE handler without a SAM, which touches none.
  return MqttHandler(std::dynamic_pointer_cast<NFC::MifareSAM>(nfcSam), m_options.macDataDirectory)
      .command(channel, command, args, result);
}

}  // namespace RFID
