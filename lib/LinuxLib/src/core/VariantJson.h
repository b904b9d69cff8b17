#pragma once
// The fixed mapping between variants and JSON values that the variant map and the settings
// store share, with the depth limit that keeps hostile documents from exhausting the stack
// (the JSON library dumps and compares recursively).

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "core/Variant.h"

namespace LinuxLib {

class VariantMap;

class VariantJson {
 public:
  // Most levels a document or a path key may have; records use a handful.
  static constexpr std::size_t maxDepth = 256;

  enum class Arrays { WithSize, WithoutSize };

  // The JSON value of one variant. A String starting with "{" that holds a JSON object
  // becomes that object, unless a member name could not be a key part (see flatten); any
  // other text, unparsable ones included, stays a string.
  static nlohmann::json toJson(const Variant& value);

  // Parses a whole text. Syntax errors and numbers beyond the double range raise the
  // library's parse_error, nesting deeper than maxDepth raises std::invalid_argument.
  static nlohmann::json parse(const std::string& text);
  // As parse, for texts that may hold passwords or key bytes: every failure raises
  // std::invalid_argument, a syntax error naming only its place ("syntax error at line 3,
  // column 11"), never the parser's excerpt of the text.
  static nlohmann::json parseConfidential(const std::string& text);

  // Adds the JSON value to the map as "/" path keys, without clearing the map first.
  // WithSize also stores each array's length under its "_size" key. A member name that is
  // empty or holds "/" raises std::invalid_argument: it would read back as another structure.
  static void flatten(const nlohmann::json& json, VariantMap& into, Arrays arrays);

  // Raises std::invalid_argument for a key of more than maxDepth levels.
  static void checkDepth(std::size_t levels, const std::string& key);
};

}  // namespace LinuxLib
