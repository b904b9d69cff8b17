#pragma once
// The 128-byte image of an IrvaLUCv1 ticket (pages 4 to 35) and its block codecs. Each
// serializer writes one block's plain form from the card data; each deserializer reads one
// block's plain form into the card data. A value wider than its field is refused
// (std::out_of_range) rather than let into the neighbouring bits; a missing key raises the
// map's "Key not found: <key>".

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/VariantMap.h"

namespace IrvaLUCv1 {

using Image = std::vector<uint8_t>;

namespace Layout {
constexpr int FirstPage = 4;
constexpr int LastPage = 35;
constexpr size_t ImageSize = 128;
constexpr size_t BlockSize = 16;
// Offsets in the image.
constexpr size_t IssueWord = 0;   // page 4
constexpr size_t IssuerCert = 4;  // page 5, two bytes
constexpr size_t Tpass = 12;      // pages 7-10
constexpr size_t PlainSize = 12;  // the plain TPASS and TVALUE
constexpr size_t Usage = 28;      // pages 11-20
constexpr size_t TransOD = 68;    // pages 21-24
constexpr size_t Tvalue = 84;     // pages 25-28
constexpr size_t Backup = 100;    // pages 29-32
constexpr size_t Reload = 116;    // pages 33-35
constexpr size_t ReloadSize = 12;

constexpr int pageOf(size_t offset) {
  return FirstPage + static_cast<int>(offset / 4);
}
}  // namespace Layout

using LinuxLib::VariantMap;

void serializeIssueData(Image& image, const VariantMap& data);
void serializePassData(Image& image, const VariantMap& data);
void serializeValueData(Image& image, const VariantMap& data);
// The plain trip block with its check byte.
void serializeEncTransData(Image& image, const VariantMap& data);
void serializeReloadData(Image& image, const VariantMap& data);

void deserializeIssueData(const Image& image, VariantMap& data);
void deserializePassData(const Image& image, VariantMap& data);
void deserializeUsageData(const Image& image, VariantMap& data);
void deserializeTransData(const Image& image, VariantMap& data);
void deserializeValueData(const Image& image, VariantMap& data);
void deserializeReloadData(const Image& image, VariantMap& data);
// Every block's fields; the image holds the plain TPASS, TTRANS_OD and TVALUE.
VariantMap deserializeData(const Image& image);

// The XOR of all bytes, 0 for none.
uint8_t makeBCC(const std::vector<uint8_t>& bytes);

}  // namespace IrvaLUCv1
