/*
 * Keeps shared key objects in a map by id and moves them between memory and CSV, JSON or
 * enciphered DAT files. Saving lets formOf pick the form, has content build the whole text and
 * then makes one atomic write. Loading reads the whole file and hands it to loadContent, which
 * parses it by the same form and files each key through add, beside the keys already held. The
 * cipher key is one mutex-guarded value for the process, so setSecret has to come before the first
 * DAT save or load.
 */
#include "Korvel/SAM/KeyStore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/String.h"
#include "core/TDES.h"
#include "core/Utils.h"
#include "core/VariantJson.h"

namespace RFID {

using LinuxLib::Log;
using LinuxLib::String;
using LinuxLib::Utils;
using json = nlohmann::json;

namespace {

const char* const separator = ":";
constexpr std::size_t secretSize = 24;
constexpr std::size_t blockSize = 8;

// The key-store key every device and the key tool share until a per-device one is
// configured; files made under it by earlier runs stay readable.
constexpr std::array<uint8_t, secretSize> builtInSecret = {0x39, 0x58, 0x7a, 0xa7, 0x0c, 0x13, 0x0c, 0x1d,
                                                           0x83, 0x3c, 0xf5, 0x74, 0x62, 0x99, 0x50, 0xd9,
                                                           0xe0, 0xf4, 0xd0, 0xdd, 0x2d, 0x5a, 0x14, 0x4e};

// Set once at start-up, read by every save and load.
class Secret {
 public:
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe, so no start-up order has to be kept.
  static Secret& instance() {
    static Secret secret;
    return secret;
  }
  void set(const KeyStore::Bytes& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The old bytes are wiped before the assignment, which may free or overwrite their buffer.
    OPENSSL_cleanse(m_value.data(), m_value.size());
    m_value = value;
    // The flag records that a key was set; the bytes are not compared with the built-in ones.
    m_builtIn = false;
  }
  // Returns a copy, so that the lock is not held while enciphering. The caller has to wipe it, as
  // encrypt and decrypt do.
  KeyStore::Bytes get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value;
  }
  bool builtIn() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_builtIn;
  }

 private:
  mutable std::mutex m_mutex;
  KeyStore::Bytes m_value{builtInSecret.begin(), builtInSecret.end()};
  bool m_builtIn = true;
};

// Key text held for a moment: wiped whichever way the scope ends.
class WipedText {
 public:
  // With no constructor the class stays an aggregate, so WipedText{expression} fills the text
  // directly.
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

const char* const notAKeyStore = "wrong key-store secret, or not a key-store file";

// The length of the CSV text in a deciphered DAT file, or nothing when the bytes are not what
// save writes: the text, which holds no zero byte and ends in a line end, then fewer than 8
// zero bytes of fill; every line of it a key line (blank lines, which a load skips, aside).
// Bytes deciphered under another key all but never are.
std::optional<std::size_t> keyStoreTextLength(const std::string& plain) {
  // With no byte other than zero the search gives npos, and npos + 1 wraps round to 0, which the
  // next test refuses.
  const std::size_t length = plain.find_last_not_of('\0') + 1;  // 0 when all are zero
  // A text of 61 bytes is filled to 64: the fill is 3 and passes. The same text in 72 bytes would
  // leave 11 and be refused, since save never adds a whole block of fill.
  if (length == 0 || plain.size() - length >= blockSize || plain[length - 1] != '\n' ||
      plain.find('\0') < length)
    return std::nullopt;
  for (std::size_t start = 0; start < length;) {
    const std::size_t end = std::min(plain.find('\n', start), length);
    // substr copies key text, so the copy is held in a WipedText and wiped before the next line is
    // taken.
    const WipedText line{plain.substr(start, end - start)};
    if (!line.text.empty() && !Key::isKeyLine(line.text, separator)) return std::nullopt;
    start = end + 1;
  }
  return length;
}

void warnIfBuiltInSecret(const std::string& path) {
  if (Secret::instance().builtIn())
    Log::warning(
        "[KeyStore] WARNING: '%s' is enciphered under the built-in key-store key; configure a "
        "per-device key",
        path.c_str());
}

}  // namespace

KeyStore::KeyStore(const std::string& path) {
  load(path);
}

void KeyStore::setSecret(const Bytes& secret) {
  // Three-key triple DES takes three keys of 8 bytes each. The message gives the length only,
  // never the bytes.
  if (secret.size() != secretSize)
    throw std::invalid_argument("the key-store key must have 24 bytes, not " + std::to_string(secret.size()));
  Secret::instance().set(secret);
}

