/*
 * Wraps one NFC SAM, finds out which kind it is and builds a description of it. The constructor
 * casts the pointer to the MIFARE or QJ type, stores it in the matching member and reads the
 * description through it; later calls choose their path by which of the two members is set.
 * Unlocking a MIFARE SAM switches to the caller's logical channel for the exchange, while a QJ SAM
 * is unlocked by selecting its application. The description is shared with other threads, so they
 * get it through info(), which copies it under the lock and adds the live flags.
 */
#include "Korvel/SAM/SAM.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "Korvel/SAM/RemoteSam.h"
#include "core/String.h"

namespace RFID {

using LinuxLib::Date;
using LinuxLib::Log;
using LinuxLib::String;
using json = nlohmann::json;

namespace {

// A KUC entry whose limit has all 32 bits set counts as blank; readTemplStr tests for it before it
// turns limits into characters.
constexpr uint32_t kKucNeverWritten = 0xFFFFFFFF;

// NFC::MifareSAM holds SET with the first byte the SAM sends in bits 8-15. The lock/unlock
// key flag is bit 2 of the second byte; the entries the key table leaves out carry bit 1 of
// the first.
constexpr uint16_t kSetLockUnlockKey = 0x0004;
constexpr uint16_t kSetHiddenEntry = 0x0200;

// unlockQJsam gives this one code for any failed selection, in place of the code selectFile
// returned.
constexpr NFC::QJsam::ErrorCode kQjSelectFailed = 0x6883;

// Info::fromJson recognises this form by its length of 10 and the dashes at indexes 4 and 7, so a
// change here needs that test changed too.
constexpr const char* kDateFormat = "%Y-%m-%d";

// The columns follow the order and widths of the row format in printKeySettings; change both
// together.
constexpr const char* kKeyTableHeader =
    "   # | Va | Vb | Vc | DF_AID | DF_KeyNo | KeyNoCEK | KeyVerCEK | RefNoKUC |  SET | ExtSET "
    "| Key Class     | Key Type       ";

const char* yesNo(bool value) {
  return value ? "Yes" : "No";
}

// Any byte other than the two listed is reported as AV1, so an unknown mode looks the same as a
// real AV1.
std::string modeName(uint8_t modeByte) {
  switch (modeByte) {
    case 0xA2:
      return "AV2";
    case 0xA3:
      return "AV3";
    default:
      return "AV1";
  }
}

// templ is a printf format with exactly one %s, which readQJsamInfo fills with "prod" or "test".
struct QjApplication {
  const char* aid;
  const char* name;
  const char* templ;
};

const QjApplication kQjApplications[] = {
    {"A0000006930103000103", "QJ_IRVA_SAM", "irva-%s-psam"},
    {"A0000006930103000203", "QJ_ZEL_SAM", "zel-%s-psam"},
};

}  // namespace

const SAM::Bytes SAM::FactoryKey(16, 0x00);

// ---- SAMChannelInitializer ----

SAMChannelInitializer::SAMChannelInitializer(std::shared_ptr<NFC::SAM> sam, int channel)
    : m_sam(std::move(sam)) {
  // Without a SAM the guard does nothing, and the destructor makes the same test.
  if (!m_sam) return;
  // The current channel has to be saved before the switch, since the destructor puts back this
  // value. The cast keeps the low 8 bits of the channel.
  m_previous = m_sam->logicalChannel();
  m_sam->setLogicalChannel(static_cast<uint8_t>(channel));
}

SAMChannelInitializer::~SAMChannelInitializer() {
  if (m_sam) m_sam->setLogicalChannel(m_previous);
}

// ---- Info ----

json SAM::Info::toJson() const {
  // fromJson requires each of these keys under the same spelling; note that templ travels as
  // "template".
  return json{{"slot", slot},
              {"type", type},
              {"template", templ},
              {"unlocked", unlocked},
              {"uid", uid},
              {"name", name},
              {"production", production.toString(kDateFormat)},
              {"batch", batch},
              {"mode", mode},
              {"vendor", vendor},
              {"version", version},
              {"atr", atr},
              {"enabled", enabled}};
}

void SAM::Info::fromJson(const json& value) {
  // Values are gathered in a local object and moved over at the end, so a missing or mistyped
  // member that throws leaves this description as it was.
  Info read;
  read.slot = value.at("slot").get<int>();
  read.type = value.at("type").get<int>();
  read.templ = value.at("template").get<std::string>();
  read.unlocked = value.at("unlocked").get<bool>();
  read.uid = value.at("uid").get<std::string>();
  read.name = value.at("name").get<std::string>();
  const std::string production = value.at("production").get<std::string>();
  // toJson writes the dashed form; the compact one is what older peers sent.
  const bool dashed = production.size() == 10 && production[4] == '-' && production[7] == '-';
  // "2024-03-05" has 10 characters with dashes at indexes 4 and 7 and takes the dashed format;
  // "20240305" has 8 and takes the compact one.
  read.production = Date::fromString(production, dashed ? kDateFormat : "%Y%m%d");
  read.batch = value.at("batch").get<std::string>();
  read.mode = value.at("mode").get<std::string>();
  read.vendor = value.at("vendor").get<std::string>();
  read.version = value.at("version").get<std::string>();
  read.atr = value.at("atr").get<std::string>();
  read.enabled = value.at("enabled").get<bool>();
  *this = std::move(read);
}

// The %-20 fields pad short values but do not cut long ones: a value over 20 characters pushes the
// right border of its line outwards.
std::string SAM::Info::toString() const {
  const std::string rule = "+------------+----------------------+\n";
  std::string text = "+-----------------------------------+\n";
  text += "| SAM                               |\n";
  text += rule;
  text += String::format("| Slot       : %-20d |\n", slot);
  text += String::format("| Type       : %-20d |\n", type);
  text += String::format("| Template   : %-20s |\n", templ.c_str());
  text += String::format("| Name       : %-20s |\n", name.c_str());
  text += String::format("| UID        : %-20s |\n", uid.c_str());
  text += String::format("| Mode       : %-20s |\n", mode.c_str());
  text += String::format("| Version    : %-20s |\n", version.c_str());
  text += String::format("| Vendor     : %-20s |\n", vendor.c_str());
  text += String::format("| Batch      : %-20s |\n", batch.c_str());
  text += String::format("| Production : %-20s |\n", production.toString(kDateFormat).c_str());
  text += String::format("| Unlocked   : %-20s |\n", yesNo(unlocked));
  text += String::format("| Enabled    : %-20s |\n", yesNo(enabled));
  text += rule;
  return text;
}

// ---- SAM ----

SAM::SAM(std::shared_ptr<NFC::SAM> sam) {
  // The member must be set before the read, because the read functions work through it. m_info is
  // assigned only once they return, so lines logged meanwhile carry slot 0. A null pointer leaves
  // the default description.
  if (auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam)) {
    m_mifareSam = std::move(mifare);
    m_info = readMifareSamInfo();
  } else if (auto qj = std::dynamic_pointer_cast<NFC::QJsam>(sam)) {
    m_qjSam = std::move(qj);
    m_info = readQJsamInfo();
  } else if (sam) {
    m_info = describeOther(*sam);
  }
}

