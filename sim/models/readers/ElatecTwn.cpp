#include "sim/models/readers/ElatecTwn.h"

#include <cctype>
#include <map>

namespace Sim {

// Reads a function's parameters in order and notes what was missing.
class ElatecTwn::Params {
 public:
  Params(const Bytes& command) : m_bytes(command), m_pos(2) {}

  uint32_t number(size_t width) {
    if (!has(width)) return 0;
    uint32_t value = readLE(m_bytes, m_pos, width);
    m_pos += width;
    return value;
  }
  uint8_t byte() { return static_cast<uint8_t>(number(1)); }
  Bytes bytes(size_t count) {
    if (!has(count)) return {};
    Bytes value = slice(m_bytes, m_pos, count);
    m_pos += count;
    return value;
  }
  // What the parsing found: Ok, MissingParameter or UnusedParameters.
  Status status() const {
    if (m_missing) return MissingParameter;
    return m_pos < m_bytes.size() ? UnusedParameters : Ok;
  }

 private:
  bool has(size_t count) {
    if (m_pos + count <= m_bytes.size()) return true;
    m_missing = true;
    return false;
  }

  const Bytes& m_bytes;
  size_t m_pos;
  bool m_missing = false;
};

namespace {

constexpr uint8_t kSlotBase = 0x20;
const Bytes kFalse = {0x00};

Bytes flagged(const Bytes& values) {
  return concat({0x01}, values);
}

Bytes withLength16(const Bytes& data) {
  Bytes out;
  appendLE(out, static_cast<uint32_t>(data.size()), 2);
  return concat(out, data);
}

// An answer's data with its status word, low-order byte first, as the reader returns it.
Bytes pduAnswer(const Bytes& answer) {
  Bytes data(answer.begin(), answer.end() - 2);
  Bytes out = withLength16(data);
  out.push_back(answer[answer.size() - 1]);
  out.push_back(answer[answer.size() - 2]);
  return flagged(out);
}

}  // namespace

ElatecTwn::ElatecTwn() = default;
ElatecTwn::ElatecTwn(Identity identity) : m_identity(std::move(identity)) {}

int ElatecTwn::sdkNumber() const {
  std::vector<std::string> fields;
  std::string field;
  for (char c : m_identity.version + "/") {
    if (c != '/') {
      field += c;
    } else if (!field.empty()) {
      fields.push_back(field);
      field.clear();
    }
  }
  if (fields.size() < 3) return 0;
  int number = 0;
  for (char c : fields[2])
    if (std::isdigit(static_cast<unsigned char>(c))) number = number * 10 + (c - '0');
  return number;
}

void ElatecTwn::addCard(std::shared_ptr<CardModel> card, uint8_t tagType) {
  m_cards.push_back(std::move(card));
  m_tagTypes.push_back(tagType);
}

void ElatecTwn::insertSam(int slot, std::shared_ptr<Model> sam, Bytes atr) {
  m_slots.at(slot) = Slot{std::move(sam), std::move(atr), false, {}};
}

std::optional<Bytes> ElatecTwn::respond(const Bytes& command) {
  static const std::map<uint16_t, Handler> handlers = {
      {0x0001, &ElatecTwn::reset},
      {0x0004, &ElatecTwn::versionString},
      {0x0005, &ElatecTwn::usbType},
      {0x0008, &ElatecTwn::deviceUid},
      {0x0407, &ElatecTwn::beep},
      {0x0410, &ElatecTwn::initLed},
      {0x0411, &ElatecTwn::turnOnLed},
      {0x0412, &ElatecTwn::turnOffLed},
      {0x0413, &ElatecTwn::toggleLed},
      {0x0500, &ElatecTwn::searchTag},
      {0x0501, &ElatecTwn::rfOff},
      {0x0502, &ElatecTwn::setTagTypes},
      {0x1001, &ElatecTwn::iccPowerOn},
      {0x1002, &ElatecTwn::iccPowerOff},
      {0x1003, &ElatecTwn::setCommSettings},
      {0x1004, &ElatecTwn::transceive},
      {0x1005, &ElatecTwn::exchangeApdu},
      {0x1006, &ElatecTwn::exchangeTpdu},
      {0x1200, &ElatecTwn::ats},
      {0x1201, &ElatecTwn::atqb},
      {0x1202, &ElatecTwn::checkPresence},
      {0x1203, &ElatecTwn::tdx4},
      {0x1204, &ElatecTwn::atqa},
      {0x1205, &ElatecTwn::sak},
      {0x1207, &ElatecTwn::tdx3},
  };
  auto handler = handlers.find(static_cast<uint16_t>(command[0] << 8 | command[1]));
  if (handler == handlers.end()) return Bytes{UnknownFunction};
  Params params(command);
  Bytes values = (this->*handler->second)(params);
  // Parameters are checked before anything happens, as the reader's parser does.
  if (params.status() != Ok) return Bytes{params.status()};
  return concat({Ok}, values);
}

void ElatecTwn::powerOff() {
  m_selected.reset();
  m_rfOn = false;
  m_leds = 0;
  for (Slot& slot : m_slots) slot.powered = false;
}

Bytes ElatecTwn::versionString(Params& p) {
  const size_t longest = p.byte();
  std::string text = m_identity.version.substr(0, longest);
  return concat({static_cast<uint8_t>(text.size())}, Bytes(text.begin(), text.end()));
}

Bytes ElatecTwn::usbType(Params&) {
  return {m_identity.usbType};
}
Bytes ElatecTwn::deviceUid(Params&) {
  return m_identity.uid;
}

Bytes ElatecTwn::reset(Params&) {
  ++m_resets;
  powerOff();
  return {};
}

Bytes ElatecTwn::beep(Params& p) {
  p.byte();
  const uint32_t frequency = p.number(2);
  p.number(2);
  p.number(2);
  if (p.status() == Ok) {
    ++m_beeps;
    m_lastBeepFrequency = frequency;
  }
  return {};
}

Bytes ElatecTwn::initLed(Params& p) {
  p.byte();
  return {};
}

Bytes ElatecTwn::turnOnLed(Params& p) {
  m_leds |= p.byte();
  return {};
}

Bytes ElatecTwn::turnOffLed(Params& p) {
  m_leds &= ~p.byte();
  return {};
}

Bytes ElatecTwn::toggleLed(Params& p) {
  m_leds ^= p.byte();
  return {};
}

Bytes ElatecTwn::searchTag(Params& p) {
  p.byte();  // longest ID accepted
  if (p.status() != Ok) return {};
  m_rfOn = true;
  m_selected.reset();
  if (!(m_hfTypes & 1)) return kFalse;  // ISO 14443-A switched off
  for (size_t i = 0; i < m_cards.size(); ++i) {
    std::optional<CardIdentity> id = m_cards[i]->activate();
    if (!id) continue;
    m_selected = m_cards[i];
    m_selectedType = m_tagTypes[i];
    return flagged(concat(
        {m_selectedType, static_cast<uint8_t>(id->uid.size() * 8), static_cast<uint8_t>(id->uid.size())},
        id->uid));
  }
  return kFalse;
}

Bytes ElatecTwn::rfOff(Params&) {
  m_rfOn = false;
  m_selected.reset();
  return {};
}

Bytes ElatecTwn::setTagTypes(Params& p) {
  uint32_t lf = p.number(4);
  uint32_t hf = p.number(4);
  if (p.status() == Ok) {
    m_lfTypes = lf;
    m_hfTypes = hf;
  }
  return {};
}

std::shared_ptr<CardModel> ElatecTwn::selectedTypeA() const {
  if (!m_selected || !m_selected->inSession() || m_selectedType != TagIso14443A) return nullptr;
  return m_selected;
}

std::shared_ptr<CardModel> ElatecTwn::selectedCard(CardLink link) const {
  if (!m_selected || !m_selected->inSession() || m_selected->link() != link) return nullptr;
  return m_selected;
}

Bytes ElatecTwn::ats(Params& p) {
  p.byte();
  std::shared_ptr<CardModel> card = selectedTypeA();
  if (!card || card->identity().ats.empty()) return kFalse;
  return flagged(card->identity().ats);
}

Bytes ElatecTwn::atqb(Params& p) {
  p.byte();
  return kFalse;  // no ISO 14443-B cards in this field
}

Bytes ElatecTwn::checkPresence(Params&) {
  return {static_cast<uint8_t>(m_selected && m_selected->inSession() ? 1 : 0)};
}

Bytes ElatecTwn::atqa(Params&) {
  std::shared_ptr<CardModel> card = selectedTypeA();
  if (!card) return kFalse;
  const uint16_t value = card->identity().atqa;
  return flagged({static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)});
}

