#include "sim/driver/Driver.h"

#include <algorithm>

namespace Sim {

namespace {

// Tag type codes a reader reports.
constexpr int kIso14443A = 0x0001;
constexpr int kClassic1K = 0x0004;
constexpr int kClassic4K = 0x0008;
constexpr int kPlus2K = 0x0010;
constexpr int kPlus4K = 0x0020;
constexpr int kUltralight = 0x0040;
constexpr int kMini = 0x0080;
constexpr int kDesfire = 0x0100;
constexpr int kEmv = 0x0200;

// What the card model tells a reader, read as NXP's type identification of its chips does
// (SAK first; ATQA and the presence of an ATS where the SAK is shared). Written apart from the
// product's own table on purpose, so a fault there cannot pass unseen through this stand-in.
int typeOf(const CardIdentity& card) {
  const bool answersRats = !card.ats.empty();
  switch (card.sak) {
    case 0x00:
      return kUltralight;
    case 0x08:
      return answersRats ? kPlus2K : kClassic1K;
    case 0x09:
      return kMini;
    case 0x10:
      return kPlus2K;
    case 0x11:
      return kPlus4K;
    case 0x18:
      return answersRats ? kPlus4K : kClassic4K;
    case 0x20:
      if (card.atqa == 0x0344) return kDesfire;
      if (card.atqa & 0x0004) return kPlus2K;
      if (card.atqa & 0x0002) return kPlus4K;
      return kIso14443A;
    default:
      return kIso14443A;
  }
}

}  // namespace

Driver::Driver(int slots) : m_slots(static_cast<size_t>(std::max(slots, 0))) {
  m_openInfo.type = Type::Local;
  m_openInfo.model = "Sim";
  m_openInfo.manufacturer = "Simulated reader";
  m_openInfo.firmware = "1.0";
  m_openInfo.numberOfLEDs = 4;
  m_openInfo.numberOfSlots = slots;
  m_openInfo.deviceUID = "n/a";
  m_openInfo.appUpdateResult = "n/a";
  m_openInfo.sysUpdateResult = "n/a";
}

void Driver::placeCard(std::shared_ptr<CardModel> card) {
  m_card = std::move(card);
  m_emvUid.reset();
  m_selected.reset();
  if (m_card) m_card->place();
}

void Driver::removeCard() {
  if (m_card) m_card->remove();
  m_card.reset();
  m_emvUid.reset();
  m_selected.reset();
}

void Driver::placeEmvCard(const Bytes& uid) {
  removeCard();
  m_emvUid = uid;
  m_paymentTerminal = true;
}

void Driver::insertSam(int slot, std::shared_ptr<Model> sam, const Bytes& atr) {
  Slot& s = m_slots.at(static_cast<size_t>(slot));
  s = Slot{};
  s.sam = std::move(sam);
  s.atr = atr;
  if (s.sam) s.sam->place();
}

void Driver::removeSam(int slot) {
  Slot& s = m_slots.at(static_cast<size_t>(slot));
  if (s.sam) s.sam->remove();
  s = Slot{};
}

std::shared_ptr<Model> Driver::sam(int slot) const {
  return m_slots.at(static_cast<size_t>(slot)).sam;
}

std::optional<Driver::CommSettings> Driver::commSettings(int slot) const {
  return m_slots.at(static_cast<size_t>(slot)).settings;
}

size_t Driver::callCount(Op op) const {
  auto count = m_callCounts.find(op);
  return count == m_callCounts.end() ? 0 : count->second;
}

void Driver::clearCalls() {
  m_calls.clear();
  m_callCounts.clear();
}

void Driver::fallSilent(std::optional<size_t> calls) {
  m_silent = !calls || *calls > 0;
  m_silentCalls = calls;
}

void Driver::answerAgain() {
  m_silent = false;
}

void Driver::unplug() {
  m_unplugged = true;
  m_open = false;
  m_rfEnabled = false;
  m_selected.reset();
  if (m_card) {
    m_card->remove();
    m_card->place();
  }
}

void Driver::plug() {
  m_unplugged = false;
}

bool Driver::enter(Op op, int slot) {
  m_calls.record({op, slot});
  ++m_callCounts[op];
  if (m_unplugged && op != Op::Close) return false;
  if (m_silent && op != Op::Close) {
    if (m_silentCalls && --*m_silentCalls == 0) m_silent = false;
    return false;
  }
  auto armed = m_failures.find(op);
  if (armed == m_failures.end() || armed->second <= 0) return true;
  if (--armed->second == 0) m_failures.erase(armed);
  return false;
}

bool Driver::open(const std::string&, int, std::string* errorText) {
  if (!enter(Op::Open)) {
    if (errorText) *errorText = "Simulated open failure";
    return false;
  }
  m_open = true;
  m_info = m_openInfo;
  return true;
}

bool Driver::close() {
  if (!enter(Op::Close)) return false;
  m_open = false;
  return true;
}

bool Driver::status() {
  return enter(Op::Status) && m_open;
}

bool Driver::reset() {
  return enter(Op::Reset);
}

bool Driver::setLEDs(uint8_t mask) {
  if (!enter(Op::SetLEDs)) return false;
  m_leds = mask;
  return true;
}

bool Driver::setScreen(Screen screen) {
  if (!enter(Op::SetScreen)) return false;
  m_screen = screen;
  return true;
}

bool Driver::beep(uint8_t, uint16_t, uint16_t, uint16_t) {
  if (!enter(Op::Beep)) return false;
  ++m_beeps;
  return true;
}

bool Driver::setTagTypes(uint32_t lfTypes, uint32_t hfTypes) {
  if (!enter(Op::SetTagTypes)) return false;
  m_lfTypes = lfTypes;
  m_hfTypes = hfTypes;
  return true;
}

bool Driver::enableRF() {
  if (!enter(Op::EnableRF)) return false;
  m_rfEnabled = true;
  return true;
}

bool Driver::disableRF() {
  if (!enter(Op::DisableRF)) return false;
  m_rfEnabled = false;
  m_selected.reset();
  return true;
}

NFC::Driver::Search Driver::searchCard(NFC::Selection& card, int) {
  if (!enter(Op::SearchTag)) return Search::NoAnswer;
  if (m_emvUid) {
    card = NFC::Selection{kEmv, *m_emvUid, {}};
    return Search::Found;
  }
  m_selected = m_card ? m_card->activate() : std::nullopt;
  if (!m_selected) return Search::Empty;
  card = NFC::Selection{typeOf(*m_selected), m_selected->uid, m_selected->ats, m_selected->sak, m_selected->atqa};
  return Search::Found;
}

Driver::Presence Driver::ISO14443_checkPresence() {
  if (!enter(Op::CheckPresence)) return Presence::NoAnswer;
  return m_selected && m_card && m_card->inSession() ? Presence::Present : Presence::Absent;
}

bool Driver::cardExchange(Op op, CardLink link, const Bytes& tx, Bytes& rx) {
  if (enter(op) && m_selected && m_card && m_card->inSession() && m_card->link() == link) {
    const Reply reply = m_card->exchange(tx);
    if (reply.frame && reply.delay <= m_answerTimeout) {
      rx = *reply.frame;
      return true;
    }
  }
  rx = m_failedAnswer;
  return false;
}

bool Driver::ISO14443_TDX3(const Bytes& tx, Bytes& rx) {
  return cardExchange(Op::TDX3, CardLink::Iso14443_3, tx, rx);
}

bool Driver::ISO14443_TDX4(const Bytes& tx, Bytes& rx) {
  return cardExchange(Op::TDX4, CardLink::Iso14443_4, tx, rx);
}

bool Driver::ISO14443_getATS(Bytes& ats) {
  if (!enter(Op::GetATS) || !m_selected) return false;
  ats = m_selected->ats;
  return true;
}

bool Driver::ISO14443_getATQA(uint16_t& atqa) {
  if (!enter(Op::GetATQA) || !m_selected) return false;
  atqa = m_selected->atqa;
  return true;
}

bool Driver::ISO14443_getSAK(uint8_t& sak) {
  if (!enter(Op::GetSAK) || !m_selected) return false;
  sak = m_selected->sak;
  return true;
}

bool Driver::ISO14443_getATQB(Bytes&) {
  enter(Op::GetATQB);
  return false;  // the field holds type A cards only
}

int Driver::ISO7816_slotState(int slot) {
  if (!enter(Op::SlotState, slot) || slot < 0 || slot >= ISO7816_slots()) return SlotEmpty;
  const Slot& s = m_slots[static_cast<size_t>(slot)];
  if (!s.sam || !s.sam->present()) return SlotEmpty;
  return s.powered ? SlotPoweredOn : SlotPoweredOff;
}

bool Driver::ISO7816_powerOn(int slot, Bytes* atr) {
  if (!enter(Op::PowerOn, slot) || slot < 0 || slot >= ISO7816_slots()) return false;
  Slot& s = m_slots[static_cast<size_t>(slot)];
  if (!s.sam || !s.sam->present()) return false;
  s.sam->place();  // a cold reset: the SAM forgets every session
  s.powered = true;
  if (atr) *atr = s.atr;
  return true;
}

bool Driver::ISO7816_powerOff(int slot) {
  if (!enter(Op::PowerOff, slot) || slot < 0 || slot >= ISO7816_slots()) return false;
  Slot& s = m_slots[static_cast<size_t>(slot)];
  if (!s.sam) return false;
  s.powered = false;
  return true;
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings) {
  if (!enter(Op::SetCommSettings, slot) || slot < 0 || slot >= ISO7816_slots()) return false;
  Slot& s = m_slots[static_cast<size_t>(slot)];
  if (!s.sam) return false;
  s.settings = settings;
  return true;
}

Model* Driver::poweredSam(int slot) {
  if (slot < 0 || slot >= ISO7816_slots()) return nullptr;
  Slot& s = m_slots[static_cast<size_t>(slot)];
  return s.sam && s.powered && s.sam->present() ? s.sam.get() : nullptr;
}

bool Driver::ISO7816_transceive(int slot, const Bytes& tx, Bytes& rx) {
  if (!enter(Op::Transceive, slot)) return false;
  Model* sam = poweredSam(slot);
  if (!sam) return false;
  const Reply reply = sam->exchange(tx);
  if (!reply.frame || reply.delay > m_answerTimeout) return false;
  rx = *reply.frame;
  return true;
}

bool Driver::samExchange(int slot, const Bytes& command, Bytes* response, int& sw) {
  Model* sam = poweredSam(slot);
  if (!sam) return false;
  const Reply reply = sam->exchange(command);
  if (!reply.frame || reply.delay > m_answerTimeout || reply.frame->size() < 2) return false;
  const Bytes& frame = *reply.frame;
  sw = (frame[frame.size() - 2] << 8) | frame.back();
  if (response) response->assign(frame.begin(), frame.end() - 2);
  return true;
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* data, Bytes* response,
                                  int& sw) {
  if (!enter(Op::ExchangeTPDU, slot)) return false;
  Bytes command{header.cla, header.ins, header.p1, header.p2, header.p3};
  if (data) command.insert(command.end(), data->begin(), data->end());
  return samExchange(slot, command, response, sw);
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* data, Bytes* response,
                                  int& sw) {
  if (!enter(Op::ExchangeAPDU, slot)) return false;
  const size_t dataLength = data ? data->size() : 0;
  if (dataLength > 255 || header.le > 256) return false;  // short APDUs only
  Bytes command{header.cla, header.ins, header.p1, header.p2};
  if (dataLength > 0) {
    command.push_back(static_cast<uint8_t>(dataLength));
    command.insert(command.end(), data->begin(), data->end());
  }
  if (header.sendLe) command.push_back(static_cast<uint8_t>(header.le & 0xFF));
  return samExchange(slot, command, response, sw);
}

bool Driver::updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) {
  if (!enter(Op::UpdateFirmware) || !m_firmwareUpdater) return false;
  return m_firmwareUpdater(file, rebootRequired, progress);
}

bool Driver::EMV_getToken(std::vector<std::string>& tokens, int& error) {
  if (!enter(Op::EmvGetToken)) return false;
  return m_emv.getToken ? m_emv.getToken(tokens, error) : true;
}

bool Driver::EMV_completeTransaction(const std::string& tripData, std::vector<std::string>& result,
                                     int& error) {
  if (!enter(Op::EmvCompleteTransaction)) return false;
  return m_emv.completeTransaction ? m_emv.completeTransaction(tripData, result, error) : true;
}

bool Driver::EMV_checkPresence() {
  if (!enter(Op::EmvCheckPresence)) return false;
  if (m_emv.checkPresence) return m_emv.checkPresence();
  return !m_paymentTerminal || m_emvUid.has_value();
}

}  // namespace Sim
