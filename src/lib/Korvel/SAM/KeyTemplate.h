#pragma once
// A key template: a master key, a salt and the key lists of one or more SAMs, from which
// the key tool makes one key-store file per SAM. The file is a JSON object with the
// members "masterKey" (text, see normalizeKey), "salt" (text) and "sams" (optional: an
// object with a key list per SAM name, in any JSON key form).

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "Korvel/SAM/KeyStore.h"

namespace KST {

struct Template {
  std::string name;  // the path without its file name's extension
  std::vector<uint8_t> masterKey;
  std::string salt;
  std::map<std::string, RFID::KeyStore> sams;
};

// Reads the template text into the record. Syntax errors raise std::invalid_argument with
// their line and column only (the parser's own message quotes the text, which may hold
// key bytes); wrong member types, missing members and malformed keys raise the JSON
// library's or the key decoder's exceptions. Only std::exception kinds leave it.
void parseTemplate(const std::string& text, const std::string& path, Template& out);

// Reads and parses the file; on any failure writes "ERROR: Could not parse JSON file : "
// and the reason to err and returns false.
bool readTemplate(const std::string& path, Template& out, std::ostream& err);

}  // namespace KST