bool KeyStore::usesBuiltInSecret() {
  return Secret::instance().builtIn();
}

std::shared_ptr<Key> KeyStore::find(const std::string& id) const {
  const auto found = m_keys.find(id);
  return found == m_keys.end() ? nullptr : found->second;
}

std::shared_ptr<Key> KeyStore::at(int position) const {
  // Positions are not indexed and need not be unique, so this walks the map until the first match.
  for (const auto& [id, key] : m_keys)
    if (key->position() == position) return key;
  return nullptr;
}

std::vector<std::string> KeyStore::ids() const {
  std::vector<std::string> result;
  result.reserve(m_keys.size());
  for (const auto& entry : m_keys) result.push_back(entry.first);
  return result;
}

std::vector<std::shared_ptr<Key>> KeyStore::keys() const {
  std::vector<std::shared_ptr<Key>> result;
  result.reserve(m_keys.size());
  for (const auto& entry : m_keys) result.push_back(entry.second);
  // Keys of one position in the order of their ids, as the store holds them.
  std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
    return std::pair(a->position(), a->id()) < std::pair(b->position(), b->id());
  });
  return result;
}

std::shared_ptr<Key> KeyStore::next(const std::shared_ptr<Key>& key) const {
  const auto ordered = keys();
  // Pointers are compared, not contents: another Key object with the same id and position is not
  // found. Each call sorts the store anew, so for a walk over all keys one call of keys() is
  // cheaper.
  const auto found = std::find(ordered.begin(), ordered.end(), key);
  if (found == ordered.end() || std::next(found) == ordered.end()) return nullptr;
  return *std::next(found);
}

KeyStore KeyStore::findAny(const char* pattern) const {
  KeyStore found;
  // The new store shares the key objects; a change made to a key through it shows in this store
  // too.
  for (const auto& [id, key] : m_keys)
    if (Utils::match(id, pattern)) found.m_keys.emplace(id, key);
  return found;
}

void KeyStore::add(const std::shared_ptr<Key>& key) {
  // The map keeps its own copy of the id. A later setId on the shared object does not move the
  // entry, so find still answers to the old id while toCSV and the tables show the new one.
  if (key) m_keys[key->id()] = key;
}

void KeyStore::add(const std::string& id, const std::shared_ptr<Key>& key) {
  if (!key) return;
  // If the object is already filed here under another id, that entry stays; remove it first when a
  // true rename is meant.
  key->setId(id);
  add(key);
}

void KeyStore::remove(const std::string& id) {
  m_keys.erase(id);
}

void KeyStore::remove(const std::vector<std::string>& ids) {
  for (const auto& id : ids) remove(id);
}

std::string KeyStore::toCSV() const {
  std::string text;
  for (const auto& entry : m_keys) text += entry.second->toCSV(separator) + "\n";
  return text;
}

KeyStore& KeyStore::fromCSV(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto key = Key::fromCSV(line, separator);
    if (!key) {
      // This drops keys held before the call as well as those just read. loadContent reports the
      // failure by finding the store empty.
      m_keys.clear();
      break;
    }
    add(key);
  }
  return *this;
}

json KeyStore::toJson(bool showKeys) const {
  // The first push_back turns the null value into an array.
  json array;  // null while there is no key
  for (const auto& entry : m_keys) array.push_back(entry.second->toJson(showKeys, 2));
  return array;
}

KeyStore& KeyStore::fromJson(const json& value) {
  if (value.is_array() || value.is_object()) {
    // Iterating over an object yields its member values, so the member names are dropped and each
    // id comes from the key value itself. An object is therefore always taken as a container,
    // never as a single key.
    for (const auto& element : value) add(Key::fromJson(element));
  } else if (!value.is_null()) {
    add(Key::fromJson(value));
  }
  return *this;
}

std::string KeyStore::toString() const {
  const std::string line =
      "+-----+-----------+----+----+----+--------+----------+----------+-----------+----------+------+-------"
      "-"
      "+---------------+-----------------+";
  std::string table =
      line + "\n" +
      "|   # | ID        | Va | Vb | Vc | DF_AID | DF_KeyNo | KeyNoCEK | KeyVerCEK | RefNoKUC |  SET "
      "| ExtSET | Key Class     | Key Type        |\n" +
      line + "\n";
  for (const auto& key : keys()) {
    const auto e = key->entry();
    // The column widths repeat those of the heading and the rule lines above, so change them
    // together. %-9s is only a minimum: a longer id pushes the rest of its row to the right.
    table += String::format(
        "| %3d | %-9s | %02x | %02x | %02x | %06x | % 8d | % 8d | % 9d | % 8d | %04x |     %02x | %-13s | "
        "%-15s |\n",
        key->position(), key->id().c_str(), e.verA, e.verB, e.verC, e.dfAID, e.dfKeyNo, e.keyNoCEK, e.keyVCEK,
        e.refNoKUC, e.SET, e.extSET, e.keyClass().c_str(), e.keyType().c_str());
  }
  return table + line;
}

