#pragma once
// The request/response form between devices. A request goes to <target>/request/<id> or
// <target>/request/<issuer>/<id>, where target is the responder's base joined with the
// command name; the response comes back on the same topic with "response" in place of
// "request". Replies are compact JSON objects with "completed" and, when not empty,
// "data" and "error".

#include <nlohmann/json.hpp>
#include <string>

namespace MQTT {

struct RpcData {
  std::string issuer;
  std::string name;
  std::string id;
  bool valid() const { return !name.empty(); }
};

// A request seen by a responder with the given base: name, issuer and id; all empty when
// the topic is no request under that base. With an empty base the name starts at the
// topic's first character.
RpcData parseRequestTopic(const std::string& base, const std::string& topic);
// A response seen by a requester: the responder's command topic as name, and the id.
RpcData parseResponseTopic(const std::string& topic);

std::string requestTopic(const std::string& target, const std::string& id);
// The topic on which a responder with the given base answers the request.
std::string responseTopic(const std::string& base, const RpcData& request);
// The requester's subscription for responses of the target.
std::string responseFilter(const std::string& target);
// The responder's two subscriptions for requests to the name.
std::string requestFilter(const std::string& base, const std::string& name);
std::string requestWithIssuerFilter(const std::string& base, const std::string& name);
std::string errorTopic(const std::string& base);

// The compact JSON text of a value. Text that is not valid UTF-8 (a payload or a handler's
// error from outside) gets replacement characters instead of failing the whole message.
std::string compactJson(const nlohmann::json& value);

std::string makeRpcCompleted(const nlohmann::json& data);
std::string makeRpcFailed(const nlohmann::json& error, const nlohmann::json& data);
// The reply of a request handler that failed with the text.
std::string makeRpcException(const std::string& description);
// The payload published on the error topic for a message that was not handled.
std::string makeErrorPayload(const nlohmann::json& error, const std::string& topic);

}  // namespace MQTT
