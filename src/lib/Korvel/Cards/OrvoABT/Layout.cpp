#include "Korvel/Cards/OrvoABT/Layout.h"

namespace OrvoABT {

using LinuxLib::Variant;
using RFID::FileSpec;
using RFID::RecordLayout;

namespace {

constexpr size_t ReadBackBytes = 8;

Variant decodeRightAligned(RFID::ByteReader& in) {
  const RFID::CardBytes all = in.rest();
  const size_t skip = all.size() > ReadBackBytes ? all.size() - ReadBackBytes : 0;
  RFID::CardBytes last(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
  RFID::ByteReader tail(last);
  return RFID::Codec::decodeHex(tail);
}

// At most the field's bytes of the text, the first ones, with zero bytes in front.
void encodeRightAligned(RFID::ByteWriter& out, const Variant& value) {
  if (value.type() != Variant::String) throw std::invalid_argument("not hexadecimal text");
  RFID::CardBytes bytes = RFID::hexBytes(value.toString());
  if (bytes.size() > out.remaining()) bytes.resize(out.remaining());
  RFID::CardBytes padded(out.remaining() - bytes.size(), 0);
  padded.insert(padded.end(), bytes.begin(), bytes.end());
  out.bytes(padded);
}

const RFID::FieldCodec Token{"rightAlignedHex", 16, decodeRightAligned, encodeRightAligned};
const RFID::FieldCodec Serial{"rightAlignedHex", 18, decodeRightAligned, encodeRightAligned};

}  // namespace

const RecordLayout& accountTokenLayout() {
  static const RecordLayout layout(16, {{0, &Token, "accountToken"}});
  return layout;
}

const RecordLayout& serialNumberLayout() {
  static const RecordLayout layout(18, {{0, &Serial, "sn"}});
  return layout;
}

const std::vector<FileSpec>& files() {
  static const std::vector<FileSpec> table{
      FileSpec::backup(File::State, 16, 0x1120),
      FileSpec::standard(File::Info, 16, 0x1220),
      FileSpec::value(File::ActionCounter, 0x2210, 0, 0, 0x7FFFFFFF),
      FileSpec::value(File::TransactionCounter, 0x1FF0, DefaultCounterLimit, 0, DefaultCounterLimit),
      FileSpec::cyclic(File::UsageLog, 32, 10, 0x1120),
      FileSpec::standard(File::AccountToken, 16, 0x1220),
      FileSpec::standard(File::SerialNumber, 18, 0x1220),
  };
  return table;
}

}  // namespace OrvoABT
