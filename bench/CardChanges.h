#pragma once
// What of a DESFire card's journal changed the card: the data commands (WriteData, Credit,
// Debit, LimitedCredit, WriteRecord, ClearRecordFile) and the commits, as benchmark counters
// beside the exchange counts. A write-back sends no data command; a one-field write sends one
// and its commit.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "sim/models/common/Journal.h"

namespace BenchCounters {

inline uint8_t desfireInstruction(const Sim::Bytes& command) {
  if (command.size() >= 5 && command[0] == 0x90) return command[1];  // ISO 7816 wrapped
  return command.empty() ? 0 : command[0];
}

inline void countCardChanges(benchmark::State& state, const Sim::Journal& card) {
  size_t data = 0, commits = 0;
  for (const auto& exchange : card.entries()) {
    switch (desfireInstruction(exchange.command)) {
      case 0x3D:  // WriteData
      case 0x0C:  // Credit
      case 0xDC:  // Debit
      case 0x1C:  // LimitedCredit
      case 0x3B:  // WriteRecord
      case 0xEB:  // ClearRecordFile
        ++data;
        break;
      case 0xC7:  // CommitTransaction
        ++commits;
        break;
      default:
        break;
    }
  }
  state.counters["data_commands"] = static_cast<double>(data);
  state.counters["commits"] = static_cast<double>(commits);
}

}  // namespace BenchCounters
