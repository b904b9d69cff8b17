#include "Korvel/Cards/PXW/CardReader.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "Korvel/Cards/PXW/MasterKey.h"
#include "Korvel/Layouts/FieldCodec.h"
#include "Korvel/Layouts/MakerDESFireReader.h"
#include "Korvel/Layouts/PreparedCard.h"
#include "core/Clock.h"
#include "core/LogText.h"

namespace PXW {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

namespace {

const NFC::Bytes DefaultKey(16, 0);
// Master key changeable, free listing, free create/delete, configuration changeable, key
// changes with the master key.
constexpr uint8_t PreparedKeySettings = 0x0F;

struct NamedApplication {
  uint32_t aid;
  const char* name;
};
constexpr NamedApplication Names[] = {{0xA9C002, "OrvoDESv2"},
                                      {0xA9C003, "OrvoDESv3"},
                                      {0xA9C004, "OrvoDESv4"},
                                      {0xF01010, "IrvaDESv1"},
                                      {0x415431, "IrvaDESv1-Dummy"}};
constexpr uint32_t ZirtBits = 0xA9D000;
// What a DESFire card holds at the most.
constexpr long long MaxApplications = 28;

std::string entryKey(const std::string& entry, const char* member) {
  return entry + "/" + member;
}

// Up to six hexadecimal digits, nothing else.
bool parseAid(const std::string& text, uint32_t& aid) {
  if (text.empty() || text.size() > 6 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  aid = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  return true;
}

// The number of applications a count asks for; std::invalid_argument for text that is no
// number, a fraction or a negative count.
long long templateCount(const Variant& size) {
  return RFID::wholeValue(size, 0, INT64_MAX);
}

// The same of a request: 0 without a count, none for a count that is no count.
std::optional<long long> templateCount(const VariantMap& request) {
  try {
    return request.exists("templates/_size") ? templateCount(request["templates/_size"]) : 0;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// The SAM slot an entry names: a number whose value is whole (1 and 1.0 alike); none for
// anything else.
std::optional<int> slotOf(const Variant& slot) {
  return slot.isNumber() ? slot.toWhole<int>() : std::nullopt;
}

}  // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams)
    : DESFireCardReader(TemplateName, std::move(tag), nullptr), m_sams(sams) {}

bool CardReader::identify(const std::shared_ptr<NFC::DESFire>& desfire) {
  return RFID::isPreparedMultiApplicationCard(desfire);
}

std::string CardReader::applicationName(uint32_t aid) {
  for (const NamedApplication& named : Names)
    if (named.aid == aid) return named.name;
  if (aid & ZirtBits) return "ZIRT#" + std::to_string(aid & 0xFFF);
  return "Unknown";
}

std::shared_ptr<NFC::SAM> CardReader::findSAM(int slot) const {
  for (const auto& sam : m_sams)
    if (sam && sam->slot() == slot) return sam;
  return nullptr;
}

RFID::DataKeys CardReader::dataKeys() const {
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    RFID::DataKeys entry;
    entry.add("name")
        .add("aid", RFID::DataKeys::asGiven([](const Variant& value) {
               uint32_t aid = 0;
               if (!parseAid(value.toString(), aid))
                 throw std::invalid_argument("not an AID of up to six hex digits");
             }))
        .add("sam", RFID::DataKeys::asGiven([](const Variant& value) {
               if (value.type() != Variant::Int && value.type() != Variant::UInt)
                 throw std::invalid_argument("not a SAM slot number");
             }))
        .add("result");
    return RFID::DataKeys()
        .add(
            "templates/_size",
            [](const Variant& value) {
              const long long count = templateCount(value);
              if (count > MaxApplications)
                throw std::invalid_argument("more than " + std::to_string(MaxApplications) + " applications");
              return Variant(count);
            })
        .add("templates/#", entry);
  }();
  return keys;
}

// ---- Create ----

std::shared_ptr<RFID::Card> CardReader::createChecked(bool prePerso, const VariantMap& data) {
  // The applications the data add are checked before the card is formatted.
  if (const auto refused = firstRefusedEntry(data)) {
    setError("create", *refused + "; the card was not changed");
    return nullptr;
  }
  log(Log::Info, "Creating Card");
  const double start = Clock::millis();
  if (!selectApplication(0)) return nullptr;
  const NFC::Bytes masterKey = MasterKey::get();
  NFC::Bytes current = DefaultKey;
  if (!authenticate(0, DefaultKey)) {
    log(Log::Warning, "WARN: Card has already been initialized");
    current = masterKey;
    if (!authenticate(0, current)) return nullptr;
  }
  log(Log::Info, "Current key length : %zu", current.size());
  m_madeKey = prePerso ? DefaultKey : masterKey;
  if (!prePerso && MasterKey::isDefault())
    log(Log::Warning, "WARN: No card master key is set: the card keeps the default key");
  std::shared_ptr<RFID::Card> made;
  if (makeCardLevel(current)) {
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    made = read(0, 0);
    if (!made) made = readMadeAgain();
  } else {
    made = settleMade({});
  }
  // The card level is made; the applications the data name are added to it as a write adds
  // them, each by its own layout's create, which decides its data before it changes the card.
  return made && !data.empty() ? writeChecked(data) : made;
}

bool CardReader::makeCardLevel(const NFC::Bytes& current) {
  if (!format() || !selectApplication(0) || !authenticate(0, current)) return false;
  log(Log::Info, "Changing Card Key Settings");
  auto settings = NFC::DESFire::KeySettings1::fromByte(PreparedKeySettings);
  if (!changeKeySettings(settings)) return false;
  if (current == m_madeKey) return true;
  log(Log::Info, "Target key length : %zu", m_madeKey.size());
  return authenticate(0, current) && changeKeyPICC(0, m_madeKey, {}) && authenticate(0, m_madeKey);
}

RFID::CardReader::MadeShown CardReader::showsMade() {
  // The listing a read makes is free: the settings and the key a create leaves show only here.
  clearCache();
  NFC::DESFire::KeySettings1 settings;
  NFC::DESFire::KeySettings2 keys;
  if (!selectApplication(0) || !getKeySettings(settings, keys)) return MadeShown::Unknown;
  if (settings.toByte() != PreparedKeySettings) {
    setError("getKeySettings", "the card's key settings are not the prepared card's");
    return MadeShown::NotWhole;
  }
  // The format leaves no application.
  std::vector<unsigned> aids;
  if (!getApplicationIds(aids)) return MadeShown::Unknown;
  if (!aids.empty()) {
    setError("getApplicationIds", "the card holds applications still");
    return MadeShown::NotWhole;
  }
  if (authenticate(0, m_madeKey)) return MadeShown::Whole;
  return keyRefusedByCard() ? MadeShown::NotWhole : MadeShown::Unknown;
}

// ---- Read ----

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned) {
  auto card = RFID::Card::make(m_tag, name());
  log(Log::Info, "Reading Card.");
  const double start = Clock::millis();
  // Always to the card: what another reader selected since is not known here.
  clearCache();
  std::vector<unsigned> aids;
  if (!selectApplication(0) || !getApplicationIds(aids)) return nullptr;
  VariantMap& data = card->data();
  data.set("templates/_size", Variant(static_cast<int>(aids.size())));
  for (size_t i = 0; i < aids.size(); ++i) {
    const std::string entry = "templates/" + std::to_string(i);
    char aid[7];
    std::snprintf(aid, sizeof aid, "%06x", aids[i] & 0xFFFFFF);
    data.set(entryKey(entry, "name"), Variant(applicationName(aids[i])));
    data.set(entryKey(entry, "aid"), Variant(std::string(aid)));
  }
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard = card;
  return card->clone();
}

// ---- Write ----

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& request) {
  if (!m_activeCard && !read(0, 0)) return nullptr;
  log(Log::Info, "Writing Card.");
  const double start = Clock::millis();
  VariantMap result;
  const long long count = templateCount(request).value_or(0);
  if (count > MaxApplications) {
    setError("write", "Too many templates (templates/_size): " + std::to_string(count));
    return nullptr;
  }
  // What the request alone decides is refused before the first application is added.
  if (const auto refused = firstRefusedEntry(request)) {
    setError("write", *refused + "; nothing was written");
    return nullptr;
  }
  std::vector<std::string> failures;
  for (long long i = 0; i < count; ++i) {
    const std::string entry = "templates/" + std::to_string(i);
    const std::string failure = addEntry(request, entry, result);
    if (!failure.empty()) failures.push_back(std::to_string(i) + ": " + failure);
  }
  if (count > 0) result.set("templates/_size", Variant(count));
  m_activeCard->setData(result);
  if (!failures.empty()) {
    std::string message = std::to_string(failures.size()) + " of " + std::to_string(count) + " not added";
    for (const std::string& f : failures) message += "; " + f;
    setError("write", message);
    return nullptr;
  }
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  return m_activeCard->clone();
}

std::optional<std::string> CardReader::firstRefusedEntry(const VariantMap& request) const {
  const auto asked = templateCount(request);
  if (!asked) return "templates/_size: not a count of applications";
  const long long count = *asked;
  if (count > MaxApplications)
    return "templates/_size: more than " + std::to_string(MaxApplications) + " applications";
  for (long long i = 0; i < count; ++i) {
    const std::string entry = "templates/" + std::to_string(i);
    const Variant slot = request.get(entryKey(entry, "sam"));
    const auto slotted = slotOf(slot);
    if (!(slot.isNull() ? RFID::MakerDESFireReader::chooseSam(m_sams)
          : slotted     ? findSAM(*slotted)
                        : nullptr))
      return entryKey(entry, "sam") + ": No active SAM in slot : " + LinuxLib::LogText::excerpt(slot.toString());
    uint32_t aid = 0;
    if (!parseAid(request.get(entryKey(entry, "aid")).toString(), aid))
      return entryKey(entry, "aid") + ": Invalid aid";
    const std::string name = request.get(entryKey(entry, "name")).toString();
    if (!RFID::CardReaderFactory::isRegistered(name))
      return entryKey(entry, "name") + ": Could not find template : " + LinuxLib::LogText::excerpt(name);
  }
  return std::nullopt;
}

std::string CardReader::addEntry(const VariantMap& request, const std::string& entry, VariantMap& result) {
  const std::string name = request.get(entryKey(entry, "name")).toString();
  const std::string aidText = request.get(entryKey(entry, "aid")).toString();
  const Variant slotValue = request.get(entryKey(entry, "sam"));
  result.set(entryKey(entry, "name"), Variant(name));
  result.set(entryKey(entry, "aid"), Variant(aidText));

  std::string failure;
  std::shared_ptr<NFC::SAM> sam;
  int slot = 0;
  if (slotValue.isNull()) {
    sam = RFID::MakerDESFireReader::chooseSam(m_sams);
  } else if (const auto slotted = slotOf(slotValue)) {
    slot = *slotted;
    sam = findSAM(slot);
  }
  result.set(entryKey(entry, "sam"), Variant(slot));
  uint32_t aid = 0;
  if (!sam) {
    log(Log::Error, "ERROR: No active SAM in slot : %d", slot);
    failure = "No active SAM in slot : " + std::to_string(slot);
  } else if (!parseAid(aidText, aid)) {
    // Not echoed: the text comes from outside.
    log(Log::Error, "ERROR: Invalid aid of %zu characters", aidText.size());
    failure = "Invalid aid : " + aidText;
  } else {
    createApplication(name, aid, sam, failure);
  }
  result.set(entryKey(entry, "result"), Variant(failure.empty() ? std::string("OK") : failure));
  return failure;
}

std::shared_ptr<RFID::Card> CardReader::createApplication(const std::string& templateName, uint32_t aid,
                                                          std::shared_ptr<NFC::SAM> sam) {
  std::string failure;
  return createApplication(templateName, aid, std::move(sam), failure);
}

std::shared_ptr<RFID::Card> CardReader::createApplication(const std::string& templateName, uint32_t aid,
                                                          std::shared_ptr<NFC::SAM> sam,
                                                          std::string& failure) {
  log(Log::Warning, "WARN: Creating Application %s with aid : %06X", templateName.c_str(), aid);
  std::shared_ptr<RFID::Card> written;
  {
    auto reader = RFID::CardReaderFactory::createFromTemplateName(templateName, m_tag, {std::move(sam)}, aid);
    if (!reader) {
      log(Log::Error, "ERROR: Could not find template : %s", templateName.c_str());
      failure = "Could not find template : " + templateName;
      return nullptr;
    }
    // The application's own reader changes the card for this one, and does not tell it here.
    sendsAChange();
    // An application that a broken write left half made is taken off first: its template
    // would take it for one in use and never finish it.
    const bool whole = listed(aid) && reader->read(0, 0);
    if (!whole && listed(aid) && !deleteWithMasterKey(aid)) {
      failure = "Could not remove the unfinished application : " + templateName;
    } else if (auto created = reader->create(true); !created) {
      log(Log::Error, "ERROR: Could not create template : %s", templateName.c_str());
      failure = "Could not create template : " + templateName + " (" + reader->error().what() + ")";
    } else {
      VariantMap data = created->data();
      data.set("state/status", Variant(1));
      written = reader->write(data);
      if (!written) {
        log(Log::Error, "ERROR: Could not initialize application data : %s", templateName.c_str());
        failure =
            "Could not initialize application data : " + templateName + " (" + reader->error().what() + ")";
      }
    }
    // A failed addition leaves no half-made application behind; a card that cannot be asked
    // (it left) may hold one, and the answer says so.
    if (!written && !whole && !removedIfListed(aid))
      failure += "; the card could not take the application off (" + m_error.what() +
                 "), so it may hold the application unfinished: add it again";
  }
  // The template's reader selected and authenticated on the card.
  clearCache();
  return written;
}

bool CardReader::listed(uint32_t aid) {
  // The template's reader may have left the card in its application.
  clearCache();
  return selectApplication(0) && findApplicationId(aid);
}

bool CardReader::removedIfListed(uint32_t aid) {
  clearCache();
  std::vector<unsigned> aids;
  if (!selectApplication(0) || !getApplicationIds(aids)) return false;
  return std::find(aids.begin(), aids.end(), aid) == aids.end() || deleteWithMasterKey(aid);
}

bool CardReader::deleteWithMasterKey(uint32_t aid) {
  clearCache();
  if (!selectApplication(0)) return false;
  const NFC::Bytes master = MasterKey::get();
  if (!authenticate(0, master) && (master == DefaultKey || !authenticate(0, DefaultKey))) return false;
  log(Log::Warning, "WARN: Removing the unfinished application %06X", aid);
  return deleteApplication(aid);
}

}  // namespace PXW
