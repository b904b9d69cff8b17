#include "core/VariantJson.h"

#include <algorithm>
#include <stdexcept>

#include "core/VariantMap.h"

namespace LinuxLib {

using json = nlohmann::json;

namespace {

std::invalid_argument tooDeep() {
  return std::invalid_argument("JSON nested deeper than " + std::to_string(VariantJson::maxDepth) +
                               " levels");
}

std::string shortened(const std::string& text) {
  constexpr std::size_t shown = 64;
  return text.size() <= shown ? text : text.substr(0, shown) + "...";
}

// A member name becomes one part of a path key. A name holding "/" would read back as
// several levels and an empty one as none, so the map would come back as another structure.
bool fitsOneKeyPart(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos;
}

bool allNamesFit(const json& value) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      if (!fitsOneKeyPart(name) || !allNamesFit(member)) return false;
  } else if (value.is_array()) {
    for (const json& element : value)
      if (!allNamesFit(element)) return false;
  }
  return true;
}

// Where the parser stopped, as "line L, column C" of the text (both from 1).
std::string placeOf(const std::string& text, std::size_t byte) {
  const std::size_t index = std::min(byte, text.size()) == 0 ? 0 : std::min(byte, text.size()) - 1;
  const auto begin = text.begin();
  const auto line = 1 + std::count(begin, begin + static_cast<std::ptrdiff_t>(index), '\n');
  const std::size_t lineStart = index == 0 ? std::string::npos : text.rfind('\n', index - 1);
  const std::size_t column = lineStart == std::string::npos ? index + 1 : index - lineStart;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

class Flattener {
 public:
  Flattener(VariantMap& into, VariantJson::Arrays arrays)
      : m_into(into), m_withSize(arrays == VariantJson::Arrays::WithSize) {}

  void root(const json& value) {
    switch (value.type()) {
      case json::value_t::object:
        members(value, 0);
        break;
      case json::value_t::array:
        elements(value, 0);
        break;
      case json::value_t::null:
        break;
      default:
        m_into[m_key] = leaf(value);
    }
  }

 private:
  // m_key holds the path of the current level; each step appends one part and cuts it again.
  void item(const std::string& part, const json& value, std::size_t depth) {
    if (depth > VariantJson::maxDepth) throw tooDeep();
    const std::size_t keep = m_key.size();
    if (depth > 1) m_key += '/';
    m_key += part;
    if (value.is_object()) {
      members(value, depth);
    } else if (value.is_array()) {
      elements(value, depth);
    } else {
      m_into[m_key] = leaf(value);
    }
    m_key.resize(keep);
  }

  void members(const json& object, std::size_t depth) {
    for (const auto& [name, value] : object.items()) {
      if (!fitsOneKeyPart(name))
        throw std::invalid_argument("JSON member name '" + shortened(name) +
                                    "' is empty or holds '/', which separates key levels");
      item(name, value, depth + 1);
    }
  }

  void elements(const json& array, std::size_t depth) {
    if (m_withSize) m_into[depth == 0 ? "_size" : m_key + "/_size"] = static_cast<unsigned int>(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) item(std::to_string(i), array[i], depth + 1);
  }

  static Variant leaf(const json& value) {
    switch (value.type()) {
      case json::value_t::string:
        return Variant(value.get_ref<const std::string&>());
      case json::value_t::boolean:
        return Variant(value.get<bool>());
      case json::value_t::number_integer:
        return Variant(static_cast<long long>(value.get<json::number_integer_t>()));
      case json::value_t::number_unsigned:
        return Variant(static_cast<unsigned long long>(value.get<json::number_unsigned_t>()));
      case json::value_t::number_float:
        return Variant(value.get<double>());
      default:
        return Variant();
    }
  }

  VariantMap& m_into;
  const bool m_withSize;
  std::string m_key;
};

}  // namespace

json VariantJson::toJson(const Variant& value) {
  const std::string text = value.toString();
  switch (value.type()) {
    case Variant::Null:
      return nullptr;
    case Variant::String:
      if (!text.empty() && text.front() == '{') {
        try {
          json object = parse(text);
          if (allNamesFit(object)) return object;
        } catch (const json::parse_error&) {
        } catch (const std::invalid_argument&) {
        }
      }
      return text;
    case Variant::Int:
      return static_cast<json::number_integer_t>(value.toInt64());
    case Variant::UInt:
      return static_cast<json::number_unsigned_t>(value.toUInt64());
    case Variant::Double:
      return value.toDouble();
    case Variant::Bool:
      return value.toBool();
    case Variant::Map:
      return parse(text);
  }
  throw std::invalid_argument("Variant of unknown type " + std::to_string(static_cast<int>(value.type())));
}

json VariantJson::parse(const std::string& text) {
  json value;
  try {
    value = json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (static_cast<std::size_t>(depth) > maxDepth) throw tooDeep();
      return true;
    });
  } catch (const json::out_of_range& e) {
    // The library reports a number beyond the double range (1e400) as out_of_range 406;
    // for callers it is malformed input like any other.
    const std::string what = e.what();
    const std::size_t tag = what.find("] ");
    throw json::parse_error::create(101, 0, tag == std::string::npos ? what : what.substr(tag + 2), nullptr);
  }
  // The library's reader takes a NUL byte for the end of the text, so a document followed by
  // one and anything after it would pass for the document alone. No JSON text holds one.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos)
    throw json::parse_error::create(101, nul + 1, "syntax error: a NUL byte in the text", nullptr);
  return value;
}

json VariantJson::parseConfidential(const std::string& text) {
  try {
    return parse(text);
  } catch (const json::parse_error& e) {
    // Byte 0: no place known, as for a number beyond the double range.
    if (e.byte == 0) throw std::invalid_argument("a number too large for JSON");
    throw std::invalid_argument("syntax error at " + placeOf(text, e.byte));
  }
}

void VariantJson::flatten(const json& value, VariantMap& into, Arrays arrays) {
  Flattener(into, arrays).root(value);
}

void VariantJson::checkDepth(std::size_t levels, const std::string& key) {
  if (levels > maxDepth)
    throw std::invalid_argument("Key of more than " + std::to_string(maxDepth) + " levels: '" +
                                shortened(key) + "'");
}

}  // namespace LinuxLib
