#include "Korvel/SAM/SamCommandRun.h"

#include "Korvel/SAM/SamCommandProtocol.h"
#include "core/Log.h"

namespace RFID::SamCommand {

using LinuxLib::Log;

namespace {
const char* const kRunPrefix = "[SAMCommand] ";
}  // namespace

Error notSupported() {
  // The name comes from outside and is not one of ours: it stays out of the log.
  Log::print(Log::Warning, std::string(kRunPrefix) + "Command not supported");
  return Error(NotSupported);
}

Error noSamInSlot(const std::string& name, const std::string& sam) {
  Log::warning("%s%s: no %s in the slot", kRunPrefix, name.c_str(), sam.c_str());
  return Error(NoSamInSlot);
}

Error run(const std::string& name, const Operation& operation, const nlohmann::json& args,
          nlohmann::json& data) {
  try {
    nlohmann::json result;
    const Error error = operation(SamCommandArguments(args), result);
    if (!error) data = std::move(result);
    return error;
  } catch (const SamCommandArguments::Invalid& e) {
    Log::warning("%s%s: %s", kRunPrefix, name.c_str(), e.what());
    return Error(InvalidParameter);
  } catch (...) {
    // An exception's text may quote what it failed on: the command's name alone is logged.
    Log::error("%s%s: failed inside the handler", kRunPrefix, name.c_str());
  }
  return Error(InternalError, "Internal Error");
}

}  // namespace RFID::SamCommand
