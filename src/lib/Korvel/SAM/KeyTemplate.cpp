/*
 * Reads a JSON key template into a Template: name, master key, salt and one key store for each
 * SAM. readTemplate reads the file, passes its text to parseTemplate and turns any standard
 * exception into a message on err and a false result. The fields are filled one after another, so
 * after a failure the output may be partly filled.
 */
#include "Korvel/SAM/KeyTemplate.h"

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

}  // namespace

void parseTemplate(const std::string& text, const std::string& path, Template& out) {
  const json document = LinuxLib::VariantJson::parseConfidential(text);
  out.name = LinuxLib::Utils::changeFileExt(path, "");
  // at() throws when the member is missing, so masterKey and salt are required, while "sams" may
  // be absent.
  out.masterKey = normalizeKey(document.at("masterKey").get<std::string>(), masterKeyLength);
  out.salt = document.at("salt").get<std::string>();
  const auto sams = document.find("sams");
  if (sams == document.end()) return;
  if (!sams->is_object()) throw std::invalid_argument("\"sams\" must be an object of key lists");
  // operator[] creates the store for a name on first use, even when its list holds no keys.
  for (const auto& [samName, keys] : sams->items()) out.sams[samName].fromJson(keys);
}

bool readTemplate(const std::string& path, Template& out, std::ostream& err) {
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open '" + path + "'");
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    parseTemplate(text, path, out);
    return true;
  } catch (const std::exception& e) {
    err << "ERROR: Could not parse JSON file : " << e.what() << std::endl;
    return false;
  }
}

}  // namespace KST
