#pragma once
// A Duneva ticket (Ultralight C model) in the field of a simulated driver, the TVM SAM model in
// slot 0 (entry 0x60: the per-card master key, version 0x11; entry 0x61: the MAC key) and the
// Accreditation SAM model in slot 1 (entry 0x60: the same master key as an offline key). The
// expected card key, MACs and images are computed here with OpenSSL or written by hand.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "Korvel/Cards/DunevaLUC/CardReader.h"
#include "Korvel/Cards/DunevaLUC/Register.h"
#include "Korvel/Cards/DunevaLUCv2/CardReader.h"
#include "Korvel/Cards/DunevaLUCv2/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "NFC/Common/ISO14443.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Protocols/MifareSAM.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/MifareSamCrypto.h"
#include "tests/cards/UltralightRig.h"
#include "tests/support/TestSupport.h"

namespace DunevaTicketTest {

using Bytes = std::vector<uint8_t>;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using TestSupport::fromHex;
using TestSupport::toHex;

const Bytes kUid = fromHex("04A1B2C3D4E5F6");
const Bytes kMasterKey = fromHex("00112233445566778899AABBCCDDEEFF");
const Bytes kMacKey = fromHex("6161616102030405060708090A0B0C0D");
constexpr uint8_t kCmdWrite = 0xA2;

// ---- Independent OpenSSL computations ----

enum class Block { TwoKeyTdes, Aes128 };

inline Bytes cbcEncrypt(Block cipher, const Bytes& key, const Bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* type = cipher == Block::Aes128 ? EVP_aes_128_cbc() : EVP_des_ede_cbc();
  const Bytes iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(type)), 0);
  Bytes out(data.size() + 32);
  int n = 0, total = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, type, nullptr, key.data(), iv.data()), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  total = n;
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + total, &n), 1);
  total += n;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(total));
  return out;
}

inline size_t blockSize(Block cipher) {
  return cipher == Block::Aes128 ? 16 : 8;
}

inline Bytes doubled(const Bytes& in, size_t block) {
  Bytes out(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    out[i] = static_cast<uint8_t>(in[i] << 1 | (i + 1 < in.size() ? in[i + 1] >> 7 : 0));
  if (in[0] & 0x80) out.back() ^= block == 16 ? 0x87 : 0x1B;
  return out;
}

// SP 800-38B subkeys K1, K2.
inline std::pair<Bytes, Bytes> subkeys(Block cipher, const Bytes& key) {
  const size_t block = blockSize(cipher);
  const Bytes l = cbcEncrypt(cipher, key, Bytes(block, 0));
  const Bytes k1 = doubled(l, block);
  return {k1, doubled(k1, block)};
}

// CMAC over `data` padded to `minBlocks` blocks at least (AN10922 pads to two).
inline Bytes cmac(Block cipher, const Bytes& key, Bytes data, size_t minBlocks = 1) {
  const size_t block = blockSize(cipher);
  const auto [k1, k2] = subkeys(cipher, key);
  const bool complete = !data.empty() && data.size() % block == 0 && data.size() >= minBlocks * block;
  if (!complete) {
    data.push_back(0x80);
    while (data.size() % block || data.size() < minBlocks * block) data.push_back(0);
  }
  const Bytes& k = complete ? k1 : k2;
  for (size_t i = 0; i < block; ++i) data[data.size() - block + i] ^= k[i];
  const Bytes c = cbcEncrypt(cipher, key, data);
  return Bytes(c.end() - static_cast<long>(block), c.end());
}

// AN10922 two-key TDEA diversification of `master` by `m`, each half from a CMAC of the
// constant and M padded to two blocks; bit 0 of the first half's bytes cleared.
inline Bytes an10922TwoKeyTdes(const Bytes& master, const Bytes& m) {
  Bytes out;
  for (uint8_t constant : {0x21, 0x22}) {
    Bytes d{constant};
    d.insert(d.end(), m.begin(), m.end());
    const Bytes half = cmac(Block::TwoKeyTdes, master, d, 2);
    out.insert(out.end(), half.begin(), half.end());
  }
  for (size_t i = 0; i < 8; ++i) out[i] &= 0xFE;
  return out;
}

// The TVM SAM's 4-byte MAC of `data`: the offline AES key's CMAC from a zero chaining value.
inline Bytes tvmMac(const Bytes& data) {
  return Sim::SamCryptoContext(Sim::SamCryptoKind::Offline, Sim::Crypto::Cipher::Aes128, kMacKey, false)
      .generateMac(data, 4);
}

class DunevaTicketRig : public UltralightTest::UltralightRig {
 protected:
  DunevaTicketRig() : UltralightRig(3) {}

  void SetUp() override {
    DunevaLUC::registerLayout();
    DunevaLUCv2::registerLayout();
    placeCard(Sim::UltralightCard::Variant::UltralightC, kUid);
  }

  // `Sam`: the SAM object the reader is handed, NFC::MifareSAM or a stand-in derived from it.
  template <class Sam = NFC::MifareSAM>
  std::shared_ptr<Sam> insertSam(int slot, std::map<uint8_t, Sim::SamKeyEntry> entries) {
    auto model = std::make_shared<Sim::MifareSam>(m_samGeneration);
    model->personalise(entries, "", false);
    m_samModels.push_back(model);
    const auto [channel, atr] = powerSam(slot, model);
    return std::make_shared<Sam>(channel, atr);
  }
  template <class Sam = NFC::MifareSAM>
  std::shared_ptr<Sam> insertTvmSam(int slot = 0) {
    return insertSam<Sam>(
        slot, {{0x60, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::TdesIso, Sim::SamKeyClass::Picc, kMasterKey,
                                                 {0x11, 0, 0})},
               {0x61, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto,
                                                 kMacKey)}});
  }
  std::shared_ptr<NFC::MifareSAM> insertAccreditationSam(int slot = 1) {
    return insertSam(slot, {{0x60, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::TdesIso,
                                                              Sim::SamKeyClass::OfflineCrypto, kMasterKey)}});
  }
  RFID::CardReaderFactory::Sams bothSams() { return {insertTvmSam(), insertAccreditationSam()}; }

  std::shared_ptr<RFID::CardReader> reader(const std::string& name,
                                           const RFID::CardReaderFactory::Sams& sams) {
    return RFID::CardReaderFactory::createFromTemplateName(name, m_tag, sams, 0);
  }

  // Bytes of the chip's memory from page `first` on, readable or not.
  Bytes memory(size_t first, size_t size) const {
    const Bytes all = fromHex(m_card->saveState()["pages"].get<std::string>());
    return Bytes(all.begin() + static_cast<long>(first * 4),
                 all.begin() + static_cast<long>(first * 4 + size));
  }
  // Lock bytes 0 and 1: page 2, bytes 2 and 3.
  Bytes lockBytes01() const {
    const Bytes page = memory(2, 4);
    return {page[2], page[3]};
  }
  // The chip's key: pages 44-47, each 8-byte half in reverse byte order.
  Bytes cardKey() const {
    const Bytes stored = memory(44, 16);
    Bytes key;
    for (size_t half = 0; half < 2; ++half)
      for (size_t i = 8; i-- > 0;) key.push_back(stored[half * 8 + i]);
    return key;
  }

  std::vector<std::shared_ptr<Sim::MifareSam>> m_samModels;
  Sim::MifareSam::Generation m_samGeneration = Sim::MifareSam::Generation::AV3;
};

