#pragma once
// Secrets in JSON settings and payloads never reach a printout or a log line: every member
// named like a password or a key is shown masked, at any depth.

#include <nlohmann/json.hpp>
#include <string>

namespace RFID {

// True for member names ending, in any case, in "pass", "passwd", "password",
// "passphrase", "secret" or "key" ("password", "hsm/pass", "masterKey"; not "keyStorePath").
bool isSecretName(const std::string& name);

// A copy of value with each secret member's value replaced by "********"; empty and null
// values stay as they are, since that a password is missing is no secret.
nlohmann::json maskedSecrets(const nlohmann::json& value);

}  // namespace RFID
