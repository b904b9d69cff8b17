#pragma once
// The fields of the Pinex card files as tables, and the one decoder they drive. A file is a
// bit stream of fields in card order; optional fields follow the presence bitmap that
// announces them, bit 0 of the bitmap (its last bit on the card) announcing the first.
//
// A take past the end of the stream (or any other failure) ends the decoding with a
// FieldError naming the step that was decoding ("readEnvFile", "fillHolderProfile", "fillContractData", ...), so the
// reader records it under that name.

#include <stdexcept>
#include <string>
#include <vector>

#include "Korvel/Cards/PinexDESv1/BitStream.h"
#include "Korvel/Readers/DataKeys.h"
#include "core/VariantMap.h"

namespace PinexDESv1 {

class FieldError : public std::runtime_error {
 public:
  FieldError(std::string step, const std::string& message) : std::runtime_error(message), m_step(std::move(step)) {}
  const std::string& step() const { return m_step; }

 private:
  std::string m_step;
};

// How a field's bits become a card-data value.
enum class Shape {
  Number,     // unsigned number
  HexNumber,  // upper-case hexadecimal text without leading zeros
  HexBytes,   // the field's bytes (popVector) as upper-case hexadecimal text
  Text,       // the field's bytes, each one ISO-8859-1 character
  DateC,      // "%Y-%m-%d" of a DateDataC
  DateF,      // "%Y-%m-%d" of a DateDataF
  Time2,      // "%H:%M:%S" of a Time2
};

struct Field {
  enum class Kind {
    Value,   // one value under `key`
    Bitmap,  // a presence bitmap of `bits` bits, then the fields it announces (`inner`)
    Group,   // several fields announced by one bit
    Repeat,  // a count of `bits` bits under `key`, then that many `inner` groups under `item`
  };
  static constexpr int Always = -1;

  Kind kind = Kind::Value;
  int bit = Always;  // the enclosing bitmap's bit that announces the field
  unsigned bits = 0;
  Shape shape = Shape::Number;
  std::string key;
  std::vector<Field> inner;
  std::string item;  // Repeat: the key prefix of entry i, a format with %d
  std::string step;  // the name a failure inside this field is recorded under; empty: the enclosing one
};

struct FileLayout {
  std::string step;    // the file reader's name, a format with %d for numbered files
  std::string prefix;  // of every key, a format with %d for numbered files; may be empty
  std::vector<Field> fields;
};

const FileLayout& environmentLayout();
const FileLayout& contractListLayout();
const FileLayout& eventLogLayout();
const FileLayout& specialEventLayout();
const FileLayout& contractLayout();

// The keys a decoding of the file can give, each "%d" of its prefix and of its repeated items
// standing for any number.
RFID::DataKeys keysOf(const FileLayout& layout);

// Decodes the file's stream into `data`; `number` numbers the file's step and keys (event
// log 1 to 4, special event 1 to 3, contract 1 to 8). Throws FieldError.
void decodeFile(const FileLayout& layout, unsigned number, Bytes stream, LinuxLib::VariantMap& data);

}  // namespace PinexDESv1
