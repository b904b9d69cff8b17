#pragma once
// Runs the SAM commands that other devices and processes send for a MIFARE SAM of this
// device: checks every argument, runs one or two operations of the local NFC::MifareSAM and
// answers with an RFID::Error and the reply data. Made for one command and dropped after it.
//
// Every command gets exactly one answer: a bad argument is 306, a command not in the table
// 305, a SAM status other than success 304 with the SAM's text, a failure inside the handler
// 100. Log lines name the command and the argument, never a value of the request.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Korvel/SAM/SamCommandArguments.h"
#include "Korvel/SAM/SamCommandTable.h"
#include "Korvel/Values/Error.h"
#include "NFC/Protocols/MifareSAM.h"

namespace RFID {

class MqttHandler {
 public:
  using json = nlohmann::json;
  using Bytes = std::vector<uint8_t>;

  // Where "generateMac" and "verifyMac" read a file a peer names, unless the device's
  // configuration names another directory.
  static constexpr const char* DefaultMacDataDirectory = "./macdata";
  // The most a named MAC data file may hold: the memory of the largest DESFire card (8 KiB),
  // more than any card data a SAM is asked to MAC. A bigger file is refused with 306.
  static constexpr std::size_t MaxMacDataFileSize = 8192;

  explicit MqttHandler(std::shared_ptr<NFC::MifareSAM> sam,
                       std::string macDataDirectory = DefaultMacDataDirectory);

  // The channel is carried for information only: the command runs on the SAM object's own.
  // `data` receives the reply data on success and stays as it was otherwise.
  Error command(int channel, const std::string& name, const json& args, json& data);

  // 304 with the SAM's text of the status.
  Error convertSamError(NFC::MifareSAM::ErrorCode status) const;

 private:
  using Arguments = SamCommandArguments;

  static const SamCommandTable<MqttHandler>& commands();

  // Code 0, or convertSamError; hexResult also puts the bytes of a success into the reply data.
  Error result(NFC::MifareSAM::ErrorCode status) const;
  Error hexResult(NFC::MifareSAM::ErrorCode status, const Bytes& bytes, json& data) const;

  Error handleUnlockCmd(const Arguments& args, json& data);
  Error handleGetKeyEntryCmd(const Arguments& args, json& data);
  Error handleGetKUCEntryCmd(const Arguments& args, json& data);
  Error handleChangeKUCEntryCmd(const Arguments& args, json& data);
  Error handleAuthenticatePICCPart1Cmd(const Arguments& args, json& data);
  Error handleAuthenticatePICCPart2Cmd(const Arguments& args, json& data);
  Error handleActivateOfflineKeyCmd(const Arguments& args, json& data);
  // Ends the card's authentication only: the SAM stays host-authenticated for its other users.
  Error handleKillAuthenticationCmd(const Arguments& args, json& data);
  Error handleGenerateMacCmd(const Arguments& args, json& data);
  // A MAC that is a key (the EV2 session keys): the SAM's trace keeps it out.
  Error handleGenerateKeyMacCmd(const Arguments& args, json& data);
  Error handleVerifyMacCmd(const Arguments& args, json& data);
  Error handleEncipherDataCmd(const Arguments& args, json& data);
  Error handleDecipherDataCmd(const Arguments& args, json& data);
  Error handleEncipherOfflineDataCmd(const Arguments& args, json& data);
  Error handleDecipherOfflineDataCmd(const Arguments& args, json& data);
  // Every byte of the plaintext, padding-like ending included (fixed-length cryptograms).
  Error handleDecipherOfflineDataRawCmd(const Arguments& args, json& data);
  Error handleChangeKeyPICCCmd(const Arguments& args, json& data);

  // The usage counter of "getKUCEntry" and "changeKUCEntry": "refNoKUC", else "keyNo".
  static uint8_t kucReference(const Arguments& args);
  // The MAC input of "generateMac" and "verifyMac": "data" when given, else the named file's
  // content (none when it cannot be opened; 306 when it is bigger than the limit). A name is
  // checked also when "data" wins.
  Bytes macData(const Arguments& args) const;
  // The optional "key" and "divinput" of the MAC commands, activated before the MAC is made
  // or checked; 0 without a key.
  struct OfflineKey {
    SamCommandArguments::KeyReference entry;
    Bytes divInput;
  };
  static std::optional<OfflineKey> optionalOfflineKey(const Arguments& args);
  NFC::MifareSAM::ErrorCode activate(const std::optional<OfflineKey>& key);

  static Bytes readDataFromFile(const std::string& path);

  std::shared_ptr<NFC::MifareSAM> m_sam;
  std::string m_macDataDirectory;
};

}  // namespace RFID
