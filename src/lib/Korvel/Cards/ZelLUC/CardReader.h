#pragma once
// Zel's signed rail ticket on an Ultralight EV1: one 114-byte record in pages 4 to 32, 58
// bytes of bit-packed ticket fields and an ECDSA P-224 signature (r, s) over their SHA-224
// digest. The reader never signs: it checks the signature with the installed public key on
// every read and before every write, so it stores only tickets that verify (or blank ones).
// Writing is protected by the chip's password, which the QJ SAM derives from the UID.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Korvel/Readers/UltralightEV1CardReader.h"
#include "NFC/Protocols/QJsam.h"

namespace ZelLUC {

class CardReader : public RFID::UltralightEV1CardReader {
 public:
  static constexpr const char* TemplateName = "ZelLUC";
  static constexpr const char* PublicKeyFile = "ssb-ec224-pub.b64";
  static constexpr size_t TicketSize = 114;
  using Sams = std::vector<std::shared_ptr<NFC::SAM>>;

  CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

  // The ticket bytes, empty on failure (recorded as "encodeData").
  std::vector<uint8_t> encodeData(const LinuxLib::VariantMap& data);
  static LinuxLib::VariantMap decodeData(const std::vector<uint8_t>& ticket);
  // True when the ticket may be used: a blank one, or one whose signature verifies.
  bool verifySignature(const std::vector<uint8_t>& ticket);
  static std::vector<uint8_t> readKey(const std::string& name);

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;

 private:
  int getIssuerKeyVersion();
  bool generatePassword(const std::vector<uint8_t>& uid, uint32_t& password, uint16_t& pack);
  bool authenticate();
  // The ticket pages a create writes: the ticket the data give (empty, the error set, when it
  // is refused), or all zeros without data.
  std::vector<uint8_t> newTicket(const LinuxLib::VariantMap& data);
  bool writeNewTicket(const std::vector<uint8_t>& ticket);
  bool writeDefaultConfig(const Configuration& config);
  const char* keySetName() const { return m_issuerKeyVersion == 1 ? "prod" : "test"; }

  std::shared_ptr<NFC::QJsam> m_qj;
  int m_issuerKeyVersion = 0;
};

}  // namespace ZelLUC
