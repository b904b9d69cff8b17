#include "Korvel/Cards/ZelLUC/CardReader.h"

#include <stdexcept>

#include "Korvel/Cards/QjTicket/Password.h"
#include "Korvel/Cards/ZelLUC/KeyFile.h"
#include "Korvel/Codecs/BitBuffer.h"
#include "Korvel/Layouts/FieldCodec.h"
#include "NFC/Common/Crypto.h"
#include "core/Base64.h"
#include "core/Clock.h"
#include "core/String.h"

namespace ZelLUC {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::String;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int FirstPage = 4;
constexpr int TicketPages = 29;
constexpr size_t SignedSize = 58;
constexpr size_t SealSize = 28;
constexpr unsigned SealBits = SealSize * 8;
constexpr uint8_t ProtectedFrom = 0x04;

enum class Kind { Number, Flag, Text };
struct Field {
  const char* key;
  Kind kind;
  int size;  // bits for a number or a flag, characters for a text
};

// The bit-packed part of the ticket, in order from its first bit.
const Field kFields[] = {
    {"ticket/version", Kind::Number, 4},
    {"ticket/issuer_rics", Kind::Number, 14},
    {"ticket/key_id", Kind::Number, 4},
    {"ticket/ticket_type", Kind::Number, 5},
    {"ticket/number_of_adults", Kind::Number, 7},
    {"ticket/number_of_children", Kind::Number, 7},
    {"ticket/specimen", Kind::Flag, 1},
    {"ticket/class_index", Kind::Number, 6},
    {"ticket/tcn", Kind::Text, 14},
    {"ticket/issue_year_last_digit", Kind::Number, 4},
    {"ticket/issue_day", Kind::Number, 9},
    {"ticket/sub_ticket_type", Kind::Number, 2},
    {"ticket/station_alpha_encoding", Kind::Flag, 1},
    {"ticket/station_code_table", Kind::Number, 4},
    {"ticket/from_station", Kind::Number, 28},
    {"ticket/to_station", Kind::Number, 28},
    {"ticket/departure_date", Kind::Number, 9},
    {"ticket/departure_time", Kind::Number, 11},
    {"ticket/train_number", Kind::Text, 5},
    {"ticket/coach_number", Kind::Number, 10},
    {"ticket/seat_number", Kind::Text, 3},
    {"ticket/overbooked", Kind::Flag, 1},
    {"ticket/info_code", Kind::Number, 14},
    {"ticket/open_text", Kind::Text, 27},
    {"ticket/padding", Kind::Number, 1},
};
const char* const SealR = "ticket/seal_dsa_r";
const char* const SealS = "ticket/seal_dsa_s";

// `value` as the ticket stores `field`: a text as its 6-bit characters give it back; a number
// that does not fit its bits, or a flag that is none, is refused naming the key.
Variant storedValue(const Field& field, const Variant& value) {
  try {
    if (field.kind == Kind::Text) {
      RFID::BitBuffer bits;
      bits.pushChar6(value.toString(), field.size);
      RFID::BitBuffer back(bits.data());
      return Variant(back.popChar6(field.size));
    }
    if (field.kind == Kind::Flag) return Variant(RFID::flagValue(value));
    return Variant(static_cast<unsigned>(RFID::unsignedValue(value, static_cast<unsigned>(field.size))));
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("Invalid value of ") + field.key + ": " + e.what());
  }
}

// The QJ SAM wherever it stands in the list; without one, the first SAM stands for "a SAM of
// another kind".
std::shared_ptr<NFC::SAM> samOf(const CardReader::Sams& sams) {
  if (auto qj = QjTicket::firstQjSam(sams)) return qj;
  return sams.empty() ? nullptr : sams.front();
}

bool blank(const Bytes& ticket) {
  if (ticket.size() != CardReader::TicketSize) return false;
  for (const uint8_t b : ticket)
    if (b != 0) return false;
  return true;
}

}  // namespace

RFID::DataKeys CardReader::dataKeys() const {
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = [] {
    RFID::DataKeys keys;
    for (const Field& field : kFields)
      keys.add(field.key, [field](const Variant& value) {
        // A number as the ticket stores it; anything else as given, which the write stores as
        // storedValue gives it.
        const Variant stored = storedValue(field, value);
        return field.kind == Kind::Text || field.kind == Kind::Flag ? value : stored;
      });
    for (const char* seal : {SealR, SealS})
      keys.add(seal, RFID::DataKeys::asGiven([](const Variant& value) { String::fromHex(value.toString()); }));
    // The whole ticket as it is stored, which a write may give instead of the fields.
    return keys.add("raw");
  }();
  return keys;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams)
    : UltralightEV1CardReader(TemplateName, std::move(tag), samOf(sams)), m_qj(QjTicket::firstQjSam(sams)) {
  m_issuerKeyVersion = getIssuerKeyVersion();
}

