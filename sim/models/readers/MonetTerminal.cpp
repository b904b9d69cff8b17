#include "sim/models/readers/MonetTerminal.h"

#include <algorithm>
#include <ctime>

#include "sim/models/common/Crypto.h"

namespace Sim {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kFs = 0x1C;
constexpr uint8_t kGs = 0x1D;
constexpr size_t kHeaderEnd = 37;
constexpr uint8_t kAnswerFlag = 0x80;
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kFailed = 0x01;
constexpr size_t kFirstWriteFrame = 52;  // data bytes in the first frame of a joined WriteRecord
constexpr size_t kNextWriteFrame = 59;

std::string timeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%S", &local);
  return text;
}

std::string valueOf(const std::vector<std::pair<char, std::string>>& list, char id) {
  for (const auto& [key, value] : list)
    if (key == id) return value;
  return "";
}

Bytes frameAnswer(uint8_t command, uint8_t status, const Bytes& data = {}) {
  return concat({static_cast<uint8_t>(command | kAnswerFlag), status}, data);
}

}  // namespace

std::string MonetTerminal::Message::field(char id) const {
  return valueOf(fields, id);
}

std::string MonetTerminal::Message::subField(char id) const {
  return valueOf(subFields, id);
}

MonetTerminal::MonetTerminal() = default;

std::optional<MonetTerminal::Message> MonetTerminal::parse(const Bytes& datagram) {
  if (datagram.size() <= kHeaderEnd || datagram[0] != kStx || datagram.back() != kEtx) return std::nullopt;
  Message message;
  message.type = datagram[2] - '0';
  const Bytes body(datagram.begin() + kHeaderEnd, datagram.end() - 1);
  size_t at = 0;
  bool subFields = false;
  while (at < body.size()) {
    const uint8_t separator = body[at];
    if ((separator != kFs && separator != kGs) || at + 1 >= body.size()) return std::nullopt;
    const char id = static_cast<char>(body[at + 1]);
    size_t end = at + 2;
    while (end < body.size() && body[end] != kFs && body[end] != kGs) ++end;
    const std::string value(body.begin() + static_cast<long>(at + 2), body.begin() + static_cast<long>(end));
    if (!subFields && separator == kFs && id == '9') {
      subFields = true;
    } else if (subFields) {
      message.subFields.emplace_back(id, value);
    } else {
      message.fields.emplace_back(id, value);
    }
    at = end;
  }
  return message;
}

Bytes MonetTerminal::datagram(Channel channel, const Message& message) const {
  Bytes body;
  for (const auto& [id, value] : message.fields) {
    body.push_back(kFs);
    body.push_back(static_cast<uint8_t>(id));
    body.insert(body.end(), value.begin(), value.end());
  }
  if (!message.subFields.empty()) {
    body.push_back(kFs);
    body.push_back('9');
    for (const auto& [id, value] : message.subFields) {
      body.push_back(kGs);
      body.push_back(static_cast<uint8_t>(id));
      body.insert(body.end(), value.begin(), value.end());
    }
  }
  char length[8];
  std::snprintf(length, sizeof length, "%04X", static_cast<unsigned>(body.size() & 0xFFFF));
  const std::string header = std::string(1, channel == Channel::N ? 'N' : 'B') +
                             static_cast<char>('0' + message.type) + "01" + m_terminalId + timeText() +
                             "0000" + length + "A5A5";
  Bytes datagram{kStx};
  datagram.insert(datagram.end(), header.begin(), header.end());
  datagram.insert(datagram.end(), body.begin(), body.end());
  datagram.push_back(kEtx);
  return datagram;
}

MonetTerminal::Message MonetTerminal::result(const std::string& command, const std::string& code,
                                             int type) const {
  Message message;
  message.type = type;
  message.fields = {{'T', command}, {'R', code}};
  return message;
}

std::vector<Bytes> MonetTerminal::onDatagram(Channel channel, const Bytes& bytes) {
  const std::optional<Message> request = parse(bytes);
  if (!request) return {};
  m_journal.record({channel, *request, {}});
  std::vector<Bytes> out;
  for (const Message& message : answer(channel, *request)) out.push_back(datagram(channel, message));
  return out;
}

