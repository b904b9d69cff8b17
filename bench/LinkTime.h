#pragma once
// The time the bytes of a benchmark's exchanges take on the link a real device would carry
// them over: the floor no exchange on that link goes under, and the reference of the host's
// own time where the models answer in process or the line is a pseudo terminal.
//   - a reader's serial line: 10 bits a byte (start, eight data bits, stop) at the line's speed;
//   - a card's air interface, ISO/IEC 14443 type A at 106 kbit/s: 9 bits a byte (eight data bits
//     and parity), a bit lasting 128 periods of the 13.56 MHz carrier. The frames' delays (the
//     card's answer starts some 86 us after the command) are not counted.
// Each is reported per iteration, in seconds, as a counter ("line_s", "air_s") beside the bytes.

#include <benchmark/benchmark.h>

#include <cstddef>

#include "sim/models/common/Journal.h"

namespace BenchLink {

constexpr double ReaderBaud = 115200;

inline double serialSeconds(double bytes, double baud = ReaderBaud) {
  return bytes * 10 / baud;
}

inline double airSeconds(double bytes) {
  return bytes * 9 * 128 / 13.56e6;
}

// `bytes` put on the line over the whole run.
inline void reportLineBytes(benchmark::State& state, size_t bytes) {
  state.counters["line_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

inline void reportSerialLine(benchmark::State& state, size_t bytes, double baud = ReaderBaud) {
  reportLineBytes(state, bytes);
  state.counters["line_s"] =
      serialSeconds(static_cast<double>(bytes), baud) / static_cast<double>(state.iterations());
}

// The card's exchanges as its model's journal holds them, for one iteration: commands and
// answers.
inline void reportAir(benchmark::State& state, const Sim::Journal& card) {
  size_t bytes = 0;
  for (const auto& exchange : card.entries())
    bytes += exchange.command.size() + (exchange.answer ? exchange.answer->size() : 0);
  state.counters["air_bytes"] = static_cast<double>(bytes);
  state.counters["air_s"] = airSeconds(static_cast<double>(bytes));
}

}  // namespace BenchLink