int CardReader::getIssuerKeyVersion() {
  if (!m_sam) {
    log(Log::Error, "No active SAM");
    return 0;
  }
  if (!m_qj) {
    log(Log::Error, "SAM not supported");
    return 0;
  }
  Bytes keySets;
  if (m_qj->getIssuerKeyVersion(keySets) != NFC::QJsam::Success) {
    log(Log::Error, "Unable to retrieve VKSETissuer from LSAM");
    return 0;
  }
  for (const uint8_t keySet : keySets)
    if (keySet == 1) return 1;
  return 0;
}

bool CardReader::generatePassword(const Bytes& uid, uint32_t& password, uint16_t& pack) {
  log(Log::Info, "Generating password for %s (vkset=%s)", hex(uid).c_str(), keySetName());
  if (!m_sam) {
    log(Log::Warning, "No active SAM");
    return true;
  }
  if (!m_qj) {
    setError("generatePassword", "SAM not supported");
    return false;
  }
  Bytes out;
  const NFC::QJsam::ErrorCode status =
      QjTicket::derivePassword(*m_qj, static_cast<uint8_t>(m_issuerKeyVersion), uid, out);
  if (status != NFC::QJsam::Success) {
    setError("generatePassword", m_qj->errorText(status));
    return false;
  }
  QjTicket::CardPassword derived;
  if (!QjTicket::readPassword(out, QjTicket::ZelSpan, derived)) {
    setError("generatePassword", "Invalid password size");
    return false;
  }
  password = derived.password;
  pack = derived.pack;
  return true;
}

bool CardReader::authenticate() {
  if (!m_sam) return true;
  Configuration config{0x00, 0xFF, 0x00, 0x05, 0xFFFFFFFF, 0xFFFF};
  if (!readConfig(config)) return false;
  if (config.auth0 != ProtectedFrom) {
    log(Log::Warning, "WARN: Password not configured. Skipping");
    return true;
  }
  uint32_t password = 0;
  uint16_t pack = 0;
  return generatePassword(m_tag->uid(), password, pack) && verifyPassword(password, pack);
}

bool CardReader::writeNewTicket(const Bytes& ticket) {
  log(Log::Info, ticket == Bytes(ticket.size(), 0x00) ? "Writing initial data to card (all 00s)."
                                                      : "Writing the ticket given to the new card.");
  return writePages(FirstPage, TicketPages, ticket);
}

Bytes CardReader::newTicket(const VariantMap& data) {
  if (data.empty()) return Bytes(TicketPages * 4, 0x00);
  // The ticket given whole, or its fields over those of an empty ticket.
  VariantMap given = data;
  if (!data.exists("raw")) {
    given = decodeData(Bytes(TicketSize, 0x00));
    given.erase("raw");
    for (const auto& [key, value] : data) given.set(key, value);
  }
  const Bytes ticket = encodeData(given);
  if (ticket.empty() || !verifySignature(ticket)) return {};
  return ticket;
}

bool CardReader::writeDefaultConfig(const Configuration& config) {
  // Without a SAM no password could be presented later: the card stays unprotected.
  if (!m_qj) return true;
  log(Log::Info, "Writing configuration to card");
  return writeConfig(config);
}

Bytes CardReader::encodeData(const VariantMap& data) {
  try {
    if (data.exists("raw")) {
      // The bytes given are the ticket; a field given beside them that says otherwise would be
      // dropped without a word, so it is refused.
      if (data["raw"].type() != Variant::String) throw std::invalid_argument("raw: not the ticket's text");
      Bytes ticket = LinuxLib::Base64::decodeV(data["raw"].toString());
      if (ticket.empty()) throw std::invalid_argument("raw: no ticket in it");
      if (ticket.size() != TicketSize) return ticket;  // the signature check refuses it
      const VariantMap stored = decodeData(ticket);
      for (const Field& field : kFields)
        if (data.exists(field.key) &&
            storedValue(field, data[field.key]).toString() != stored[field.key].toString())
          throw std::invalid_argument(std::string(field.key) + " differs from the ticket given in raw");
      for (const char* seal : {SealR, SealS})
        if (data.exists(seal) && String::toUpper(data[seal].toString()) != stored[seal].toString())
          throw std::invalid_argument(std::string(seal) + " differs from the ticket given in raw");
      return ticket;
    }
    RFID::BitBuffer bits;
    for (const Field& field : kFields) {
      const Variant value = storedValue(field, data[field.key]);
      if (field.kind == Kind::Text)
        bits.pushChar6(value.toString(), field.size);
      else if (field.kind == Kind::Flag)
        bits.pushBit(value.toBool());
      else
        bits.pushInt(value.toUInt(), static_cast<unsigned>(field.size));
    }
    Bytes ticket = bits.data();
    for (const char* seal : {SealR, SealS}) {
      const Bytes bytes = String::fromHex(data[seal].toString());
      ticket.insert(ticket.end(), bytes.begin(), bytes.end());
    }
    return ticket;
  } catch (const std::exception& e) {
    setError("encodeData", e.what());
    return {};
  }
}