std::vector<MonetTerminal::Message> MonetTerminal::answer(Channel channel, const Message& request) {
  const std::string command = request.field('T');
  // The host's acknowledgement that closes a download is never answered.
  if (channel == Channel::N && command == "90" && request.type == 0) return {};
  auto scripted = m_scripted.find(command);
  if (scripted != m_scripted.end() && !scripted->second.empty()) {
    Message message = scripted->second.front();
    scripted->second.pop_front();
    if (message.fields.empty() && message.subFields.empty()) return {};
    return {message};
  }
  if (channel == Channel::N) {
    if (command == "91") return {result(command, "000")};
    if (command == "80") {
      Message info = result(command, "000");
      info.fields.emplace_back('g', "MAINT 1.0.3");
      return {info};
    }
    if (command == "90") {
      std::vector<Message> messages;
      for (const std::string& text : m_downloadNotices) {
        Message notice = result(command, "099", 0);
        notice.fields.emplace_back('g', text);
        messages.push_back(notice);
      }
      messages.push_back(result(command, "000", 2));
      return messages;
    }
    return {result(command, "096")};
  }
  if (command == "80") {
    Message info = result(command, "000");
    info.fields.emplace_back('g', m_version);
    return {info};
  }
  if (command == "45") {
    if (m_tapMode) return {result(command, "030")};
    return {result(command, "000", 0), result(command, "000", 1)};
  }
  if (command == "85") {
    if (m_tapMode) return {result(command, "022")};
    m_tapMode = true;
    return {result(command, "000")};
  }
  if (command == "86") {
    if (!m_tapMode) return {result(command, "022")};
    m_tapMode = false;
    return {result(command, "000")};
  }
  if (command == "95") return {result(command, m_tapMode ? "030" : "000")};
  if (command == "87" || command == "88") {
    if (command == "87") m_tripData = request.subField('F');
    Message card = result(command, "000");
    const PaymentTap tap = m_lastTap.value_or(PaymentTap{});
    card.fields.emplace_back('1', tap.token);
    if (command == "87") {
      card.fields.emplace_back('J', tap.brand);
      card.fields.emplace_back('P', tap.maskedPan);
      card.subFields.emplace_back('u', tap.uid);
    } else {
      card.fields.emplace_back('E', tap.expiry);
      card.fields.emplace_back('P', tap.maskedPan);
    }
    return {card};
  }
  return {result(command, "096")};
}

std::vector<Bytes> MonetTerminal::onFrame(const Bytes& body) {
  m_journal.record({Channel::Side, {}, body});
  if (body.empty()) return {};
  const uint8_t command = body[0];
  auto scripted = m_scriptedFrames.find(command);
  if (scripted != m_scriptedFrames.end() && !scripted->second.empty()) {
    Bytes answer = scripted->second.front();
    scripted->second.pop_front();
    if (answer.empty()) return {};
    return {answer};
  }
  Bytes answer = sideAnswer(command, Bytes(body.begin() + 1, body.end()));
  if (answer.empty()) return {};
  return {answer};
}

Bytes MonetTerminal::sideAnswer(uint8_t command, const Bytes& data) {
  switch (command) {
    case 0x00:
      return frameAnswer(command, kOk, data);
    case 0x0C:
      if (data.size() != 1) return frameAnswer(command, kFailed);
      m_leds = data[0];
      return frameAnswer(command, kOk);
    case 0x30:
      m_aids.clear();
      return frameAnswer(command, data == m_aidListPrefix ? kOk : kFailed);
    case 0x31:
      return addAids(data);
    case 0x08:
    case 0x39:
    case 0x40:
    case 0x55:
      return frameAnswer(command, data.empty() ? kFailed : kOk);
    case 0x41:
      return relayDesfire(data);
    case 0x4F:
      return relayIso14443_3(data);
    case 0x60:
    case 0x61:
    case 0x62:
    case 0x63:
      return samCommand(command, data);
    default:
      return frameAnswer(command, kFailed);
  }
}

