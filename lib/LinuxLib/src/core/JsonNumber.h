#pragma once
// A JSON value from outside as the integer it becomes. The JSON library's own conversion
// casts whatever number it finds (1e300 into an int is undefined behaviour, -1 into an
// unsigned wraps); here a value the type cannot hold is refused instead.

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

namespace LinuxLib {

[[noreturn]] void throwNumberOutOfRange(const nlohmann::json& value, const std::string& name);

// Any JSON number or boolean (true is 1), a fraction cut off as the JSON library does. A
// number the type cannot hold raises the library's out_of_range 406 ("number out of range for
// "<name>": <number>"); anything else its type_error ("type must be number, but is ...").
template <typename Integer>
Integer integerOf(const nlohmann::json& value, const std::string& name) {
  static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
  using Limits = std::numeric_limits<Integer>;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // Limits::max() rounds up to the next power of two as a double: that value is out.
    if (!(number >= static_cast<double>(Limits::min()) && number < std::ldexp(1.0, Limits::digits)))
      throwNumberOutOfRange(value, name);
    return static_cast<Integer>(number);
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<nlohmann::json::number_unsigned_t>();
    if (number > static_cast<std::make_unsigned_t<Integer>>(Limits::max()))
      throwNumberOutOfRange(value, name);
    return static_cast<Integer>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<nlohmann::json::number_integer_t>();
    if (number < 0 ? (!Limits::is_signed || number < static_cast<long long>(Limits::min()))
                   : static_cast<unsigned long long>(number) > static_cast<unsigned long long>(Limits::max()))
      throwNumberOutOfRange(value, name);
    return static_cast<Integer>(number);
  }
  return value.get<Integer>();  // the library's type_error
}

}  // namespace LinuxLib
