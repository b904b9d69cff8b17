#pragma once
// The envelope of SAM commands exchanged between devices: the request object, the two reply
// forms, the codes they carry and the byte-string form. Requests and replies are compact JSON
// texts with their members in byte order (the JSON library keeps objects sorted); byte
// strings are upper-case hex. Nothing here logs: request arguments carry key values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Korvel/Values/Error.h"

namespace RFID::SamCommand {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// The target of the exchange, under the serving device's base topic; also the "command"
// member of a failure reply.
inline const std::string Topic = "sam/command";
// A command every device answers at once without its SAM (a device that does not know it
// answers 305): a requester whose earlier requests went unanswered asks whether the device is
// there.
inline const std::string Ping = "ping";

// Codes of the exchange (texts in RFID::Error's table).
enum Code : Error::Code {
  Success = 0,
  MalformedRequest = -1,
  InternalError = 100,
  DeviceNotInitialized = 101,
  ProcessingCard = 103,
  NoSamInSlot = 301,
  SamFailure = 304,
  NotSupported = 305,
  InvalidParameter = 306,
  NoReply = 0x6F00,
  WrongReplyData = 0xFF01,
};

// The payload as one compact line: no blanks, non-ASCII characters as they are, members in
// byte order. Text that is not UTF-8 is written with replacement characters instead of
// failing, so every value has a text.
std::string compact(const json& value);

// A JSON number that is whole and from min to max (a float only when it has no fraction);
// nothing for any other value. Numbers from other devices are refused, never cut to fit.
std::optional<long long> integer(const json& value, long long min, long long max);

// Upper-case hex, two digits per byte.
std::string toHex(const Bytes& bytes);
// Hex text of either case and even length; nothing for any other value.
std::optional<Bytes> fromHex(const json& value);

struct Request {
  std::string command;
  int slot = 0;
  int channel = 0;
  json args;  // null when the command takes none

  json toJson() const;
  std::string toText() const { return compact(toJson()); }
};

// A request text as the serving front-end reads it: "slot" a number (required), "channel" a
// number 0 to 3 (0 when absent), "command" a text (required unless the topic names it), "args"
// any value (null when absent). On failure the error has code -1 and a text naming the
// member or the position of the JSON error, never a piece of the payload.
struct ParsedRequest {
  Request request;
  Error error;
};
ParsedRequest parseRequest(const std::string& text, const std::string& commandFromTopic = {});

// {"completed":true,"data":data}; "data" also when null.
json successReply(const json& data);
// {"completed":false,"error":{"code","command","samMetadata","what"}}.
json failureReply(const Error& error, const std::string& topic = Topic);
// The reply for a result: success with the data, or failure with the error.
json reply(const Error& error, const json& data, const std::string& topic = Topic);

// What the requester makes of a reply text: status 0 with the data (null when absent) for a
// completed reply, the error's code for a failed one, 0x6F00 for anything else (a text nested
// deeper than any reply included).
struct ReplyOutcome {
  Error::Code status = NoReply;
  json data;
  // A failed reply's "what", when it is text.
  std::string what;
};
ReplyOutcome readReply(const std::string& text);

}  // namespace RFID::SamCommand
