/*
 * Runs the key tool's jobs behind one dispatcher, which picks a job by its option letter and
 * returns that job's exit code. Making key-store files starts from the template, may replace its
 * master key through the seed dialogue, and then derives, checks and saves the store of each SAM
 * in turn; a refused SAM is skipped and the loop goes on. Showing a store compares the operator
 * password before the file is opened. The seed dialogue also runs on its own, and then only prints
 * its key.
 */
#include "Korvel/SAM/KeyTool.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "Korvel/SAM/KeyEntryCheck.h"
#include "Korvel/SAM/KeyStore.h"
#include "Korvel/SAM/KeyTemplate.h"
#include "NFC/Common/Crypto.h"
#include "core/String.h"

namespace KST {

using LinuxLib::String;
using RFID::Key;
using RFID::KeyStore;

namespace {

constexpr int toolMasterKeyLength = 16;
constexpr int defaultSeedCount = 3;

const char* const tableLine = "+----------+----------------------------------+--------+";

// An empty key counts as all zeros too, since all_of holds over no bytes; create relies on this to
// treat a missing master key like a zero one.
bool isAllZeros(const Bytes& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

std::string kcvText(const Bytes& key) {
  return key.empty() ? std::string() : String::toHex(NFC::Crypto::kcv(key));
}

// Compares digests, so neither the length nor the content of the password shows in the time taken.
bool samePassword(const std::string& typed, const std::string& configured) {
  // Both digests are 32 bytes long whatever was typed, so a.size() fits b as well and the
  // comparison reads past neither.
  const Bytes a = NFC::Crypto::sha256(typed);
  const Bytes b = NFC::Crypto::sha256(configured);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The bytes are overwritten before clear(), which sets the size to 0 and would leave nothing to
// cleanse. A plain memset could be optimised away, which OPENSSL_cleanse prevents.
void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// The SAM name becomes part of a file name beside the template.
bool fitsAFileName(const std::string& samName) {
  // The explicit length 3 brings the NUL into the set; built from the literal alone, the string
  // would stop before it.
  return samName.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool hasAllValues(const Key& key) {
  return !key.data(Key::A).empty() && !key.data(Key::B).empty() && !key.data(Key::C).empty();
}

// Derives the SAM's missing key values in place; false (after saying why) when the SAM
// has no master entry, a derived value came out empty or an entry is one a SAM would refuse
// (a key given without the others, for one): personalising from such a file would stop half
// way.
bool deriveSam(const std::string& samName, KeyStore& store, const Bytes& masterKey, const std::string& salt,
               Console& console) {
  const auto master = store.at(0);
  if (!master) {
    console.err() << "ERROR: SAM '" << samName << "' has no master entry (no key at position 0)" << std::endl;
    return false;
  }
  // The list holds the master key first and then the keys that came without a value A. A key given
  // with a value A is neither derived nor tested for completeness here; it is left to
  // checkKeyEntries below.
  std::vector<std::shared_ptr<Key>> derived{deriveMasterKey(masterKey, master, salt)};
  for (auto key = store.next(master); key; key = store.next(key))
    if (key->data(Key::A).empty()) derived.push_back(deriveKey(master, key, salt));
  // The loop goes on after an incomplete key, so the operator sees all of them in one run.
  bool complete = true;
  for (const auto& key : derived) {
    if (hasAllValues(*key)) continue;
    console.err() << "ERROR: key '" << key->id() << "' of SAM '" << samName << "' has an empty key value"
                  << std::endl;
    complete = false;
  }
  if (!complete) return false;
  if (const RFID::Error unfit = RFID::checkKeyEntries(store, *master)) {
    console.err() << "ERROR: SAM '" << samName << "': " << unfit.what() << std::endl;
    return false;
  }
  return true;
}

}  // namespace

int run(char option, const std::string& argument, const Settings& settings, Console& console) {
  // This has to come first: the secret belongs to the KeyStore class, not to one object, and the
  // warning below as well as later loads and saves depend on it.
  if (!settings.keyStoreKey.empty()) KeyStore::setSecret(settings.keyStoreKey);
  // The log, where the key stores warn of it, is not where the operator looks.
  if ((option == 'k' || option == 'r') && KeyStore::usesBuiltInSecret())
    console.err() << "WARNING: no key-store secret is configured (\"keys\".\"keyStoreSecret\" of the file given "
                     "with -f): the key-store files are enciphered with the built-in one, the same in every "
                     "installation"
                  << std::endl;
  switch (option) {
    case 'k':
      return create(argument, "", console);
    case 'r':
      return read(argument, settings.operatorPassword, console);
    case 'm':
      return generateMSK(console);
    default:
      throw std::invalid_argument("Invalid option.");
  }
}

int create(const std::string& templatePath, const std::string& masterKeyText, Console& console) {
  console.out() << "Reading Key Storage template file : " << templatePath << std::endl;
  Template keys;
  if (!readTemplate(templatePath, keys, console.err())) return templateUnreadable;
  // The override comes before the zero test, so the test judges the key that will really be used.
  if (!masterKeyText.empty()) keys.masterKey = normalizeKey(masterKeyText, toolMasterKeyLength);
  // The question is put only for an empty or zero key. If the answer does not read as true, the
  // derivation goes on with the key as it stands.
  if (isAllZeros(keys.masterKey) &&
      console.input("WARN: Master key is empty or 0. Generate a new one? ").toBool())
    keys.masterKey = genMasterKey(toolMasterKeyLength, console);

  bool allWritten = true;
  for (auto& [samName, samKeys] : keys.sams) {
    KeyStore store = samKeys;
    console.out() << "Deriving keys for SAM : " << samName << std::endl << store.toString() << std::endl;
    if (!fitsAFileName(samName)) {
      console.err() << "ERROR: SAM name '" << samName << "' cannot be part of a file name" << std::endl;
      allWritten = false;
      continue;
    }
    if (!deriveSam(samName, store, keys.masterKey, keys.salt, console)) {
      console.err() << "ERROR: no file written for SAM '" << samName << "'" << std::endl;
      allWritten = false;
      continue;
    }
    // A template at keys/site.json with a SAM named Door gives keys/site-door.dat.
    const std::string file = keys.name + "-" + String::toLower(samName) + ".dat";
    console.out() << "Saving file : " << file << std::endl;
    if (!store.save(file)) {
      console.err() << "ERROR: could not save file : " << file << std::endl;
      allWritten = false;
    }
  }
  OPENSSL_cleanse(keys.masterKey.data(), keys.masterKey.size());
  return allWritten ? 0 : fileNotWritten;
}

int read(const std::string& path, const std::string& operatorPassword, Console& console) {
  console.out() << "Reading key store file : " << path << std::endl;
  // Without this refusal an empty entry would match an empty configured password and the keys
  // would be shown.
  if (operatorPassword.empty()) {
    console.err() << "ERROR: No operator password is configured" << std::endl;
    return 1;
  }
  std::string typed;
  console.secretInput("Enter password : ", typed);
  const bool allowed = samePassword(typed, operatorPassword);
  // Wiped before the result is looked at, so that a right and a wrong password are both cleared.
  wipe(typed);
  if (!allowed) {
    console.err() << "ERROR: Wrong password" << std::endl;
    return 1;
  }
  KeyStore store;
  if (!store.load(path)) {
    console.out() << "ERROR: Failed to load file : " << store.loadError() << std::endl;
    return 1;
  }
  console.out() << store.toString() << std::endl << store.dumpKeys() << std::endl;
  return 0;
}

int generateMSK(Console& console) {
  Bytes key = genMasterKey(toolMasterKeyLength, console);
  OPENSSL_cleanse(key.data(), key.size());
  return 0;
}

Bytes genMasterKey(int length, Console& console) {
  // An empty or unreadable answer asks for the default.
  int count = console.input("# of seeds (default=3) : ").toWhole<int>().value_or(0);
  if (count == 0) count = defaultSeedCount;
  std::vector<Bytes> seeds;
  // The loop header has no increment: i advances only after an accepted seed, so a rejected one is
  // asked for again under the same number.
  for (int i = 1; i <= count;) {
    std::string text;
    if (!console.secretInput(String::format("Seed #%-2d : ", i), text))
      throw std::runtime_error("The input ended before the last seed");
    Bytes seed = normalizeKey(text, length);
    wipe(text);
    if (seed.size() != static_cast<std::size_t>(length)) {
      OPENSSL_cleanse(seed.data(), seed.size());
      console.err() << "ERROR: a seed must give " << length << " bytes (at most " << 2 * length
                    << " hexadecimal digits); type it again" << std::endl;
      continue;
    }
    seeds.push_back(std::move(seed));
    ++i;
  }
  const Bytes key = NFC::Crypto::joinKey(seeds);

  // Each seed shows only its check value: one seed holder does not see another's share.
  std::ostream& out = console.out();
  out << tableLine << "\n"
      << "|          | Value                            | KCV    |\n"
      << tableLine << "\n";
  // The value column of a seed row is 32 blanks, the width of a 16-byte key in hexadecimal, so
  // these rows line up with the KEY row. Each seed is overwritten once its check value is printed,
  // as the joined key no longer needs it.
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    out << String::format("| Seed #%2d | %32s | %6s |", static_cast<int>(i + 1), "",
                          kcvText(seeds[i]).c_str())
        << "\n";
    OPENSSL_cleanse(seeds[i].data(), seeds[i].size());
  }
  out << tableLine << "\n"
      << String::format("| KEY      | %32s | %6s |", String::toHex(key).c_str(), kcvText(key).c_str()) << "\n"
      << tableLine << std::endl;
  return key;
}

}  // namespace KST
