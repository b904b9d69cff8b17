#include "Korvel/SAM/KeyTemplate.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>

#include "Korvel/SAM/KeyDerivation.h"
#include "core/Utils.h"
#include "core/VariantJson.h"

namespace KST {

using json = nlohmann::json;

namespace {

constexpr int masterKeyLength = 16;

// Where the parser stopped, as "line L, column C" of the text (both from 1).
std::string positionOf(const std::string& text, std::size_t byte) {
  const std::size_t index = std::min(byte, text.size()) == 0 ? 0 : std::min(byte, text.size()) - 1;
  const auto begin = text.begin();
  const auto line = 1 + std::count(begin, begin + static_cast<std::ptrdiff_t>(index), '\n');
  const std::size_t lineStart = index == 0 ? std::string::npos : text.rfind('\n', index - 1);
  const std::size_t column = lineStart == std::string::npos ? index + 1 : index - lineStart;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

json parseJson(const std::string& text) {
  try {
    return LinuxLib::VariantJson::parse(text);
  } catch (const json::parse_error& e) {
    // Byte 0: no place known, as for a number beyond the double range.
    if (e.byte == 0) throw std::invalid_argument("a number too large for JSON");
    throw std::invalid_argument("syntax error at " + positionOf(text, e.byte));
  }
}

}  // namespace

void parseTemplate(const std::string& text, const std::string& path, Template& out) {
  const json document = parseJson(text);
  out.name = LinuxLib::Utils::changeFileExt(path, "");
  out.masterKey = normalizeKey(document.at("masterKey").get<std::string>(), masterKeyLength);
  out.salt = document.at("salt").get<std::string>();
  const auto sams = document.find("sams");
  if (sams == document.end()) return;
  if (!sams->is_object()) throw std::invalid_argument("\"sams\" must be an object of key lists");
  for (const auto& [samName, keys] : sams->items()) out.sams[samName].fromJson(keys);
}

bool readTemplate(const std::string& path, Template& out, std::ostream& err) {
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open '" + path + "'");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    parseTemplate(text, path, out);
    return true;
  } catch (const std::exception& e) {
    err << "ERROR: Could not parse JSON file : " << e.what() << std::endl;
    return false;
  }
}

}  // namespace KST
