// MyMap against std::map: 10^6 inserts, then 10^6 lookups, on the same keys
// in the same (shuffled) order.  Each MyMap run reports its time per item as
// a ratio to the std::map run of the same kind, measured first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "zbase/mymap.hpp"

namespace {

// Times filling a map and looking up every key, for MyMap and for std::map, over one cached
// shuffled key list. Each std::map benchmark stores its mean seconds per pass in a shared
// variable, and the MyMap benchmark of the same kind divides by it. The std::map runs therefore
// have to come first. main prints both ratios once more at the end.
struct IntCmp {
  // Gives -1, 0 or 1: for (3, 5) it is 0 - 1 = -1. Unlike a - b, it cannot overflow for operands
  // far apart.
  int operator()(int a, int b) const { return (a > b) - (a < b); }
};
using IntMap = MyMap::Make<int, int, IntCmp>;

constexpr int kN = 1'000'000;

const std::vector<int>& keys() {
  static const std::vector<int> k = [] {
    // A permutation of 0 to 999,999: no key repeats, so every insert adds an entry. The fixed seed
    // gives all benchmarks the same order.
    std::vector<int> v(kN);
    std::iota(v.begin(), v.end(), 0);
    std::shuffle(v.begin(), v.end(), std::mt19937(42));
    return v;
  }();
  return k;
}

// Seconds per whole pass of the reference runs, for the ratios.
double refInsert = 0, refLookup = 0;
double ownInsert = 0, ownLookup = 0;

template <typename F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_StdMapInsert(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    // The map lives inside the timed function, so destroying it is measured too, on both sides.
    total += timed([] {
      std::map<int, int> m;
      for (int k : keys()) m.emplace(k, k);
      benchmark::DoNotOptimize(m.size());
    });
  }
  refInsert = total / state.iterations();
  state.SetItemsProcessed(state.iterations() * kN);
}

void BM_MyMapInsert(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    total += timed([] {
      IntMap m;
      // add returns the resulting map, so it must be assigned back.
      for (int k : keys()) m = m.add(k, k);
      benchmark::DoNotOptimize(m.height());
    });
  }
  ownInsert = total / state.iterations();
  state.SetItemsProcessed(state.iterations() * kN);
  // Both passes cover kN keys, so the ratio per pass is also the ratio per item. A zero reference
  // means it has not run, and the counter is left out.
  if (refInsert > 0) state.counters["ratio_vs_std_map"] = ownInsert / refInsert;
}

void BM_StdMapLookup(benchmark::State& state) {
  std::map<int, int> m;
  // Filled before the loop, so only lookups are timed.
  for (int k : keys()) m.emplace(k, k);
  double total = 0;
  for (auto _ : state) {
    total += timed([&m] {
      long long sum = 0;
      // The result needs no check against end() because each key was inserted above. The sum
      // reaches 499,999,500,000, too large for an int.
      for (int k : keys()) sum += m.find(k)->second;
      benchmark::DoNotOptimize(sum);
    });
  }
  refLookup = total / state.iterations();
  state.SetItemsProcessed(state.iterations() * kN);
}

void BM_MyMapLookup(benchmark::State& state) {
  IntMap m;
  for (int k : keys()) m = m.add(k, k);
  double total = 0;
  for (auto _ : state) {
    total += timed([&m] {
      long long sum = 0;
      for (int k : keys()) sum += m.find(k);
      benchmark::DoNotOptimize(sum);
    });
  }
  ownLookup = total / state.iterations();
  state.SetItemsProcessed(state.iterations() * kN);
  if (refLookup > 0) state.counters["ratio_vs_std_map"] = ownLookup / refLookup;
}

// The order matters: each reference is registered ahead of the benchmark that divides by it.
BENCHMARK(BM_StdMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MyMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MyMapLookup)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (refInsert > 0 && refLookup > 0)
    std::printf("MyMap / std::map time ratio: insert %.2f, lookup %.2f\n", ownInsert / refInsert,
                ownLookup / refLookup);
  return 0;
}
