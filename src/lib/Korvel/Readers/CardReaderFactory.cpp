/*
 * Turns a tag into a card reader in two steps: a template name is worked out first, then the maker
 * held under that name is called. The DESFire path takes the name from the configured application
 * IDs, the Ultralight path from a version mark read off the chip, and an EMV tag has a fixed name.
 * All three paths meet in createFromTemplateName. Makers and version readers sit in one
 * process-wide registry behind a mutex, and must be registered before a card that needs them is
 * processed.
 */
#include "Korvel/Readers/CardReaderFactory.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "NFC/Common/ISO14443.h"
#include "NFC/Protocols/DESFire.h"

namespace RFID {

using LinuxLib::Log;

namespace {

// A defaultAid of 0 means the template has no application of its own, so its maker is handed 0
// unless the caller names one.
struct Template {
  const char* name;
  unsigned defaultAid;
};

// Matched in this order; the AID is the default for a template that serves one application.
constexpr Template Templates[] = {
    {"DunevaDES", 0},        {"DunevaLUC", 0},        {"DunevaLUCv2", 0},
    {"OrvoDESv1", 0},        {"OrvoDESv2", 0xA9C002}, {"OrvoDESv3", 0xA9C003},
    {"OrvoDESv4", 0xA9C004}, {"OrvoABT", 0},          {"PinexDESv1", 0xF01010},
    {"OrvoLUC", 0},          {"OrvoLUCv2", 0},        {"EMV", 0},
    {"Veltro", 0},           {"VeltroAcc", 0},        {"VeltroFac", 0},
    {"IrvaDESv1", 0},        {"IrvaLUCv1", 0},        {"PXW", 0},
    {"TVLMv1", 0},           {"ZelDES", 0},           {"ZelLUC", 0},
};

// The match is exact and case-sensitive. The pointer returned is into the constant table, so it
// stays valid for the life of the program and needs no lock.
const Template* findTemplate(const std::string& name) {
  for (const Template& t : Templates)
    if (name == t.name) return &t;
  return nullptr;
}

// The one mutex guards both maps. It is not recursive, so code called while it is held must not
// come back into the registry.
struct Registry {
  std::mutex mutex;
  std::map<std::string, CardReaderFactory::Maker> makers;
  std::map<CardReaderFactory::UltralightChip, CardReaderFactory::VersionReader> versionReaders;
};

// Built on first use, so a layout may register from a static initialiser in another source file,
// whatever order those run in.
Registry& registry() {
  static Registry instance;
  return instance;
}

const char* chipName(CardReaderFactory::UltralightChip chip) {
  return chip == CardReaderFactory::UltralightChip::EV1 ? "Ultralight EV1" : "Ultralight C";
}

bool allows(const std::vector<std::string>& allowed, const std::string& name) {
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

constexpr int MaxGetVersionRetries = 3;
constexpr int MarkOfFirstLayout = 2;

}  // namespace

std::vector<std::string> CardReaderFactory::templateNames() {
  std::vector<std::string> names;
  for (const Template& t : Templates) names.emplace_back(t.name);
  return names;
}

void CardReaderFactory::registerTemplate(const std::string& name, Maker maker) {
  // Checked before the lock is taken, as the name table never changes; a name refused here leaves
  // the registry untouched.
  if (!findTemplate(name)) throw std::invalid_argument("No card template is named '" + name + "'");
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Registering a name again replaces its maker. An empty maker is erased rather than stored, so a
  // maker found in the map can be called.
  if (maker)
    r.makers[name] = std::move(maker);
  else
    r.makers.erase(name);
}

bool CardReaderFactory::isRegistered(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.makers.count(name) != 0;
}

void CardReaderFactory::registerVersionReader(UltralightChip chip, VersionReader reader) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (reader)
    r.versionReaders[chip] = std::move(reader);
  else
    r.versionReaders.erase(chip);
}

std::shared_ptr<NFC::SAM> CardReaderFactory::firstSam(const Sams& sams) {
  return sams.empty() ? nullptr : sams.front();
}

void CardReaderFactory::log(Log::Level level, const char* format, ...) {
  // The prefix holds no percent sign, so the arguments still line up with the caller's format.
  // Text that comes from outside must be passed as an argument, never as the format itself.
  const std::string prefixed = std::string("[RFIDCardReaderFactory] ") + format;
  va_list args;
  va_start(args, format);
  Log::vprint(level, prefixed.c_str(), args);
  va_end(args);
}

std::shared_ptr<CardReader> CardReaderFactory::createFromTemplateName(const std::string& name,
                                                                      std::shared_ptr<NFC::Tag> tag,
                                                                      const Sams& sams, unsigned aid) {
  log(Log::Info, "Using template name : %s", name.c_str());
  const Template* known = findTemplate(name);
  if (!known) return nullptr;
  // The maker is copied out under the lock and called after its release, so a slow maker does not
  // hold up other threads and one that uses the registry does not deadlock.
  Maker maker;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (const auto found = r.makers.find(name); found != r.makers.end()) maker = found->second;
  }
  if (!maker) {
    log(Log::Error, "ERROR: Card template not built yet : %s", name.c_str());
    return nullptr;
  }
  // An AID of 0 stands for none asked: "OrvoDESv2" with 0 is served as 0xA9C002, while a nonzero
  // AID is passed on as given.
  return maker(std::move(tag), sams, aid != 0 ? aid : known->defaultAid);
}

