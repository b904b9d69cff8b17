#pragma once
// A named set of SAM keys by id, with views in SAM position order, operator tables and
// three file forms chosen by the file's extension (exactly, with case): ".csv" lines,
// ".json" an array of key objects, anything else the DAT form, the CSV text enciphered
// block by block with three-key triple DES (EDE, ECB) under the key-store key.
//
// Keys are shared, not copied: a store holds the caller's key objects. Files are written
// whole or not at all, readable by their owner only.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Korvel/SAM/Key.h"

namespace RFID {

class KeyStore {
 public:
  using Bytes = std::vector<uint8_t>;
  using json = nlohmann::json;

  KeyStore() = default;
  // Loads the file; an unreadable one leaves the store empty (load has logged why).
  explicit KeyStore(const std::string& path);

  // The key-store key of the DAT form, one for the process; set it before any store is
  // saved or loaded. It must be 24 bytes (std::invalid_argument otherwise). Until it is
  // set, the built-in key applies, and every DAT save and load warns about it.
  static void setSecret(const Bytes& secret);
  static bool usesBuiltInSecret();

  const std::string& name() const { return m_name; }
  std::size_t size() const { return m_keys.size(); }
  bool empty() const { return m_keys.empty(); }

  std::shared_ptr<Key> find(const std::string& id) const;
  // The first key in id order at that position.
  std::shared_ptr<Key> at(int position) const;
  std::vector<std::string> ids() const;
  // By ascending position.
  std::vector<std::shared_ptr<Key>> keys() const;
  // The key after this one (the same object) in the order of keys(); empty after the last
  // or for a key not in the store.
  std::shared_ptr<Key> next(const std::shared_ptr<Key>& key) const;
  // A new unnamed store with the keys whose id matches the wildcard pattern ("*", "?").
  KeyStore findAny(const char* pattern) const;

  // Files the key under its own id, replacing one of that id; an empty pointer is ignored.
  void add(const std::shared_ptr<Key>& key);
  // Renames the key object itself, then adds it.
  void add(const std::string& id, const std::shared_ptr<Key>& key);
  void remove(const std::string& id);
  void remove(const std::vector<std::string>& ids);

  // One line per key in id order, ":" between fields, "\n" after each.
  std::string toCSV() const;
  // Adds the keys of the lines; a line of a wrong field count empties the whole store
  // and ends the reading. Bad hex throws std::invalid_argument (keys before it stay).
  KeyStore& fromCSV(const std::string& text);
  // An array of key objects in id order; null for a store without keys.
  json toJson(bool showKeys) const;
  // Adds the keys of an array, of an object's member values, or of a single key value.
  KeyStore& fromJson(const json& value);

  // The attributes table (no key values), the same logged at info level, and the
  // key-value table meant only for the key tool's console.
  std::string toString() const;
  void print() const;
  std::string dumpKeys() const;

  // Reports success; a failed save keeps the old file.
  bool save(const std::string& path);
  // A DAT file is taken only when it deciphers to what save writes (key lines, each ending
  // in a line end, then fewer than 8 zero bytes of fill); anything else, a file enciphered
  // under another key-store key above all, is refused whole, adding no key, as a file that
  // cannot be read is.
  bool load(const std::string& path);
  // What load does with a file's bytes once read, the form taken from the path's
  // extension (the path is not opened). Throws only std::invalid_argument and
  // nlohmann::json exceptions on malformed keys of the CSV and JSON forms, as load does.
  bool loadContent(const std::string& path, const std::string& content);
  // Why the last load failed, for an operator ("wrong key-store secret, or not a key-store
  // file"); empty after one that succeeded. Never quotes the file's content.
  const std::string& loadError() const { return m_loadError; }

 private:
  enum class Form { CSV, JSON, DAT };
  static Form formOf(const std::string& path);
  static const char* formName(Form form);
  static std::string nameFromFile(const std::string& path);
  static std::string encrypt(const std::string& plain);
  static std::string decrypt(const std::string& cipher);
  std::string content(Form form) const;

  bool failLoad(std::string cause);

  std::map<std::string, std::shared_ptr<Key>> m_keys;
  std::string m_name;
  std::string m_loadError;
};

}  // namespace RFID
