/*
 * Converts a SAM key entry, with its id and position, to and from a separated text line and three
 * JSON shapes. Reading a line goes through tokenize and the number helpers, reading JSON through
 * JsonFields and entryFrom; both fill the same KeyEntry, which toCSV and toJson write out again.
 * The two inputs treat bad values differently: a number field of a line that cannot be read
 * becomes 0, while a JSON value of the wrong type raises an exception. isKeyLine is the strict
 * check for lines, and its field numbers must stay in step with fromCSV and toCSV.
 */
#include "Korvel/SAM/Key.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

#include "core/Log.h"
#include "core/String.h"

namespace RFID {

using LinuxLib::Log;
using LinuxLib::String;
using json = nlohmann::json;

namespace {

// Stands for a key value of any length, an empty one included, so the masked text does not tell
// whether a key is set.
const char* const hiddenKey = "********";
// Also the number of elements in the JSON array form, though the order there differs: a line has
// version A before the keys, the array has all three versions after them.
constexpr std::size_t csvFieldCount = 15;
constexpr std::size_t shortCsvFieldCount = 4;

// A number field of the line form, read whole in the base; text that is no number of it (or
// none a 64-bit integer holds) reads 0, as the line form has it.
long long numberField(const std::string& text, int base) {
  // The exception ends here, so a caller cannot tell a bad field from a real 0; isKeyLine makes
  // that distinction.
  try {
    return String::toInteger(text, base);
  } catch (const std::exception&) {
    return 0;
  }
}

// Integer fields of the line form: "0x" hexadecimal, leading "0" octal, else decimal.
long long automaticBase(const std::string& text) {
  return numberField(text, 0);
}

// For the zero-padded attributes, which automaticBase would misread: 16 is written as "000010",
// which is 16 here but 8 as octal.
long long hexadecimal(const std::string& text) {
  return numberField(text, 16);
}

// Whether every character from `from` on is one of `digits`.
bool allOf(const std::string& text, std::size_t from, const char* digits) {
  // A start at the very end of the text finds nothing and gives true, so callers check the length
  // where digits are required.
  return text.find_first_not_of(digits, from) == std::string::npos;
}

bool allHexDigits(const std::string& text, std::size_t from = 0) {
  return allOf(text, from, "0123456789abcdefABCDEF");
}

// What automaticBase reads whole: "0x" and hexadecimal digits, "0" and octal digits, or
// decimal digits after an optional sign.
bool isIntegerField(const std::string& text) {
  // rfind with position 0 can match only at the start, so it is a prefix test. "0x" alone is
  // refused for want of digits.
  if (text.rfind("0x", 0) == 0) return text.size() > 2 && allHexDigits(text, 2);
  // A lone "0" passes with nothing left to check; "08" fails because 8 is no octal digit.
  if (text.rfind('0', 0) == 0) return allOf(text, 1, "01234567");
  // Skips one sign, so "-5" passes, while "-" and an empty text fail the length test below.
  const std::size_t first = text.rfind('-', 0) == 0 || text.rfind('+', 0) == 0 ? 1 : 0;
  return text.size() > first && allOf(text, first, "0123456789");
}

// A "0x" prefix is refused here, since x is not among the digits.
bool isHexField(const std::string& text) { return !text.empty() && allHexDigits(text); }

// Two digits make a byte, hence the even length. An empty field passes, so a line may leave out a
// key.
bool isKeyField(const std::string& text) { return text.size() % 2 == 0 && allHexDigits(text); }

std::string keyText(const Key::Bytes& value, bool show) {
  return show ? String::toHex(value) : hiddenKey;
}

// Any JSON number, or a boolean as 0 or 1; a fraction is cut to its whole part. Another
// type raises the JSON library's "type must be number" error.
long long jsonInteger(const json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Converting a double outside the range of long long is undefined behaviour, so NaN,
    // infinities and anything from 9.2e18 up, just below 2^63, are refused before the cast. 2.9
    // becomes 2 and -2.9 becomes -2.
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18)
      throw std::invalid_argument("key attribute out of range");
    return static_cast<long long>(number);
  }
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Signed integers end up here, as does every type not handled above, for which get raises the
  // error.
  return value.get<long long>();
}

// The attributes written as hexadecimal text (dfAID, SET, extSET) must be strings.
long long jsonHexText(const json& value) {
  // A JSON number raises a type error here, but a string that is no hexadecimal number reads as 0,
  // as in a line.
  return hexadecimal(value.get<std::string>());
}

