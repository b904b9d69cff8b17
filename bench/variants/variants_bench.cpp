// Variant map costs on card-record sizes: the JSON round trip of a 2,000-key record, and
// fetching one group by its prefix from a map of 2,000 keys; and the cost per value of turning
// a long array of small values into a map and back, at sizes from a card record's bound to
// 64 times it (it stays flat when the conversion is linear: each size is measured against the
// smallest). The record's round trips are measured against nlohmann-json doing the same with the
// document alone (copies of the tree, or parse and dump of its text), the group's fetch
// against copying the same entries out of a sorted map.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench/ServiceLogLevel.h"
#include "core/VariantMap.h"

using LinuxLib::Variant;
using LinuxLib::VariantMap;
using nlohmann::json;

namespace {

// 200 log records of ten mixed fields each: 2,000 leaf keys plus the array count.
json record() {
  json logs = json::array();
  for (int i = 0; i < 200; ++i) {
    logs.push_back({{"amount", i * 150},
                    {"balance", -i},
                    {"date", "2026-12-14T08:" + std::to_string(i % 60)},
                    {"device", "VAL-" + std::to_string(1000 + i)},
                    {"fare", 2.75 + i},
                    {"line", i % 17},
                    {"ok", i % 3 != 0},
                    {"stop", "Central " + std::to_string(i)},
                    {"transfer", nullptr},
                    {"zone", i % 4}});
  }
  return {{"logs", logs}};
}

void jsonRoundTrip(benchmark::State& state) {
  const json document = record();
  for (auto _ : state) {
    VariantMap map;
    map.fromJson(document);
    benchmark::DoNotOptimize(map.toJson());
  }
  state.counters["keys"] = static_cast<double>(VariantMap().fromJson(document).size());
}

void jsonTextRoundTrip(benchmark::State& state) {
  const std::string text = record().dump();
  for (auto _ : state) {
    VariantMap map;
    map.fromJson(json::parse(text));
    benchmark::DoNotOptimize(map.toJson().dump());
  }
}

// get of one record's group (10 of the 2,000 keys), and of the group holding all of them.
void getPrefix(benchmark::State& state, const std::string& prefix) {
  const VariantMap map = VariantMap().fromJson(record());
  for (auto _ : state) benchmark::DoNotOptimize(map.get(prefix));
  state.counters["keys"] = static_cast<double>(map.get(prefix).toMap().size());
}

// {"l":[0,1,2,...]} with `state.range(0)` elements, one way or the other.
json flatArray(int64_t elements) {
  json list = json::array();
  for (int64_t i = 0; i < elements; ++i) list.push_back(i);
  return {{"l", list}};
}

// Seconds per value, shown with its SI prefix ("150n": 150 ns).
benchmark::Counter perValue(const benchmark::State& state) {
  return benchmark::Counter(static_cast<double>(state.range(0)),
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void fromJsonPerValue(benchmark::State& state) {
  const json document = flatArray(state.range(0));
  for (auto _ : state) {
    VariantMap map;
    benchmark::DoNotOptimize(map.fromJson(document));
  }
  state.counters["per_value"] = perValue(state);
}

void toJsonPerValue(benchmark::State& state) {
  const VariantMap map = VariantMap().fromJson(flatArray(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(map.toJson());
  state.counters["per_value"] = perValue(state);
}

// The floors.
void jsonCopies(benchmark::State& state) {
  const json document = record();
  for (auto _ : state) {
    json there = document;
    json back = there;
    benchmark::DoNotOptimize(back);
  }
}

void jsonParseAndDump(benchmark::State& state) {
  const std::string text = record().dump();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text).dump());
}

void sortedMapGroup(benchmark::State& state, const std::string& prefix) {
  const VariantMap map = VariantMap().fromJson(record());
  const std::map<std::string, Variant> entries(map.begin(), map.end());
  const std::string start = prefix + '/';
  for (auto _ : state) {
    std::map<std::string, Variant> group;
    for (auto it = entries.lower_bound(start);
         it != entries.end() && it->first.compare(0, start.size(), start) == 0; ++it)
      group.emplace_hint(group.end(), it->first.substr(start.size()), it->second);
    benchmark::DoNotOptimize(group);
  }
}

const BenchReference::Rules references{
    {.runs = "(fromJsonPerValue|toJsonPerValue)/(?!2048$)[0-9]+",
     .figure = "per_value",
     .benchmark = "$1/2048",
     .what = "the same at a card record's bound"},
    {.runs = "(fromJsonPerValue|toJsonPerValue)/2048",
     .figure = "per_value",
     .isFloor = true,
     .what = "the larger arrays"},
    {.runs = "jsonRoundTrip", .benchmark = "jsonCopies", .what = "two copies of the document's tree"},
    {.runs = "jsonTextRoundTrip", .benchmark = "jsonParseAndDump", .what = "the text parsed and dumped"},
    {.runs = "getPrefix/(oneRecord|allRecords)",
     .benchmark = "sortedMapGroup/$1",
     .what = "the same entries copied out of a sorted map"},
    {.runs = "jsonCopies|jsonParseAndDump|sortedMapGroup/(oneRecord|allRecords)",
     .isFloor = true,
     .what = "the variant map measured against it"},
};

}  // namespace

BENCHMARK(fromJsonPerValue)->RangeMultiplier(8)->Range(2048, 131072)->Unit(benchmark::kMillisecond);
BENCHMARK(toJsonPerValue)->RangeMultiplier(8)->Range(2048, 131072)->Unit(benchmark::kMillisecond);
BENCHMARK(jsonRoundTrip)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(jsonTextRoundTrip)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(getPrefix, oneRecord, std::string("logs/137"))
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(getPrefix, allRecords, std::string("logs"))
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
// A floor is only a reference: the median of fewer repetitions does, and keeps the run short.
BENCHMARK(jsonCopies)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(jsonParseAndDump)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(sortedMapGroup, oneRecord, std::string("logs/137"))
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(sortedMapGroup, allRecords, std::string("logs"))
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
TESSAN_BENCHMARK_MAIN();