Bytes ElatecTwn::sak(Params&) {
  std::shared_ptr<CardModel> card = selectedTypeA();
  if (!card) return kFalse;
  return flagged({card->identity().sak});
}

Bytes ElatecTwn::cardExchange(CardLink link, const Bytes& frame) {
  std::shared_ptr<CardModel> card = selectedCard(link);
  if (!card) return kFalse;
  Reply reply = card->exchange(frame);
  m_lastDelay += reply.delay;
  if (!reply.frame || reply.frame->size() > 0xFF) return kFalse;
  return flagged(concat({static_cast<uint8_t>(reply.frame->size())}, *reply.frame));
}

Bytes ElatecTwn::tdx4(Params& p) {
  Bytes frame = p.bytes(p.byte());
  p.byte();  // longest answer
  if (p.status() != Ok) return {};
  return cardExchange(CardLink::Iso14443_4, frame);
}

Bytes ElatecTwn::tdx3(Params& p) {
  Bytes frame = p.bytes(p.byte());
  p.byte();     // longest answer
  p.number(2);  // time-out
  if (p.status() != Ok) return {};
  return cardExchange(CardLink::Iso14443_3, frame);
}

ElatecTwn::Slot* ElatecTwn::slotOf(uint8_t slotByte) {
  if (slotByte < kSlotBase || slotByte >= kSlotBase + kSlots) return nullptr;
  Slot& slot = m_slots[slotByte - kSlotBase];
  return slot.sam && slot.sam->present() ? &slot : nullptr;
}