Key::Bytes jsonKeyValue(const json& value) {
  return String::fromHex(value.get<std::string>());
}

// The fields shared by the array and the object form, in the array's order.
struct JsonFields {
  const json& id;
  const json& position;
  const json& keyA;
  const json& keyB;
  const json& keyC;
  const json& verA;
  const json& verB;
  const json& verC;
  const json& dfAID;
  const json& dfKeyNo;
  const json& keyNoCEK;
  const json& keyVCEK;
  const json& refNoKUC;
  const json& SET;
  const json& extSET;
};

// Fills everything but the id and position, which the callers set. The casts keep only the low
// bits: a version of 257 is stored as 1.
NFC::MifareSAM::KeyEntry entryFrom(const JsonFields& f) {
  NFC::MifareSAM::KeyEntry entry;
  entry.verA = static_cast<uint8_t>(jsonInteger(f.verA));
  entry.verB = static_cast<uint8_t>(jsonInteger(f.verB));
  entry.verC = static_cast<uint8_t>(jsonInteger(f.verC));
  entry.dfAID = static_cast<uint32_t>(jsonHexText(f.dfAID));
  entry.dfKeyNo = static_cast<uint8_t>(jsonInteger(f.dfKeyNo));
  entry.keyNoCEK = static_cast<uint8_t>(jsonInteger(f.keyNoCEK));
  entry.keyVCEK = static_cast<uint8_t>(jsonInteger(f.keyVCEK));
  entry.refNoKUC = static_cast<uint8_t>(jsonInteger(f.refNoKUC));
  entry.SET = static_cast<uint16_t>(jsonHexText(f.SET));
  entry.extSET = static_cast<uint8_t>(jsonHexText(f.extSET));
  entry.keyA = jsonKeyValue(f.keyA);
  entry.keyB = jsonKeyValue(f.keyB);
  entry.keyC = jsonKeyValue(f.keyC);
  return entry;
}

}  // namespace

// The single version of the short forms is that of key A.
Key::Key(int position, int version) : m_position(position) {
  m_entry.verA = static_cast<uint8_t>(version);
}

Key::Key(int position, int version, const Bytes& keyA) : Key(position, version) {
  m_entry.keyA = keyA;
}

Key::Key(int position, int version, const std::string& keyAHex) : Key(position, version) {
  try {
    // The text is converted before the assignment, so a failure leaves key A unset while position
    // and version stand. The caller gets a key all the same and only the log tells of the error.
    m_entry.keyA = String::fromHex(keyAHex);
  } catch (const std::invalid_argument& e) {
    Log::error("[RFID::Key] ERROR: %s", e.what());
  }
}

Key::Key(const std::string& id, int position, const NFC::MifareSAM::KeyEntry& entry)
    : m_id(id), m_position(position), m_entry(entry) {}

// Any selector other than B or C means key A. The reference points into this key, so it lives no
// longer than the key and shows later setData calls.
const Key::Bytes& Key::data(int which) const {
  switch (which) {
    case B:
      return m_entry.keyB;
    case C:
      return m_entry.keyC;
    default:
      return m_entry.keyA;
  }
}

// Selects as data does; the length of the value is not checked.
void Key::setData(const Bytes& value, int which) {
  switch (which) {
    case B:
      m_entry.keyB = value;
      break;
    case C:
      m_entry.keyC = value;
      break;
    default:
      m_entry.keyA = value;
  }
}

std::string Key::toString(bool showKey) const {
  // The temporary string from toHex lives until the end of the whole expression, so its c_str
  // stays valid during the call.
  return String::format("pos=%d, ver=%d, key=%s", m_position, m_entry.verA,
                        showKey ? String::toHex(m_entry.keyA).c_str() : "");
}

std::string Key::toCSV(const char* separator) const {
  // Key values are written in full, with no masking option as in toJson. Plain numbers are decimal
  // without leading zeros, so automaticBase reads them back unchanged; the three padded attributes
  // are read back as hexadecimal.
  const std::vector<std::string> fields = {
      m_id,
      std::to_string(m_position),
      std::to_string(m_entry.verA),
      String::toHex(m_entry.keyA),
      String::toHex(m_entry.keyB),
      String::toHex(m_entry.keyC),
      std::to_string(m_entry.verB),
      std::to_string(m_entry.verC),
      String::format("%06x", m_entry.dfAID),
      std::to_string(m_entry.dfKeyNo),
      std::to_string(m_entry.keyNoCEK),
      std::to_string(m_entry.keyVCEK),
      std::to_string(m_entry.refNoKUC),
      String::format("%04x", m_entry.SET),
      String::format("%02x", m_entry.extSET),
  };
  return String::join(fields, separator);
}

