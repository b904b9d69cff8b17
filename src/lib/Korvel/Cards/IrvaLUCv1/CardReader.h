#pragma once
// Irva's Ultralight EV1 ticket. The pass block (TPASS) and the value block (TVALUE) are
// enciphered by the QJ SAM for the value of a one-way counter: TPASS for chip counter 2
// ("counter #3"), TVALUE for chip counter 1 ("counter #2"). A write copies each new block into
// the backup block before writing it and raises both counters last, so a ticket torn at any
// point is repaired by the next read: a block that needs the counter's next value raises the
// counter, a damaged block is restored from the backup. Every cipher step, the certificate and
// the card password come from the QJ SAM; the reader holds no key.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Korvel/Cards/IrvaLUCv1/TicketImage.h"
#include "Korvel/Layouts/SamBalance.h"
#include "Korvel/Readers/UltralightPageReader.h"
#include "NFC/Protocols/QJsam.h"

namespace IrvaLUCv1 {

class CardReader : public RFID::UltralightPageReader {
 public:
  static constexpr const char* TemplateName = "IrvaLUCv1";
  using Sams = std::vector<std::shared_ptr<NFC::SAM>>;

  CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;
  // A refusal of the data by the shared checks carries the SAM's balance, as every failure does.
  void addFailureDetails() override { addSamMetadataToError(); }

 private:
  // One of the two counter-bound blocks and what its recovery needs.
  struct BoundBlock;

  bool readUncachedPages(int first, int count, Bytes& out) override;

  bool readCounters();
  // Counter #2 to `valueCounter` (the value TVALUE carries) when below it, counter #3 by one.
  bool writeCounters(int32_t valueCounter);
  bool incrementCounter(const BoundBlock& block);
  // `repair` false: what a repair would write (a counter raised, a block restored from the
  // backup) is left undone, and the card is not changed.
  bool decryptData(Image& image, bool repair);
  // Deciphers `block` of the image with its counter, repairing the card when it needs the
  // counter's next value or the backup; `plain` gets the 12 plain bytes.
  bool recoverBlock(const BoundBlock& block, Image& image, Bytes& plain, bool repair);
  // Whether the read that ends create will read `ticket` (the image create is about to leave
  // on the chip): its certificate checked and its blocks deciphered by the SAM, nothing written.
  bool readableAfterCreate(Image ticket);
  NFC::QJsam::ErrorCode decipher(const BoundBlock& block, const Bytes& cipher, int32_t counter, Bytes& plain);

  // One step of a write, its exceptions recorded under its name.
  bool step(const char* name, const std::function<bool()>& run);
  // The blocks' plain forms from the data given; a bad value fails its step before any SAM
  // or card command. Empty on failure.
  Image serializePlain(const LinuxLib::VariantMap& data);
  // The SAM's cipher steps over the plain image.
  bool encipher(Image& image, const LinuxLib::VariantMap& data);
  // Whether the plain blocks a write sends are those the card holds (as last read).
  bool unchanged(const Image& plain) const;
  // The fields this ticket never writes (the usage record, the backups and certificate of the
  // issue data, the check results, the SAM's balance) are refused when they differ from the
  // card's, rather than dropped.
  bool readOnlyKept(const LinuxLib::VariantMap& data);
  // The fields no write changes: the usage record, the backups and certificate of the issue
  // data, the SAM's balance.
  static bool neverWritten(const std::string& key);
  bool encryptPassData(Image& image, const LinuxLib::VariantMap& data);
  bool encryptValueData(Image& image, const LinuxLib::VariantMap& data);
  bool encryptEncTransData(Image& image, const LinuxLib::VariantMap& data);

  bool verifyIssuerCert(const Image& image);
  bool generateIssuerCert(uint8_t keyVersion, Bytes& cert);
  static Bytes prepareIssuerData(uint8_t keyVersion, const Bytes& cert);

  bool generatePassword(uint8_t keyVersion, uint32_t& password, uint16_t& pack);
  bool verifyPassword(uint32_t password, uint16_t pack);
  // The password step of a map version above 1; nothing to do below.
  bool sendPassword(uint8_t keyVersion, uint8_t mapVersion);

  // The SAM's balance record, and the same as card data; false when the SAM does not give it.
  bool samBalance(RFID::SamBalance& balance);
  bool samMetadata(LinuxLib::VariantMap& data);
  std::shared_ptr<RFID::Card> addSamMetadataToError();
  std::shared_ptr<RFID::Card> finish(double start, const LinuxLib::VariantMap& data);
  bool writeBlock(size_t imageOffset, const Image& image, size_t firstPageOffset, size_t size);

  std::shared_ptr<NFC::QJsam> m_qj;
  // As last read from the chip, and raised with each increase it confirmed.
  int32_t m_counter2 = 0;  // chip counter 1, bound to TVALUE
  int32_t m_counter3 = 0;  // chip counter 2, bound to TPASS
  Bytes m_topUpSignature;
  // The ticket image with its plain blocks, as the last read found it; empty when not known.
  Image m_plain;
};

}  // namespace IrvaLUCv1
