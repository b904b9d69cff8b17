#include "NFC/Drivers/RemoteReader/Reader.h"

#include <algorithm>

namespace RemoteReader {

namespace {
using Trace = Transport::Trace;
}

const char* hardwareStatusText(int status) {
  switch (status) {
    case HardwareOk:
      return "Hardware OK";
    case HardwareFault:
      return "Hardware Fault";
    case ChipNotFound:
      return "Chip not Found";
    case HardwareBusy:
      return "Hardware Busy";
    case HardwareConfigError:
      return "Hardware Config Error";
    default:
      return "Unknown";
  }
}

template <typename T>
T Outputs::taken(std::optional<T> value) {
  if (value) return std::move(*value);
  m_missing = true;
  return T{};
}

int Outputs::integer(int tag) {
  return taken(m_reply.popInt(tag));
}

Bytes Outputs::bytes(int tag) {
  return taken(m_reply.popVec(tag));
}

std::string Outputs::text(int tag) {
  return taken(m_reply.popStr(tag));
}

int Outputs::result(int result) const {
  return m_missing && m_family.missingItem == Family::MissingItem::Fails ? Reader::Malformed : result;
}

std::shared_ptr<Message> Reader::makeCommand(Command command) {
  auto message = Message::make();
  message->pushInt(TagCommand, 1, command);
  return message;
}

Reader::Reply Reader::run(const Message& request, int waitMs, Parse parse, Trace trace) {
  std::shared_ptr<Message> reply = m_transport.transceive(request, waitMs, trace);
  if (!reply) return {NoReply, nullptr};
  if (parse == Parse::Strict && !reply->valid()) return {Malformed, nullptr};
  // A reply without its result is no success, whatever the family.
  const std::optional<int> result = reply->popInt(TagResult);
  if (!result) return {Malformed, nullptr};
  return {*result, reply};
}

int Reader::awaitFirmwareReply(int waitMs, bool& rebootRequired) {
  std::shared_ptr<Message> reply =
      m_transport.receive(waitMs, Trace::Whole, Transport::ReceiverStart::Recognised);
  if (!reply) return NoReply;
  if (!reply->valid()) return Malformed;
  // The receiver starting again ("rz") carries no result: the transfer is not done.
  const std::optional<int> result = reply->popInt(TagResult);
  if (!result) return Malformed;
  if (*result != Success) return *result;
  if (std::optional<int> reboot = reply->popInt(TagReboot))
    rebootRequired = *reboot != 0;
  else if (m_family.missingItem == Family::MissingItem::ReadsAsEmpty)
    rebootRequired = false;
  return Success;
}

int Reader::simple(Command command, std::shared_ptr<Message> request) {
  if (!request) request = makeCommand(command);
  return run(*request, m_family.commandWaitMs, Parse::Strict).result;
}

int Reader::getInfo(Info& info) {
  Reply reply = run(*makeCommand(GetInfo), m_family.commandWaitMs, Parse::Strict);
  if (reply.result != Success) return reply.result;
  Outputs out(*reply.message, m_family);
  Info read;
  read.numberOfSlots = out.integer(TagSlots);
  read.numberOfLEDs = out.integer(TagLEDs);
  read.firmware = out.text(TagFirmware);
  read.manufacturer = out.text(TagManufacturer);
  read.model = out.text(TagModel);
  const int result = out.result(Success);
  if (result != Success) return result;
  // The update outcomes are optional: without them the texts stay as they were.
  read.appUpdateResult = reply.message->popStr(TagUpdateResult).value_or(info.appUpdateResult);
  read.sysUpdateResult = reply.message->popStr(TagUpdateResult).value_or(info.sysUpdateResult);
  info = read;
  return Success;
}

template <typename T, typename Read>
int Reader::query(const Message& request, Parse parse, T& out, Read read, Trace trace) {
  Reply reply = run(request, m_family.commandWaitMs, parse, trace);
  if (reply.result != Success) return reply.result;
  Outputs outputs(*reply.message, m_family);
  T value = read(outputs);
  const int result = outputs.result(Success);
  if (result == Success) out = std::move(value);
  return result;
}

int Reader::getStatus(Status& status) {
  return query(*makeCommand(GetStatus), Parse::Strict, status, [](Outputs& out) {
    Status read;
    read.hardware = out.integer(TagHardware);
    read.flag = out.integer(TagFlag) != 0;
    read.leds = static_cast<uint8_t>(out.integer(TagLEDMask));
    return read;
  });
}

int Reader::getConfig(LineConfig& config) {
  return query(*makeCommand(GetConfig), Parse::Strict, config, [](Outputs& out) {
    return LineConfig{out.integer(TagBaudRate), out.integer(TagOption)};
  });
}

int Reader::getConfig(TextConfig& config) {
  return query(*makeCommand(GetConfig), Parse::Strict, config, [](Outputs& out) {
    std::string text = out.text(TagConfigText);
    return TextConfig{std::move(text), out.integer(TagConfigValue)};
  });
}

int Reader::setConfig(const LineConfig& config) {
  auto request = makeCommand(SetConfig);
  request->pushInt(TagBaudRate, 4, config.baudRate).pushInt(TagOption, 1, config.option);
  return simple(SetConfig, request);
}

int Reader::setConfig(const TextConfig& config) {
  auto request = makeCommand(SetConfig);
  request->pushStr(TagConfigText, config.text).pushInt(TagConfigValue, 2, config.value);
  return simple(SetConfig, request);
}

int Reader::beep(int frequency, int duration) {
  auto request = makeCommand(Beep);
  request->pushInt(TagFrequency, 2, frequency).pushInt(TagDuration, 2, duration);
  return simple(Beep, request);
}

int Reader::setLEDs(uint8_t mask) {
  auto request = makeCommand(SetLEDs);
  request->pushInt(TagLEDMask, 1, mask);
  return simple(SetLEDs, request);
}

int Reader::reboot(int value) {
  auto request = makeCommand(Reboot);
  request->pushInt(TagValue, 4, value);
  return simple(Reboot, request);
}

int Reader::ping(const Bytes& bytes, int waitMs) {
  auto request = makeCommand(Ping);
  request->pushVec(TagData, bytes);
  return run(*request, waitMs, Parse::Lenient).result;
}

int Reader::enableRF() {
  return simple(EnableRF);
}

int Reader::disableRF() {
  return simple(DisableRF);
}

int Reader::searchTag(int timeoutMs, int& type, Bytes& uid, Bytes& ats) {
  auto request = makeCommand(SearchTag);
  request->pushInt(TagValue, 4, timeoutMs);
  // The terminal searches for the time given, then answers: a search without time-out still
  // gets the usual wait for that answer.
  const int waitMs = std::max(2 * timeoutMs, m_family.commandWaitMs);
  Reply reply = run(*request, waitMs, Parse::Strict);
  if (reply.result != Success) return reply.result;
  Outputs out(*reply.message, m_family);
  const int foundType = out.integer(TagTagType);
  Bytes foundUid = out.bytes(TagUID);
  Bytes foundAts = out.bytes(TagATS);
  const int result = out.result(Success);
  if (result != Success) return result;
  type = foundType;
  uid = std::move(foundUid);
  ats = std::move(foundAts);
  return Success;
}

int Reader::removeTag(int value) {
  auto request = makeCommand(RemoveTag);
  request->pushInt(TagValue, 4, value);
  return simple(RemoveTag, request);
}

int Reader::checkPresence() {
  return simple(CheckPresence);
}

int Reader::exchangeData(const Message& request, Bytes& rx, Trace trace) {
  return query(
      request, Parse::Lenient, rx, [](Outputs& out) { return out.bytes(TagData); }, trace);
}

int Reader::TDX3(const Bytes& tx, Bytes& rx) {
  auto request = makeCommand(Iso14443Frame);
  request->pushVec(TagData, tx);
  return exchangeData(*request, rx, Trace::HeaderOnly);
}

int Reader::TDX4(const Bytes& tx, Bytes& rx) {
  auto request = makeCommand(Iso14443Block);
  request->pushVec(TagData, tx);
  return exchangeData(*request, rx, Trace::HeaderOnly);
}

std::shared_ptr<Message> Reader::slotCommand(Command command, int slot) {
  auto request = makeCommand(command);
  request->pushInt(TagSlot, 1, slot);
  return request;
}

int Reader::getSlotStatus(int slot, bool& present) {
  return query(*slotCommand(GetSlotStatus, slot), Parse::Lenient, present,
               [](Outputs& out) { return out.integer(TagPresent) != 0; });
}

int Reader::powerOn(int slot, Bytes& atr) {
  return query(*slotCommand(PowerOn, slot), Parse::Lenient, atr,
               [](Outputs& out) { return out.bytes(TagATR); });
}

int Reader::powerOff(int slot) {
  return simple(PowerOff, slotCommand(PowerOff, slot));
}

int Reader::setCommSettings(int slot, int parameter) {
  auto request = slotCommand(SetCommSettings, slot);
  request->pushInt(TagParameter, 1, parameter);
  return run(*request, m_family.commandWaitMs, Parse::Lenient).result;
}

int Reader::transceive(int slot, const Bytes& tx, Bytes& rx) {
  auto request = slotCommand(SlotTransceive, slot);
  request->pushVec(TagData, tx);
  return exchangeData(*request, rx, Trace::HeaderOnly);
}

namespace {

int pduReply(Reader::Reply& reply, const Family& family, int& sw, Bytes& response) {
  if (reply.result != Reader::Success) return reply.result;
  Outputs out(*reply.message, family);
  const int status = out.integer(Reader::TagStatusWord);
  Bytes data = out.bytes(Reader::TagData);
  const int result = out.result(Reader::Success);
  if (result != Reader::Success) return result;
  sw = status;
  response = std::move(data);
  return result;
}

}  // namespace

int Reader::exchangeTPDU(int slot, const NFC::Driver::TPDUHeader& header, const Bytes& data, int& sw,
                         Bytes& response) {
  auto request = slotCommand(ExchangeTPDU, slot);
  request->pushInt(TagCLA, 1, header.cla)
      .pushInt(TagINS, 1, header.ins)
      .pushInt(TagP1, 1, header.p1)
      .pushInt(TagP2, 1, header.p2)
      .pushInt(TagP3, 1, header.p3)
      .pushVec(TagData, data);
  Reply reply = run(*request, m_family.commandWaitMs, Parse::Lenient, Trace::HeaderOnly);
  return pduReply(reply, m_family, sw, response);
}

int Reader::exchangeAPDU(int slot, const NFC::Driver::APDUHeader& header, const Bytes& data, int& sw,
                         Bytes& response) {
  auto request = slotCommand(ExchangeAPDU, slot);
  request->pushInt(TagCLA, 1, header.cla)
      .pushInt(TagINS, 1, header.ins)
      .pushInt(TagP1, 1, header.p1)
      .pushInt(TagP2, 1, header.p2)
      .pushInt(TagLc, 2, header.lc);
  if (header.sendLe) request->pushInt(TagLe, 2, header.le);
  request->pushVec(TagData, data);
  Reply reply = run(*request, m_family.commandWaitMs, Parse::Lenient, Trace::HeaderOnly);
  return pduReply(reply, m_family, sw, response);
}

}  // namespace RemoteReader
