// Personalisation of a MIFARE SAM: the master key, the key entries and the template string
// from a key store, in the sequence the SAM's mode needs.

#include <openssl/crypto.h>

#include "Korvel/SAM/KeyEntryCheck.h"
#include "Korvel/SAM/SAM.h"
#include "core/String.h"

namespace RFID {

using LinuxLib::Log;
using LinuxLib::String;

namespace {

constexpr const char* kMasterKeyId = "MSK";
constexpr const char* kCurrentMasterKeyId = "cur/MSK";
constexpr int kFirstTemplateKey = 1;

// Every code a MIFARE SAM operation gives becomes the error's code unchanged.
Error samError(NFC::MifareSAM::ErrorCode code) {
  // Callers come here only with a nonzero code, since 0 is the SAM's success value and they answer
  // that with an empty Error().
  return Error(static_cast<Error::Code>(code));
}

// Only the low 8 bits survive the cast, so a position has to lie in 0 to 255; 256 would turn into
// 0, the master key's position.
uint8_t positionOf(const std::shared_ptr<Key>& key) {
  return static_cast<uint8_t>(key->position());
}

uint8_t versionOf(const std::shared_ptr<Key>& key) {
  return static_cast<uint8_t>(key->version());
}

}  // namespace

// Wraps the raw default key bytes as position 0, version 0, because authenticate() takes both
// numbers from a Key.
std::shared_ptr<Key> SAM::factoryKey() const {
  return std::make_shared<Key>(0, 0, m_factoryKey);
}

std::shared_ptr<Key> SAM::templateKey(const KeyStore& keys) {
  // A store whose master key has another id (allowed for an AV3) still gets its template.
  if (auto master = keys.find(kMasterKeyId)) return master;
  return keys.at(0);
}

// The key must not be null. Success returns an empty Error, which tests false, so callers can
// write "if (Error failed = authenticate(...)) return failed;". Both texts go through "%s", so a
// percent sign in a key id is not read as a format.
Error SAM::authenticate(const std::shared_ptr<Key>& key, const std::string& announce,
                        const std::string& failure) {
  log(Log::Info, "%s", announce.c_str());
  const NFC::MifareSAM::ErrorCode code =
      m_mifareSam->authenticateHost(key->data(Key::A), positionOf(key), versionOf(key));
  if (code != 0) {
    log(Log::Error, "%s", failure.c_str());
    return samError(code);
  }
  return Error();
}

// Uses the same command as activation but with the last two flags swapped: false, true here and
// true, false there. Both callers make sure the master key is the authenticated one before they
// call this.
Error SAM::lock(const std::shared_ptr<Key>& masterKey) {
  log(Log::Info, "Locking SAM to overwrite factory lock settings");
  const NFC::MifareSAM::ErrorCode code = m_mifareSam->lockUnlock(
      masterKey->data(Key::A), positionOf(masterKey), versionOf(masterKey), false, true);
  if (code != 0) {
    log(Log::Error, "ERROR: SAM lock failed");
    return samError(code);
  }
  return Error();
}

// Both sequences call this before they write any key, so an unfit store is turned down while the
// SAM still has its old entries.
Error SAM::refuseUnfitEntries(const KeyStore& keys, const Key& master) {
  const Error unfit = checkKeyEntries(keys, master);
  if (unfit) log(Log::Error, "ERROR: %s", unfit.what().c_str());
  return unfit;
}

Error SAM::personalize(int channel, const KeyStore& keys) {
  if (!m_mifareSam) {
    log(Log::Error, "ERROR: Only MIFARE SAM can be personalized");
    return Error(305);
  }
  // The key the SAM holds now may travel in the store under its own id. It serves only to log in
  // and must not be written as an entry, so it is taken out of a copy and passed on separately;
  // the caller's store is const.
  KeyStore copy = keys;
  std::shared_ptr<Key> currentMsk = copy.find(kCurrentMasterKeyId);
  if (currentMsk) copy.remove(kCurrentMasterKeyId);
  const Error result = m_info.mode == "AV3" ? personalizeAV3(channel, copy, currentMsk)
                                            : personalizeAV2(channel, copy, currentMsk);
  // Runs after a failure too, because a sequence that stops halfway may already have changed the
  // SAM.
  setDescription(readMifareSamInfo());
  return result;
}

// Handles both a SAM in AV2 mode and one in AV1 mode, which is first switched over. The AV1 flag
// is taken at the start because the final lock depends on the mode the SAM began in.
Error SAM::personalizeAV2(int channel, const KeyStore& keys, std::shared_ptr<Key> currentMsk) {
  if (!m_mifareSam) return Error(305);
  const bool av1 = m_info.mode == "AV1";
  log(Log::Info, "Personalizing SAM %s\n%s", m_info.mode.c_str(), keys.toString().c_str());
  SAMChannelInitializer onChannel(m_mifareSam, channel);
  // May be null; then the new master key is assumed to be in the SAM already, as after an earlier
  // run.
  std::shared_ptr<Key> authKey = std::move(currentMsk);
  const std::shared_ptr<Key> msk = keys.find(kMasterKeyId);
  if (!msk) {
    log(Log::Error, "ERROR: Master Key not found at position 0");
    return Error(306);
  }
  if (Error unfit = refuseUnfitEntries(keys, *msk)) return unfit;
  const std::string masterAnnounce = "Authenticating host with SAM Master Key (AV2 mode) : ";
  const std::string masterFailure = "ERROR: Authentication with SAM Master Key failed";

  if (av1) {
    log(Log::Info, "Authenticating SAM in AV1 compatbility mode, with default key");
    Bytes sessionKey;
    NFC::MifareSAM::ErrorCode code = m_mifareSam->authenticateHostAV1mode(m_factoryKey, 0, 0, sessionKey);
    if (code != 0) {
      log(Log::Error, "ERROR: Authentication failed");
      return samError(code);
    }
    log(Log::Info, "Changing SAM Master Key");
    code = m_mifareSam->changeKeyEntryAV1Mode(msk->position(), msk->entry(), sessionKey);
    // Wiped before the code is tested, so a failed key change does not leave the session key in
    // memory either. OPENSSL_cleanse is used because the compiler may drop a plain memset on a
    // buffer that is not read again.
    OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
    if (code != 0) {
      log(Log::Error, "ERROR: Changing the SAM Master Key failed");
      return samError(code);
    }
    log(Log::Info, "Switching to AV2 mode");
    code = m_mifareSam->lockUnlock(msk->data(Key::A), positionOf(msk), versionOf(msk), true, false);
    if (code != 0) {
      log(Log::Error, "ERROR: Switching to AV2 mode failed");
      return samError(code);
    }
    // The new master key was written above, so a current key from the store no longer applies, and
    // the key change below is skipped.
    authKey = msk;
  }

  if (!authKey) authKey = msk;
  if (Error failed = authenticate(authKey, masterAnnounce + authKey->id(), masterFailure)) return failed;

  // The pointers differ only if the store supplied a current master key. That key authorises the
  // change, then the host logs in again with the new one before it touches other entries.
  if (authKey != msk) {
    log(Log::Info, "Changing SAM Master Key : %s", msk->id().c_str());
    const NFC::MifareSAM::ErrorCode code = m_mifareSam->changeKeyEntry(msk->position(), msk->entry());
    if (code != 0) {
      log(Log::Error, "ERROR: Failed to change key in position %d", msk->position());
      return samError(code);
    }
    if (Error failed = authenticate(
            msk, "Authenticating host with new SAM Master Key (AV2 mode) : " + msk->id(), masterFailure))
      return failed;
    authKey = msk;
  }

  // Starts at position 1 because the master key at position 0 is already in place. authKey is
  // passed by reference and comes back as the key last authenticated.
  if (Error failed = changeKeys(keys, kFirstTemplateKey, authKey)) return failed;
  if (Error failed = writeTemplStr(keys, authKey)) return failed;

  if (av1) {
    // Happens when the store has no name: writeTemplStr() then returns early, and the session may
    // still belong to a change key from changeKeys().
    if (authKey != msk) {
      if (Error failed = authenticate(msk, masterAnnounce + msk->id(), masterFailure)) return failed;
      authKey = msk;
    }
    if (Error failed = lock(msk)) return failed;
  }
  return Error();
}

Error SAM::personalizeAV3(int channel, const KeyStore& keys, std::shared_ptr<Key> currentMsk) {
  if (!m_mifareSam) return Error(305);
  log(Log::Info, "Personalizing SAM %s", m_info.mode.c_str());
  SAMChannelInitializer onChannel(m_mifareSam, channel);
  const std::shared_ptr<Key> newMsk = keys.at(0);
  if (!newMsk) {
    log(Log::Error, "ERROR: Master Key not found at position 0");
    return Error(306);
  }
  if (Error unfit = refuseUnfitEntries(keys, *newMsk)) return unfit;
  const std::string masterAnnounce = "Authenticating host with SAM Master Key: ";
  const std::string masterFailure = "ERROR: Authentication with SAM Master Key failed";

  log(Log::Info, "Activating SAM with default key");
  // A nonzero code is not treated as an error here but as a sign that the SAM was activated
  // before. The result also decides at the end whether the SAM gets locked.
  const bool activated = m_mifareSam->lockUnlock(m_factoryKey, 0, 0, true, false) == 0;
  if (!activated) {
    log(Log::Warning, "WARN: SAM activation failed. Assuming already activated.");
    // An activated SAM no longer answers to the default key. Without a current key in the store,
    // the new master key is tried, which lets a finished personalisation be repeated.
    const std::shared_ptr<Key> master = currentMsk ? currentMsk : newMsk;
    if (Error failed =
            authenticate(master, "Authenticating SAM with Master Key : " + master->id(), masterFailure))
      return failed;
  } else if (Error failed = authenticate(factoryKey(), "SAM activated. Authenticating with default key",
                                         "ERROR: Authentication with default key failed")) {
    return failed;
  }

  log(Log::Info, "Changing SAM Master Key : %s", newMsk->id().c_str());
  const NFC::MifareSAM::ErrorCode code = m_mifareSam->changeKeyEntry(newMsk->position(), newMsk->entry());
  if (code != 0) {
    log(Log::Error, "ERROR: Changing the SAM Master Key failed");
    return samError(code);
  }
  if (Error failed = authenticate(newMsk, masterAnnounce + newMsk->id(), masterFailure)) return failed;

  // Left null on purpose: changeKeys() then authenticates before its first change, and if there
  // are no keys to change, the null still differs from the master key and forces a login later.
  std::shared_ptr<Key> authKey;
  if (Error failed = changeKeys(keys, kFirstTemplateKey, authKey)) return failed;
  if (Error failed = writeTemplStr(keys, authKey)) return failed;

  // A SAM that was active before keeps the lock settings it has.
  if (!activated) return Error();
  if (authKey != newMsk) {
    if (Error failed = authenticate(newMsk, masterAnnounce + newMsk->id(), masterFailure)) return failed;
    authKey = newMsk;
  }
  return lock(newMsk);
}

// Rewrites the entries from the given position on. authKey is both input and output: the key the
// session belongs to, or null if none is known.
Error SAM::changeKeys(const KeyStore& keys, int position, std::shared_ptr<Key>& authKey) {
  if (!m_mifareSam) return Error(305);
  for (std::shared_ptr<Key> key = keys.at(position); key; key = keys.next(key)) {
    NFC::MifareSAM::KeyEntry current;
    // The entry now in the SAM, not the new one, names the key that must authorise the change. If
    // entry 5 holds keyNoCEK 2, the host logs in with the store's key at position 2.
    NFC::MifareSAM::ErrorCode code = m_mifareSam->getKeyEntry(key->position(), current);
    if (code != 0) {
      log(Log::Error, "ERROR: Failed to get KeyEntry at position %d", key->position());
      return samError(code);
    }
    const std::shared_ptr<Key> changeKey = keys.at(current.keyNoCEK);
    if (!changeKey) {
      log(Log::Error, "ERROR: Failed to find KeyNoCEK %d for Key %d in provided keys", current.keyNoCEK,
          key->position());
      return Error(306);
    }
    // Compares positions so that a run of entries sharing one change key logs in once: entries 5,
    // 6 and 7 with keyNoCEK 2 need a single authentication.
    if (!authKey || authKey->position() != changeKey->position()) {
      if (Error failed = authenticate(changeKey,
                                      String::format("Authenicate host with key (pos=%02X) : %s",
                                                     changeKey->position(), changeKey->id().c_str()),
                                      "ERROR: Failed to authenticate with key : " + changeKey->id()))
        return failed;
      authKey = changeKey;
    }
    log(Log::Info, "Changing key (pos=%02X, keyNoCEK=%02X) : %s", key->position(), current.keyNoCEK,
        key->id().c_str());
    code = m_mifareSam->changeKeyEntry(key->position(), key->entry());
    if (code != 0) {
      log(Log::Error, "ERROR: Failed to change key in position %d", key->position());
      return samError(code);
    }
  }
  return Error();
}

Error SAM::writeTemplStr(const KeyStore& keys, std::shared_ptr<Key>& authKey) {
  if (!m_mifareSam) return Error(305);
  // A store without a name has no template string to write, which counts as success and leaves
  // authKey as it was.
  if (keys.name().empty()) return Error();
  const std::shared_ptr<Key> msk = templateKey(keys);
  if (!msk) {
    log(Log::Error, "ERROR: Master Key not found at position 0");
    return Error(306);
  }
  if (authKey != msk) {
    if (Error failed = authenticate(msk, "Authenticating host with SAM Master Key (AV2 mode) : " + msk->id(),
                                    "ERROR: Authentication with SAM Master Key failed"))
      return failed;
    authKey = msk;
  }
  // Each counter entry carries 4 characters. A longer name is cut and a shorter one padded with
  // zero bytes, so every part is written and no tail of an earlier, longer name stays behind.
  const std::size_t length = 4 * TemplateKucCount;
  std::string name = keys.name().substr(0, length);
  name.resize(length, '\0');
  log(Log::Info, "Writing SAM template string : %s", name.c_str());
  for (int part = 0; part < TemplateKucCount; ++part) {
    NFC::MifareSAM::KUCEntry entry;
    // Goes from the last byte to the first, so the first character ends up lowest: "ABCD" gives
    // 0x44434241. The cast to uint8_t keeps a character above 0x7F from being sign-extended over
    // the other bytes.
    for (int byte = 3; byte >= 0; --byte)
      entry.limit = entry.limit << 8 | static_cast<uint8_t>(name[static_cast<std::size_t>(part * 4 + byte)]);
    const int number = TemplateFirstKuc + part;
    const NFC::MifareSAM::ErrorCode code = m_mifareSam->changeKUCEntry(number, entry);
    if (code != 0) {
      log(Log::Error, "ERROR: Could not write KUC#%d: %s", number, NFC::MifareSAM::errorToStr(code).c_str());
      return samError(code);
    }
  }
  return Error();
}

}  // namespace RFID
