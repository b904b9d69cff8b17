#include "net/MQTTRpcProtocol.h"

#include "core/Utils.h"

using LinuxLib::Utils;

namespace MQTT {

namespace {

const std::string kRequest = "/request/";
const std::string kResponse = "/response/";

bool worthSending(const nlohmann::json& value) {
  return !value.is_null() && !(value.empty() && value.is_structured());
}

std::string reply(bool completed, const nlohmann::json& error, const nlohmann::json& data) {
  nlohmann::json object = {{"completed", completed}};
  if (worthSending(data)) object["data"] = data;
  if (!completed && worthSending(error)) object["error"] = error;
  return compactJson(object);
}

}  // namespace

RpcData parseRequestTopic(const std::string& base, const std::string& topic) {
  size_t nameStart = 0;
  if (!base.empty()) {
    if (topic.compare(0, base.size(), base) != 0 || topic.size() <= base.size() || topic[base.size()] != '/')
      return {};
    nameStart = base.size() + 1;
  }
  const size_t marker = topic.find(kRequest, nameStart);
  if (marker == std::string::npos || marker == nameStart) return {};
  const std::string rest = topic.substr(marker + kRequest.size());
  if (rest.empty()) return {};
  RpcData request;
  request.name = topic.substr(nameStart, marker - nameStart);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    request.id = rest;
  } else {
    request.issuer = rest.substr(0, slash);
    request.id = rest.substr(slash + 1);
    if (request.issuer.empty() || request.id.empty()) return {};
  }
  return request;
}

RpcData parseResponseTopic(const std::string& topic) {
  const size_t marker = topic.find(kResponse);
  if (marker == std::string::npos || marker + kResponse.size() == topic.size()) return {};
  RpcData response;
  response.name = topic.substr(0, marker);
  response.id = topic.substr(marker + kResponse.size());
  if (response.name.empty()) return {};
  return response;
}

std::string requestTopic(const std::string& target, const std::string& id) {
  return Utils::combinePath(target, kRequest + id);
}

std::string responseTopic(const std::string& base, const RpcData& request) {
  const std::string tail = request.issuer.empty() ? request.id : request.issuer + "/" + request.id;
  return Utils::combinePath(Utils::combinePath(base, request.name), "response/" + tail);
}

std::string responseFilter(const std::string& target) {
  return Utils::combinePath(target, "/response/+");
}

std::string requestFilter(const std::string& base, const std::string& name) {
  return Utils::combinePath(Utils::combinePath(base, name), "request/+");
}

std::string requestWithIssuerFilter(const std::string& base, const std::string& name) {
  return Utils::combinePath(Utils::combinePath(base, name), "request/+/+");
}

std::string errorTopic(const std::string& base) {
  return Utils::combinePath(base, "error");
}

std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string makeRpcCompleted(const nlohmann::json& data) {
  return reply(true, nullptr, data);
}

std::string makeRpcFailed(const nlohmann::json& error, const nlohmann::json& data) {
  return reply(false, error, data);
}

std::string makeRpcException(const std::string& description) {
  return makeRpcFailed({{"description", description}}, nullptr);
}

std::string makeErrorPayload(const nlohmann::json& error, const std::string& topic) {
  return compactJson(nlohmann::json{{"command", topic}, {"error", error}});
}

}  // namespace MQTT