void KeyStore::print() const {
  Log::info("[KeyStore] Key entries :\n%s", toString().c_str());
}

std::string KeyStore::dumpKeys() const {
  const std::string line =
      "+-----+-----------+----------------------------------+----------------------------------+-------------"
      "--"
      "-------------------+";
  std::string table =
      line + "\n" +
      "|   # | ID        | Key A                            | Key B                            | "
      "Key C                            |\n" +
      line + "\n";
  for (const auto& key : keys()) {
    // A column of 32 characters fits 16 bytes in hex; a 24-byte key takes 48 and widens its row.
    table +=
        String::format("| %3d | %-9s | %-32s | %-32s | %-32s |\n", key->position(), key->id().c_str(),
                       String::toHex(key->data(Key::A)).c_str(), String::toHex(key->data(Key::B)).c_str(),
                       String::toHex(key->data(Key::C)).c_str());
  }
  return table + line;
}

const char* KeyStore::formName(Form form) {
  // There is no default case, so a compiler can warn when a new Form value is not handled.
  switch (form) {
    case Form::CSV:
      return "CSV";
    case Form::JSON:
      return "JSON";
    case Form::DAT:
      break;
  }
  return "DAT";
}

// Saving and loading both choose the form here, so a file renamed to another extension is read as
// another form. "keys.JSON" counts as DAT, because case matters.
KeyStore::Form KeyStore::formOf(const std::string& path) {
  const std::string extension = Utils::getFileExtension(path);
  if (extension == ".csv") return Form::CSV;
  if (extension == ".json") return Form::JSON;
  return Form::DAT;
}

std::string KeyStore::nameFromFile(const std::string& path) {
  const std::string file = Utils::getFilenameFromFilepath(path);
  // Only the last extension goes: "store.v2.json" becomes "store.v2". Without a dot rfind gives
  // npos, and substr then returns the whole name.
  return file.substr(0, file.rfind('.'));
}

std::string KeyStore::encrypt(const std::string& plain) {
  Bytes secret = Secret::instance().get();
  Bytes cipher;
  // The fill up to a whole block is zero bytes, and its count is not stored. Loading can cut it
  // off again only because the CSV text itself holds no zero byte, which save makes sure of for
  // the ids.
  LinuxLib::TDES::encryptECB(secret, plain, cipher);
  OPENSSL_cleanse(secret.data(), secret.size());
  return std::string(cipher.begin(), cipher.end());
}

std::string KeyStore::decrypt(const std::string& cipher) {
  Bytes secret = Secret::instance().get();
  Bytes plain;
  LinuxLib::TDES::decryptECB(secret, Bytes(cipher.begin(), cipher.end()), plain);
  OPENSSL_cleanse(secret.data(), secret.size());
  std::string text(plain.begin(), plain.end());
  // The byte buffer is wiped here, but the returned text still holds key values; the caller wipes
  // it, as loadContent does with a WipedText.
  OPENSSL_cleanse(plain.data(), plain.size());
  return text;
}

std::string KeyStore::content(Form form) const {
  switch (form) {
    case Form::CSV:
      return toCSV();
    case Form::JSON:
      // Key values have to be written in full, since the "********" shown for hidden ones could
      // not be read back.
      return toJson(true).dump(4);
    case Form::DAT:
      break;
  }
  const WipedText plain{toCSV()};
  // No keys give an empty result instead of ciphertext, which lets save see that there is nothing
  // to write.
  return plain.text.empty() ? std::string() : encrypt(plain.text);
}

