#include "Korvel/SAM/SamCommandProtocol.h"

#include <cctype>

#include "core/JsonNumber.h"
#include "core/String.h"
#include "core/VariantJson.h"

namespace RFID::SamCommand {

namespace {

Error malformed(const std::string& what) {
  return Error(MalformedRequest, what);
}

}  // namespace

std::optional<long long> integer(const json& value, long long min, long long max) {
  const auto whole = LinuxLib::wholeNumberOf<long long>(value);
  if (!whole || *whole < min || *whole > max) return std::nullopt;
  return whole;
}

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string toHex(const Bytes& bytes) {
  return LinuxLib::String::toHex(bytes);
}

std::optional<Bytes> fromHex(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() % 2 != 0) return std::nullopt;
  for (const char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return LinuxLib::String::fromHex(text);
}

json Request::toJson() const {
  return json{{"args", args}, {"channel", channel}, {"command", command}, {"slot", slot}};
}

ParsedRequest parseRequest(const std::string& text, const std::string& commandFromTopic) {
  ParsedRequest parsed;
  json payload;
  try {
    payload = json::parse(text);
  } catch (const json::parse_error& e) {
    // The library's text quotes the bytes last read, which may be a key: give the position only.
    parsed.error = malformed("JSON parse error at byte " + std::to_string(e.byte));
    return parsed;
  } catch (const json::exception&) {
    // A number beyond every numeric type, and the like.
    parsed.error = malformed("the request is not valid JSON");
    return parsed;
  }
  if (!payload.is_object()) {
    parsed.error = malformed("the request is not a JSON object");
    return parsed;
  }
  Request& request = parsed.request;
  const auto slot = payload.find("slot");
  const auto slotNumber = slot == payload.end() ? std::nullopt : integer(*slot, INT32_MIN, INT32_MAX);
  if (!slotNumber) {
    parsed.error = malformed("\"slot\" must be a number");
    return parsed;
  }
  request.slot = static_cast<int>(*slotNumber);
  if (const auto channel = payload.find("channel"); channel != payload.end()) {
    const auto channelNumber = integer(*channel, 0, 3);
    if (!channelNumber) {
      parsed.error = malformed("\"channel\" must be a number from 0 to 3");
      return parsed;
    }
    request.channel = static_cast<int>(*channelNumber);
  }
  if (commandFromTopic.empty()) {
    const auto command = payload.find("command");
    if (command == payload.end() || !command->is_string()) {
      parsed.error = malformed("\"command\" must be a text");
      return parsed;
    }
    request.command = command->get<std::string>();
  } else {
    request.command = commandFromTopic;
  }
  if (const auto args = payload.find("args"); args != payload.end()) request.args = std::move(*args);
  return parsed;
}

json successReply(const json& data) {
  return json{{"completed", true}, {"data", data}};
}

json failureReply(const Error& error, const std::string& topic) {
  return json{{"completed", false},
              {"error",
               {{"code", error.code()},
                {"command", topic},
                {"samMetadata", error.samMetadata()},
                {"what", error.what()}}}};
}

json reply(const Error& error, const json& data, const std::string& topic) {
  return error ? failureReply(error, topic) : successReply(data);
}

ReplyOutcome readReply(const std::string& text) {
  ReplyOutcome outcome;
  json payload;
  try {
    payload = LinuxLib::VariantJson::parse(text);
  } catch (const std::exception&) {
    return outcome;
  }
  if (!payload.is_object()) return outcome;
  const auto completed = payload.find("completed");
  if (completed == payload.end() || !completed->is_boolean()) return outcome;
  if (completed->get<bool>()) {
    outcome.status = Success;
    if (const auto data = payload.find("data"); data != payload.end()) outcome.data = *data;
    return outcome;
  }
  const auto error = payload.find("error");
  if (error == payload.end() || !error->is_object()) return outcome;
  const auto code = error->find("code");
  const auto number = code == error->end() ? std::nullopt : integer(*code, INT32_MIN, INT32_MAX);
  // A failure that claims code 0 would read as success: it is no usable reply.
  if (number && *number != Success) outcome.status = static_cast<Error::Code>(*number);
  if (const auto what = error->find("what"); what != error->end() && what->is_string())
    outcome.what = what->get<std::string>();
  return outcome;
}

}  // namespace RFID::SamCommand