// Accepts 4 or 15 fields and returns null for any other count, so the result must be checked.
// Exceptions from fromHex are not caught here and reach the caller.
std::shared_ptr<Key> Key::fromCSV(const std::string& line, const char* separator) {
  const std::vector<std::string> f = tokenize(line, separator);
  if (f.size() == shortCsvFieldCount) {
    // The short form gives position, version and key A from fields 1 to 3; the first field is not
    // used.
    return std::make_shared<Key>(static_cast<int>(automaticBase(f[1])), static_cast<int>(automaticBase(f[2])),
                                 String::fromHex(f[3]));
  }
  if (f.size() != csvFieldCount) {
    // Only the id: the rest of a line may hold key values. A line without any separator
    // is all one field, so nothing of it is shown.
    Log::warning("[RFID::Key] WARNING: invalid line '%s' (%zu fields)", f.size() > 1 ? f[0].c_str() : "",
                 f.size());
    return nullptr;
  }
  NFC::MifareSAM::KeyEntry entry;
  entry.verA = static_cast<uint8_t>(automaticBase(f[2]));
  entry.keyA = String::fromHex(f[3]);
  entry.keyB = String::fromHex(f[4]);
  entry.keyC = String::fromHex(f[5]);
  entry.verB = static_cast<uint8_t>(automaticBase(f[6]));
  entry.verC = static_cast<uint8_t>(automaticBase(f[7]));
  entry.dfAID = static_cast<uint32_t>(hexadecimal(f[8]));
  entry.dfKeyNo = static_cast<uint8_t>(automaticBase(f[9]));
  entry.keyNoCEK = static_cast<uint8_t>(automaticBase(f[10]));
  entry.keyVCEK = static_cast<uint8_t>(automaticBase(f[11]));
  entry.refNoKUC = static_cast<uint8_t>(automaticBase(f[12]));
  entry.SET = static_cast<uint16_t>(hexadecimal(f[13]));
  entry.extSET = static_cast<uint8_t>(hexadecimal(f[14]));
  return std::make_shared<Key>(f[0], static_cast<int>(automaticBase(f[1])), entry);
}

// Needed because fromCSV judges a line by its field count: "a;b;c;d" has four fields, and "b"
// would be read there as position 0, while here it is refused.
bool Key::isKeyLine(const std::string& line, const char* separator) {
  const std::vector<std::string> f = tokenize(line, separator);
  if (f.size() == shortCsvFieldCount) return isIntegerField(f[1]) && isIntegerField(f[2]) && isKeyField(f[3]);
  if (f.size() != csvFieldCount) return false;
  // Field numbers from 0, as in fromCSV.
  constexpr std::size_t integers[] = {1, 2, 6, 7, 9, 10, 11, 12};
  // Together the three lists cover 8 + 3 + 3 = 14 fields; the fifteenth, the id, may be any text.
  constexpr std::size_t keyValues[] = {3, 4, 5};
  constexpr std::size_t hexAttributes[] = {8, 13, 14};
  return std::all_of(std::begin(integers), std::end(integers), [&](std::size_t i) { return isIntegerField(f[i]); }) &&
         std::all_of(std::begin(keyValues), std::end(keyValues), [&](std::size_t i) { return isKeyField(f[i]); }) &&
         std::all_of(std::begin(hexAttributes), std::end(hexAttributes),
                     [&](std::size_t i) { return isHexField(f[i]); });
}

// Each character of the delimiters splits on its own. Empty fields are kept, so "a;;b" gives three
// and an absent key does not shift the fields after it; n delimiters always give n + 1 fields, and
// an empty text gives one.
std::vector<std::string> Key::tokenize(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of(delimiters, start);
    if (end == std::string::npos) break;
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  fields.push_back(text.substr(start));
  return fields;
}

