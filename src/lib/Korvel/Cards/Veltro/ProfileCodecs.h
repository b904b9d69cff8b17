#pragma once
// How the academic cards store their profile fields, where they differ from the engine's
// codecs: numbers may be texts with automatic base (a number the field cannot hold is
// refused), the erasmus flag is any non-zero byte and is given as a flag or a yes/no text,
// texts are cut at a UTF-8 character boundary and read back as valid UTF-8, and the staff
// card's unique code is 12 raw bytes shown in upper-case hexadecimal.

#include "Korvel/Layouts/FieldCodec.h"

namespace Veltro::Codec {

extern const RFID::FieldCodec Number8;
extern const RFID::FieldCodec Number16;
extern const RFID::FieldCodec Flag;
extern const RFID::FieldCodec UniqueCode;  // 12 bytes
extern const RFID::FieldCodec Text12;
extern const RFID::FieldCodec Text40;
extern const RFID::FieldCodec Text80;

// The longest head of `text` of at most `limit` bytes that ends on a character boundary.
std::string cutAtCharacter(const std::string& text, size_t limit);
// `bytes` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(const std::string& bytes);

}  // namespace Veltro::Codec
