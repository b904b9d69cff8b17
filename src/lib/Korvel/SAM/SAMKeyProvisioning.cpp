// The SAM manager's side of bringing a SAM into service: the key cache and the provisioned
// unlock keys, personalisation from key-store files (downloaded from the key-management host
// when one is configured), unlocking with cached keys and the "personalize" command.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <list>
#include <stdexcept>

#include "Korvel/SAM/SAMManager.h"
#include "core/Utils.h"
#include "net/FtpClient.h"

namespace RFID {

using LinuxLib::Log;
using LinuxLib::Utils;

namespace {

constexpr int kUnlockAttempts = 3;
constexpr const char* kCacheName = "ks.dat";
constexpr const char* kUnlockKeyPattern = "SUK*";

// A key-store file named by a request or a listing stays inside the key-store directory and
// never stands for the key cache; a NUL would cut the name short when the file is opened
// ("ks.dat\0x" opens "ks.dat").
bool isPlainKeyFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name != kCacheName &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A listing may give names with a directory part, in either separator.
std::string baseName(const std::string& name) {
  const std::size_t separator = name.find_last_of("/\\");
  return separator == std::string::npos ? name : name.substr(separator + 1);
}

// The key-store folder holds key material: made for its owner only. The folders above it
// are made as usual, and a folder that exists keeps its mode.
bool makeKeyStoreDirectory(const std::string& directory) {
  std::filesystem::path path = std::filesystem::path(directory).lexically_normal();
  if (!path.has_filename()) path = path.parent_path();  // "keystore/"
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) return true;
  if (path.has_parent_path() && !Utils::makePath(path.parent_path().string())) return false;
  return ::mkdir(path.c_str(), 0700) == 0 ||
         (errno == EEXIST && std::filesystem::is_directory(path, ignored));
}

}  // namespace

bool SAMManager::loadStore(const std::string& path, KeyStore& store) {
  try {
    return store.load(path);
  } catch (const std::exception&) {
    // The exception's text may quote key material: the path alone is logged.
    Log::error("[SAMManager] ERROR: Malformed key store file : %s", path.c_str());
    store = KeyStore();
    return false;
  }
}

void SAMManager::loadKeyCache() {
  // A first start has no cache yet: it is written at the first unlock, nothing is wrong.
  std::error_code unknown;
  if (!std::filesystem::exists(m_options.keyCacheFile, unknown) && !unknown) {
    log(Log::Info, "No key cache yet: %s", m_options.keyCacheFile.c_str());
    return;
  }
  loadStore(m_options.keyCacheFile, m_keyCache);
}

void SAMManager::saveCache() {
  if (!m_keyCache.save(m_options.keyCacheFile)) log(Log::Error, "ERROR: Could not save the key cache");
}

void SAMManager::loadKeys() {
  if (!m_options.provisionedKeysFile.empty()) {
    KeyStore provisioned;
    if (loadStore(m_options.provisionedKeysFile, provisioned)) {
      for (const std::string& label : provisioned.ids()) m_keyCache.add(provisioned.find(label));
    } else {
      log(Log::Error, "ERROR: Could not load the provisioned unlock keys : %s",
          m_options.provisionedKeysFile.c_str());
    }
  }
  log(Log::Info, "Cached Keys       : %d", static_cast<int>(m_keyCache.size()));
}

Error SAMManager::unlockSAM(const SAMPtr& sam, const std::shared_ptr<Key>& key, int attempts) {
  const int slot = sam->info().slot;
  Error result;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    log(Log::Info, "Unlocking SAM in slot #%d (attempt %d of %d)", slot, attempt, attempts);
    result = sam->unlock(0, key);
    if (!result) {
      m_activeSlot = slot;
      log(Log::Info, "SAM unlocked. Adding key to cache for slot #%d", slot);
      // A copy: the key keeps its own id under which it may be cached as well.
      m_keyCache.add(std::to_string(slot), std::make_shared<Key>(*key));
      saveCache();
      return result;
    }
    log(Log::Error, "ERROR: %s", result.what().c_str());
  }
  return result;
}

bool SAMManager::tryCachedKey(const SAMPtr& sam, const std::string& id, int slot) {
  const std::shared_ptr<Key> key = m_keyCache.find(id);
  if (!key) return false;
  if (id == std::to_string(slot))
    log(Log::Info, "Using cached key for slot #%d (pos=%d, ver=%d) : %d", slot, key->position(),
        key->version(), slot);
  else
    log(Log::Info, "Using cached key for slot #%d (pos=%d, ver=%d) : %s", slot, key->position(),
        key->version(), id.c_str());
  return !unlockSAM(sam, key, kUnlockAttempts);
}

SAMManager::SAMPtr SAMManager::initializeSAM(int slot) {
  log(Log::Info, "Turning on SAM in slot #%d", slot);
  SAMPtr sam = turnOnSAM(slot);
  if (!sam) {
    // Fewer SAMs than slots is a device's usual state; only a SAM that fails is an error.
    if (m_reader && m_reader->isSlotEmpty(slot))
      log(Log::Info, "No SAM in slot #%d", slot);
    else
      log(Log::Error, "ERROR: Could not turn on SAM in slot #%d", slot);
    return nullptr;
  }
  if (isPersonalizationRequired(sam) && handleAutoPersonalize(sam)) return sam;
  if (sam->info().unlocked) return sam;
  if (tryCachedKey(sam, std::to_string(slot), slot)) return sam;
  for (const std::string& id : m_keyCache.ids())
    if (tryCachedKey(sam, id, slot)) break;
  return sam;
}