Bytes MonetTerminal::addAids(const Bytes& data) {
  const size_t prefix = m_aidListPrefix.size();
  if (data.size() < prefix || !std::equal(m_aidListPrefix.begin(), m_aidListPrefix.end(), data.begin()))
    return frameAnswer(0x31, kFailed);
  Bytes results;
  for (size_t at = prefix; at < data.size();) {
    if (data[at] != 0x01 || at + 1 >= data.size() || at + 2 + data[at + 1] > data.size())
      return frameAnswer(0x31, kFailed);
    const Bytes aid = slice(data, at + 2, data[at + 1]);
    const bool refused = std::find(m_refusedAids.begin(), m_refusedAids.end(), aid) != m_refusedAids.end();
    if (!refused) m_aids.push_back(aid);
    results.push_back(refused ? 1 : 0);
    at += 2 + aid.size();
  }
  return frameAnswer(0x31, kOk, results);
}

std::shared_ptr<CardModel> MonetTerminal::tappedCard() const {
  if (!m_tapped || *m_tapped >= m_cards.size() || !m_cards[*m_tapped]->inSession()) return nullptr;
  return m_cards[*m_tapped];
}

Bytes MonetTerminal::relayDesfire(const Bytes& data) {
  constexpr uint8_t command = 0x41;
  if (data.size() < 5 || data[0] != 0x90 || data[2] != 0 || data[3] != 0)
    return frameAnswer(command, kFailed);
  Bytes commandData;
  if (data.size() > 5) {
    const size_t length = data[4];
    if (data.size() != 6 + length) return frameAnswer(command, kFailed);
    commandData = slice(data, 5, length);
  }
  std::shared_ptr<CardModel> card = tappedCard();
  if (!card || card->link() != CardLink::Iso14443_4) return frameAnswer(command, kFailed);
  std::optional<Bytes> reply;
  if (data[1] == 0x8B) {
    // A WriteRecord too long for one frame, sent on to the card as a chained WriteRecord.
    size_t sent = std::min(commandData.size(), kFirstWriteFrame);
    reply = card->exchange(concat({0x3B}, slice(commandData, 0, sent))).frame;
    while (reply && *reply == Bytes{0xAF} && sent < commandData.size()) {
      const size_t chunk = std::min(commandData.size() - sent, kNextWriteFrame);
      reply = card->exchange(concat({0xAF}, slice(commandData, sent, chunk))).frame;
      sent += chunk;
    }
  } else {
    reply = card->exchange(concat({data[1]}, commandData)).frame;
  }
  if (!reply || reply->empty()) return frameAnswer(command, kFailed);
  return frameAnswer(command, kOk, concat(slice(*reply, 1, reply->size() - 1), {0x91, (*reply)[0]}));
}

Bytes MonetTerminal::relayIso14443_3(const Bytes& data) {
  constexpr uint8_t command = 0x4F;
  if (data.size() < 6) return frameAnswer(command, kFailed);
  const size_t bits = data[3] << 8 | data[4];
  const Bytes frame(data.begin() + 5, data.end());
  if (bits != frame.size() * 8) return frameAnswer(command, kFailed);
  std::shared_ptr<CardModel> card = tappedCard();
  if (!card || card->link() != CardLink::Iso14443_3) return frameAnswer(command, kFailed);
  const std::optional<Bytes> reply = card->exchange(concat(frame, Crypto::crcA(frame))).frame;
  if (!reply) return frameAnswer(command, kFailed);
  if (*reply == Bytes{0x0A}) return frameAnswer(command, kOk, {0x00, 0x00, 0x0A});
  if (reply->size() < 3) return frameAnswer(command, kFailed);  // a NAK
  const Bytes payload = slice(*reply, 0, reply->size() - 2);
  if (Crypto::crcA(payload) != slice(*reply, reply->size() - 2, 2)) return frameAnswer(command, kFailed);
  return frameAnswer(command, kOk, concat({0x00, 0x00}, payload));
}

