// Fileinfo::get over every entry of a 100 000-file tree (listed with
// Os::allChildrenOf) against find(1) printing inode, size, time and mode of
// every entry of the same tree in the same run.  The ratio printed is
// find's time over ours: at least 1 means we inspect a tree as fast as find.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fileinfo.hpp"
#include "fs/os.hpp"
#include "init_modules.hpp"
#include "system/system.hpp"

namespace {

constexpr int dirs = 100;
constexpr int filesPerDir = 1000;

std::string& treeRoot() {
  static std::string path;
  return path;
}

double bestOurs = 1e30, bestReference = 1e30;
long long oursEntries = 0;

void makeTree() {
  char tmpl[] = "/tmp/zintra-bench-fileinfo-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  treeRoot() = tmpl;
  for (int d = 0; d < dirs; ++d) {
    std::string dir = treeRoot() + "/d" + std::to_string(d);
    if (::mkdir(dir.c_str(), 0755) != 0) std::abort();
    for (int f = 0; f < filesPerDir; ++f) {
      std::string file = dir + "/file-" + std::to_string(f);
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      if (f % 7 == 0 && ::write(fd, "some bytes\n", 11) != 11) std::abort();
      ::close(fd);
    }
  }
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The walk of update detection without its archive: every entry listed and
// inspected once.
long long walk(const Fspath& root) {
  long long n = 0;
  std::vector<Path> todo{Path()};
  while (!todo.empty()) {
    Path p = todo.back();
    todo.pop_back();
    for (const Name& child : Os::allChildrenOf(root, p)) {
      Path cp = Path::child(p, child);
      Fileinfo::t info = Fileinfo::get(true, root, cp);
      benchmark::DoNotOptimize(info.inode);
      ++n;
      if (info.kind == Fileinfo::typ::DIRECTORY) todo.push_back(cp);
    }
  }
  return n;
}

void BM_FileinfoGet(benchmark::State& state) {
  Fspath root = Fspath::fromTrusted(treeRoot());
  for (auto _ : state) {
    double t = timed([&] { oursEntries = walk(root); });
    bestOurs = std::min(bestOurs, t);
    state.SetIterationTime(t);
  }
  state.SetItemsProcessed(state.iterations() * oursEntries);
}

void BM_FindReference(benchmark::State& state) {
  for (auto _ : state) {
    double t = timed([] {
      auto c = System::open_process_in("find '" + treeRoot() + "' -mindepth 1 -printf '%i %s %T@ %m\\n' >/dev/null");
      System::close_process_in(c);
    });
    bestReference = std::min(bestReference, t);
    state.SetIterationTime(t);
  }
  state.SetItemsProcessed(state.iterations() * (long long)dirs * (filesPerDir + 1));
}

BENCHMARK(BM_FileinfoGet)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindReference)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  initModules();
  benchmark::Initialize(&argc, argv);
  makeTree();
  // Warm the inode and directory caches so neither side pays for them.
  walk(Fspath::fromTrusted(treeRoot()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + treeRoot() + "'").c_str());
  long long expected = (long long)dirs * (filesPerDir + 1);
  if (oursEntries != expected) {
    std::printf("MISMATCH: %lld entries inspected, %lld in the tree\n", oursEntries, expected);
    return 1;
  }
  std::printf("%lld entries; ratio find/ours = %.3f (aim >= 1)\n", oursEntries, bestReference / bestOurs);
  return 0;
}