// The first vsnprintf only measures and uses up args, so the second needs its own copy, taken
// beforehand. The string is then written in place, its terminator included. A negative length,
// meaning a format error, prints just the prefix. m_info.slot is read without the lock, so call
// this on the SAM's own thread.
void SAM::log(Log::Level level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // Lines may carry a key store's whole attribute table: no fixed limit.
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  Log::print(level, String::format("[SAM-%d] ", m_info.slot) + text);
}

SAM::Info SAM::describeOther(const NFC::SAM& sam) {
  Info info;
  info.slot = sam.slot();
  info.type = sam.type();
  info.atr = String::toHex(sam.atr());
  return info;
}

// The stored unlocked and enabled values are replaced in the copy, so callers see the SAM's
// present state and the slot's flag rather than what the last read or unlock recorded.
SAM::Info SAM::info() const {
  Info copy;
  {
    std::lock_guard lock(m_infoLock);
    copy = m_info;
  }
  copy.enabled = m_enabled;
  if (m_mifareSam)
    copy.unlocked = m_mifareSam->unlocked();
  else if (m_qjSam)
    copy.unlocked = m_qjSam->unlocked();
  else
    copy.unlocked = false;
  return copy;
}

bool SAM::check() {
  if (m_mifareSam) return m_mifareSam->check();
  if (m_qjSam) return m_qjSam->check();
  return false;
}