std::shared_ptr<CardReader> CardReaderFactory::create(const Config& config, std::shared_ptr<NFC::Tag> tag,
                                                      const Sams& sams) {
  // A missing tag is given type 0 here, so the pointer is not followed.
  const int type = tag ? static_cast<int>(tag->type()) : 0;
  switch (type) {
    case NFC::Tag::MifareUltralight:
      return processUltralightCard(config.ultralightCardTemplates(), std::move(tag), sams);
    case NFC::Tag::MifareDESFire:
      return processDESFireCard(config.desfireCardTemplates(), std::move(tag), sams);
    case NFC::Tag::EMV:
      Log::print(Log::Info, "Detected EMV card");
      return createFromTemplateName("EMV", std::move(tag), sams, 0);
    default:
      log(Log::Error, "ERROR: Card type is not supported : %d", type);
      return nullptr;
  }
}

std::shared_ptr<CardReader> CardReaderFactory::processDESFireCard(const std::map<int, std::string>& templates,
                                                                  std::shared_ptr<NFC::Tag> tag,
                                                                  const Sams& sams) {
  log(Log::Info, "Detected DESFire card");
  // The cast pointer shares ownership with the tag, so the two refer to the same object.
  const auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(tag);
  if (!desfire) {
    log(Log::Warning, "Not a DESFire card.");
    return nullptr;
  }
  std::vector<uint32_t> aids;
  if (const NFC::DESFire::Error result = desfire->getApplicationIDs(aids); result != NFC::DESFire::Success) {
    log(Log::Error, "ERROR: Could not read application IDs : %s", desfire->errorstr(result).c_str());
    return nullptr;
  }
  // An AID with no configured template gives an empty name, which lets the listing below show
  // every application on the card, supported or not.
  const auto templateOf = [&templates](uint32_t aid) {
    const auto found = templates.find(static_cast<int>(aid));
    return found == templates.end() ? std::string() : found->second;
  };
  log(Log::Info, "Application IDs found : %d", static_cast<int>(aids.size()));
  for (size_t i = 0; i < aids.size(); ++i)
    log(Log::Info, "   [%d] %06x : %s", static_cast<int>(i + 1), aids[i], templateOf(aids[i]).c_str());
  if (aids.empty()) {
    log(Log::Error, "ERROR: This is an empty card");
    return nullptr;
  }
  // The card's order decides, not the configuration's: if the card lists 0xF01010 before 0xA9C002
  // and both are configured, 0xF01010 is served. The first configured AID ends the search even
  // when its template cannot be built; later ones are not tried. Moving the tag inside the loop is
  // sound because the return follows at once.
  for (const uint32_t aid : aids) {
    if (!templates.count(static_cast<int>(aid))) continue;
    log(Log::Info, "Processing App ID   : %06x", aid);
    return createFromTemplateName(templateOf(aid), std::move(tag), sams, aid);
  }
  log(Log::Warning, "WARN: No supported applications found.");
  return nullptr;
}

