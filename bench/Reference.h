#pragma once
// What each benchmark is measured against. A program names, for each of its benchmarks, the
// figure it compares with: another benchmark of the same run (a floor or a peer), a figure
// measured beside it in the same run (a counter: another tool's time on the same work, the
// time the same bytes take on the line), or a figure set beforehand (an aim). After the
// benchmark table it prints one line per benchmark and figure compared,
//   reference: <benchmark> <figure> <value>: <ratio> x <reference's value> of <the reference>
// (ratio: the benchmark's figure over the reference's), then a summary line that says whether
// every benchmark named one; scripts/bench --once fails a program whose summary is missing or
// names benchmarks without a reference.
//
// A benchmark is named as it is registered, with its arguments and without the run's settings
// (iterations, repetitions, time kind): "BM_RpcRoundTrip/broker:defaults". With repetitions its
// figures are the medians of them.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/Log.h"

namespace BenchReference {

// The figure of a run that time stands for: its real time per iteration (the manual time of a
// benchmark that sets it), in seconds.
inline const std::string Time = "time";

struct Rule {
  // The benchmarks the rule is for: a regular expression the whole name matches.
  std::string runs{};
  // Their figure compared: Time or the name of one of their counters.
  std::string figure = Time;
  // The reference, one of four. Another benchmark of the program, by name (its groups $1, ...
  // taken from `runs`), with the same figure:
  std::string benchmark{};
  // a counter of the same run, in the figure's unit:
  std::string counter{};
  // a fixed figure, in the figure's unit (seconds for Time):
  double aim = 0;
  // or none: the benchmark is itself the floor other benchmarks are measured against.
  bool isFloor = false;
  // What the reference is (of a floor: what it is the floor of), for the reader of the line.
  std::string what{};
};

inline std::vector<Rule>& rules() {
  static std::vector<Rule> all;
  return all;
}

// A program's rules, as a namespace-scope object: const BenchReference::Rules references{...};
struct Rules {
  Rules(std::initializer_list<Rule> list) { rules().insert(rules().end(), list.begin(), list.end()); }
};

// The figures of one benchmark: its time and its counters, from its median over repetitions
// when it had them.
struct Figures {
  double seconds = 0;
  std::map<std::string, double> counters;
  bool failed = false;
  bool fromMedian = false;
};

inline std::string nameOf(const benchmark::BenchmarkReporter::Run& run) {
  return run.run_name.args.empty() ? run.run_name.function_name
                                   : run.run_name.function_name + "/" + run.run_name.args;
}

// The console's table as usual (colours on a terminal), each run kept for the comparison.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) keep(run);
    ConsoleReporter::ReportRuns(runs);
  }

  // In the order they ran.
  const std::vector<std::string>& names() const { return m_names; }
  const std::map<std::string, Figures>& figures() const { return m_figures; }

 private:
  void keep(const Run& run) {
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type == Run::RT_Aggregate && !median) return;
    const std::string name = nameOf(run);
    auto [at, added] = m_figures.try_emplace(name);
    if (added) m_names.push_back(name);
    Figures& figures = at->second;
    if (figures.fromMedian && !median) return;
    figures.fromMedian = median;
    figures.failed = run.error_occurred;
    figures.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    figures.counters.clear();
    for (const auto& [counter, value] : run.counters) figures.counters[counter] = value.value;
  }

  std::vector<std::string> m_names;
  std::map<std::string, Figures> m_figures;
};

// A time with the unit that keeps it above 1 (ns to s); another figure as it is.
inline std::string shown(const std::string& figure, double value) {
  char text[64];
  if (figure != Time) {
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
  }
  const char* unit = "s";
  for (const auto& [scale, name] : {std::pair{1.0, "s"}, {1e3, "ms"}, {1e6, "us"}, {1e9, "ns"}}) {
    unit = name;
    if (std::fabs(value * scale) >= 1 || scale == 1e9) {
      value *= scale;
      break;
    }
  }
  std::snprintf(text, sizeof text, "%.4g %s", value, unit);
  return text;
}

inline const double* figureOf(const Figures& figures, const std::string& figure) {
  if (figure == Time) return &figures.seconds;
  const auto found = figures.counters.find(figure);
  return found == figures.counters.end() ? nullptr : &found->second;
}

// The line of one rule for the benchmark `name`; `found` says whether the reference it names
// was measured in this run (a mistyped or renamed reference, or a rule naming none, was not).
inline std::string compared(const Recorder& recorder, const std::string& name, const Rule& rule,
                            const std::smatch& groups, bool& found) {
  found = true;
  const Figures& own = recorder.figures().at(name);
  std::string line = "reference: " + name + " " + rule.figure;
  const double* value = figureOf(own, rule.figure);
  if (own.failed || !value) return line + ": not measured (" + rule.what + ")";
  line += " " + shown(rule.figure, *value) + ": ";
  if (rule.isFloor) return line + "the floor of " + rule.what;
  std::optional<double> reference;
  std::string of = rule.what;
  if (!rule.benchmark.empty()) {
    const std::string other = groups.format(rule.benchmark);
    of = other + ", " + rule.what;
    const auto found = recorder.figures().find(other);
    if (found != recorder.figures().end() && !found->second.failed)
      if (const double* figure = figureOf(found->second, rule.figure)) reference = *figure;
  } else if (!rule.counter.empty()) {
    of = rule.counter + ", " + rule.what;
    if (const double* figure = figureOf(own, rule.counter)) reference = *figure;
  } else if (rule.aim > 0) {
    reference = rule.aim;
  }
  found = reference.has_value();
  if (!reference) return line + "against " + of + ", which was not measured";
  if (*reference == 0) return line + "against " + shown(rule.figure, 0) + " of " + of;
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.3g x ", *value / *reference);
  return line + ratio + shown(rule.figure, *reference) + " of " + of;
}

// The reference lines of every benchmark that ran, and the summary line.
inline void print(const Recorder& recorder) {
  std::vector<std::string> without;
  for (const std::string& name : recorder.names()) {
    bool named = false, unresolved = false;
    for (const Rule& rule : rules()) {
      std::smatch groups;
      if (!std::regex_match(name, groups, std::regex(rule.runs))) continue;
      bool found = false;
      std::cout << compared(recorder, name, rule, groups, found) << "\n";
      named = true;
      unresolved = unresolved || !found;
    }
    if (!named || unresolved) without.push_back(name);
  }
  if (without.empty()) {
    std::cout << "references: " << recorder.names().size()
              << " benchmarks, each against the reference named above" << std::endl;
    return;
  }
  std::cout << "references: " << without.size() << " of " << recorder.names().size()
            << " benchmarks name none, or one that was not measured:";
  for (const std::string& name : without) std::cout << " " << name;
  std::cout << std::endl;
}

// The benchmarks of the program at the service's usual log level, Info (at Debug every
// protocol trace line is a syslog call, and the figures would measure the log), then their
// references.
inline int runBenchmarks(int argc, char** argv) {
  LinuxLib::Log::setLevel(LinuxLib::Log::Info);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  print(recorder);
  return 0;
}

}  // namespace BenchReference
