// 1 GiB through a pipe: the scheduler's reactor (one thread, non-blocking
// ends, 16 KiB buffers) against a plain blocking read/write loop on two
// threads, measured in the same run; prints reactor time / plain time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "init_modules.hpp"
#include "lwt/lwt_unix.hpp"

namespace {

// Sends the same number of bytes through a pipe twice, once with blocking calls on two threads and
// once with two coroutines on the scheduler's single thread. In both, the sender closes its end
// when done, and the receiver counts bytes until it sees the end of the stream. The received count
// is checked against the total, and main prints the ratio of the two elapsed times.
constexpr long kTotal = 1L << 30;
constexpr int kChunk = Lwt_unix::kBufferSize;
double plainSeconds = 0, reactorSeconds = 0;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PlainBlocking(benchmark::State& state) {
  for (auto _ : state) {
    int p[2];
    if (::pipe(p) < 0) state.SkipWithError("pipe");
    auto t0 = std::chrono::steady_clock::now();
    // The descriptor is copied into the thread, which closes it after the last write. That close
    // is what makes read return 0 and ends the loop below.
    std::thread writer([w = p[1]] {
      std::string chunk(kChunk, 'x');
      for (long sent = 0; sent < kTotal;) {
        ssize_t n = ::write(w, chunk.data(), kChunk);
        if (n <= 0) break;
        sent += n;
      }
      ::close(w);
    });
    std::string buf(kChunk, '\0');
    long got = 0;
    for (;;) {
      ssize_t n = ::read(p[0], buf.data(), kChunk);
      if (n <= 0) break;
      got += n;
    }
    writer.join();
    ::close(p[0]);
    // Includes starting and joining the thread.
    plainSeconds = since(t0);
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(kTotal);
}

Lwt::Promise<Lwt::Unit> pump(Lwt_unix::wrappedFd w) {
  // Lives in the coroutine's frame, so it stays valid while a write is suspended.
  std::string chunk(kChunk, 'x');
  for (long sent = 0; sent < kTotal;) {
    int n = co_await Lwt_unix::write(w, chunk, 0, kChunk);
    sent += n;
  }
  // Without this close, drain would wait forever for its zero-length read.
  Lwt_unix::close(w);
}

Lwt::Promise<long> drain(Lwt_unix::wrappedFd r) {
  auto buf = std::make_shared<std::string>(kChunk, '\0');
  long got = 0;
  for (;;) {
    int n = co_await Lwt_unix::read(r, buf, 0, kChunk);
    if (n == 0) break;
    got += n;
  }
  co_return got;
}

void BM_Reactor(benchmark::State& state) {
  for (auto _ : state) {
    auto [r, wfd] = Lwt_unix::pipe_in();
    // pipe_in returns the write end as a plain descriptor, which must be wrapped before the
    // scheduler can write to it.
    auto w = Lwt_unix::wrap_own_fd(wfd);
    auto t0 = std::chrono::steady_clock::now();
    auto sender = pump(w);
    // Running drain also lets the sender advance: one fills the pipe, the other empties it, on the
    // same thread. The sender is then run to its own end before the read side is closed.
    long got = Lwt_unix::run(drain(r));
    Lwt_unix::run(sender);
    Lwt_unix::close(r);
    reactorSeconds = since(t0);
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(kTotal);
}

// One iteration matches the byte count of a single transfer given above. Wall time is used because
// the plain version's work is split over two threads.
BENCHMARK(BM_PlainBlocking)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reactor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  initModules();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both values stay 0 unless their benchmark ran. Above 1 means the reactor was slower.
  if (plainSeconds > 0 && reactorSeconds > 0)
    std::printf("reactor/plain time ratio: %.2f (reactor %.3f s, plain blocking %.3f s)\n",
                reactorSeconds / plainSeconds, reactorSeconds, plainSeconds);
  return 0;
}
