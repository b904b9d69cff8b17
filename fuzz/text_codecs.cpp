// Text from outside into bytes, numbers and dates: hex, Base64, integers, decimals, booleans,
// dates and times in the forms the system reads, and BCD dates from cards. Decoding fails only
// with the documented errors, and encoded bytes decode back to themselves.
#include <cstdlib>
#include <stdexcept>

#include "core/Base64.h"
#include "core/DateTime.h"
#include "core/String.h"
#include "core/Variant.h"
#include "fuzz/support/FuzzInput.h"

using LinuxLib::Base64;
using LinuxLib::Date;
using LinuxLib::DateTime;
using LinuxLib::String;
using LinuxLib::Time;
using LinuxLib::Variant;

namespace {
namespace text_codecs_fuzz {

void require(bool condition) {
  if (!condition) std::abort();
}

void hex(const std::string& text) {
  try {
    const auto bytes = String::fromHex(text);
    require(String::fromHex(String::toHex(bytes)) == bytes);
  } catch (const std::invalid_argument&) {
  }
  const std::vector<unsigned char> bytes(text.begin(), text.end());
  require(String::fromHex(String::toHex(bytes)) == bytes);
}

void base64(const std::string& text) {
  try {
    const auto bytes = Base64::decodeV(text);
    require(Base64::decodeV(Base64::encodeV(bytes)) == bytes);
  } catch (const std::invalid_argument&) {
  }
  require(Base64::decode(Base64::encode(text)) == text);
}

// Runs `read`; text that is no number, or one beyond the type, may only be refused by the
// documented errors.
template <typename Read>
void refusedOrRead(Read read) {
  try {
    read();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

// A number read reads back the same from the text written of it, and a variant reads it by its
// value whatever form it has.
void numbers(const std::string& text, int base) {
  refusedOrRead([&] {
    const long long integer = String::toInteger(text, base);
    require(String::toInteger(String::fromInteger(integer, 10, 1, '0'), 10) == integer);
    String::fromInteger(integer, base == 16 ? 16 : 10, 1, '0');
  });
  refusedOrRead([&] {
    const double value = String::toDouble(text);
    require(value != value || String::toDouble(String::fromDoubleExact(value)) == value);
    String::fromDouble(value);
  });
  refusedOrRead([&] {
    const long long whole = Variant(text).toInt64();
    require(Variant(whole) == Variant(text, Variant::Double) ||
            String::readNumber(text).kind != String::Number::Decimal);
  });
  String::isNumeric(text);
  String::toBool(text);
}

void dates(const std::string& text, Fuzz::Input& input) {
  static const char* const formats[] = {"%Y-%m-%d", "%d.%m.%Y", "%Y%m%d", "%H:%M:%S", "%Y-%m-%d %H:%M:%S",
                                        "%Y-%m-%dT%H:%M:%S", "%d/%m/%y %H:%M"};
  const char* format = formats[input.byte() % std::size(formats)];
  Date::fromString(text, format).toString("%Y-%m-%d");
  Time::fromString(text, format).toString("%H:%M:%S");
  DateTime::fromString(text, format).toString("%Y-%m-%d %H:%M:%S");
  Date::fromBCD(input.u32()).toBCD();
  Time::fromBCD(input.u32()).toBCD();
  const uint64_t high = input.u32();
  DateTime::fromBCD(high << 32 | input.u32()).toBCD();
}

}  // namespace text_codecs_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace text_codecs_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  Fuzz::Input input(data, size);
  const uint8_t choice = input.byte();
  const std::string text = input.text();
  switch (choice % 4) {
    case 0:
      hex(text);
      break;
    case 1:
      base64(text);
      break;
    case 2:
      numbers(text, (choice >> 2) % 3 == 0 ? 0 : (choice >> 2) % 3 == 1 ? 10 : 16);
      break;
    default:
      dates(text, input);
  }
  return 0;
}