Bytes MonetTerminal::samCommand(uint8_t command, const Bytes& data) {
  if (data.empty() || data[0] < 1 || data[0] > kSlots) return frameAnswer(command, kFailed);
  Slot& slot = m_slots[data[0] - 1];
  if (!slot.sam || !slot.sam->present()) return frameAnswer(command, kFailed);
  switch (command) {
    case 0x60:
      slot.sam->place();  // a cold reset
      slot.powered = true;
      return frameAnswer(command, kOk, slot.atr);
    case 0x61:
      slot.sam->place();
      slot.powered = false;
      return frameAnswer(command, kOk);
    case 0x63:
      return frameAnswer(command,
                         data == Bytes{data[0], 0x01, 0x01, 0x01, 0x1A, 0x02, 0x01, 0x96} ? kOk : kFailed);
    default: {
      if (!slot.powered || data.size() < 5) return frameAnswer(command, kFailed);
      const std::optional<Bytes> reply = slot.sam->exchange(Bytes(data.begin() + 1, data.end())).frame;
      if (!reply) return {};  // a SAM that stays silent leaves the host waiting
      return frameAnswer(command, kOk, *reply);
    }
  }
}

std::vector<Bytes> MonetTerminal::takeNotifications() {
  std::vector<Bytes> out(m_notifications.begin(), m_notifications.end());
  m_notifications.clear();
  return out;
}

void MonetTerminal::addCard(std::shared_ptr<CardModel> card) {
  m_cards.push_back(std::move(card));
}

bool MonetTerminal::tapCard(size_t index) {
  if (index >= m_cards.size()) return false;
  const std::optional<CardIdentity> identity = m_cards[index]->activate();
  if (!identity) return false;
  m_tapped = index;
  const bool desfire = m_cards[index]->link() == CardLink::Iso14443_4;
  Bytes data{0x38, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(identity->uid.size())};
  data.insert(data.end(), identity->uid.begin(), identity->uid.end());
  data.insert(data.end(),
              {0x02, static_cast<uint8_t>(identity->atqa), static_cast<uint8_t>(identity->atqa >> 8)});
  data.push_back(static_cast<uint8_t>(identity->ats.size()));
  data.insert(data.end(), identity->ats.begin(), identity->ats.end());
  // The terminal's classification: ISO 14443-4 A with a DESFire answer, or a type 2 tag.
  const Bytes kind = desfire ? Bytes{0x02, 0x01, 0x0A} : Bytes{0x02, 0x04, 0x00};
  data.insert(data.end(), kind.begin(), kind.end());
  m_notifications.push_back(data);
  return true;
}

void MonetTerminal::tapPaymentCard(const PaymentTap& tap) {
  m_lastTap = tap;
  const Bytes token = fromHex(tap.token);
  Bytes result{0x53, 0x00, static_cast<uint8_t>(tap.errorNumber ? 0xFF : 0x00),
               static_cast<uint8_t>(tap.errorNumber ? 256 - tap.errorNumber : 0),
               static_cast<uint8_t>(token.size())};
  result.insert(result.end(), token.begin(), token.end());
  m_notifications.push_back({0x50});
  m_notifications.push_back(result);
  m_notifications.push_back({0x01, 0x02});
  m_notifications.push_back({0x03, 0x01});
}

void MonetTerminal::notify(const Bytes& body) {
  m_notifications.push_back(body);
}

void MonetTerminal::insertSam(int terminalSlot, std::shared_ptr<Model> sam, Bytes atr) {
  Slot& slot = m_slots.at(terminalSlot - 1);
  slot.sam = std::move(sam);
  slot.atr = std::move(atr);
  slot.powered = false;
}

void MonetTerminal::scriptAnswers(const std::string& command, std::vector<Message> answers) {
  auto& queue = m_scripted[command];
  queue.insert(queue.end(), answers.begin(), answers.end());
}

void MonetTerminal::scriptFrames(uint8_t command, std::vector<Bytes> bodies) {
  auto& queue = m_scriptedFrames[command];
  queue.insert(queue.end(), bodies.begin(), bodies.end());
}

std::vector<MonetTerminal::Message> MonetTerminal::received(Channel channel,
                                                            const std::string& command) const {
  std::vector<Message> out;
  for (const Received& entry : m_journal.entries())
    if (entry.channel == channel && entry.message.field('T') == command) out.push_back(entry.message);
  return out;
}

std::vector<Bytes> MonetTerminal::receivedFrames(uint8_t command) const {
  std::vector<Bytes> out;
  for (const Received& entry : m_journal.entries())
    if (entry.channel == Channel::Side && !entry.frame.empty() && entry.frame[0] == command)
      out.push_back(entry.frame);
  return out;
}

}  // namespace Sim
