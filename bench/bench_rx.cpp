// Rx matching speed against a plain memchr scan of the same bytes.
//
// A set of 50 ignore-style globs is compiled into one alternation, as the
// path patterns are, then matched against 10^6 path names one by one and
// searched through a long subject of 1 MB and 4 MB.  Each benchmark times
// memchr over the same bytes in the same iteration and reports
// ratio = rx time / memchr time; ns_per_byte shows that the cost per byte
// does not grow with the subject.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zbase/rx.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Name patterns match the last component anywhere in the tree; path
// patterns match the whole path.
Rx globSet() {
  static const char* names[] = {"*.o",     "*.a",      "*.so",        "*.tmp",    "*~",        ".#*",     "#*#",
                                "*.pyc",   "*.class",  "*.swp",       "core",     "*.log",     "*.bak",   ".DS_Store",
                                "Thumbs.db", "*.obj",  "*.exe",       "*.dll",    "*.lo",      "*.la",    "*.orig",
                                "*.rej",   "*.[oa]",   "*.{aux,toc}", "?.out"};
  static const char* paths[] = {"build",          "build/*",          "dist",           "node_modules",
                                "*/node_modules", "target/*",         ".git",           ".hg",
                                ".svn",           "*/.cache",         "tmp/*/*.part",   "out/{debug,release}",
                                "var/log/*",      "src/gen/*.c",      "doc/_build",     "*/__pycache__",
                                ".idea",          ".vscode",          "cache/*/*",      "a/b/c/d",
                                "home/*/.local",  "x/[0-9]*",         "logs/*.gz",      "images/*.{png,jpg}",
                                "Backup/*"};
  Rx anyDir = Rx::opt(Rx::seq({Rx::rep0(Rx::anyChar()), Rx::str("/")}));
  std::vector<Rx> all;
  for (const char* n : names) all.push_back(Rx::seq({anyDir, Rx::globx(n)}));
  for (const char* p : paths) all.push_back(Rx::globx(p));
  return Rx::alt(all);
}

const std::vector<std::string>& pathNames() {
  static const std::vector<std::string> v = [] {
    static const char* dirs[] = {"src", "lib", "build", "doc", "tests", "include", "node_modules", "tmp", "home"};
    static const char* exts[] = {".c", ".h", ".o", ".txt", ".cpp", "", ".log", ".py", ".pyc", "~"};
    std::mt19937 rng(42);
    std::vector<std::string> out;
    out.reserve(1000000);
    for (int i = 0; i < 1000000; ++i) {
      std::string p;
      int depth = 1 + rng() % 4;
      for (int d = 0; d < depth; ++d) {
        p += dirs[rng() % 9];
        p += std::to_string(rng() % 20);
        p += '/';
      }
      p += "file" + std::to_string(rng() % 1000) + exts[rng() % 10];
      out.push_back(std::move(p));
    }
    return out;
  }();
  return v;
}

std::string longSubject(std::size_t n) {
  std::string s;
  for (const auto& p : pathNames()) {
    if (s.size() >= n) break;
    s += p;
    s += '\n';
  }
  s.resize(n);
  return s;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_GlobSetPathNames(benchmark::State& state) {
  Rx r = globSet();
  const auto& paths = pathNames();
  std::size_t bytes = 0, hits = 0;
  for (const auto& p : paths) {  // warm the automaton
    bytes += p.size();
    hits += Rx::match_string(r, p);
  }
  double rxTime = 0, refTime = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::size_t n = 0;
    for (const auto& p : paths) n += Rx::match_string(r, p);
    auto t1 = Clock::now();
    std::size_t found = 0;
    for (const auto& p : paths) found += std::memchr(p.data(), 1, p.size()) != nullptr;
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(found);
    rxTime += seconds(t0, t1);
    refTime += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ratio"] = rxTime / refTime;
  state.counters["matched"] = static_cast<double>(hits);
  state.counters["states"] = static_cast<double>(Rx::stats(Rx::force(r)).states);
}
BENCHMARK(BM_GlobSetPathNames)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GlobSetSubject(benchmark::State& state) {
  Rx r = globSet();
  std::string s = longSubject(static_cast<std::size_t>(state.range(0)));
  benchmark::DoNotOptimize(Rx::match_substring(r, s));  // warm the automaton
  double rxTime = 0, refTime = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool m = Rx::match_substring(r, s);
    auto t1 = Clock::now();
    const void* f = std::memchr(s.data(), 1, s.size());
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(f);
    rxTime += seconds(t0, t1);
    refTime += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["ratio"] = rxTime / refTime;
  state.counters["ns_per_byte"] = rxTime * 1e9 / (static_cast<double>(state.iterations()) * s.size());
  state.counters["states"] = static_cast<double>(Rx::stats(Rx::forcePrime(r)).states);
}
BENCHMARK(BM_GlobSetSubject)->Arg(1 << 20)->Arg(4 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Cold: compiling the set and building its automaton while matching.
void BM_GlobSetCold(benchmark::State& state) {
  const auto& paths = pathNames();
  for (auto _ : state) {
    Rx r = globSet();
    std::size_t n = 0;
    for (std::size_t i = 0; i < 10000; ++i) n += Rx::match_string(r, paths[i]);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GlobSetCold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
