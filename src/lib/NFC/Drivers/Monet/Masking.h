#pragma once
// Card data (tokens, card numbers, trip data) reach the log only masked, at Debug level.

#include <string>

namespace MonetReader {

// All but the last four characters replaced by '*'; a text of four or fewer is fully masked.
std::string masked(const std::string& text);

}  // namespace MonetReader
