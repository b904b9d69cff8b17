/*
 * Keeps an enabled or disabled flag for each SAM slot as a line of '1' and '0' characters in a
 * file, with a copy in memory guarded by a mutex. Reading fills the copy and falls back to all
 * enabled when the file gives nothing usable; an owner then also writes that default out. An
 * update goes to the file first and reaches memory only if the write worked, while remember()
 * touches memory alone. Queries are answered from memory, so until a read they report every slot
 * as enabled.
 */
#include "Korvel/SAM/SAMStatusFile.h"

#include <fstream>
#include <iterator>

#include "core/AtomicFile.h"
#include "core/Log.h"

namespace RFID {

using LinuxLib::Log;

namespace {

// Parentheses matter: they give Slots copies of '1', while braces would make a string of two
// characters.
const std::string kAllEnabled(SAMStatusFile::Slots, '1');
constexpr const char* kStatusFilePrefix = "[SAMManager] ";

}  // namespace

SAMStatusFile::SAMStatusFile(std::string path) : m_path(std::move(path)), m_flags(kAllEnabled) {}

// An empty result means no usable flags; exists tells a file that could not be opened from one
// with bad content. Takes no lock itself, so callers hold m_mutex.
std::string SAMStatusFile::readFlags(bool& exists) const {
  std::ifstream in(m_path, std::ios::binary);
  exists = in.is_open();
  if (!exists) return {};
  std::string line;
  std::getline(in, line);
  if (in.bad()) {
    Log::error("%sINTERNAL ERROR - FAILED TO READ statuses from 'SAMstatuses' FILE! ===> Starting with deafult "
               "status 'enabled'", kStatusFilePrefix);
    return {};
  }
  // Only a short line is refused. Extra characters, such as a trailing carriage return, are cut
  // off below.
  if (line.size() < static_cast<std::size_t>(Slots)) {
    Log::error("%sINTERNAL ERROR - statuses found in 'SAMstatuses' file was: %d. Should be: %d ===> Starting with "
               "deafult status 'enabled'", kStatusFilePrefix, static_cast<int>(line.size()), Slots);
    return {};
  }
  return line.substr(0, Slots);
}

bool SAMStatusFile::write(const std::string& flags) const {
  const LinuxLib::AtomicFile::Outcome outcome = LinuxLib::AtomicFile::write(m_path, flags);
  if (!outcome.written) Log::error("%sCould not write '%s': %s", kStatusFilePrefix, m_path.c_str(), outcome.error.c_str());
  return outcome.written;
}

void SAMStatusFile::readOnce(bool owner) {
  {
    // The inner block releases the mutex before read() locks it again.
    std::lock_guard lock(m_mutex);
    if (m_read) return;
  }
  read(owner);
}

void SAMStatusFile::read(bool owner) {
  std::lock_guard lock(m_mutex);
  // Set before the outcome is known, so readOnce() does not retry after a failure; a direct read()
  // still does.
  m_read = true;
  m_flags = kAllEnabled;
  bool exists = false;
  const std::string flags = readFlags(exists);
  if (!flags.empty()) {
    m_flags = flags;
    Log::info("%s'SAMstatuses' file successfully read: %s", kStatusFilePrefix, flags.c_str());
    return;
  }
  if (!owner) {
    if (!exists) Log::info("%sStatus file will be initialized from reader with local SAMs", kStatusFilePrefix);
    return;
  }
  // Reached for a damaged or short file as well as a missing one, so the owner replaces either
  // with the default.
  if (!write(kAllEnabled)) Log::error("%sINTERNAL ERROR - FAILED TO INIT 'SAMstatuses' FILE!", kStatusFilePrefix);
}

void SAMStatusFile::remember(int slot, bool enabled) {
  if (!hasFlag(slot)) return;
  std::lock_guard lock(m_mutex);
  if (m_flags.size() == Slots) m_flags[static_cast<std::size_t>(slot)] = enabled ? '1' : '0';
}

bool SAMStatusFile::update(int slot, bool enabled) {
  if (!hasFlag(slot)) {
    Log::error("%sINTERNAL ERROR - Received slot: %d > MAX slots: %d", kStatusFilePrefix, slot, Slots);
    return false;
  }
  std::lock_guard lock(m_mutex);
  bool exists = false;
  // Starts from the file rather than m_flags, so values only remembered in memory are not saved
  // along. With "1111", disabling slot 2 writes "1101".
  std::string flags = readFlags(exists);
  if (!exists) {
    Log::error("%sINTERNAL ERROR - CAN NOT OPEN 'SAMstatuses' FILE!", kStatusFilePrefix);
    return false;
  }
  if (flags.empty()) {
    Log::error("%sINTERNAL ERROR - Can not read status values from 'SAMstatuses' file!", kStatusFilePrefix);
    return false;
  }
  flags[static_cast<std::size_t>(slot)] = enabled ? '1' : '0';
  if (!write(flags)) {
    Log::error("%sINTERNAL ERROR - Can not write status value to 'SAMstatuses' file!", kStatusFilePrefix);
    return false;
  }
  m_flags[static_cast<std::size_t>(slot)] = flags[static_cast<std::size_t>(slot)];
  return true;
}

bool SAMStatusFile::isEnabled(int slot) const {
  if (!hasFlag(slot)) return true;
  std::lock_guard lock(m_mutex);
  // The characters are not checked on reading, so anything other than '0' counts as enabled.
  return m_flags[static_cast<std::size_t>(slot)] != '0';
}

std::string SAMStatusFile::flags() const {
  std::lock_guard lock(m_mutex);
  return m_flags;
}

}  // namespace RFID
