#include "Korvel/Cards/Veltro/ProfileCodecs.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace Veltro::Codec {

using LinuxLib::Variant;
using RFID::ByteReader;
using RFID::ByteWriter;

namespace {

Variant decodeNumber8(ByteReader& in) {
  return Variant(static_cast<unsigned>(in.le(1)));
}
Variant decodeNumber16(ByteReader& in) {
  return Variant(static_cast<unsigned>(in.le(2)));
}
void encodeNumber8(ByteWriter& out, const Variant& value) {
  out.le(RFID::unsignedOrHex(value, 8), 1);
}
void encodeNumber16(ByteWriter& out, const Variant& value) {
  out.le(RFID::unsignedOrHex(value, 16), 2);
}

Variant decodeFlag(ByteReader& in) {
  return Variant(in.le(1) != 0);
}
// A flag, or a text of one ("yes", "no", "true", "false", "on", "off", "1", "0" in any case).
void encodeFlag(ByteWriter& out, const Variant& value) {
  if (value.type() == Variant::String) {
    std::string text = value.toString();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto among = [&](std::initializer_list<const char*> texts) {
      return std::any_of(texts.begin(), texts.end(), [&](const char* t) { return text == t; });
    };
    if (!among({"yes", "true", "on", "1", "no", "false", "off", "0"}))
      throw std::invalid_argument("not a flag: '" + value.toString() + "'");
    out.le(among({"yes", "true", "on", "1"}) ? 1 : 0, 1);
    return;
  }
  out.le(RFID::flagValue(value) ? 1 : 0, 1);
}

Variant decodeUniqueCode(ByteReader& in) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : in.rest()) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return Variant(text);
}

Variant decodeText(ByteReader& in) {
  return Variant(validUtf8(RFID::Codec::decodeText(in).toString()));
}

void encodeText(ByteWriter& out, const Variant& value) {
  if (value.type() != Variant::String) throw std::invalid_argument("not a text");
  RFID::pushString(out, cutAtCharacter(value.toString(), out.remaining()), out.remaining());
}

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `i`, or 0.
size_t sequenceAt(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t length;
  unsigned long code;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if (!continuation(next)) return 0;
    code = code << 6 | (next & 0x3F);
  }
  // No overlong forms, no surrogates, nothing beyond U+10FFFF.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return length;
}

}  // namespace

std::string cutAtCharacter(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string validUtf8(const std::string& bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = sequenceAt(bytes, i);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(bytes, i, length);
      i += length;
    }
  }
  return text;
}

const RFID::FieldCodec Number8{"number8", 1, decodeNumber8, encodeNumber8};
const RFID::FieldCodec Number16{"number16", 2, decodeNumber16, encodeNumber16};
const RFID::FieldCodec Flag{"flag", 1, decodeFlag, encodeFlag};
const RFID::FieldCodec UniqueCode{"uniqueCode", 12, decodeUniqueCode, RFID::Codec::encodeHex};
const RFID::FieldCodec Text12{"text12", 12, decodeText, encodeText};
const RFID::FieldCodec Text40{"text40", 40, decodeText, encodeText};
const RFID::FieldCodec Text80{"text80", 80, decodeText, encodeText};

}  // namespace Veltro::Codec
