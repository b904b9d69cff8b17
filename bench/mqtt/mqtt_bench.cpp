// Request/response round trips through a local mosquitto: one client calls a command that
// another client serves. The floor is the same exchange made by mosquitto's own tools, with no
// client of ours in the way: a request published at QoS 2 to a subscriber that publishes it back
// as the answer, which the requester's subscriber gets (as our client publishes its requests at
// QoS 2 and subscribes at QoS 0). Each reports the median and the 99th percentile of 1,000
// round trips, against a broker with mosquitto's default socket settings (tcp_nodelay:0) and
// one with set_tcp_nodelay (tcp_nodelay:1). Each round trip of ours is measured against the
// floor on the same broker, and the floor on the broker's defaults against the floor with
// set_tcp_nodelay: what the broker's socket settings cost the exchange itself. (The tools
// publish and subscribe on a connection each, where our client requests and hears the answer
// on one: a cost our own pair shows and the floors' does not comes of that one connection.)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "net/MQTTRpcClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Mosquitto.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 1000;
const std::string kPayload = R"({"cmd":"0A","data":"00112233445566778899AABBCCDDEEFF"})";

TestSupport::MosquittoBroker& broker(bool tcpNoDelay) {
  auto options = [](bool noDelay) {
    TestSupport::MosquittoBroker::Options options;
    options.tcpNoDelay = noDelay;
    return options;
  };
  static TestSupport::MosquittoBroker plain(options(false));
  static TestSupport::MosquittoBroker noDelay(options(true));
  return tcpNoDelay ? noDelay : plain;
}

void report(benchmark::State& state, std::vector<double>& millis) {
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
}

std::unique_ptr<MQTT::Client> started(const TestSupport::MosquittoBroker& broker, const std::string& base,
                                      const std::string& name) {
  auto client = std::make_unique<MQTT::Client>(base, name);
  MQTT::Config config(base, name);
  config.setUrl(broker.address());
  config.setClientId(name);
  client->setConfig(config);
  client->start();
  if (!client->waitConnected(10000)) throw std::runtime_error("no connection to mosquitto");
  return client;
}

void BM_RpcRoundTrip(benchmark::State& state) {
  const auto& target = broker(state.range(0) != 0);
  auto responder = started(target, "bench/dev2", "responder");
  auto requester = started(target, "bench/dev1", "requester");
  responder->subscribeRpc("sam/command",
                          [](const std::string&, const std::string& payload, const std::string&) {
                            return MQTT::Client::makeRpcCompleted(nlohmann::json{{"echo", payload}});
                          });
  // The first call waits until the responder's subscription is in place.
  while (!requester->rpc("bench/dev2/sam/command", kPayload, 200).first) {
  }
  std::vector<double> millis;
  millis.reserve(kCalls);
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = requester->rpc("bench/dev2/sam/command", kPayload, 2000).first;
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!ok) state.SkipWithError("rpc went unanswered");
    state.SetIterationTime(elapsed.count());
    millis.push_back(elapsed.count() * 1000);
  }
  report(state, millis);
}
BENCHMARK(BM_RpcRoundTrip)
    ->ArgName("tcp_nodelay")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(BenchRuns::count(kCalls))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// mosquitto_pub -l publishes each line written to its standard input; mosquitto_sub prints
// each message it gets as a line. The responder is a mosquitto_sub on the request topic whose
// lines a mosquitto_pub publishes on the response topic; the requester is the same pair the
// other way round, with this process in between.
void BM_MosquittoToolsRoundTrip(benchmark::State& state) {
  int toPub[2], fromSub[2], responder[2];
  if (pipe(toPub) != 0 || pipe(fromSub) != 0 || pipe(responder) != 0) throw std::runtime_error("pipe failed");
  const std::string port = std::to_string(broker(state.range(0) != 0).port());
  const auto tool = [&](const char* name, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {name, "-h", "127.0.0.1", "-p", port});
    if (std::string(name) == "mosquitto_sub") arguments.insert(arguments.begin(), {"stdbuf", "-oL"});
    return arguments;
  };
  TestSupport::ChildProcess answers(tool("mosquitto_sub", {"-t", "floor/response"}), fromSub[1]);
  TestSupport::ChildProcess served(tool("mosquitto_sub", {"-t", "floor/request"}), responder[1]);
  TestSupport::ChildProcess answering(tool("mosquitto_pub", {"-q", "0", "-t", "floor/response", "-l"}),
                                      responder[0]);
  TestSupport::ChildProcess requests(tool("mosquitto_pub", {"-q", "2", "-t", "floor/request", "-l"}),
                                     toPub[0]);
  for (int end : {fromSub[1], toPub[0], responder[0], responder[1]}) close(end);
  FILE* out = fdopen(fromSub[0], "r");
  const std::string line = kPayload + "\n";
  // Lines sent while the subscriptions are made may come back late: they differ from the
  // request timed, whose answer is the line that is the same.
  std::string early = line;
  early.replace(early.find("0A"), 2, "00");
  auto roundTrip = [&] {
    if (write(toPub[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, out) != nullptr)
      if (buffer == line) return true;
    return false;
  };
  // Until both subscribers have subscribed, lines go nowhere: wait for one to come back.
  const int flags = fcntl(fromSub[0], F_GETFL);
  fcntl(fromSub[0], F_SETFL, flags | O_NONBLOCK);
  char buffer[512];
  for (bool back = false; !back;) {
    if (write(toPub[1], early.data(), early.size()) < 0) break;
    usleep(50000);
    while (fgets(buffer, sizeof buffer, out)) back = true;
    clearerr(out);
  }
  fcntl(fromSub[0], F_SETFL, flags);
  std::vector<double> millis;
  millis.reserve(kCalls);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!roundTrip()) state.SkipWithError("mosquitto tools stopped");
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    state.SetIterationTime(elapsed.count());
    millis.push_back(elapsed.count() * 1000);
  }
  report(state, millis);
  close(toPub[1]);
  fclose(out);
}
BENCHMARK(BM_MosquittoToolsRoundTrip)
    ->ArgName("tcp_nodelay")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(BenchRuns::count(kCalls))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

const BenchReference::Rules references{
    {.runs = "BM_RpcRoundTrip/tcp_nodelay:([01])",
     .figure = "median_ms",
     .benchmark = "BM_MosquittoToolsRoundTrip/tcp_nodelay:$1",
     .what =
         "the floor: the same exchange, a request and its answer, made by mosquitto_pub and mosquitto_sub"},
    {.runs = "BM_MosquittoToolsRoundTrip/tcp_nodelay:0",
     .figure = "median_ms",
     .benchmark = "BM_MosquittoToolsRoundTrip/tcp_nodelay:1",
     .what = "the same floor on a broker with set_tcp_nodelay"},
    {.runs = "BM_MosquittoToolsRoundTrip/tcp_nodelay:1",
     .figure = "median_ms",
     .isFloor = true,
     .what = "the round trips through a broker with set_tcp_nodelay"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