// Null for a SAM that is neither MIFARE nor QJ, since the constructor keeps no pointer to it.
std::shared_ptr<NFC::SAM> SAM::nfcSam() const {
  if (m_qjSam) return m_qjSam;
  return m_mifareSam;
}

bool SAM::isRemote() const {
  const std::shared_ptr<NFC::SAM> sam = nfcSam();
  return sam && (sam->type() == NFC::SAM::MifareRemote || sam->type() == NFC::SAM::QJRemote);
}

bool SAM::isValidKey(const std::shared_ptr<Key>& key) {
  if (!key) return false;
  const std::size_t length = key->data(Key::A).size();
  return length == 16 || length == 24;
}

// The caller finishes its exchanges with the SAM before this takes the lock, so readers in info()
// wait for a move and not for the card.
void SAM::setDescription(Info info) {
  std::lock_guard lock(m_infoLock);
  m_info = std::move(info);
}

void SAM::setUnlockedRecord(bool unlocked) {
  std::lock_guard lock(m_infoLock);
  m_info.unlocked = unlocked;
}

// The record is cleared first, so each early return leaves it false. The key is checked before the
// kind of SAM: a bad key gives 307 even for a QJ SAM, whose unlocking uses neither key nor
// channel.
Error SAM::unlock(int channel, std::shared_ptr<Key> key) {
  setUnlockedRecord(false);
  if (!isValidKey(key)) return Error(307);
  if (m_mifareSam) {
    const NFC::MifareSAM::ErrorCode code = unlockMifareSAM(channel, key);
    if (code != 0) return Error(304, m_mifareSam->errorText(code));
  } else if (m_qjSam) {
    const NFC::QJsam::ErrorCode code = unlockQJsam();
    if (code != 0) return Error(304, m_qjSam->errorText(code));
  } else {
    return Error(301);
  }
  setUnlockedRecord(true);
  return Error();
}

NFC::MifareSAM::ErrorCode SAM::unlockMifareSAM(int channel, std::shared_ptr<Key> key) {
  if (!m_mifareSam || !key) return NFC::MifareSAM::TransmitFailed;
  log(Log::Debug, "Unlocking SAM (cla=%d, keyPos=%d, keyVer=%d)", channel, key->position(), key->version());
  // Set before isUnlockKey so that its key entry read goes over the same channel as the unlock
  // command; the previous channel returns when the function ends.
  SAMChannelInitializer onChannel(m_mifareSam, channel);
  const auto position = static_cast<uint8_t>(key->position());
  const auto version = static_cast<uint8_t>(key->version());
  if (isUnlockKey(key)) {
    log(Log::Debug, "Sending LockUnlock");
    return m_mifareSam->lockUnlock(key->data(Key::A), position, version, false, false);
  }
  log(Log::Debug, "Sending AuthenticateHost");
  return m_mifareSam->authenticateHost(key->data(Key::A), position, version);
}

// A key entry that cannot be read counts as no lock/unlock key, so unlockMifareSAM then goes on to
// AuthenticateHost. A SET of 0x0104 masked with 0x0004 leaves 0x0004, hence true.
bool SAM::isUnlockKey(const std::shared_ptr<Key>& key) {
  if (!m_mifareSam || !key) return false;
  NFC::MifareSAM::KeyEntry entry;
  if (m_mifareSam->getKeyEntry(key->position(), entry) != 0) {
    log(Log::Error, "ERROR: Could not read key entry : %d", key->position());
    return false;
  }
  return (entry.SET & kSetLockUnlockKey) != 0;
}

