// The card manager's loop as devices meet it, through the running programs (tessan on a
// tessan-readersim Elatec reader, mosquitto): a beep request's round trip while the reader
// searches an empty field; a card read through two SAM servers whose own readers search beside
// the same read through the same servers idle; the time from a card's removal to its
// card/removed message while the host sends beep or led/set every 50 ms; the time from placing
// a card to its card/found message; and the processor time tessan takes searching an empty
// field, scaled to 60 s. Times are medians (and the worst) of their samples, in ms.
// Run: build/release/bench/bench_managerloop
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/MqttPeer.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TessanProgram.h"
#include "tests/support/TestSupport.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Samples are taken by loops inside the single iteration that the benchmarks below register, so a
// batch shares one start of the broker, reader and program.
const int kBeeps = BenchRuns::count(30);
// Used both for removals under host traffic and for the placements in placeToFound.
const int kRemovals = BenchRuns::count(5);
const int kReads = BenchRuns::count(3);

json example(const std::string& name) {
  return json::parse(TestSupport::readFile(TestSupport::sourceDir() / "sim/examples" / name));
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the samples by value, so the sort leaves the caller's vector in its own order. Without
// samples no counter is added.
void report(benchmark::State& state, const std::string& name, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  // For an even count this is the upper of the two middle values: of 30 samples, index 15, the
  // 16th smallest.
  state.counters[name + "_median_ms"] = samples[samples.size() / 2];
  state.counters[name + "_max_ms"] = samples.back();
}

// One tessan on its own simulated reader, under "orvo/<name>/rfid" ("orvo/rfid" without a name).
struct Station {
  // The order matters: the simulated reader must run before its device path can go into the
  // configuration, and the configuration must be on disk before the program is started with -f.
  // `rfid` comes by value because the device and key store paths are filled in here.
  Station(const std::string& broker, const std::string& name, const std::vector<std::string>& models,
          json rfid) {
    std::vector<std::string> arguments = {"elatec", "--framing", "2"};
    arguments.insert(arguments.end(), models.begin(), models.end());
    reader = std::make_unique<TestSupport::ReaderSimProcess>(arguments);
    base = name.empty() ? "orvo/rfid" : "orvo/" + name + "/rfid";
    rfid["device"] = reader->devicePath();
    rfid["samKeyStorePath"] = (run.path() / "keystore").string();
    const json config = {{"mqtt", {{"url", broker}, {"base", base}}},
                         {"tcp", json::object()},
                         {"rfid", rfid},
                         {"samManager", {{"keyCacheFile", (run.path() / "ks.dat").string()}}}};
    TestSupport::writeFile(run.path() / "tessan.conf", config.dump());
    program = std::make_unique<AppTest::Program>(
        std::vector<std::string>{"-e", "-f", (run.path() / "tessan.conf").string()}, run.path());
  }
  std::string write(const std::string& file, const json& content) {
    TestSupport::writeFile(run.path() / file, content.dump());
    return (run.path() / file).string();
  }
  // User and system time of the program so far, in seconds.
  double cpuSeconds() const {
    // Field 2 of the stat line is the program's name in parentheses and may itself hold spaces or
    // a ')'. Reading therefore starts after the last ')' and the space behind it, at field 3.
    std::ifstream stat("/proc/" + std::to_string(program->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // `i` is the field's number as proc(5) counts them: 14 is user time and 15 system time, both
    // in clock ticks. With 100 ticks a second, 180 and 70 ticks give 2.5 s.
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / double(::sysconf(_SC_CLK_TCK));
  }

  // Members are destroyed in reverse order: the program goes first, then the reader it talks to,
  // then the directory that holds its files.
  TestSupport::TempDir run;
  std::unique_ptr<TestSupport::ReaderSimProcess> reader;
  std::unique_ptr<AppTest::Program> program;
  std::string base;
};

// The broker, a peer on it and the requests it makes.
struct Fleet {
  TestSupport::MosquittoBroker broker;
  // Declared after the broker, whose url it needs. The subscription covers the stations' topics,
  // and also whatever the host thread publishes under orvo/.
  AppTest::MqttPeer peer{broker.url(), {"orvo/#"}};
  // Numbers the requests, so that a late answer to one that timed out is not taken for the answer
  // to the next.
  int asked = 0;

  // The request's answer and its round trip; null without one in time.
  json request(const std::string& base, const std::string& command, const json& payload, double* ms = nullptr,
               std::chrono::milliseconds limit = 60s) {
    // The third request, a status/get to orvo/rfid, goes out on orvo/rfid/status/get/request/3 and
    // is awaited on orvo/rfid/status/get/response/3.
    const std::string id = std::to_string(++asked);
    const Clock::time_point start = Clock::now();
    peer.publish(base + "/" + command + "/request/" + id, payload.dump());
    const auto reply = peer.take(base + "/" + command + "/response/" + id, limit);
    // Set on a timeout too, when it holds about the limit, so callers must check the answer for
    // null before they use the time.
    if (ms) *ms = millis(Clock::now() - start);
    return reply.topic.empty() ? json(nullptr) : json::parse(reply.payload);
  }
  bool waitForState(const std::string& base, int state) {
    return TestSupport::eventually(
        [&] {
          // A request made before the program listens is lost: asked again.
          const json status = request(base, "status/get", nullptr, nullptr, 3s);
          // The null test has to come first: an unanswered request has no data to index, and
          // counts as not there yet.
          return !status.is_null() && status["data"]["device"]["state"] == state;
        },
        60s);
  }
  // Milliseconds from now until the message arrives (-1 without it).
  double timeTo(const std::string& topic) {
    // The clock starts here, after the reader's command has returned, so the time that command
    // took is not in the figure. Callers clear the peer before they act, or a message from an
    // earlier round could end the wait at once.
    const Clock::time_point start = Clock::now();
    return peer.take(topic, 30s).topic.empty() ? -1 : millis(Clock::now() - start);
  }
};

const json Beep = {{"volume", 10}, {"frequency", 2000}, {"on_msec", 10}, {"off_msec", 0}};

// A gate with the maker's OrvoDESv2 card and the maker's SAM, its card out of the field and its
// reader searching.
struct Gate {
  // The fleet stands before the station, which needs the broker's url, and so it also outlives the
  // station's program.
  Fleet fleet;
  Station station{fleet.broker.url(),
                  "",
                  {"--card", (TestSupport::sourceDir() / "sim/examples/orvodesv2-card.json").string(), "--sam",
                   (TestSupport::sourceDir() / "sim/examples/mifare-sam-maker.json").string()},
                  {{"cardTypes", {{"desfire", {{"A9C002", "OrvoDESv2"}}}}}}};
  bool searching() {
    // The simulated reader starts with the card in its field, so it is taken out before searching
    // is switched on. State 1 in a status answer also shows that the program is listening.
    const bool up = station.reader->command("remove 0") == "ok" && fleet.waitForState("orvo/rfid", 1);
    // A plain publish has no answer and would be lost on a program not yet subscribed, hence the
    // wait for state 1 before it and for state 2 after it.
    if (up) fleet.peer.publish("orvo/rfid/enable", R"({"autoread":false})");
    if (up && fleet.waitForState("orvo/rfid", 2)) return true;
    const std::string err = station.program->err();
    // Prints at most the last 4000 characters of the program's error output: of 10000, those from
    // index 6000 on.
    std::cerr << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    return false;
  }
};

void beepRoundTripWhileSearching(benchmark::State& state) {
  Gate gate;
  if (!gate.searching()) return state.SkipWithError("not searching");
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < kBeeps; ++i) {
      double ms = 0;
      if (gate.fleet.request("orvo/rfid", "beep", Beep, &ms).is_null()) return state.SkipWithError("no answer");
      samples.push_back(ms);
    }
  }
  report(state, "beep", samples);
}
// The work happens in other processes, so real time is reported rather than this process's CPU
// time. It spans the whole batch; the figures per beep are in the counters.
BENCHMARK(beepRoundTripWhileSearching)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The card placed and found, then taken away while the host sends the command every 50 ms.
void removalWhileTheHostSends(benchmark::State& state, const std::string& command, const json& payload) {
  Gate gate;
  if (!gate.searching()) return state.SkipWithError("not searching");
  std::atomic<bool> stop{false};
  // A connection of its own, without subscriptions, keeps the sending apart from the peer that
  // waits for the card messages.
  AppTest::MqttPeer host(gate.fleet.broker.url(), {});
  std::thread stream([&] {
    while (!stop) {
      // Sent without "/request/<id>", so the stream goes on without waiting for answers.
      host.publish("orvo/rfid/" + command, payload.dump());
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<double> removals;
  std::vector<double> placements;
  for (auto _ : state) {
    for (int i = 0; i < kRemovals; ++i) {
      // Drops messages of the round before, along with the host's own commands, which the orvo/#
      // subscription brings in too.
      gate.fleet.peer.clear();
      gate.station.reader->command("place 0");
      placements.push_back(gate.fleet.timeTo("orvo/rfid/card/found"));
      gate.fleet.peer.clear();
      gate.station.reader->command("remove 0");
      removals.push_back(gate.fleet.timeTo("orvo/rfid/card/removed"));
      // Leaves the loop rather than the function: the host thread is still running, and destroying
      // a std::thread that has not been joined ends the process.
      if (removals.back() < 0) break;
    }
  }
  // The flag must be set before the join, or the thread would keep sending and the join would not
  // return.
  stop = true;
  stream.join();
  if (removals.back() < 0) state.SkipWithError("a removal was not told within 30 s while the host sent");
  report(state, "removed", removals);
  report(state, "found", placements);
}
BENCHMARK_CAPTURE(removalWhileTheHostSends, beep, "beep", Beep)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(removalWhileTheHostSends, ledSet, "led/set", json{{"mask", "0x01"}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void placeToFound(benchmark::State& state) {
  Gate gate;
  if (!gate.searching()) return state.SkipWithError("not searching");
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < kRemovals; ++i) {
      gate.fleet.peer.clear();
      gate.station.reader->command("place 0");
      samples.push_back(gate.fleet.timeTo("orvo/rfid/card/found"));
      // The removal must be reported before the next round, so that the next placement starts from
      // an empty field.
      gate.station.reader->command("remove 0");
      if (gate.fleet.timeTo("orvo/rfid/card/removed") < 0) return state.SkipWithError("not removed");
    }
  }
  report(state, "found", samples);
}
BENCHMARK(placeToFound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Processor time over a window of searching, scaled to 60 s.
void cpuWhileSearchingAnEmptyField(benchmark::State& state) {
  Gate gate;
  if (!gate.searching()) return state.SkipWithError("not searching");
  // A long window keeps the tick's coarseness small: at 100 ticks a second, one tick in 10 s
  // shifts the scaled figure by 0.06 s.
  const auto window = BenchRuns::once() ? 1s : 10s;
  double seconds = 0;
  for (auto _ : state) {
    const double before = gate.station.cpuSeconds();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(window);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Divides by the measured time, since a sleep may overrun. 0.5 s of processor time in 10 s
    // gives 3 s per 60 s.
    seconds = (gate.station.cpuSeconds() - before) / wall * 60;
  }
  state.counters["cpu_s_per_60s"] = seconds;
}
BENCHMARK(cpuWhileSearchingAnEmptyField)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A gate with the card and no SAM, which reads through two SAM servers' SAMs.
struct SamFleet {
  Fleet fleet;
  std::vector<std::unique_ptr<Station>> servers;
  std::unique_ptr<Station> gate;

  SamFleet() {
    for (const std::string name : {"srvA", "srvB"}) {
      json sam = example("mifare-sam-maker.json");
      // Different uids let the two SAMs be told apart, though both come from the same example
      // file.
      sam["uid"] = name == "srvA" ? "0453414D0000A1" : "0453414D0000B2";
      TestSupport::TempDir scratch;
      TestSupport::writeFile(scratch.path() / "sam.json", sam.dump());
      servers.push_back(std::make_unique<Station>(
          fleet.broker.url(), name, std::vector<std::string>{"--sam", (scratch.path() / "sam.json").string()},
          json{{"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}}}}));
    }
    // The topic filter's + stands for exactly one level, so it matches orvo/srvA/rfid and
    // orvo/srvB/rfid but not the gate's own orvo/rfid.
    gate = std::make_unique<Station>(
        fleet.broker.url(), "",
        std::vector<std::string>{"--card", (TestSupport::sourceDir() / "sim/examples/orvodesv2-card.json").string()},
        json{{"initReTries", -1},
             {"cardTypes", {{"desfire", {{"A9C002", "OrvoDESv2"}}}}},
             {"samServer",
              {{"broker", fleet.broker.url()}, {"username", ""}, {"password", ""}, {"topics", {"orvo/+/rfid"}}}}});
  }
  // Goes from the servers to the gate: the servers reach state 1, then the gate lists as many SAMs
  // as there are servers, and then its field is switched on. The gate's card stays on the reader
  // from the start, so state 3 is awaited here, not the 2 of an empty field.
  bool ready() {
    for (const auto& server : servers)
      if (!fleet.waitForState(server->base, 1)) return false;
    const bool listed = TestSupport::eventually(
        [&] {
          const json status = fleet.request("orvo/rfid", "status/get", nullptr, nullptr, 3s);
          return !status.is_null() && status["data"]["device"]["sams"].size() == servers.size();
        },
        60s);
    if (!listed) return false;
    fleet.peer.publish("orvo/rfid/enable", R"({"autoread":false})");
    return fleet.waitForState("orvo/rfid", 3);
  }
  // The servers' readers are started without a card, so enabling them leaves them searching while
  // the gate goes on reading.
  void serversSearch() {
    for (const auto& server : servers) {
      fleet.peer.publish(server->base + "/enable", R"({"autoread":false})");
      fleet.waitForState(server->base, 2);
    }
  }
  std::vector<double> reads() {
    std::vector<double> samples;
    for (int i = 0; i < kReads; ++i) {
      double ms = 0;
      // A timeout fails here as well: indexing the null answer yields null, which is not true. One
      // failed read discards the batch, and the empty result tells the caller.
      if (fleet.request("orvo/rfid", "card/read", json{{"usageLogs", 0}}, &ms)["completed"] != true) return {};
      samples.push_back(ms);
    }
    return samples;
  }
};

void cardReadThroughSamServers(benchmark::State& state) {
  SamFleet fleet;
  if (!fleet.ready()) return state.SkipWithError("the fleet did not come up");
  std::vector<double> idle, searching;
  for (auto _ : state) {
    // The idle batch must come first, as nothing switches the servers' searching off again.
    idle = fleet.reads();
    fleet.serversSearch();
    searching = fleet.reads();
  }
  if (idle.empty() || searching.empty()) return state.SkipWithError("a read failed");
  report(state, "servers_idle", idle);
  report(state, "servers_searching", searching);
  // report() sorted copies, so the vectors are sorted here for their medians. An idle median of
  // 200 ms and a searching one of 260 ms give 1.3.
  std::sort(idle.begin(), idle.end());
  std::sort(searching.begin(), searching.end());
  state.counters["searching_over_idle"] = searching[searching.size() / 2] / idle[idle.size() / 2];
}
BENCHMARK(cardReadThroughSamServers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// `figure` must match the counter names set above, such as "beep" plus "_median_ms", and `runs`
// the benchmark names. The pattern ending in /.* covers both captures, beep and ledSet.
const BenchReference::Rules references{
    {.runs = "beepRoundTripWhileSearching", .figure = "beep_median_ms", .aim = 100, .what = "the aim, 0.1 s"},
    {.runs = "removalWhileTheHostSends/.*", .figure = "removed_median_ms", .aim = 300, .what = "the aim, 0.3 s"},
    {.runs = "placeToFound", .figure = "found_median_ms", .aim = 100, .what = "a tenth of a second"},
    {.runs = "cpuWhileSearchingAnEmptyField", .figure = "cpu_s_per_60s", .aim = 60, .what = "one core for 60 s"},
    {.runs = "cardReadThroughSamServers",
     .figure = "searching_over_idle",
     .aim = 1.5,
     .what = "the aim, 1.5 times the read through idle servers"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