// What the search finds is discarded; it is run for its effect on the card. Without a channel or a
// driver nothing happens, and the caller is not told.
void CardReaderFactory::wake(const std::shared_ptr<NFC::Tag>& tag) {
  const std::shared_ptr<NFC::ISO14443> channel = tag->iso14443();
  if (!channel || !channel->driver()) return;
  int type = 0;
  NFC::Bytes uid, ats;
  channel->driver()->searchTag(type, uid, ats, 0);
}

// False means no reader is registered for the chip, and version is then left as it was. True says
// the reader ran, whatever mark it returned.
bool CardReaderFactory::readVersion(UltralightChip chip, const std::shared_ptr<NFC::Ultralight>& ultralight,
                                    int& version) {
  VersionReader reader;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (const auto found = r.versionReaders.find(chip); found != r.versionReaders.end())
      reader = found->second;
  }
  if (!reader) {
    log(Log::Error, "ERROR: No version mark reader for %s cards yet", chipName(chip));
    return false;
  }
  version = reader(ultralight);
  return true;
}

std::string CardReaderFactory::ultralightTemplate(const std::vector<std::string>& allowed,
                                                  const std::shared_ptr<NFC::Ultralight>& ultralight,
                                                  const std::shared_ptr<NFC::Tag>& tag) {
  NFC::Bytes answer;
  NFC::Ultralight::Error result = ultralight->getVersion(answer);
  // Only a timeout is retried, each time after waking the card. With a limit of 3 the command is
  // sent at most four times, and the log counts the retries from 0 to 2.
  for (int retries = 0; result == NFC::Ultralight::Timeout && retries < MaxGetVersionRetries; ++retries) {
    log(Log::Info, "Timeout occured during getVersion() ===> Reset card state and retry (Retry cnt: %d)",
        retries);
    wake(tag);
    result = ultralight->getVersion(answer);
  }
  if (result == NFC::Ultralight::DummyVersion) {
    log(Log::Error, "ERROR: Error during LUC Get Version command");
    return {};
  }
  int version = 0;
  if (result == NFC::Ultralight::None) {
    log(Log::Info, "Detected Ultralight EV1 card.");
    // The empty list is turned away here because the choice below may take its first entry.
    if (!readVersion(UltralightChip::EV1, ultralight, version) || allowed.empty()) return {};
    // Mark 2 wins without a look at the allowed list, which the caller checks afterwards. For any
    // other mark, a list of "PXW" and "OrvoLUC" gives "OrvoLUC", and a list of "PXW" alone gives
    // "PXW".
    std::string choice = version == MarkOfFirstLayout ? "OrvoLUCv2"
                         : allows(allowed, "OrvoLUC") ? "OrvoLUC"
                                                      : allowed.front();
    log(Log::Info, "Template %s found!", choice.c_str());
    return choice;
  }
  // Reached for every result other than None and DummyVersion, so a timeout that outlasts the
  // retries is also handled as an Ultralight C.
  log(Log::Info, "Detected Ultralight C card.");
  // The chip went quiet after refusing GET_VERSION.
  wake(tag);
  if (!readVersion(UltralightChip::C, ultralight, version)) return {};
  return version == MarkOfFirstLayout ? "DunevaLUC" : "DunevaLUCv2";
}

std::shared_ptr<CardReader> CardReaderFactory::processUltralightCard(const std::vector<std::string>& allowed,
                                                                     std::shared_ptr<NFC::Tag> tag,
                                                                     const Sams& sams) {
  const auto ultralight = std::dynamic_pointer_cast<NFC::Ultralight>(tag);
  if (!ultralight) {
    log(Log::Warning, "Not an Ultralight card");
    return nullptr;
  }
  const std::string name = ultralightTemplate(allowed, ultralight, tag);
  if (name.empty()) {
    log(Log::Error, "ERROR: No supported templates found.");
    return nullptr;
  }
  // Needed because a mark can pick a name that is not in the list: an EV1 card with mark 2 gives
  // "OrvoLUCv2" even when only "OrvoLUC" is allowed, and is refused here.
  if (!allows(allowed, name)) {
    log(Log::Error, "ERROR: Card template not allowed : %s", name.c_str());
    return nullptr;
  }
  return createFromTemplateName(name, std::move(tag), sams, 0);
}

}  // namespace RFID
