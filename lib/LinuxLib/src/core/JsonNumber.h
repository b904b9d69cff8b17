#pragma once
// A JSON value from outside as the integer it becomes. The JSON library's own conversion
// casts whatever number it finds (1e300 into an int is undefined behaviour, -1 into an
// unsigned wraps, 2.9 is cut to 2); here a value the type cannot hold is refused instead.

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/Variant.h"

namespace LinuxLib {

[[noreturn]] void throwNumberOutOfRange(const nlohmann::json& value, const std::string& name);
[[noreturn]] void throwNumberNotWhole(const nlohmann::json& value, const std::string& name);

// A JSON number whose value is whole and that the type holds, in whatever form (1415, 1415.0,
// 1.415e3); none for anything else, booleans and text included.
template <typename Integer>
std::optional<Integer> wholeNumberOf(const nlohmann::json& value) {
  static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
  if (value.is_number_float()) return Variant(value.get<double>()).toWhole<Integer>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<nlohmann::json::number_unsigned_t>();
    if (std::in_range<Integer>(number)) return static_cast<Integer>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<nlohmann::json::number_integer_t>();
    if (std::in_range<Integer>(number)) return static_cast<Integer>(number);
  }
  return std::nullopt;
}

// Any JSON number that is whole, in whatever form the sender wrote it (100, 100.0 and 1e2 are
// one number), or a boolean (true is 1). A number the type cannot hold raises the library's
// out_of_range 406 ("number out of range for "<name>": <number>"), one with a fraction its
// out_of_range 406 too ("number not whole for "<name>": <number>"); anything else its
// type_error ("type must be number, but is ...").
template <typename Integer>
Integer integerOf(const nlohmann::json& value, const std::string& name) {
  static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) return value.get<Integer>();  // the library's type_error
  if (const auto whole = wholeNumberOf<Integer>(value)) return *whole;
  if (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>())
    throwNumberNotWhole(value, name);
  throwNumberOutOfRange(value, name);
}

}  // namespace LinuxLib
