#pragma once
// What every SAM command handler does around its operations: a command gets exactly one
// answer, also when its arguments are refused or the operation throws, and the log names the
// command and the argument, never a value of the request.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "Korvel/SAM/SamCommandArguments.h"
#include "Korvel/Values/Error.h"

namespace RFID::SamCommand {

using Operation = std::function<Error(const SamCommandArguments&, nlohmann::json&)>;

// 305 for a name the family's table lacks.
Error notSupported();
// 301 for a slot that holds no SAM of the family (`sam`: "MIFARE SAM", "QJ SAM"); the log
// names the command, which is one of the table's.
Error noSamInSlot(const std::string& name, const std::string& sam);
// Runs the operation on the arguments. `data` receives the operation's reply data on success
// and stays as it was otherwise; a refused argument is 306, anything thrown 100.
Error run(const std::string& name, const Operation& operation, const nlohmann::json& args,
          nlohmann::json& data);

}  // namespace RFID::SamCommand
