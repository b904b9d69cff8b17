#pragma once
// A MIFARE SAM of another device, looking like a local NFC::MifareSAM to card readers, the SAM
// wrapper and the SAM manager. It answers the descriptive operations from the SAM's entry of
// the serving device's status message and forwards the cryptographic ones as SAM commands; the
// SAM's state (an authentication in progress, an active offline key) lives in the remote SAM.
//
// Each forwarded operation returns 0, the serving device's error code (304 when its SAM
// refused, 305, 306, 301), 0x6F00 without a usable reply within 2 s, or 0xFF01 for reply data
// of the wrong form or of a length the SAM could not have answered with (a MAC longer than
// asked for, a plain text longer than its cryptogram); outputs change only on 0. Operations that need this
// device's own channel to the SAM fail at once, and so do lockUnlock and authenticateHost: the serving device
// refuses them (305), so their key never leaves this device.
//
// Like a local MIFARE SAM, the proxy ends a card authentication broken off after its first part
// before the SAM's next command (KillAuthentication of the card's authentication): a serving
// device whose SAM still waits for the second part would refuse that command.

#include "Korvel/SAM/RemoteSam.h"
#include "NFC/Protocols/MifareSAM.h"

namespace RFID {

class MqttAdapter : public NFC::MifareSAM, public RemoteSam {
 public:
  // `localSlot`: the SAM's number on this device (RemoteSam).
  MqttAdapter(std::shared_ptr<MQTT::Client> client, const std::string& topic, const nlohmann::json& info,
              std::optional<int> localSlot = std::nullopt);

  // NFC::SAM
  int slot() const override;
  Type type() const override { return MifareRemote; }
  const NFC::Bytes& atr() const override { return announcedAtr(); }
  // Follows the broker connection, not the remote SAM.
  bool check() override { return connected(); }
  bool setDefaultPPS() override { return true; }
  bool setPPS(Protocol, const uint8_t*) override { return false; }

  // NFC::MifareSAM
  bool unlocked() const override { return announcedUnlocked(); }
  ErrorCode getKeyEntry(int keyNo, KeyEntry& entry) override;
  ErrorCode getKUCEntry(int refNoKUC, KUCEntry& entry) override;
  ErrorCode changeKeyEntry(int, const KeyEntry&) override { return TransmitFailed; }
  ErrorCode changeKeyEntryAV1Mode(int, const KeyEntry&, const NFC::Bytes&) override { return TransmitFailed; }
  // From the announcement, no request.
  ErrorCode getVersion(Version& version) override;
  ErrorCode getRandom(int& value) override;
  ErrorCode lockUnlock(const NFC::Bytes&, uint8_t, uint8_t, bool, bool) override;
  ErrorCode authenticateHost(const NFC::Bytes&, uint8_t, uint8_t) override;
  ErrorCode authenticateHostAV1mode(const NFC::Bytes&, uint8_t, uint8_t, NFC::Bytes&) override {
    return TransmitFailed;
  }
  ErrorCode activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const NFC::Bytes& divInput) override;
  ErrorCode loadInitVector(const NFC::Bytes& iv) override;
  // Both end the card authentication only: the serving device keeps its host authentication.
  ErrorCode killAuthentication() override;
  ErrorCode killPiccAuthentication() override;
  ErrorCode authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const NFC::Bytes& rndB,
                                  const NFC::Bytes& divInput, NFC::Bytes& out, uint8_t keyVer) override;
  ErrorCode authenticatePICCPart2(const NFC::Bytes& encRndA) override;
  ErrorCode generateMAC(const NFC::Bytes& data, NFC::Bytes& mac, uint8_t size) override;
  ErrorCode generateKeyMAC(const NFC::Bytes& data, NFC::Bytes& key, uint8_t size) override;
  ErrorCode verifyMAC(const NFC::Bytes& dataWithMac, uint8_t size) override;
  ErrorCode decipherData(const NFC::Bytes& cipher, NFC::Bytes& plain, unsigned plainSize) override;
  ErrorCode encipherData(const NFC::Bytes& plain, NFC::Bytes& cipher, int offset) override;
  ErrorCode decipherOfflineData(const NFC::Bytes& cipher, NFC::Bytes& plain) override;
  ErrorCode decipherOfflineDataRaw(const NFC::Bytes& cipher, NFC::Bytes& plain) override;
  ErrorCode encipherOfflineData(const NFC::Bytes& plain, NFC::Bytes& cipher) override;
  ErrorCode changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey, uint8_t keyNumCur,
                          uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew, const NFC::Bytes& divInput,
                          NFC::Bytes& cryptogram) override;
  ErrorCode changeKUCEntry(int refNoKUC, const KUCEntry& entry) override;
  ErrorCode changeKUCEntry(int refNoKUC, const NFC::Bytes& data) override;
  std::string errorText(ErrorCode code) const override { return failureText(code, errorToStr(code)); }

 private:
  uint8_t commandChannel() const override { return logicalChannel(); }
  // Reads key entry 0, which every MIFARE SAM has. A card authentication waiting for its
  // second part has the SAM refuse it and keep waiting: the probe never breaks one off.
  std::pair<std::string, nlohmann::json> probeCommand() const override;
  // Key entry and usage counter reads.
  bool readsOnly(const std::string& command) const override;
  RemoteSam::Status beforeForward(const std::string& command) override;

  std::optional<Bytes> m_batch;
  std::optional<std::string> m_mode;
  // From a first part the remote SAM may have taken (its answer lost included) until the
  // second part or a kill succeeds.
  std::atomic<bool> m_cardAuthenticationOpen{false};
};

}  // namespace RFID
