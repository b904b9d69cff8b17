// Messages from the broker into the MQTT client: any topic and payload, as commands,
// requests, responses, lambda-tree gets, sets and monitor requests or unhandled topics.
// Handlers fail on what they cannot read; whatever arrives, the client reports what it could
// not handle and never lets an exception out of its receiving callback.
#include <cstdio>
#include <cstdlib>

#include "core/LambdaTree.h"
#include "fuzz/support/FuzzInput.h"
#include "net/MQTTRpcClient.h"

namespace {
namespace mqtt_inbound_fuzz {

using Json = nlohmann::json;

const char* const kBase = "fuzz/dev";

// The client with a command, a request handler and a small lambda tree, as a service sets it
// up; not started, so nothing goes out on a network.
MQTT::Client& client() {
  static MQTT::Client* made = [] {
    auto* c = new MQTT::Client(kBase, "fuzz");
    c->subscribeCommand(
        "command", [](const MQTT::Message& message) { Json::parse(message.payload).at("value").get<int>(); }, true);
    c->subscribeCommand(
        "fails", [](const MQTT::Message& message) { throw std::runtime_error(message.payload); }, true);
    c->subscribeRpc("call", [](const std::string&, const std::string& payload, const std::string&) {
      return MQTT::Client::makeRpcCompleted(Json::parse(payload));
    });
    c->subscribeExpectedResponse(std::string(kBase) + "/peer/response/#");
    static int number = 0;
    static std::string text;
    static LinuxLib::LambdaTree tree(LinuxLib::LambdaTree::Children{
        {"number", LinuxLib::LambdaTree([] { return LinuxLib::LambdaTree::Result{true, number}; },
                                        [](const Json& value) {
                                          number = value.get<int>();
                                          return LinuxLib::LambdaTree::Result{true, number};
                                        })},
        {"text", LinuxLib::LambdaTree([] { return LinuxLib::LambdaTree::Result{true, text}; },
                                      [](const Json& value) {
                                        text = value.get<std::string>();
                                        return LinuxLib::LambdaTree::Result{true, text};
                                      })}});
    c->subscribeLambdaTree(tree, "tree");
    return c;
  }();
  return *made;
}

}  // namespace mqtt_inbound_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mqtt_inbound_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  static const char* const topics[] = {"command", "fails",     "call/request/",  "call/request/peer/",
                                       "peer/response/", "tree/", "tree/number/", "tree/text/",
                                       "error",   "",          "tree/get",       "tree/number/set"};
  Fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  std::string topic = std::string(kBase) + "/" + topics[choice % std::size(topics)] + in.text();
  if (choice & 0x80) topic = in.text();
  const int qos = in.byte() % 3;
  const bool retained = in.flag();
  const Fuzz::Bytes payload = in.rest();
  try {
    client().onMessageReceived(topic, std::string(payload.begin(), payload.end()), qos, retained);
  } catch (const std::exception& e) {
    // The library's receiving thread would end the process here.
    std::fprintf(stderr, "an exception left the receiving callback: %s\n", e.what());
    std::abort();
  }
  return 0;
}