bool KeyStore::save(const std::string& path) {
  const Form form = formOf(path);
  Log::debug("[KeyStore] Saving to %s file : %s", formName(form), path.c_str());
  // A line holds its id as it is: one with the separator, a line end or a zero byte would make
  // a file that loads as no key at all.
  const std::string unwritable = separator + std::string("\n\0", 2);
  // The explicit length 2 above keeps the zero byte in the set, as a plain literal would end
  // before it. An id "a:b" would turn the 15 fields of its line into 16, and on loading that line
  // would empty the store.
  if (form != Form::JSON)
    for (const auto& entry : m_keys)
      if (entry.second->id().find_first_of(unwritable) != std::string::npos) {
        Log::error("[KeyStore] ERROR: could not save file '%s'. A key id holds ':', a line end or a zero byte, "
                   "which only the JSON form can hold.",
                   path.c_str());
        return false;
      }
  WipedText content;
  try {
    // The local variable hides the method of the same name, hence this->.
    content.text = this->content(form);
  } catch (const nlohmann::json::exception& e) {
    // An id read from a line may hold bytes that are not UTF-8; JSON cannot carry them.
    Log::error("[KeyStore] ERROR: could not save file '%s'. %s", path.c_str(), e.what());
    return false;
  }
  const std::string& text = content.text;
  if (text.empty()) {
    Log::warning("[KeyStore] WARNING: no keys to save to '%s'.", path.c_str());
    return false;
  }
  if (form == Form::DAT) warnIfBuiltInSecret(path);
  // Every check and the enciphering come before this call, so an earlier failure has not touched
  // the file on disk.
  const auto outcome = LinuxLib::AtomicFile::write(path, text);
  for (const std::string& stale : outcome.removedScratchFiles)
    Log::warning("[KeyStore] WARNING: removed '%s', left by an interrupted save", stale.c_str());
  if (!outcome.written) {
    Log::error("[KeyStore] ERROR: could not save file '%s'. %s", path.c_str(), outcome.error.c_str());
    return false;
  }
  // The store takes the file's name only after a successful write; loadContent sets it before
  // parsing, so there it changes even when the load fails.
  m_name = nameFromFile(path);
  return true;
}

// Returning false lets a caller record the cause and leave in one statement.
bool KeyStore::failLoad(std::string cause) {
  m_loadError = std::move(cause);
  return false;
}

bool KeyStore::load(const std::string& path) {
  m_loadError.clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // errno is read before the log call, which may change it.
    const std::string cause = std::strerror(errno);
    Log::warning("[KeyStore] WARNING: could not load SAM Key Store file '%s'.", path.c_str());
    return failLoad("cannot open it: " + cause);
  }
  WipedText content;
  std::string& text = content.text;
  try {
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {  // a directory, an I/O error
    Log::error("[KeyStore] ERROR: could not read file '%s': %s", path.c_str(), e.what());
    return failLoad("cannot read it");
  }
  if (text.empty()) {
    Log::error("[KeyStore] ERROR: Empty file '%s'.", path.c_str());
    return failLoad("the file is empty");
  }
  return loadContent(path, text);
}

bool KeyStore::loadContent(const std::string& path, const std::string& content) {
  // Cleared here too, because loadContent can be called without load.
  m_loadError.clear();
  const Form form = formOf(path);
  m_name = nameFromFile(path);
  Log::debug("[KeyStore] Loading from %s file : %s", formName(form), path.c_str());
  switch (form) {
    case Form::CSV:
      fromCSV(content);
      break;
    case Form::JSON: {
      json value;
      try {
        value = LinuxLib::VariantJson::parse(content);
      } catch (const std::exception&) {
        // The parser's message quotes the text, which holds key values.
        Log::error("[KeyStore] ERROR: JSON parse error in '%s'", path.c_str());
        return failLoad("not JSON");
      }
      // This stands outside the try block, so exceptions about a malformed key reach the caller;
      // only a text that is not JSON becomes a failed load.
      fromJson(value);
      break;
    }
    case Form::DAT: {
      // The cipher works on whole blocks of 8 bytes: 20 bytes leave a remainder of 4 and are
      // refused before any deciphering.
      if (content.size() % blockSize != 0) {
        Log::error("[KeyStore] ERROR: '%s' is not a DAT file (%zu bytes, not whole blocks of 8).",
                   path.c_str(), content.size());
        return failLoad("not a key-store file (its size is not a multiple of 8 bytes)");
      }
      warnIfBuiltInSecret(path);
      const WipedText plain{decrypt(content)};
      // The whole text is checked before fromCSV sees a line of it, so a refused file neither adds
      // keys nor clears those already held.
      const auto length = keyStoreTextLength(plain.text);
      if (!length) {
        Log::error("[KeyStore] ERROR: '%s' does not decipher to a key store: %s.", path.c_str(), notAKeyStore);
        return failLoad(notAKeyStore);
      }
      // The fill has to be cut off, or getline would deliver it as a last line that is no key, and
      // fromCSV would empty the store. The temporary lives to the end of the statement, so it is
      // wiped only after fromCSV has read it.
      fromCSV(WipedText{plain.text.substr(0, *length)}.text);
      break;
    }
  }
  if (empty()) return failLoad("no key in it, or a line that is no key");
  return true;
}

}  // namespace RFID