ElatecTwn::Slot* ElatecTwn::poweredSlot(uint8_t slotByte) {
  Slot* slot = slotOf(slotByte);
  return slot && slot->powered ? slot : nullptr;
}

Bytes ElatecTwn::iccPowerOn(Params& p) {
  const uint8_t slotByte = p.byte();
  p.byte();  // longest ATR
  p.byte();
  if (p.status() != Ok) return {};
  Slot* slot = slotOf(slotByte);
  if (!slot) return kFalse;
  slot->sam->place();  // a cold reset
  slot->powered = true;
  return flagged(concat(concat({static_cast<uint8_t>(slot->atr.size())}, slot->atr), {0x00, 0x00}));
}

Bytes ElatecTwn::iccPowerOff(Params& p) {
  Slot* slot = slotOf(p.byte());
  if (p.status() != Ok) return {};
  if (!slot) return kFalse;
  slot->sam->place();  // power gone: every session with it too
  slot->powered = false;
  return flagged({0x01, 0x00, 0x00});  // card present and inactive, no error, clock stopped
}

Bytes ElatecTwn::setCommSettings(Params& p) {
  const uint8_t slotByte = p.byte();
  const size_t length = sdkNumber() > 405 ? 14 : 13;
  Bytes settings = p.bytes(length);
  if (p.status() != Ok) return {};
  Slot* slot = slotOf(slotByte);
  if (!slot) return kFalse;
  slot->commSettings = settings;
  return {0x01};
}

Bytes ElatecTwn::samExchange(Slot& slot, const Bytes& command) {
  Reply reply = slot.sam->exchange(command);
  m_lastDelay += reply.delay;
  if (!reply.frame || reply.frame->size() < 2) return kFalse;
  return pduAnswer(*reply.frame);
}

Bytes ElatecTwn::transceive(Params& p) {
  const uint8_t slotByte = p.byte();
  Bytes tx = p.bytes(p.number(2));
  p.byte();  // longest answer
  if (p.status() != Ok) return {};
  Slot* slot = poweredSlot(slotByte);
  if (!slot) return kFalse;
  // Raw bytes both ways (the PPS exchange): the SAM answers them itself.
  Reply reply = slot->sam->exchange(tx);
  m_lastDelay += reply.delay;
  if (!reply.frame) return kFalse;
  return flagged(withLength16(*reply.frame));
}

Bytes ElatecTwn::exchangeApdu(Params& p) {
  const uint8_t slotByte = p.byte();
  const Bytes header = p.bytes(9);
  Bytes data = p.bytes(p.number(2));
  p.number(2);  // longest answer
  if (p.status() != Ok) return {};
  Slot* slot = poweredSlot(slotByte);
  if (!slot) return kFalse;
  // cla ins p1 p2, lc and le as u16 (low byte first), flags: bit 0 sends Le.
  Bytes apdu = slice(header, 0, 4);
  if (!data.empty()) {
    apdu.push_back(static_cast<uint8_t>(data.size()));
    apdu = concat(apdu, data);
  }
  if (header[8] & 0x01) apdu.push_back(header[6]);
  return samExchange(*slot, apdu);
}

Bytes ElatecTwn::exchangeTpdu(Params& p) {
  const uint8_t slotByte = p.byte();
  const Bytes header = p.bytes(5);
  Bytes data = p.bytes(p.number(2));
  p.number(2);
  if (p.status() != Ok) return {};
  Slot* slot = poweredSlot(slotByte);
  if (!slot) return kFalse;
  return samExchange(*slot, concat(header, data));
}

Json ElatecTwn::saveState() const {
  return {{"kind", "elatec-twn"},
          {"version", m_identity.version},
          {"usbType", m_identity.usbType},
          {"uid", bytesToJson(m_identity.uid)}};
}

void ElatecTwn::loadState(const Json& state) {
  if (!state.is_object() || state.value("kind", "") != "elatec-twn")
    throw StateError("not an Elatec TWN state");
  if (!state.contains("version") || !state["version"].is_string())
    throw StateError("version: missing or not text");
  Identity identity;
  identity.version = state["version"].get<std::string>();
  identity.usbType = static_cast<uint8_t>(numberAt(state, "usbType", 0xFF));
  identity.uid = bytesAt(state, "uid");
  m_identity = identity;
  powerOff();
}

}  // namespace Sim
