// Storing and loading an archive of 10^6 entries (1 000 directories of
// 1 000 files, names of 8-20 bytes, MD5 digests), against cp(1) of the same
// file and against building the same entries in a std::map, in the same
// run.  Printed at the end: seconds, bytes on disk and resident bytes per
// entry (RSS after minus before, with freed memory handed back first).
// Goals: load <= 1.5 s, <= 200 resident bytes per entry.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

#include "init_modules.hpp"
#include "system/system.hpp"
#include "update/update.hpp"

namespace {

// Measures storing, copying and loading one large archive file, and building the same entries in
// memory as a std::map. Both builders walk one cached tree shape in the same order, so the two
// sides hold matching names and values. The store benchmark writes the file that the copy and load
// benchmarks then read, so it has to run first. Each benchmark leaves its best time, and some a
// size or memory growth, in shared variables from which main prints the ratios.
constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 1000;
// 1,000,000 files plus 1,000 directories make 1,001,000; the ten top directories and the root are
// not counted.
constexpr long long kEntries = 1LL * kDirs * kFilesPerDir + kDirs;

// Empty until main has created the temporary directory and assigned it through this reference;
// both file paths are built from it on each call.
std::string& benchDir() {
  static std::string d;
  return d;
}
std::string archiveFile() { return benchDir() + "/ar-bench"; }
std::string copyFile() { return benchDir() + "/ar-copy"; }

// The synthetic tree: 10 top directories of 99 or 100 subdirectories, each
// of kFilesPerDir files.  Names are random lower-case text; times and
// sizes vary per file, owners and permissions among a few values.
struct TreeShape {
  std::vector<std::string> dirNames;
  std::vector<std::vector<std::string>> fileNames;  // sorted per directory
};

std::string randomName(std::mt19937& g) {
  std::uniform_int_distribution<int> len(8, 20), ch('a', 'z');
  std::string s(static_cast<std::size_t>(len(g)), 'a');
  for (char& c : s) c = static_cast<char>(ch(g));
  return s;
}

const TreeShape& treeShape() {
  // Built once from a fixed seed, so names are the same in every run. The first caller pays for
  // it: in the registered order that is buildArchive, outside any timed stretch.
  static const TreeShape s = [] {
    TreeShape r;
    std::mt19937 g(42);
    for (int d = 0; d < kDirs; ++d) {
      r.dirNames.push_back(randomName(g) + std::to_string(d));
      std::vector<std::string> names;
      // The index follows letters only, so no two names in a directory are equal and all 1,000
      // survive the unique step below. kEntries relies on that.
      for (int f = 0; f < kFilesPerDir; ++f) names.push_back(randomName(g) + std::to_string(f));
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      r.fileNames.push_back(std::move(names));
    }
    return r;
  }();
  return s;
}

// Everything derives from i. For i = 127: mode 0644 (127 % 7 = 1), owner bob (127 % 3 = 1), time
// 1.6e9 + 1682.75, and length 5713, since 127 * 7919 = 1005713 is cut to its last six digits.
Props::t fileProps(long long i) {
  Props::t p = Props::templateProps(i % 7 == 0 ? 0755 : 0644, -1);
  p.owner = Props::NamedId{i % 3 == 0 ? "alice" : "bob"};
  p.group = Props::NamedId{"staff"};
  p.time = Props::SyncedTime{1.6e9 + static_cast<double>(i) * 13.25};
  p.length = (i * 7919) % 1000000;
  return p;
}

// The hashed text differs for each i, so equal digests do not make the data unusually easy to
// share or compress.
Os::fullfingerprint digest(long long i) {
  return {Fingerprint::string("contents " + std::to_string(i)), Fingerprint::t()};
}

Update::ChildrenMap sortedMap(std::vector<std::pair<Name, Update::archive>> kids) {
  // The names arrive in std::string order or in the order they were drawn, while the map is built
  // from a vector that must already follow Name::compare.
  std::sort(kids.begin(), kids.end(),
            [](const auto& a, const auto& b) { return Name::compare(a.first, b.first) < 0; });
  return Update::ChildrenMap::ofSortedVector(std::move(kids));
}

Update::archive buildArchive() {
  const TreeShape& s = treeShape();
  // Runs on across all directories and is never reset. buildStdMap counts files in the same order,
  // so a given file gets the same properties and digest there.
  long long i = 0;
  std::vector<std::pair<Name, Update::archive>> top;
  for (int t = 0; t < 10; ++t) {
    std::vector<std::pair<Name, Update::archive>> subs;
    // Steps by ten: top3 receives directories 3, 13, ..., 993, which is 100 of them.
    for (int d = t; d < kDirs; d += 10) {
      std::vector<std::pair<Name, Update::archive>> files;
      for (const std::string& n : s.fileNames[d]) {
        // The mask keeps the inode a non-negative int; it changes nothing while i stays below a
        // million.
        files.emplace_back(Name::fromString(n), Update::ArchiveFile(fileProps(i), digest(i), Fileinfo::ByInode{static_cast<int>(i & 0x3fffffff)}, Osx::Stamp::NoRess{}));
        ++i;
      }
      subs.emplace_back(Name::fromString(s.dirNames[d]), Update::ArchiveDir(fileProps(d), sortedMap(std::move(files))));
    }
    top.emplace_back(Name::fromString("top" + std::to_string(t)), Update::ArchiveDir(fileProps(t), sortedMap(std::move(subs))));
  }
  return Update::ArchiveDir(fileProps(0), sortedMap(std::move(top)));
}

// The same entries as a plain std::map from path to the full values.
struct PlainFile {
  Props::t props;
  Os::fullfingerprint fingerprint;
  Fileinfo::stamp stamp;
  Osx::ressStamp ress;
};
// Keys are full paths. A directory's key ends in a slash, and with one per directory and one per
// file the map holds exactly kEntries entries.
std::map<std::string, PlainFile> buildStdMap() {
  const TreeShape& s = treeShape();
  std::map<std::string, PlainFile> m;
  long long i = 0;
  for (int t = 0; t < 10; ++t)
    for (int d = t; d < kDirs; d += 10) {
      const std::string dir = "top" + std::to_string(t) + "/" + s.dirNames[d] + "/";
      m.emplace(dir, PlainFile{fileProps(d), {}, Fileinfo::ByCtime{0.0}, Osx::Stamp::NoRess{}});
      for (const std::string& n : s.fileNames[d]) {
        m.emplace(dir + n, PlainFile{fileProps(i), digest(i), Fileinfo::ByInode{static_cast<int>(i & 0x3fffffff)},
                                     Osx::Stamp::NoRess{}});
        ++i;
      }
    }
  return m;
}

long residentBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  // The second number in statm is the resident size in pages, hence the multiplication by the page
  // size. Both stay 0 if the file cannot be read.
  f >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

long residentAfterTrim() {
  // Without this, heap pages freed by earlier work would still count as resident, and reusing them
  // would make the next growth look too small.
  malloc_trim(0);
  return residentBytes();
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// 1e30 stands for "not run": any real time replaces it through std::min, and main tests for it
// before printing ratios.
double bestStore = 1e30, bestLoad = 1e30, bestCp = 1e30, bestStdMap = 1e30;
long loadRss = 0, stdMapRss = 0;
long long fileBytes = 0;

void BM_ArchiveStore(benchmark::State& state) {
  // The archive and its checksum are made before the loop, so only the writing is timed. The
  // archive is freed on return, before the load benchmark measures memory.
  Update::archive a = buildArchive();
  const int sum = Update::checkArchive({}, a, 0);
  for (auto _ : state) {
    double t = timed([&] { Update::storeArchiveLocal(archiveFile(), "bench", a, sum, "magic", Proplist::empty()); });
    bestStore = std::min(bestStore, t);
    state.SetIterationTime(t);
  }
  fileBytes = System::stat(archiveFile()).st_size;
  state.SetBytesProcessed(state.iterations() * fileBytes);
}

void BM_CpReference(benchmark::State& state) {
  for (auto _ : state) {
    // The time includes starting a shell and cp. The copy is removed after each round, so each one
    // creates the file anew.
    double t = timed([] {
      if (std::system(("cp '" + archiveFile() + "' '" + copyFile() + "'").c_str()) != 0) std::abort();
    });
    bestCp = std::min(bestCp, t);
    state.SetIterationTime(t);
    ::unlink(copyFile().c_str());
  }
  state.SetBytesProcessed(state.iterations() * fileBytes);
}

void BM_ArchiveLoad(benchmark::State& state) {
  for (auto _ : state) {
    // Taken before the archive exists; the second reading comes while it is still held, so the
    // difference is what the loaded archive keeps, not what loading used briefly.
    const long before = residentAfterTrim();
    std::optional<Update::LoadedArchive> l;
    double t = timed([&] { l = Update::loadArchiveLocal(archiveFile(), "bench"); });
    if (!l) std::abort();
    loadRss = residentAfterTrim() - before;
    bestLoad = std::min(bestLoad, t);
    state.SetIterationTime(t);
    benchmark::DoNotOptimize(l->checksum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_StdMapReference(benchmark::State& state) {
  for (auto _ : state) {
    const long before = residentAfterTrim();
    std::map<std::string, PlainFile> m;
    double t = timed([&] { m = buildStdMap(); });
    // Read while m is alive, as for the loaded archive. The value of the last iteration is the one
    // kept.
    stdMapRss = residentAfterTrim() - before;
    bestStdMap = std::min(bestStdMap, t);
    state.SetIterationTime(t);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// Benchmarks run in the order registered here. Moving the store below the copy or the load would
// leave them without a file, and both abort on failure.
BENCHMARK(BM_ArchiveStore)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpReference)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveLoad)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapReference)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  initModules();
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/zintra-bench-archive-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  benchDir() = tmpl;
  Prefs::set(Update::rootsNamePref(), std::string("bench, other"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + benchDir() + "'").c_str());
  // Ratios are printed only when load, copy and std::map all ran; a command-line filter may have
  // left some out.
  if (bestLoad < 1e30 && bestCp < 1e30 && bestStdMap < 1e30) {
    std::printf("archive of %lld entries, %lld bytes on disk (%.1f per entry)\n", kEntries, fileBytes,
                double(fileBytes) / double(kEntries));
    std::printf("store %.3f s, load %.3f s (goal <= 1.5 s); cp %.3f s: load / cp %.2f, store / cp %.2f\n", bestStore,
                bestLoad, bestCp, bestLoad / bestCp, bestStore / bestCp);
    std::printf("resident bytes per entry: loaded archive %.1f (goal <= 200), std::map of the entries %.1f; "
                "ratio %.2f\n",
                double(loadRss) / double(kEntries), double(stdMapRss) / double(kEntries),
                double(loadRss) / double(stdMapRss));
    std::printf("load / building the std::map: time %.2f\n", bestLoad / bestStdMap);
  }
  return 0;
}