VariantMap CardReader::decodeData(const Bytes& ticket) {
  VariantMap data;
  data["raw"] = LinuxLib::Base64::encodeV(ticket);
  RFID::BitBuffer bits(ticket);
  for (const Field& field : kFields) {
    if (field.kind == Kind::Text)
      data[field.key] = bits.popChar6(field.size);
    else if (field.kind == Kind::Flag)
      data[field.key] = bits.popBit();
    else
      data[field.key] = static_cast<unsigned>(bits.popInt(static_cast<unsigned>(field.size)));
  }
  for (const char* seal : {SealR, SealS}) data[seal] = String::toHex(bits.popBuffer(SealBits).data());
  return data;
}

Bytes CardReader::readKey(const std::string& name) {
  return KeyFile::read(name);
}

bool CardReader::verifySignature(const Bytes& ticket) {
  if (blank(ticket)) {
    log(Log::Warning, "WARN: Card was just created. Skipping signature verification.");
    return true;
  }
  if (ticket.size() != TicketSize) {
    setError("verifySignature",
             String::format("Signature verification failed: a ticket of %d bytes, not %d",
                            static_cast<int>(ticket.size()), static_cast<int>(TicketSize)));
    return false;
  }
  const Bytes key = readKey(PublicKeyFile);
  if (key.empty()) {
    setError("verifySignature",
             String::format("Signature verification failed: public key file %s not found", PublicKeyFile));
    return false;
  }
  // The signed part as bytes: a zero byte inside it is data, not an end.
  const Bytes digest = NFC::Crypto::sha224(std::string(ticket.begin(), ticket.begin() + SignedSize));
  if (digest.empty()) {
    setError("verifySignature", "Signature verification failed: SHA224 hash is empty");
    return false;
  }
  const Bytes r(ticket.begin() + SignedSize, ticket.begin() + SignedSize + SealSize);
  const Bytes s(ticket.begin() + SignedSize + SealSize, ticket.end());
  if (!NFC::Crypto::ecdsaVerify(key, digest, r, s)) {
    setError("verifySignature", "Signature verification failed: invalid signature");
    return false;
  }
  log(Log::Info, "Signature verified");
  return true;
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned) {
  auto card = RFID::Card::make(m_tag, TemplateName);
  log(Log::Info, "Reading Card");
  const double start = Clock::millis();
  Bytes ticket;
  if (!authenticate() || !fastReadPages(FirstPage, TicketPages, ticket)) return nullptr;
  ticket.resize(TicketSize);
  if (!verifySignature(ticket)) return nullptr;
  card->setData(decodeData(ticket));
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard = card;
  return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  if (!m_activeCard && !read(0, 0)) m_activeCard = RFID::Card::make(m_tag, TemplateName);
  log(Log::Info, "Writing Card");
  const double start = Clock::millis();
  if (!authenticate()) return nullptr;
  const Bytes ticket = encodeData(data);
  if (ticket.empty() || !verifySignature(ticket) || !writePages(FirstPage, TicketPages, ticket))
    return nullptr;
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard->setData(data);
  return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::createChecked(bool, const LinuxLib::VariantMap& data) {
  log(Log::Info, "Creating Card");
  const double start = Clock::millis();
  // A ticket given is a signed one: encoded and its signature checked before the chip changes.
  const Bytes ticket = newTicket(data);
  if (ticket.empty()) return nullptr;
  Configuration config{0x00, 0xFF, 0x00, 0x05, 0xFFFFFFFF, 0xFFFF};
  if (!readConfig(config)) return nullptr;
  const bool delivered = config.auth0 == 0xFF;
  // The password is derived before the first page changes: a SAM that cannot give it stops
  // create on an untouched chip.
  Configuration protection{0x00, ProtectedFrom, 0x00, 0x05, 0, 0};
  const bool done = delivered ? generatePassword(m_tag->uid(), protection.pwd, protection.pack) &&
                                    writeNewTicket(ticket) && writeDefaultConfig(protection)
                              : authenticate() && writeNewTicket(ticket);
  if (!done) return nullptr;
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  return madeWith(read(0, 0), data);
}

}  // namespace ZelLUC