// A ticket's data with every key of the version, numbered from `seed`.
inline VariantMap ticketData(bool second, unsigned seed) {
  VariantMap data;
  const auto set = [&](const char* key, unsigned value) { data.set(key, Variant(value)); };
  set("blockStatusShortNumber", seed);
  set("info/cardExpirationTimestamp", 0x61000000u + seed);
  set("info/contractId", 0x01020304u);
  set("info/contractCategory", 7);
  data.set("info/cardElectronicId", Variant("04A1B2C3D4E5F6"));
  set("info/cardType", 1);
  set("info/cardVersion", 2);
  set("info/issuerId", 0x1234);
  set("info/terminalId", 0x0102);
  set("info/terminalTypeShortNumber", 3);
  set("info/merchantShorthNumber", 0xBEEF);
  set("info/ptoReference", 9);
  if (second) set("info/riderType", 255);
  set(second ? "contract/contractExpirationOrStoredValue" : "contract/contractExpirationDateTime",
      0x70000000u + seed);
  set("counters/transactionCounterShort", 100 + seed);
  set("counters/alicShort", seed & 0xFF);
  set("counters/contractValue", 5);
  set("usageLog/transactionDate", 0x62000000u + seed);
  set("usageLog/fareItemCategoryShortNumber", 1);
  set("usageLog/fareItemTypeShortNumber", 2);
  set("usageLog/activityTypeShortNumber", 3);
  set("usageLog/boardingActivityShortNumber", 4);
  set("usageLog/boardingStopMachineId", 0x00ABCDEFu);
  set("usageLog/routeMachineId", 42);
  set("usageLog/terminalId", 0x0203);
  set("usageLog/transactionIdShort", seed);
  set("usageLog/merchantShortNumber", 0x0405);
  set("usageLog/terminalTypeShortNumber", 6);
  set("usageLog/ptoReference", 8);
  return data;
}

inline void expectSameData(const VariantMap& got, const VariantMap& want) {
  EXPECT_EQ(got.keys(), want.keys());
  for (const auto& key : want.keys()) EXPECT_EQ(got.get(key).toString(), want.get(key).toString()) << key;
}

}  // namespace DunevaTicketTest
