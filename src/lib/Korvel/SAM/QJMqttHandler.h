#pragma once
// Runs the QJ SAM commands that other devices and processes send for a QJ SAM of this device:
// checks every argument, runs one operation of the local NFC::QJsam and answers with an
// RFID::Error and the reply data (hex text or a record object). Made for one command and
// dropped after it.
//
// Every command gets exactly one answer: a bad argument is 306 and reaches no SAM, a name not
// in the table 305, a SAM status other than success its own code (100 for a status the table
// lacks) with the QJ SAM's text, a failure inside the handler 100. No request or result value
// reaches the log.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Korvel/SAM/SamCommandTable.h"
#include "Korvel/Values/Error.h"
#include "NFC/Protocols/QJsam.h"

namespace RFID {

class QJMqttHandler {
 public:
  using json = nlohmann::json;
  using Bytes = std::vector<uint8_t>;

  explicit QJMqttHandler(std::shared_ptr<NFC::QJsam> sam);

  // The channel is carried for information only: the command runs on the SAM object's own.
  // `data` receives the reply data on success and stays as it was otherwise.
  Error command(int channel, const std::string& name, const json& args, json& data);

  // A status of the table maps to itself, any other to 100.
  static Error::Code qjSAMtoRFIDerror(NFC::QJsam::ErrorCode status);
  // The status's code as qjSAMtoRFIDerror maps it, with the SAM's text of the status.
  Error convertSamError(NFC::QJsam::ErrorCode status) const;

  // Dates of the reload records: "%Y-%m-%dT%H:%M:%SZ" text and 7 bytes of BCD
  // YYYYMMDDhhmmss, digit for digit, whatever the local time zone. Nothing for a text or
  // bytes that are not such a date.
  static std::optional<Bytes> dateToBCD(const std::string& text);
  static std::optional<std::string> dateFromBCD(const Bytes& bcd);

 private:
  using Arguments = SamCommandArguments;

  static const SamCommandTable<QJMqttHandler>& commands();

  // Code 0, or convertSamError; hexResult also puts the bytes of a success into the reply data.
  Error noResult(NFC::QJsam::ErrorCode status) const;
  Error hexResult(NFC::QJsam::ErrorCode status, const Bytes& out, json& data) const;

  Error handleAuthenticatePICCPart1Cmd(const Arguments& args, json& data);
  Error handleAuthenticatePICCPart2Cmd(const Arguments& args, json& data);
  Error handleGenerateMacCmd(const Arguments& args, json& data);
  Error handleGenerateMacforReloadCmd(const Arguments& args, json& data);
  Error handleVerifyMacCmd(const Arguments& args, json& data);
  Error handleInitSAMforCardReload(const Arguments& args, json& data);
  Error handleDebitSAMforCardReload(const Arguments& args, json& data);
  Error handleCheckIssueCertUL48(const Arguments& args, json& data);
  Error handleEncryptDecryptData(const Arguments& args, json& data);
  // decryptTpassData, decryptTvalueData: the pass and the value tickets are deciphered with
  // the same arguments.
  using DecryptTicket = NFC::QJsam::ErrorCode (NFC::QJsam::*)(uint8_t, uint8_t, uint8_t, const Bytes&,
                                                               const Bytes&, const Bytes&, Bytes&);
  Error handleDecryptTicketData(DecryptTicket decrypt, const Arguments& args, json& data);
  Error handleEncryptTpassData(const Arguments& args, json& data);
  Error handleEncryptTvalueData(const Arguments& args, json& data);
  // initAddCommonKey ... initUpdateIssuer, initOnlineAuth: the SAM's start record of a host
  // exchange of that message type.
  Error handleInitKeyMessage(int messageType, const Arguments& args, json& data);
  Error handleAddUpdateKeyMessage(bool isAdd, bool isIssuer, const Arguments& args, json& data);
  Error handleUpdateParameter(const Arguments& args, json& data);
  Error handleInitReloadSAM(bool isLoad, const Arguments& args, json& data);
  Error handleReloadSAM(bool isLoad, const Arguments& args, json& data);
  Error handleUpdateIssuer(const Arguments& args, json& data);
  Error handleOnlineAuth(const Arguments& args, json& data);
  Error handleGetSAMbalance(const Arguments& args, json& data);
  Error handleGetSind(const Arguments& args, json& data);
  Error handleGetIssuerKeyVersion(const Arguments& args, json& data);

  std::shared_ptr<NFC::QJsam> m_sam;
};

}  // namespace RFID
