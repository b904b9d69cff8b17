#pragma once
// The enabled flags of SAM slots 0 to 9 and their file: ten characters, '1' enabled and '0'
// disabled, no terminator (text after the tenth character is ignored). Any character other
// than '0' reads as enabled. Only a device with local SAMs owns the file; others keep the
// flags in memory only.
//
// The file is replaced whole (scratch file, fsync, rename, mode 0600), so a crash never leaves
// it short; a file shorter than ten characters counts as unreadable and gives all slots
// enabled. Thread-safe: the card manager's thread and the remote-SAM callback thread both
// set flags.

#include <mutex>
#include <string>

namespace RFID {

class SAMStatusFile {
 public:
  static constexpr int Slots = 10;

  explicit SAMStatusFile(std::string path = "SAMstatuses");
  SAMStatusFile(const SAMStatusFile&) = delete;
  SAMStatusFile& operator=(const SAMStatusFile&) = delete;

  // All slots enabled, then the file's flags when it holds ten characters. An owner writes
  // "1111111111" when the file is missing, unreadable or short.
  void read(bool owner);
  // `read` the first time only: the flags outlive the managers that use them.
  void readOnce(bool owner);
  // Rewrites the slot's character in the file and then in memory; false (both unchanged)
  // for a slot outside 0 to 9 or a file that cannot be read or written.
  bool update(int slot, bool enabled);
  // Sets the flag in memory only (the flags a SAM server reports); nothing for a slot
  // outside 0 to 9.
  void remember(int slot, bool enabled);
  // Slots outside 0 to 9 have no flag and count as enabled.
  bool isEnabled(int slot) const;
  bool hasFlag(int slot) const { return slot >= 0 && slot < Slots; }
  std::string flags() const;

 private:
  // The first ten characters of the file, or empty (logged) when it has fewer or cannot be read.
  std::string readFlags(bool& exists) const;
  bool write(const std::string& flags) const;

  const std::string m_path;
  mutable std::mutex m_mutex;
  std::string m_flags;
  bool m_read = false;
};

}  // namespace RFID