json Key::toJson(bool showKeys, int format) const {
  const std::string dfAID = String::format("%06x", m_entry.dfAID);
  const std::string SET = String::format("%04x", m_entry.SET);
  const std::string extSET = String::format("%02x", m_entry.extSET);
  auto number = [](uint8_t value) { return json(static_cast<unsigned>(value)); };
  switch (format) {
    case 1:
      // The order is that of JsonFields, which fromJsonArray reads by index; a change here needs
      // the same change there.
      return json::array({m_id, m_position, keyText(m_entry.keyA, showKeys), keyText(m_entry.keyB, showKeys),
                          keyText(m_entry.keyC, showKeys), number(m_entry.verA), number(m_entry.verB),
                          number(m_entry.verC), dfAID, number(m_entry.dfKeyNo), number(m_entry.keyNoCEK),
                          number(m_entry.keyVCEK), number(m_entry.refNoKUC), SET, extSET});
    case 2:
      return json{{"id", m_id},
                  {"pos", m_position},
                  {"keyA", keyText(m_entry.keyA, showKeys)},
                  {"keyB", keyText(m_entry.keyB, showKeys)},
                  {"keyC", keyText(m_entry.keyC, showKeys)},
                  {"verA", number(m_entry.verA)},
                  {"verB", number(m_entry.verB)},
                  {"verC", number(m_entry.verC)},
                  {"dfAID", dfAID},
                  {"dfKeyNo", number(m_entry.dfKeyNo)},
                  {"keyNoCEK", number(m_entry.keyNoCEK)},
                  {"keyVCEK", number(m_entry.keyVCEK)},
                  {"refNoKUC", number(m_entry.refNoKUC)},
                  {"SET", SET},
                  {"extSET", extSET}};
    default:
      // Carries only position, version and key A; the id, the other keys and the attributes are
      // lost. fromJsonUnlockKey reads this shape.
      return json{{"position", m_position},
                  {"version", number(m_entry.verA)},
                  {"data", keyText(m_entry.keyA, showKeys)}};
  }
}

std::shared_ptr<Key> Key::fromJson(const json& value) {
  if (value.is_array()) return fromJsonArray(value);
  // Only the presence of "keyA" marks the full object; an object without it is read as the short
  // form and then needs "position" and "version".
  if (value.is_object() && value.contains("keyA")) return fromJsonObject(value);
  return fromJsonUnlockKey(value);
}

std::shared_ptr<Key> Key::fromJsonArray(const json& value) {
  // Checked first, because indexing a const JSON array past its end is undefined behaviour.
  if (value.size() != csvFieldCount)
    throw std::invalid_argument("a key array needs 15 elements, not " + std::to_string(value.size()));
  const JsonFields fields{value[0], value[1], value[2],  value[3],  value[4],  value[5],  value[6], value[7],
                          value[8], value[9], value[10], value[11], value[12], value[13], value[14]};
  std::shared_ptr<Key> key(new Key);
  key->m_id = value[0].get<std::string>();
  key->m_position = static_cast<int32_t>(jsonInteger(fields.position));
  key->m_entry = entryFrom(fields);
  return key;
}

std::shared_ptr<Key> Key::fromJsonObject(const json& value) {
  // at raises an exception for a missing member, so all fifteen are required, even those with an
  // empty or zero value.
  const JsonFields fields{
      value.at("id"),       value.at("pos"),     value.at("keyA"),     value.at("keyB"),  value.at("keyC"),
      value.at("verA"),     value.at("verB"),    value.at("verC"),     value.at("dfAID"), value.at("dfKeyNo"),
      value.at("keyNoCEK"), value.at("keyVCEK"), value.at("refNoKUC"), value.at("SET"),   value.at("extSET")};
  std::shared_ptr<Key> key(new Key);
  key->m_id = fields.id.get<std::string>();
  key->m_position = static_cast<int32_t>(jsonInteger(fields.position));
  key->m_entry = entryFrom(fields);
  return key;
}

std::shared_ptr<Key> Key::fromJsonUnlockKey(const json& value) {
  // Anything but an object has no members: the library's own "cannot use operator[]" error.
  if (!value.is_object()) (void)value["position"];
  const int position = static_cast<int>(jsonInteger(value.at("position")));
  const int version = static_cast<int>(jsonInteger(value.at("version")));
  const auto data = value.find("data");
  // The key value is optional here: without it the key has just its position and version.
  if (data == value.end()) return std::make_shared<Key>(position, version);
  // The text goes through the constructor that logs bad hexadecimal and carries on, whereas the
  // array and object forms let the exception from fromHex reach the caller.
  return std::make_shared<Key>(position, version, data->get<std::string>());
}

}  // namespace RFID
