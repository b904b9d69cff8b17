// The Monet payment terminal's model on loopback: one B-protocol command round trip (the
// handshake: a datagram each way, header, body and result check), and the time from a payment
// card's tap on the terminal to the driver's search reporting it (the side channel's 'EMV card
// detected' and 'Tap Result' notifications). Aims: under 5 ms and under 10 ms.
// Run: build/release/bench/bench_monet.
#include <benchmark/benchmark.h>

#include <chrono>

#include "NFC/Drivers/Monet/BprotocolReader.h"
#include "NFC/Drivers/Monet/Driver.h"
#include "bench/ServiceLogLevel.h"
#include "tests/support/MonetBench.h"

namespace {

void bprotocolRoundTrip(benchmark::State& state) {
  MonetTest::TerminalBench bench;
  LinuxLib::UDPClient client;
  LinuxLib::UDPServer server;
  if (!client.connect(bench.address, bench.device->endpoints().bPort) ||
      !server.listen(bench.hostBPort, "127.0.0.1")) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  MonetReader::BprotocolTransport transport(client, server, bench.address);
  MonetReader::BprotocolReader reader(transport);
  for (auto _ : state) {
    if (reader.handshake() != 0) state.SkipWithError("handshake failed");
  }
}

void tapToSearchTag(benchmark::State& state) {
  MonetTest::TerminalBench bench;
  MonetTest::LinkStubs stubs(true);
  Monet::Driver driver(stubs.settings(bench.settings()), Monet::Processes::system());
  if (!driver.open("/dev/null", 115200, nullptr)) {
    state.SkipWithError("the terminal did not open");
    return;
  }
  NFC::Selection card;
  std::vector<std::string> tokens;
  int error = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bench.locked([](Sim::MonetTerminal& t) { t.tapPaymentCard({}); });
    if (driver.searchCard(card, 1000) != NFC::Driver::Search::Found) state.SkipWithError("no tap seen");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    driver.EMV_completeTransaction("{}", tokens, error);  // ends the transaction before the next tap
    tokens.clear();
  }
}

BENCHMARK(bprotocolRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(tapToSearchTag)->UseManualTime()->Unit(benchmark::kMicrosecond);

const BenchReference::Rules references{
    {.runs = "bprotocolRoundTrip", .aim = 5e-3, .what = "the aim: under 5 ms"},
    {.runs = "tapToSearchTag", .aim = 10e-3, .what = "the aim: under 10 ms"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
