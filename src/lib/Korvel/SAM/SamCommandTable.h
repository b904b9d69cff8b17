#pragma once
// The command table of one SAM family's handler: the operation each command name runs, and
// the answers every family gives before one runs, in this order: 305 for a name the table
// lacks (with or without a SAM), 301 for a slot without a SAM of the family.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "Korvel/SAM/SamCommandArguments.h"
#include "Korvel/SAM/SamCommandRun.h"
#include "Korvel/Values/Error.h"

namespace RFID {

template <class Handler>
class SamCommandTable {
 public:
  using Operation = std::function<Error(Handler&, const SamCommandArguments&, nlohmann::json&)>;
  using Operations = std::map<std::string, Operation>;

  // `sam` names the family's SAM in the log line of an empty slot ("QJ SAM").
  SamCommandTable(std::string sam, Operations operations)
      : m_sam(std::move(sam)), m_operations(std::move(operations)) {}

  // An operation of one handler function that serves several names, each with its own
  // leading arguments (a message type, a direction).
  template <class Handle, class... Fixed>
  static Operation bound(Handle handle, Fixed... fixed) {
    return [handle, fixed...](Handler& handler, const SamCommandArguments& args, nlohmann::json& data) {
      return (handler.*handle)(fixed..., args, data);
    };
  }

  // `data` receives the operation's reply data on success and stays as it was otherwise.
  Error run(Handler& handler, bool samPresent, const std::string& name, const nlohmann::json& args,
            nlohmann::json& data) const {
    const auto entry = m_operations.find(name);
    if (entry == m_operations.end()) return SamCommand::notSupported();
    if (!samPresent) return SamCommand::noSamInSlot(name, m_sam);
    const Operation& operation = entry->second;
    return SamCommand::run(
        name,
        [&handler, &operation](const SamCommandArguments& arguments, nlohmann::json& result) {
          return operation(handler, arguments, result);
        },
        args, data);
  }

 private:
  std::string m_sam;
  Operations m_operations;
};

}  // namespace RFID
