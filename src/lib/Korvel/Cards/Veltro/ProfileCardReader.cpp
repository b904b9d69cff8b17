#include "Korvel/Cards/Veltro/ProfileCardReader.h"

#include <optional>
#include <vector>

#include "Korvel/Layouts/RecordChanges.h"
#include "core/Clock.h"
#include "core/String.h"

namespace Veltro {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using DESFire = NFC::DESFire;

namespace {

constexpr uint8_t DiversifiedMode = 0x11;  // the card UID is the SAM's diversification input
constexpr uint16_t FreeAccess = 0xEEEE;

RFID::CardReader::KeyTable profileKeys() {
  const auto entry = [](uint8_t number) { return std::make_shared<RFID::Key>(number, 0); };
  return {{"CMK", {0, entry(0x10)}},  {"CAK", {0, entry(0x11)}},
          {"PRK1", {1, entry(0x12)}}, {"PRK2", {2, entry(0x13)}},
          {"PRK3", {3, entry(0x14)}}, {ProfileCardReader::WriteKey, {4, entry(0x15)}}};
}

std::string group(size_t index) {
  return "profile" + std::to_string(index + 1);
}

}  // namespace

ProfileCardReader::ProfileCardReader(const ProfileTable& table, std::shared_ptr<NFC::Tag> tag,
                                     std::shared_ptr<NFC::SAM> sam)
    : DESFireLayoutReader(table.templateName, std::move(tag), sam, profileKeys(),
                          sam ? DESFire::Enciphered : DESFire::Plain),
      m_table(table) {}

RFID::DataKeys ProfileCardReader::dataKeys() const {
  // Of the card's profile table alone: built once for each, shared by every reader.
  static RFID::KeysByTable built;
  return built.of(&m_table, [this] {
    RFID::DataKeys keys;
    for (size_t i = 0; i < m_table.profiles.size(); ++i)
      keys.add(group(i), m_table.profiles[i].layout->keys()).add(group(i) + "/rawdata");
    return keys;
  });
}

std::shared_ptr<RFID::Card> ProfileCardReader::read(unsigned, unsigned) {
  return readCard("Reading Card.", [&](VariantMap& data) {
    return selectApplication(m_table.aid) && readProfile(0, data) && readProfile(1, data) &&
           readProfile(2, data);
  });
}

bool ProfileCardReader::readProfile(size_t index, VariantMap& data) {
  const Profile& profile = m_table.profiles[index];
  Bytes bytes;
  if (!authenticate(profile.readKey) ||
      !readDataFile(profile.file, profile.layout->size(), bytes, 0, enciphered()))
    return false;
  profile.layout->decode(bytes, group(index), data);
  data.set(group(index) + "/rawdata", Variant(LinuxLib::String::toHex(bytes)));
  return true;
}

std::shared_ptr<RFID::Card> ProfileCardReader::writeChecked(const VariantMap& data) {
  auto written = writeCard(data, "Writing Card.",
                           [this](const VariantMap& given, Plan& plan) { return planProfiles(given, plan); });
  // A profile written before a failure stays on the card: the next write reads it first.
  if (!written) m_activeCard.reset();
  return written;
}

bool ProfileCardReader::planProfiles(const VariantMap& data, Plan& plan) {
  // The profiles are standard data files, each written at once: all three are encoded before
  // the first is sent, so that a refused value changes nothing.
  if (!nothingElseChanged(data, plan)) return false;
  plan.add("write", [this] { return selectApplication(m_table.aid); });
  for (size_t i = 0; i < m_table.profiles.size(); ++i) {
    const Profile& profile = m_table.profiles[i];
    if (!planFields(plan, profile.writer, profile.file, *profile.layout, group(i), data, WriteKey)) return false;
  }
  return true;
}

bool ProfileCardReader::isRawData(const std::string& key) const {
  for (size_t i = 0; i < m_table.profiles.size(); ++i)
    if (key == group(i) + "/rawdata") return true;
  return false;
}

bool ProfileCardReader::nothingElseChanged(const VariantMap& data, const Plan& plan) {
  // The profiles' fields; their raw bytes are shown with them and never written.
  const auto written = [&](const std::string& key) {
    if (isRawData(key)) return true;
    for (size_t i = 0; i < m_table.profiles.size(); ++i) {
      for (const RFID::Field& field : m_table.profiles[i].layout->fields())
        if (key == RFID::RecordLayout::keyOf(group(i), field)) return true;
    }
    return false;
  };
  if (const auto changed = RFID::firstUnwrittenChange(data, plan.base() ? *plan.base() : VariantMap{}, written)) {
    setError("write", *changed + ": this write does not change it");
    return false;
  }
  return true;
}

std::shared_ptr<RFID::Card> ProfileCardReader::createChecked(bool, const VariantMap& data) {
  // Each profile's bytes from the data given, before the card changes; zeros where the data
  // give none.
  Plan plan(nullptr);
  std::array<RFID::CardBytes, 3> profiles;
  if (!nothingElseChanged(data, plan)) return nullptr;
  for (size_t i = 0; i < m_table.profiles.size(); ++i) {
    const Profile& profile = m_table.profiles[i];
    if (!guarded(profile.writer, [&] {
          const auto bytes = changedBytes(plan, profile.file, *profile.layout, group(i), data);
          profiles[i] = bytes ? *bytes : RFID::CardBytes(profile.layout->size(), 0);
          return true;
        }))
      return nullptr;
  }
  // The card made holds every byte written, the blanks included: a cut create is judged by them.
  VariantMap shown;
  for (size_t i = 0; i < profiles.size(); ++i)
    shown.set(group(i) + "/rawdata", Variant(LinuxLib::String::toHex(profiles[i])));
  madeCardShows(std::move(shown));
  log(Log::Info, "Creating Card.");
  const double start = Clock::millis();
  if (!(m_sam ? writeProfiles(profiles) : buildDevelopmentCard() && writeProfiles(profiles)))
    return settleMade(data);
  logCompleted(start);
  return madeWith(read(0, 0), data);
}

bool ProfileCardReader::writeProfiles(const std::array<RFID::CardBytes, 3>& profiles) {
  // The read that ends create opens each profile with its own key: a SAM that lacks one of
  // them refuses create before the first profile is written.
  std::vector<std::string> keys{WriteKey};
  for (const Profile& profile : m_table.profiles) keys.push_back(profile.readKey);
  if ((m_sam && !requireCardKeysOf("create", keys)) || !selectApplication(m_table.aid) || !authenticate(WriteKey))
    return false;
  for (size_t i = 0; i < m_table.profiles.size(); ++i) {
    const Profile& profile = m_table.profiles[i];
    if (!writeDataFile(profile.file, profile.layout->size(), profiles[i], 0, enciphered(), false, {}))
      return false;
  }
  return true;
}

bool ProfileCardReader::buildDevelopmentCard() {
  // Without a SAM the base authenticates key 0 with its fallback key.
  if (!selectApplication(0) || !authenticate(0, 0, true, DiversifiedMode, false, 0) || !format() ||
      !createApplication(m_table.aid, 1, true) || !selectApplication(m_table.aid) ||
      !authenticate(0, 0, true, DiversifiedMode, false, 0))
    return false;
  for (const Profile& profile : m_table.profiles)
    if (!createDataFile(profile.file, profile.layout->size(), DESFire::Plain, FreeAccess)) return false;
  return true;
}

}  // namespace Veltro
