#include "sim/models/readers/RemoteTerminal.h"

#include <algorithm>

namespace Sim {

namespace {

enum Command : uint8_t {
  GetInfo = 1,
  GetStatus = 2,
  GetConfig = 3,
  SetConfig = 4,
  Beep = 5,
  SetLeds = 6,
  Reboot = 8,
  Ping = 9,
  EnableRf = 17,
  DisableRf = 18,
  SearchTag = 19,
  RemoveTag = 20,
  CheckPresence = 32,
  Tdx3 = 33,
  Tdx4 = 34,
  SlotStatus = 48,
  PowerOn = 49,
  PowerOff = 50,
  CommSettings = 51,
  SlotTransceive = 52,
  Tpdu = 53,
  Apdu = 54,
};

const std::vector<unsigned> kSpeeds = {9600, 19200, 38400, 57600, 115200, 230400, 460800};

TlvItems result(uint8_t code) {
  return TlvItems().addNumber(2, code, 1);
}

uint32_t typeOf(const CardIdentity& id) {
  if (id.sak == 0x20 && !id.ats.empty()) return RemoteTerminal::TypeDesfire;
  if (id.sak == 0x00) return RemoteTerminal::TypeUltralight;
  if (id.sak == 0x08) return RemoteTerminal::TypeClassic1K;
  if (id.sak == 0x18) return RemoteTerminal::TypeClassic4K;
  return RemoteTerminal::TypeIso14443A;
}

}  // namespace

RemoteTerminal::RemoteTerminal(Family family, Identity identity)
    : m_family(family), m_identity(std::move(identity)) {}

RemoteTerminal::Identity RemoteTerminal::defaultIdentity(Family family) {
  Identity identity;
  if (family == Family::T2151) {
    identity.manufacturer = "T21xx";
    identity.model = "T2151";
  } else {
    identity.manufacturer = "FEIG";
    identity.model = "cVEND plug";
    identity.firmware = "1.0.6";
    identity.appUpdateResult = "app: none";
    identity.sysUpdateResult = "sys: none";
  }
  return identity;
}

void RemoteTerminal::insertSam(int slot, std::shared_ptr<Model> sam, Bytes atr) {
  m_slots.at(slot) = Slot{std::move(sam), std::move(atr), false, -1};
}

void RemoteTerminal::applySpeedChange() {
  if (m_speedChange) m_speed = *m_speedChange;
  m_speedChange.reset();
}

uint32_t RemoteTerminal::searchTimeout(const Bytes& request) {
  std::optional<TlvItems> in = TlvItems::parse(request);
  return in && in->number(1) == SearchTag ? in->number(16) : 0;
}

bool RemoteTerminal::cardInField() const {
  return std::any_of(m_cards.begin(), m_cards.end(), [](const auto& card) { return card->present(); });
}

std::optional<Bytes> RemoteTerminal::respond(const Bytes& payload) {
  std::optional<TlvItems> request = TlvItems::parse(payload);
  if (!request || !request->find(1)) return result(Failed).payload();
  const uint8_t command = static_cast<uint8_t>(request->number(1));
  switch (command) {
    case GetInfo:
      return info().payload();
    case GetStatus:
      return result(Ok).addNumber(8, m_hardware, 1).addNumber(9, 0, 1).addNumber(10, m_leds, 1).payload();
    case GetConfig:
      return config().payload();
    case SetConfig:
      return setConfig(*request).payload();
    case Beep:
      if (!request->find(14) || !request->find(15)) return result(Failed).payload();
      ++m_beeps;
      return result(Ok).payload();
    case SetLeds:
      m_leds = static_cast<uint8_t>(request->number(10));
      return result(Ok).payload();
    case Reboot:
      ++m_reboots;
      powerOff();
      return result(Ok).payload();
    case Ping:
      return result(Ok).payload();
    case EnableRf:
      m_rfOn = true;
      return result(Ok).payload();
    case DisableRf:
      m_rfOn = false;
      m_selected.reset();
      return result(Ok).payload();
    case SearchTag:
      return search().payload();
    case RemoveTag:  // lets go of the card found; its value (item 16) is the host's to choose
      if (!request->find(16)) return result(Failed).payload();
      m_selected.reset();
      return result(Ok).payload();
    case CheckPresence:
      return result(m_selected && m_selected->inSession() ? Ok : Failed).payload();
    case Tdx3:
      return cardExchange(CardLink::Iso14443_3, *request).payload();
    case Tdx4:
      return cardExchange(CardLink::Iso14443_4, *request).payload();
    case SlotStatus:
    case PowerOn:
    case PowerOff:
    case CommSettings:
    case SlotTransceive:
    case Tpdu:
    case Apdu:
      return slotCommand(command, *request).payload();
    default:
      return result(NotSupported).payload();
  }
}

TlvItems RemoteTerminal::info() const {
  TlvItems reply = result(Ok);
  reply.addNumber(3, m_identity.slots, 1)
      .addNumber(4, m_identity.leds, 1)
      .addText(5, m_identity.firmware)
      .addText(6, m_identity.manufacturer);
  if (!m_identity.omitModel) reply.addText(7, m_identity.model);
  if (!m_identity.appUpdateResult.empty() || !m_identity.sysUpdateResult.empty())
    reply.addText(35, m_identity.appUpdateResult).addText(35, m_identity.sysUpdateResult);
  return reply;
}

TlvItems RemoteTerminal::config() const {
  if (m_family == Family::T2151) return result(Ok).addNumber(12, m_speed, 4).addNumber(13, m_lineOption, 1);
  return result(Ok).addText(33, m_configText).addNumber(34, m_configValue, 2);
}

TlvItems RemoteTerminal::setConfig(const TlvItems& request) {
  if (m_family == Family::CVend) {
    if (!request.find(33) || !request.find(34)) return result(Failed);
    m_configText = request.text(33);
    m_configValue = request.number(34);
    return result(Ok);
  }
  const unsigned speed = request.number(12);
  if (!m_acceptsSpeedChange || std::find(kSpeeds.begin(), kSpeeds.end(), speed) == kSpeeds.end())
    return result(NotSupported);
  m_speedChange = speed;
  m_lineOption = request.number(13);
  return result(Ok);
}

TlvItems RemoteTerminal::search() {
  m_rfOn = true;
  m_selected.reset();
  for (const std::shared_ptr<CardModel>& card : m_cards) {
    std::optional<CardIdentity> id = card->activate();
    if (!id) continue;
    m_selected = card;
    return result(Ok).addNumber(18, typeOf(*id), 2).add(19, id->uid).add(20, id->ats);
  }
  return result(NoTag);
}

TlvItems RemoteTerminal::cardExchange(CardLink link, const TlvItems& request) {
  if (!m_selected || !m_selected->inSession() || m_selected->link() != link || !request.find(21))
    return result(Failed);
  Reply reply = m_selected->exchange(*request.find(21));
  if (!reply.frame) return result(Failed);
  return result(Ok).add(21, *reply.frame);
}

RemoteTerminal::Slot* RemoteTerminal::slotOf(const TlvItems& request, bool powered) {
  const Bytes* number = request.find(23);
  if (!number || number->size() != 1 || (*number)[0] >= std::min(kSlots, m_identity.slots)) return nullptr;
  Slot& slot = m_slots[(*number)[0]];
  if (!slot.sam || !slot.sam->present() || (powered && !slot.powered)) return nullptr;
  return &slot;
}

TlvItems RemoteTerminal::samExchange(Slot& slot, const Bytes& command) {
  Reply reply = slot.sam->exchange(command);
  if (!reply.frame || reply.frame->size() < 2) return result(Failed);
  const Bytes& answer = *reply.frame;
  return result(Ok).add(24, slice(answer, answer.size() - 2, 2)).add(21, slice(answer, 0, answer.size() - 2));
}

TlvItems RemoteTerminal::slotCommand(uint8_t command, const TlvItems& request) {
  if (command == SlotStatus) {
    const Bytes* number = request.find(23);
    if (!number || number->size() != 1 || (*number)[0] >= kSlots) return result(Failed);
    return result(Ok).addNumber(32, slotOf(request, false) ? 1 : 0, 1);
  }
  Slot* slot = slotOf(request, command != PowerOn && command != CommSettings);
  if (!slot) return result(Failed);
  switch (command) {
    case PowerOn:
      slot->sam->place();  // a cold reset
      slot->powered = true;
      return result(Ok).add(22, slot->atr);
    case PowerOff:
      slot->sam->place();
      slot->powered = false;
      return result(Ok);
    case CommSettings:
      slot->commParameter = static_cast<int>(request.number(14));
      return result(Ok);
    case SlotTransceive: {
      Reply reply = slot->sam->exchange(request.find(21) ? *request.find(21) : Bytes());
      if (!reply.frame) return result(Failed);
      return result(Ok).add(21, *reply.frame);
    }
    case Tpdu: {
      Bytes tpdu;
      for (uint8_t tag : {25, 26, 27, 28, 29}) tpdu.push_back(static_cast<uint8_t>(request.number(tag)));
      if (const Bytes* data = request.find(21)) tpdu = concat(tpdu, *data);
      return samExchange(*slot, tpdu);
    }
    default: {  // Apdu
      Bytes apdu;
      for (uint8_t tag : {25, 26, 27, 28}) apdu.push_back(static_cast<uint8_t>(request.number(tag)));
      const Bytes data = request.find(21) ? *request.find(21) : Bytes();
      if (!data.empty()) {
        apdu.push_back(static_cast<uint8_t>(data.size()));
        apdu = concat(apdu, data);
      }
      if (request.find(31)) apdu.push_back(static_cast<uint8_t>(request.number(31)));
      return samExchange(*slot, apdu);
    }
  }
}

void RemoteTerminal::powerOff() {
  m_selected.reset();
  m_rfOn = false;
  m_leds = 0;
  for (Slot& slot : m_slots) slot.powered = false;
}

Json RemoteTerminal::saveState() const {
  return {{"kind", m_family == Family::T2151 ? "t2151" : "cvend"},
          {"firmware", m_identity.firmware},
          {"manufacturer", m_identity.manufacturer},
          {"model", m_identity.model}};
}

void RemoteTerminal::loadState(const Json& state) {
  const char* kind = m_family == Family::T2151 ? "t2151" : "cvend";
  if (!state.is_object() || state.value("kind", "") != kind)
    throw StateError(std::string("not a ") + kind + " state");
  for (const char* key : {"firmware", "manufacturer", "model"})
    if (!state.contains(key) || !state[key].is_string())
      throw StateError(std::string(key) + ": missing or not text");
  m_identity.firmware = state["firmware"].get<std::string>();
  m_identity.manufacturer = state["manufacturer"].get<std::string>();
  m_identity.model = state["model"].get<std::string>();
  powerOff();
}

}  // namespace Sim
