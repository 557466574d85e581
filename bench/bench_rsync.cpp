// The rsync method on a 64 MB file of which 1% changed: signing the old
// file, compressing the new one against the signatures and rebuilding it
// from the old file and the token stream, all in one process through the
// page cache.  The reference is a plain memcpy of the same 64 MB in the
// same run; the ratio printed is our time over memcpy's, and the bytes that
// would cross the wire are printed beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <unistd.h>

#include "init_modules.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/transfer.hpp"
#include "system/system.hpp"

namespace {

constexpr std::size_t fileSize = 64u << 20;
using F = System::ChannelFlag;

std::string dir;
std::string oldData, newData;
double bestOurs = 1e30, bestReference = 1e30;
std::int64_t wireBytes = 0;
bool rebuiltOk = true;

void writeFile(const std::string& path, const std::string& data) {
  auto c = System::open_out_gen({F::wronly, F::creat, F::trunc}, 0600, path);
  c->output(data.data(), data.size());
  c->close();
}

std::string readFile(const std::string& path) {
  auto c = System::open_in_gen({F::rdonly}, 0, path);
  std::string s(static_cast<std::size_t>(c->length()), '\0');
  c->really_input(s.data(), s.size());
  return s;
}

void makeFiles() {
  char tmpl[] = "/tmp/zintra-bench-rsync-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  std::mt19937_64 rng(5);
  oldData.resize(fileSize);
  for (std::size_t i = 0; i < fileSize; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(oldData.data() + i, &v, 8);
  }
  // 1% of the bytes rewritten, in runs of 1,000 at random places.
  newData = oldData;
  for (std::size_t k = 0; k < fileSize / 100 / 1000; ++k) {
    const std::size_t at = rng() % (fileSize - 1000);
    for (std::size_t i = 0; i < 1000; ++i) newData[at + i] = static_cast<char>(rng());
  }
  writeFile(dir + "/old", oldData);
  writeFile(dir + "/new", newData);
}

template <typename Fn>
double timed(Fn&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void transferOnce() {
  const auto n = static_cast<std::int64_t>(fileSize);
  auto oldIn = System::open_in_gen({F::rdonly}, 0, dir + "/old");
  Lwt::Promise<Transfer::Preprocessed> pre = Transfer::rsyncPreprocess(oldIn, n, n);
  auto [sigs, b] = Lwt_unix::run(pre);
  const std::int64_t blockSize = b;
  auto oldCopy = System::open_in_gen({F::rdonly}, 0, dir + "/old");
  auto out = System::open_out_gen({F::wronly, F::creat, F::trunc}, 0600, dir + "/result");
  System::in_chan newIn = System::open_in_gen({F::rdonly}, 0, dir + "/new");
  wireBytes = 0;
  Transfer::TransmitFn transmit = [&](Transfer::TransferInstruction ti) {
    wireBytes += static_cast<std::int64_t>(ti.length);
    Transfer::rsyncDecompress(blockSize, *oldCopy, *out, [](std::int64_t) {}, ti);
    return Lwt::return_unit();
  };
  Lwt::Promise<Lwt::Unit> p = Transfer::rsyncCompress(std::move(sigs), newIn, n, [](std::int64_t) {}, transmit);
  Lwt_unix::run(p);
  out->close();
}

void BM_RsyncTransfer(benchmark::State& state) {
  for (auto _ : state) {
    const double t = timed(transferOnce);
    bestOurs = std::min(bestOurs, t);
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileSize));
}

void BM_MemcpyReference(benchmark::State& state) {
  std::string dst(fileSize, '\0');
  for (auto _ : state) {
    const double t = timed([&] { std::memcpy(dst.data(), newData.data(), fileSize); });
    benchmark::DoNotOptimize(dst.data());
    bestReference = std::min(bestReference, t);
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileSize));
}

BENCHMARK(BM_RsyncTransfer)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyReference)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  initModules();
  benchmark::Initialize(&argc, argv);
  makeFiles();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rebuiltOk = readFile(dir + "/result") == newData;
  for (const char* f : {"/old", "/new", "/result"}) std::remove((dir + f).c_str());
  ::rmdir(dir.c_str());
  if (!rebuiltOk) {
    std::printf("MISMATCH: the rebuilt file differs from the new file\n");
    return 1;
  }
  std::printf("rsync of 64 MB with 1%% changed: %lld bytes sent (%.2f%%); ratio ours/memcpy = %.1f\n",
              static_cast<long long>(wireBytes), 100.0 * static_cast<double>(wireBytes) / fileSize,
              bestOurs / bestReference);
  return 0;
}
