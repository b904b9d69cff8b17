#pragma once
// Where the ticket verification key is found: the first of a list of directories that holds
// the file. The list is a setting, since whoever can write a directory early in the list can
// make forged tickets verify; "~" at the start of a directory is the user's home ($HOME; the
// directory is skipped when it is unset). A key file, or a directory holding it, that group or
// others may write, or that neither root nor this process's user owns, is refused with a
// warning and the search goes on.

#include <cstdint>
#include <string>
#include <vector>

namespace ZelLUC {

class KeyFile {
 public:
  static std::vector<std::string> defaultDirectories();
  static void setDirectories(const std::vector<std::string>& directories);
  static std::vector<std::string> directories();

  // The Base64-decoded content of the key file `name` (a name holding "/" is taken as a
  // path), empty when no acceptable file is found. The path used is logged.
  static std::vector<uint8_t> read(const std::string& name);
};

}  // namespace ZelLUC
