// Encoding and decoding a million small records, against a memcpy of the
// same bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "support/codec.hpp"

namespace bench_codec {

// Measures how fast a million small records are turned into bytes and back, relative to copying
// those bytes. The records and their encoded form are each built once and cached; encoding starts
// from the first, decoding and both copies from the second. Every benchmark reports its rate over
// the same byte count. A reporter collects the times as they are printed, and main divides them at
// the end.
struct Record {
  std::int64_t inode;
  std::int64_t size;
  double mtime;
  bool isDir;
  std::string name;
  std::optional<std::uint32_t> perm;
};
ZINTRA_CODEC_FIELDS(Record, inode, size, mtime, isDir, name, perm)

}  // namespace bench_codec

namespace {

using bench_codec::Record;
constexpr std::size_t kRecords = 1000000;

const std::vector<Record>& records() {
  static const std::vector<Record> rs = [] {
    std::vector<Record> v;
    v.reserve(kRecords);
    // For i = 10: inode 79190, size 5120, mtime 1.7e9 + 0.01, a directory, "file10.txt",
    // permissions 0644. Every third record, from i = 0, has no permissions, so both states of the
    // optional are exercised. Sizes start again from 0 at i = 100000.
    for (std::size_t i = 0; i < kRecords; ++i)
      v.push_back(Record{static_cast<std::int64_t>(i) * 7919, static_cast<std::int64_t>(i % 100000) * 512,
                         1.7e9 + static_cast<double>(i) * 1e-3, i % 10 == 0, "file" + std::to_string(i) + ".txt",
                         i % 3 ? std::optional<std::uint32_t>(0644) : std::nullopt});
    return v;
  }();
  return rs;
}

const std::string& encoded() {
  static const std::string bytes = [] {
    Codec::Writer w;
    // Records follow one another with no count in front, so a reader has to know that there are
    // kRecords of them.
    for (const auto& r : records()) Codec::encode(w, r);
    return w.str();
  }();
  return bytes;
}

// The reference: the same bytes copied into fresh memory, as encoding
// writes into a fresh buffer (both pay the first touch of their pages).
void BM_Memcpy(benchmark::State& state) {
  const std::string& src = encoded();
  for (auto _ : state) {
    auto* dst = static_cast<char*>(std::malloc(src.size()));
    std::memcpy(dst, src.data(), src.size());
    benchmark::DoNotOptimize(dst);
    // Makes the compiler assume the copied bytes are read; otherwise it could drop a copy whose
    // target is freed at once.
    benchmark::ClobberMemory();
    std::free(dst);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// The bare copy, into memory already touched.
void BM_MemcpyWarm(benchmark::State& state) {
  const std::string& src = encoded();
  // The vector zeroes its elements, which touches the pages before the timing starts.
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

void BM_Encode(benchmark::State& state) {
  const auto& rs = records();
  for (auto _ : state) {
    // A new writer each round, so growing its buffer is part of the measured cost.
    Codec::Writer w;
    for (const auto& r : rs) Codec::encode(w, r);
    benchmark::DoNotOptimize(w.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}

void BM_Decode(benchmark::State& state) {
  const std::string& bytes = encoded();
  for (auto _ : state) {
    Codec::Reader r(bytes.data(), bytes.size());
    std::vector<Record> out;
    // Keeps regrowth of the vector out of the decoding time. Allocating and freeing the records'
    // names stays in it.
    out.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) out.push_back(Codec::decode<Record>(r));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The time is in the benchmark's own unit, so the ratios hold only while all four are
    // registered with the same one. A later run of the same name replaces the earlier.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both caches are filled here so that no benchmark pays for building them.
  records();
  encoded();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  // A filter may have skipped the reference. Checking count first avoids operator[] inserting a
  // zero entry, and a missing warm copy prints as 0.0.
  if (t.count("BM_Memcpy") && t["BM_Memcpy"] > 0) {
    std::printf("%zu records, %zu bytes\n", kRecords, encoded().size());
    for (const char* name : {"BM_Encode", "BM_Decode"})
      if (t.count(name))
        std::printf("%s / memcpy into fresh memory: %.1fx, / memcpy into warm memory: %.1fx\n", name,
                    t[name] / t["BM_Memcpy"], t.count("BM_MemcpyWarm") ? t[name] / t["BM_MemcpyWarm"] : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
