#pragma once
// The result texts of the MIFARE SAM and the QJ SAM: both report ISO 7816 status words and
// the same link codes 0xFF01-0xFF08, and give a code in the same form.

#include <cstdint>
#include <map>
#include <string>

namespace NFC {

using SamErrorTexts = std::map<uint32_t, const char*>;

// The meaning of `code` from `own`, else from the texts both SAMs share; nullptr when neither
// knows it.
const char* samErrorMeaning(uint32_t code, const SamErrorTexts& own);

// "(6a82) Key Version not found.": the code in lower-case hex, at least four digits, then its
// meaning, else "Unknown error code.".
std::string samErrorText(uint32_t code, const SamErrorTexts& own);

}  // namespace NFC
