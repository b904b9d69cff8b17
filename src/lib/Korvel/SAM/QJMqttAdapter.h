#pragma once
// A QJ SAM of another device, looking like a local NFC::QJsam to card readers and the SAM
// wrapper. It answers the identity questions from the SAM's entry of the serving device's
// status message and forwards the card-transaction operations and two queries as QJ SAM
// commands. The host exchanges (key sets, parameters, balance loads, online authentication)
// need this device's own channel to the SAM and fail at once with 0xFF01, sending nothing.
//
// Forwarded operations return 0, the serving device's error code (a QJ SAM status word or a
// card-manager code), 0x6F00 without a usable reply within 2 s, or 0xFF01 for reply data of
// the wrong form or of another length than the SAM itself answers with; outputs change only on
// 0 (getSind keeps the fields set before a bad one).

#include "Korvel/SAM/RemoteSam.h"
#include "NFC/Protocols/QJsam.h"

namespace RFID {

class QJMqttAdapter : public NFC::QJsam, public RemoteSam {
 public:
  // `localSlot`: the SAM's number on this device (RemoteSam).
  QJMqttAdapter(std::shared_ptr<MQTT::Client> client, const std::string& topic, const nlohmann::json& info,
                std::optional<int> localSlot = std::nullopt);

  // NFC::SAM
  int slot() const override;
  Type type() const override { return QJRemote; }
  const NFC::Bytes& atr() const override { return announcedAtr(); }
  bool check() override { return connected(); }

  // NFC::QJsam
  bool unlocked() const override { return announcedUnlocked(); }
  // From the announcement, no request.
  ErrorCode getVersion(Version& version) override;
  ErrorCode getIssuerKeyVersion(NFC::Bytes& out) override;
  ErrorCode authenticatePICCPart1(uint8_t key, const NFC::Bytes& rndB, const NFC::Bytes& divinput,
                                  uint8_t IDcenter, uint8_t VKSETissuer, NFC::Bytes& out) override;
  ErrorCode authenticatePICCPart2(const NFC::Bytes& encRndAI) override;
  ErrorCode initSAMforCardReload(uint8_t key, const NFC::Bytes& rndB, const NFC::Bytes& divinput,
                                 uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                 NFC::Bytes& out) override;
  ErrorCode debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                  const NFC::Bytes& divinput, const NFC::Bytes& transCnt,
                                  const NFC::Bytes& balanceOrPriceAmt, const NFC::Bytes& encRndAI,
                                  const NFC::Bytes& nativeCMD, NFC::Bytes& out) override;
  ErrorCode verifyMAC(const NFC::Bytes& data) override;
  ErrorCode generateMACforReload(const NFC::Bytes& data, NFC::Bytes& mac) override;
  ErrorCode generateMAC(const NFC::Bytes& data, NFC::Bytes& mac) override;
  ErrorCode getSind(const SindRequest& request, SindResponse& response) override;
  ErrorCode checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& uid,
                               const NFC::Bytes& issueDate, const NFC::Bytes& issueCert) override;
  ErrorCode encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& IDep,
                               bool encrypt, const NFC::Bytes& encDecData, NFC::Bytes& out) override;
  ErrorCode encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                             const NFC::Bytes& uid, const NFC::Bytes& counter, const NFC::Bytes& plainData,
                             NFC::Bytes& out) override;
  ErrorCode decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& uid,
                             const NFC::Bytes& counter, const NFC::Bytes& encData, NFC::Bytes& out) override;
  ErrorCode encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                              const NFC::Bytes& uid, const NFC::Bytes& passPrice,
                              const NFC::Bytes& remainValue, const NFC::Bytes& plainData,
                              NFC::Bytes& out) override;
  ErrorCode decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& uid,
                              const NFC::Bytes& counter, const NFC::Bytes& encData, NFC::Bytes& out) override;
  ErrorCode getSAMbalance(SAMbalanceData& balance) override;
  std::string errorText(ErrorCode code) const override { return failureText(code, errorToStr(code)); }

 private:
  uint8_t commandChannel() const override { return logicalChannel(); }
  // Reads the issuer key version, which leaves a card authentication under way as it is.
  std::pair<std::string, nlohmann::json> probeCommand() const override { return {"getIssuerKeyVersion", nullptr}; }
  // The queries of the issuer key version and of the SAM's balance.
  bool readsOnly(const std::string& command) const override {
    return command == "getIssuerKeyVersion" || command == "getSAMbalance";
  }
  ErrorCode decryptTicket(const std::string& command, uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                          const NFC::Bytes& uid, const NFC::Bytes& counter, const NFC::Bytes& encData,
                          NFC::Bytes& out);

  // The SAM wrapper announces the environment byte as "batch" and the mode byte as "mode".
  std::optional<uint8_t> m_batch;
  std::optional<uint8_t> m_mode;
};

}  // namespace RFID