NFC::QJsam::ErrorCode SAM::unlockQJsam() {
  if (!m_qjSam) return NFC::QJsam::TransmitFailed;
  // An unlocked QJ SAM is one whose application is selected, so a repeated unlock succeeds without
  // another selection.
  if (m_qjSam->unlocked()) {
    log(Log::Debug, "QJ SAM application already selected!");
    return 0;
  }
  log(Log::Debug, "Selecting QJ SAM application...");
  NFC::QJsam::SAMinfo selected;
  if (m_qjSam->selectFile(selected) != 0) {
    log(Log::Debug, "QJ SAM application failed to be selected!");
    return kQjSelectFailed;
  }
  log(Log::Debug, "QJ SAM application successfully selected!");
  return 0;
}

std::string SAM::readTemplStr() {
  if (!m_mifareSam) return {};
  std::string text;
  for (int i = TemplateFirstKuc; i < TemplateFirstKuc + TemplateKucCount; ++i) {
    NFC::MifareSAM::KUCEntry entry;
    const NFC::MifareSAM::ErrorCode code = m_mifareSam->getKUCEntry(i, entry);
    if (code != 0) {
      log(Log::Error, "ERROR: Could not read KUC#%d: %s", i, m_mifareSam->errorText(code).c_str());
      return {};
    }
    // One blank entry settles the result, even when earlier entries gave text.
    if (entry.limit == kKucNeverWritten) return "Unknown";
    // A limit of 0x61767269 gives 0x69, 0x72, 0x76, 0x61 in turn, which reads "irva".
    for (int byte = 0; byte < 4; ++byte) text += static_cast<char>((entry.limit >> (8 * byte)) & 0xFF);
  }
  return String::trim(text);
}

// Fields that do not depend on the version are filled first, so a failed getVersion still returns
// slot, type, ATR, name, unlocked state and template, with the rest left at their defaults.
SAM::Info SAM::readMifareSamInfo() {
  Info info;
  info.slot = m_mifareSam->slot();
  info.type = m_mifareSam->type();
  info.atr = String::toHex(m_mifareSam->atr());
  info.name = historicalBytesFromAtr(m_mifareSam->atr());
  info.unlocked = m_mifareSam->unlocked();
  // A SAM of another device comes with the template its device read: asking for it again
  // would cost four exchanges while the SAM is being announced.
  const auto* remote = dynamic_cast<const RemoteSam*>(m_mifareSam.get());
  info.templ = remote ? remote->announcedText("template").value_or("") : readTemplStr();
  NFC::MifareSAM::Version version;
  const NFC::MifareSAM::ErrorCode code = m_mifareSam->getVersion(version);
  if (code != 0) {
    log(Log::Error, "ERROR: Could not read version: %s", m_mifareSam->errorText(code).c_str());
    return info;
  }
  info.vendor = "NXP";
  info.uid = String::toHex(version.uid);
  info.version = String::format("v%d.%d", version.hwMajorVersion, version.hwMinorVersion);
  // The SAM gives the year within the century: 19 becomes 2019.
  info.production = Date(2000 + version.prodYear, version.prodMonth, version.prodDay);
  info.batch = String::toHex(version.batchNo);
  info.mode = modeName(version.mode);
  return info;
}

SAM::Info SAM::readQJsamInfo() {
  Info info;
  info.slot = m_qjSam->slot();
  info.type = m_qjSam->type();
  info.atr = String::toHex(m_qjSam->atr());
  // These defaults stand when the version cannot be read or its AID is not in kQjApplications.
  info.name = "QJ_IRVA_SAM";
  info.vendor = "QJ";
  info.templ = "unknown";
  log(Log::Debug, "Getting QJ SAM application version...");
  NFC::QJsam::Version version;
  const NFC::QJsam::ErrorCode code = m_qjSam->getVersion(version);
  if (code != 0) {
    log(Log::Error, "ERROR: Could not read version: %s", m_qjSam->errorText(code).c_str());
    return info;
  }
  info.version = String::format("v%d.%d", version.majorVersion, version.minorVersion);
  log(Log::Debug, "Version retrieved: %s", info.version.c_str());
  info.uid = String::toHex(version.uid);
  // An empty field counts as 0, which selects "test". With the first table row, an environment of
  // 1 gives "irva-prod-psam" and 0 gives "irva-test-psam".
  const int environment = version.environment.empty() ? 0 : version.environment[0];
  info.batch = std::to_string(environment);
  info.mode = std::to_string(version.mode.empty() ? 0 : version.mode[0]);
  info.production = Date(2000 + version.prodYear, version.prodMonth, version.prodDay);
  for (const QjApplication& application : kQjApplications) {
    if (version.aid != application.aid) continue;
    info.name = application.name;
    info.templ = String::format(application.templ, environment != 0 ? "prod" : "test");
  }
  // A SAM of another device is named as its own device names it: its application is not
  // asked for over the network.
  if (const auto* remote = dynamic_cast<const RemoteSam*>(m_qjSam.get())) {
    // Done after the table lookup so that the announced texts win; a text that was not announced
    // leaves the value found above.
    info.name = remote->announcedText("name").value_or(info.name);
    info.templ = remote->announcedText("template").value_or(info.templ);
  }
  return info;
}

