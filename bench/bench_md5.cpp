// MD5 of a 1 GiB file through Digest::file against md5sum(1) on the same
// file in the same run.  The ratio printed is md5sum's time over ours: at
// least 0.9 means we are within 10% of the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "init_modules.hpp"
#include "system/digest.hpp"
#include "system/system.hpp"

namespace {

constexpr long long fileSize = 1LL << 30;

std::string& benchFile() {
  static std::string path;
  return path;
}

// Best wall time of each side, in seconds.
double bestOurs = 1e30, bestReference = 1e30;
std::string oursHex, referenceHex;

void makeFile() {
  char tmpl[] = "/tmp/zintra-bench-md5-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) std::abort();
  // Filled, not sparse, so both sides read real pages from the cache.
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); i++) block[i] = char(i * 131 + (i >> 9));
  for (long long done = 0; done < fileSize; done += (long long)block.size())
    if (::write(fd, block.data(), block.size()) != (ssize_t)block.size()) std::abort();
  ::close(fd);
  benchFile() = tmpl;
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Md5Ours(benchmark::State& state) {
  for (auto _ : state) {
    double t = timed([] { oursHex = Digest::toHex(Digest::file(benchFile())); });
    bestOurs = std::min(bestOurs, t);
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * fileSize);
}

void BM_Md5sumReference(benchmark::State& state) {
  for (auto _ : state) {
    double t = timed([] {
      auto c = System::open_process_in("md5sum '" + benchFile() + "'");
      referenceHex = c->input_line().substr(0, 32);
      System::close_process_in(c);
    });
    bestReference = std::min(bestReference, t);
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * fileSize);
}

BENCHMARK(BM_Md5Ours)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5sumReference)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  initModules();
  benchmark::Initialize(&argc, argv);
  makeFile();
  {
    // Warm the page cache so neither side pays for the first read.
    auto c = System::open_in_bin(benchFile());
    std::string buf(1 << 20, '\0');
    while (c->input(buf.data(), buf.size()) > 0) {
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(benchFile().c_str());
  if (oursHex != referenceHex) {
    std::printf("MISMATCH: ours %s, md5sum %s\n", oursHex.c_str(), referenceHex.c_str());
    return 1;
  }
  std::printf("md5 %s; ratio md5sum/ours = %.3f (aim >= 0.9)\n", oursHex.c_str(), bestReference / bestOurs);
  return 0;
}
