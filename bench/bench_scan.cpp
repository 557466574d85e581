// A scan of an unchanged 200 000-file tree (make-corpus.sh DIR many: 2 000
// directories of 100 files) against its archive, as update detection runs it
// on every synchronization, against find(1) printing path, size, time and
// inode of every entry of the same tree in the same run.  The ratio printed
// is our time over find's; the aim is at most 1.2.
//
// The corpus script is $ZINTRA_MAKE_CORPUS, else shared/bench/make-corpus.sh
// beside the source tree.  A corpus directory given as the first argument
// is used as it is (and kept); otherwise one is made under /tmp and removed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "init_modules.hpp"
#include "system/system.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"

namespace {

using namespace Update;

std::string corpus;
double bestOurs = 1e30, bestReference = 1e30;
archive synced;
std::string cacheFile;

// The archive after a scan's findings were taken in.
archive applyUpdate(const archive& old, const Common::updateInfo& u) {
  auto* up = std::get_if<Common::Updated>(&u);
  if (!up) return old;
  if (std::holds_alternative<Common::NoContent>(up->content)) return NoArchive{};
  if (auto* f = std::get_if<Common::FileContent>(&up->content)) {
    auto& d = std::get<Common::DataChanged>(f->dataChange);
    return ArchiveFile(f->props, d.fingerprint, d.stamp, d.ressStamp);
  }
  if (auto* l = std::get_if<Common::SymlinkContent>(&up->content)) return ArchiveSymlink{l->target};
  const auto& dc = std::get<Common::DirContent>(up->content);
  auto* oldDir = std::get_if<ArchiveDir>(&old);
  ChildrenMap m = oldDir ? oldDir->children() : ChildrenMap();
  for (const auto& [name, cu] : dc.children) {
    archive c = m.mem(name) ? m.find(name) : archive(NoArchive{});
    m = m.add(name, applyUpdate(c, cu));
  }
  Props::t props = oldDir && dc.dirPropsChange == Common::dirPropsChange::DirPropsSame ? oldDir->props() : dc.props.get();
  return ArchiveDir(props, m);
}
archive commit(const archive& old, const ScanResult& r) { return applyUpdate(r.first ? *r.first : old, r.second); }

ScanSettings settings() {
  ScanSettings s;
  s.fastCheck = true;
  s.dirSkipping = true;
  s.unchangedDirStamp = 123456789;
  return s;
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool unchangedScan() {
  Fpcache::init(true, false, cacheFile);
  ScanResult r = buildUpdateRec(synced, Fspath::fromTrusted(corpus), Path::empty(), settings());
  Fpcache::finish();
  return !r.first && std::holds_alternative<Common::NoChange>(r.second);
}

bool allUnchanged = true;

void BM_UnchangedScan(benchmark::State& state) {
  for (auto _ : state) {
    bool ok = true;
    double t = timed([&] { ok = unchangedScan(); });
    allUnchanged = allUnchanged && ok;
    bestOurs = std::min(bestOurs, t);
    state.SetIterationTime(t);
  }
}

void runFind() {
  auto c = System::open_process_in("find '" + corpus + "' -printf '%p %s %T@ %i\\n' >/dev/null");
  System::close_process_in(c);
}

void BM_FindReference(benchmark::State& state) {
  for (auto _ : state) {
    double t = timed(runFind);
    bestReference = std::min(bestReference, t);
    state.SetIterationTime(t);
  }
}

BENCHMARK(BM_UnchangedScan)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindReference)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string corpusScript() {
  if (const char* s = std::getenv("ZINTRA_MAKE_CORPUS")) return s;
  for (const char* rel : {"/../shared/bench/make-corpus.sh", "/../../shared/bench/make-corpus.sh"}) {
    std::string p = std::string(ZINTRA_SOURCE_DIR) + rel;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  initModules();
  benchmark::Initialize(&argc, argv);
  bool made = false;
  if (argc > 1) {
    corpus = argv[1];
  } else {
    std::string script = corpusScript();
    if (script.empty()) {
      std::printf("make-corpus.sh not found: set ZINTRA_MAKE_CORPUS\n");
      return 1;
    }
    char tmpl[] = "/tmp/zintra-bench-scan-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    corpus = tmpl;
    made = true;
    if (std::system(("'" + script + "' '" + corpus + "' many >/dev/null").c_str()) != 0) return 1;
  }
  cacheFile = corpus + ".fpcache";
  // Two synchronizations: the first archives every file, the second sets
  // the directory marks; what is measured is every later run.
  Fspath root = Fspath::fromTrusted(corpus);
  synced = commit(NoArchive{}, buildUpdateRec(NoArchive{}, root, Path::empty(), settings()));
  synced = commit(synced, buildUpdateRec(synced, root, Path::empty(), settings()));
  unchangedScan();  // warm the caches for both sides
  // For profiling: that many more scans, so that they outweigh the set-up.
  if (const char* n = std::getenv("ZINTRA_BENCH_EXTRA_SCANS"))
    for (int i = std::atoi(n); i > 0; --i) unchangedScan();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The machine's load moves both sides: rounds of one scan and one find
  // each, and the median of their ratios, say more than two best times.
  std::vector<double> ratios;
  for (int i = 0; i < 9; ++i) {
    bool ok = true;
    double ours = timed([&] { ok = unchangedScan(); });
    allUnchanged = allUnchanged && ok;
    ratios.push_back(ours / timed(runFind));
  }
  std::sort(ratios.begin(), ratios.end());
  ::unlink(cacheFile.c_str());
  if (made) std::system(("rm -rf '" + corpus + "'").c_str());
  if (!allUnchanged) {
    std::printf("MISMATCH: the scan of the unchanged tree found changes\n");
    return 1;
  }
  std::printf("unchanged scan of %s; ratio ours/find = %.3f (best times), %.3f (median of 9 paired rounds) "
              "(aim <= 1.2)\n",
              corpus.c_str(), bestOurs / bestReference, ratios[ratios.size() / 2]);
  return 0;
}