// Walks the interface bytes to find where the historical ones start. For 3B 82 80 01 61 62 the
// second byte gives a count of 2 and announces a TD; 80 announces another, 01 announces nothing
// more, so the text starts at index 4 and is "ab". A check byte after it is left out by the count.
std::string SAM::historicalBytesFromAtr(const Bytes& atr) {
  if (atr.empty()) return "unknown";
  if (atr.size() < 2) return {};
  const std::size_t count = atr[1] & 0x0F;
  uint8_t indicator = atr[1] >> 4;
  std::size_t at = 2;
  for (;;) {
    for (uint8_t bit : {0x1, 0x2, 0x4}) at += (indicator & bit) ? 1 : 0;  // TA, TB, TC
    // TD names the next group; a zero TD names none, as no TD does.
    if (!(indicator & 0x8) || at >= atr.size()) break;
    // The high half of TD says which bytes follow in the next group; its low half, the protocol
    // number, is dropped.
    indicator = atr[at++] >> 4;
  }
  // A short ATR gives what it holds rather than reading past its end.
  if (at >= atr.size()) return {};
  const std::size_t available = std::min(count, atr.size() - at);
  return std::string(atr.begin() + static_cast<std::ptrdiff_t>(at),
                     atr.begin() + static_cast<std::ptrdiff_t>(at + available));
}

void SAM::printKeySettings() {
  if (!m_mifareSam) {
    log(Log::Error, "Not a MIFARE SAM");
    return;
  }
  const std::string rule(123, '-');
  log(Log::Info, "%s", rule.c_str());
  log(Log::Info, "%s", kKeyTableHeader);
  log(Log::Info, "%s", rule.c_str());
  for (int number = 0; number < 128; ++number) {
    NFC::MifareSAM::KeyEntry e;
    const NFC::MifareSAM::ErrorCode code = m_mifareSam->getKeyEntry(number, e);
    if (code != 0) {
      log(Log::Error, "ERROR: getGetEntry() : %s", m_mifareSam->errorText(code).c_str());
      // One unreadable entry costs only its own row; the table goes on with the next number.
      continue;
    }
    if (e.SET & kSetHiddenEntry) continue;
    // The arguments must keep the order of the columns in kKeyTableHeader. The space flag in "%
    // 8d" reserves a place for the sign.
    log(Log::Info,
        " %3d | %02x | %02x | %02x | %06x | % 8d | % 8d | % 9d | % 8d | %04x |     %02x | %-13s | %-15s",
        number, e.verA, e.verB, e.verC, e.dfAID, e.dfKeyNo, e.keyNoCEK, e.keyVCEK, e.refNoKUC, e.SET,
        e.extSET, e.keyClass().c_str(), e.keyType().c_str());
  }
  log(Log::Info, "%s", rule.c_str());
}

void SAM::setFactoryKey(const Bytes& key) {
  // The same two lengths that isValidKey accepts. The throw comes before the assignment, so a
  // refused key leaves the earlier one in place.
  if (key.size() != 16 && key.size() != 24)
    throw std::invalid_argument("a SAM factory key has 16 or 24 bytes");
  m_factoryKey = key;
}

}  // namespace RFID