bool SAMManager::isPersonalizationRequired(const SAMPtr& sam) {
  const SAM::Info info = sam->info();
  if (info.mode == "AV1") {
    log(Log::Warning, "WARN: SAM is in AV1 mode. Attempting auto-personalize.");
    return true;
  }
  if (info.mode != "AV2") return false;
  if (info.templ == "Unknown") {
    log(Log::Warning, "WARN: SAM is in AV2 mode with unknown template. Attempting auto-personalize.");
    return true;
  }
  const std::string target = m_config.hsm().templateName;
  // Without a target template any template written by a personalisation is accepted.
  if (target.empty() || info.templ == target) return false;
  log(Log::Warning, "WARN: SAM is in AV2 mode with mismatching template. Attempting auto-personalize.");
  log(Log::Info, "Current template : %s", info.templ.c_str());
  log(Log::Info, "Target  template : %s", target.c_str());
  return true;
}

Error SAMManager::handleAutoPersonalize(const SAMPtr& sam) {
  const std::string directory = m_config.samKeyStorePath();
  downloadFromHsm(directory);
  log(Log::Info, "Checking for key store files in : %s", directory.c_str());
  std::list<std::string> files = Utils::listFiles(directory, "*.dat");
  files.sort();
  log(Log::Info, "Found %d key store file(s)", static_cast<int>(files.size()));
  Error result;
  bool personalised = false;  // a store was loaded and tried
  bool unreadable = false;
  for (const std::string& path : files) {
    log(Log::Info, "Found key store file : %s", path.c_str());
    if (Utils::getFilenameFromFilepath(path) == kCacheName) {
      log(Log::Warning, "WARN: Will not process : %s", path.c_str());
      continue;
    }
    KeyStore store;
    if (!loadStore(path, store)) {
      log(Log::Error, "ERROR: Failed to load key store file");
      unreadable = true;
      continue;
    }
    personalised = true;
    result = sam->personalize(0, store);
    if (result) {
      log(Log::Error, "ERROR: Failed to personalize SAM");
      continue;
    }
    const KeyStore unlockKeys = store.findAny(kUnlockKeyPattern);
    for (const std::shared_ptr<Key>& key : unlockKeys.keys()) {
      log(Log::Info, "Adding unlock key to cache : %s", key->id().c_str());
      m_keyCache.add(key);
    }
    saveCache();
    log(Log::Info, "SAM personalization success. Removing key store file : %s", path.c_str());
    Utils::deleteFile(path);
    // The SAM holds this store's keys now; another file would personalise it over again.
    break;
  }
  // Key stores were there for this SAM and none could be read: the SAM is as it was, which
  // is no success.
  if (unreadable && !personalised) return Error(306, "No key store file could be loaded");
  return result;
}

bool SAMManager::downloadFromHsm(const std::string& directory) {
  const Config::HSM hsm = m_config.hsm();
  if (hsm.host.empty()) {
    log(Log::Debug, "HSM Host is empty. Skipping download from HSM.");
    return false;
  }
  if (!hsm.useTLS)
    log(Log::Warning, "WARN: Fetching key stores without TLS");
  else if (!hsm.verifyPeer || !hsm.verifyHost)
    log(Log::Warning, "WARN: Fetching key stores with %s off", uncheckedTlsSettings(hsm).c_str());
  try {
    LinuxLib::FtpClient ftp;
    ftp.setCredentials(hsm.user, hsm.pass);
    ftp.setMode(hsm.mode == "active" ? LinuxLib::FtpClient::Active : LinuxLib::FtpClient::Passive);
    ftp.setTLS(hsm.useTLS);
    ftp.setTLSVerifyPeer(hsm.verifyPeer);
    ftp.setTLSVerifyHost(hsm.verifyHost);
    if (!hsm.cert.empty()) ftp.setTLSCACert(hsm.cert);
    ftp.setVerboseMode(hsm.verbose);
    ftp.setTimeout(m_options.downloadTimeoutSeconds);
    const std::string remote = "ftp://" + Utils::combinePath(hsm.host, hsm.path);
    const std::string mask = "*" + hsm.templateName + ".dat";
    log(Log::Info, "Listing files from remote path (mask=%s) : %s", mask.c_str(), remote.c_str());
    std::list<std::string> names;
    ftp.list(remote, names, mask);
    log(Log::Info, "Found %d file(s)", static_cast<int>(names.size()));
    for (const std::string& name : names) {
      if (!makeKeyStoreDirectory(directory)) throw std::runtime_error("Cannot create " + directory);
      const std::string local = baseName(name);
      if (!isPlainKeyFileName(local)) {
        log(Log::Warning, "WARN: Will not download : %s", local.c_str());
        continue;
      }
      log(Log::Info, "Downloading file : %s", local.c_str());
      // The client writes under a hidden scratch name and renames only a complete file.
      ftp.download(remote, name, Utils::combinePath(directory, local));
    }
  } catch (const std::exception& e) {
    log(Log::Error, "ERROR: %s", e.what());
    return false;
  }
  return true;
}

Error SAMManager::handlePersonalizeCmd(const SAMPtr& sam, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("keys") || args.at("keys").is_null()) return Error(306);
  const nlohmann::json& keys = args.at("keys");
  KeyStore store;
  if (keys.is_string()) {
    const std::string name = keys.get<std::string>();
    if (!isPlainKeyFileName(name)) return Error(306, "Not a key store file name");
    if (!loadStore(Utils::combinePath(m_config.samKeyStorePath(), name), store))
      return Error(306, "Key store file could not be loaded");
  } else {
    try {
      store.fromJson(keys);
    } catch (const std::exception&) {
      return Error(306);
    }
  }
  if (store.empty()) return Error();
  return sam->personalize(0, store);
}

}  // namespace RFID
