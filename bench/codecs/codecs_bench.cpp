// Card codec costs per record: a 32-byte card file of mixed fields packed and parsed with the
// byte codecs, and a 64-bit ticket with the bit buffer. Aim: under 1 µs each.
#include <benchmark/benchmark.h>

#include "Korvel/Codecs/BitBuffer.h"
#include "Korvel/Codecs/CardUtils.h"
#include "bench/ServiceLogLevel.h"

using LinuxLib::Date;
using LinuxLib::DateTime;
using LinuxLib::Time;
using RFID::BitBuffer;
using RFID::ByteReader;
using RFID::ByteWriter;
using RFID::CardBytes;

namespace {

// A purse file: version, status, card number, balance, last top-up, expiry, last use,
// holder name, zone and a reserve: 1+1+4+4+4+2+4+8+2+2 = 32 bytes.
struct Purse {
  uint8_t version;
  uint8_t status;
  uint32_t number;
  int32_t balance;
  DateTime topUp;
  Date expiry;
  DateTime lastUse;
  std::string holder;
  uint16_t zone;
  uint16_t reserve;
};

Purse samplePurse() {
  return {3,
          1,
          0x00A9C002,
          -1250,
          DateTime(Date(2026, 12, 14), Time(8, 15, 30)),
          Date(2031, 12, 31),
          DateTime(Date(2026, 12, 14), Time(17, 42, 6)),
          "ANNA K",
          0x0104,
          0};
}

void pack(const Purse& purse, CardBytes& file) {
  ByteWriter it(file);
  RFID::pushByte(it, purse.version);
  RFID::pushByte(it, purse.status);
  RFID::pushLong(it, purse.number);
  RFID::pushReverseSignedLong(it, purse.balance);
  RFID::pushDateTimeC(it, purse.topUp);
  RFID::pushDateC(it, purse.expiry);
  RFID::pushReverseDateTimeC2(it, purse.lastUse);
  RFID::pushString(it, purse.holder, 8);
  RFID::pushShort(it, purse.zone);
  RFID::pushReverseShort(it, purse.reserve);
}

Purse unpack(const CardBytes& file) {
  ByteReader it(file);
  // Braced initialisers run in order, so the fields are read in file order.
  return Purse{RFID::popByte(it),
               RFID::popByte(it),
               RFID::popLong(it),
               RFID::popReverseSignedLong(it),
               RFID::popDateTimeC(it),
               RFID::popDateC(it),
               RFID::popReverseDateTimeC2(it),
               RFID::popString(it, 8),
               RFID::popShort(it),
               RFID::popReverseShort(it)};
}

void cardFilePack(benchmark::State& state) {
  const Purse purse = samplePurse();
  CardBytes file(32);
  for (auto _ : state) {
    pack(purse, file);
    benchmark::DoNotOptimize(file.data());
  }
}

void cardFileUnpack(benchmark::State& state) {
  const Purse purse = samplePurse();
  CardBytes file(32);
  pack(purse, file);
  for (auto _ : state) benchmark::DoNotOptimize(unpack(file));
}

// A 64-bit ticket: type 4, zone 8, issue day 14, minute of day 11, operator code of two
// six-bit characters 12, valid-until day 10, flags 5.
struct Ticket {
  Date issued = Date(2026, 12, 14);
  Time at = Time(17, 42, 6);
  Date validUntil = Date(2026, 7, 1);
};

BitBuffer pack(const Ticket& t) {
  BitBuffer ticket;
  ticket.pushInt(0x9, 4);
  ticket.pushInt(117, 8);
  ticket.pushDateC(t.issued);
  ticket.pushTime2(t.at);
  ticket.pushChar6("ZL", 2);
  ticket.pushDate10(t.validUntil);
  ticket.pushInt(0x15, 5);
  return ticket;
}

void ticketPack(benchmark::State& state) {
  const Ticket ticket;
  for (auto _ : state) benchmark::DoNotOptimize(pack(ticket).data());
  state.counters["bits"] = static_cast<double>(pack(ticket).size());
}

void ticketUnpack(benchmark::State& state) {
  const std::vector<uint8_t> bytes = pack(Ticket()).data();
  for (auto _ : state) {
    BitBuffer ticket(bytes);
    benchmark::DoNotOptimize(ticket.popInt(4));
    benchmark::DoNotOptimize(ticket.popInt(8));
    benchmark::DoNotOptimize(ticket.popDateC());
    benchmark::DoNotOptimize(ticket.popTime2());
    benchmark::DoNotOptimize(ticket.popChar6(2));
    benchmark::DoNotOptimize(ticket.popDate10());
    benchmark::DoNotOptimize(ticket.popInt(5));
  }
}

const BenchReference::Rules references{
    {.runs = "cardFilePack|cardFileUnpack|ticketPack|ticketUnpack",
     .aim = 1e-6,
     .what = "the aim: under 1 us a record"},
};

}  // namespace

BENCHMARK(cardFilePack)->Unit(benchmark::kNanosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(cardFileUnpack)->Unit(benchmark::kNanosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(ticketPack)->Unit(benchmark::kNanosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(ticketUnpack)->Unit(benchmark::kNanosecond)->Repetitions(9)->ReportAggregatesOnly(true);

TESSAN_BENCHMARK_MAIN();
