#pragma once
// Ours against another program doing the same work (a download, a file sent), timed in pairs
// whose order alternates, so that both see the same machine load. Each pair is one iteration of
// the benchmark, timed as ours (manual time). The other program's mean time goes to the counter
// "reference_s", the reference of the benchmark's time, and the median of the pairs' ratios
// (ours over the other's; it resists a load spike in one pair) to "pair_ratio_median".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace BenchPairs {

class AlternatingPairs {
 public:
  // One pair: `ours` and `theirs` each run the work once and return its seconds.
  template <class Ours, class Theirs>
  void run(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
    double mine = 0, other = 0;
    if (m_pairs.size() % 2 == 0) {
      mine = ours();
      other = theirs();
    } else {
      other = theirs();
      mine = ours();
    }
    state.SetIterationTime(mine);
    m_pairs.push_back({mine, other});
  }

  void report(benchmark::State& state) const {
    if (m_pairs.empty()) return;
    double total = 0;
    std::vector<double> ratios;
    for (const Pair& pair : m_pairs) {
      total += pair.theirs;
      ratios.push_back(pair.ours / pair.theirs);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["reference_s"] = total / static_cast<double>(m_pairs.size());
    state.counters["pair_ratio_median"] = ratios[ratios.size() / 2];
  }

 private:
  struct Pair {
    double ours;
    double theirs;
  };
  std::vector<Pair> m_pairs;
};

}  // namespace BenchPairs
