// Copy.file against the tools people would use instead, in the same run:
//  1. the `small` corpus copied file by file into an empty replica on this
//     host (Copy.file with both roots local: copy, fingerprint check,
//     source check), against `cp -a` of the same tree;
//  2. one large file (ZINTRA_BENCH_BIG_MB, default 1024 MiB) with 1 MiB
//     rewritten in the middle, fetched by the rsync method from a server
//     process (this program with -server) over the pipes of a stand-in
//     remote shell, against `rsync --no-whole-file` of the same change
//     between two local directories.
// Prints the time ratios (ours / reference) and the bytes each sent.
// The corpus is made by make-corpus.sh (ZINTRA_MAKE_CORPUS, default
// /work/shared/bench/make-corpus.sh) unless ZINTRA_BENCH_CORPUS names one.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fs/fileinfo.hpp"
#include "fs/os.hpp"
#include "init_modules.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "remote/remote.hpp"
#include "sync/copy.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Measures from t0 to the moment of the call, so the call has to come right after the work being
// timed.
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// readlink writes no terminating zero, so the string is built from the returned length.
// benchBigFile hands this path to Remote as the server command, so client and server run the same
// executable.
std::string self() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "bench_transfer";
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A variable that is set but empty counts as unset and gives the default.
std::string env(const char* name, const std::string& dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

struct Entry {
  std::string rel;
  bool dir;
};

// Appends a directory before its contents, so a reader going through the list in order can create
// each parent before what lies in it. A directory that cannot be opened adds nothing below itself.
void walk(const std::string& root, const std::string& rel, std::vector<Entry>& out) {
  DIR* d = ::opendir((root + "/" + rel).c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir gives names in no particular order; sorting makes the copy order the same from run to
  // run.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    // Zeroed so that a failed lstat leaves mode 0, which is neither a directory nor a regular
    // file, and the name is passed over. lstat does not follow symbolic links, so these are left
    // out too.
    struct stat sb {};
    ::lstat((root + "/" + r).c_str(), &sb);
    if (S_ISDIR(sb.st_mode)) {
      out.push_back({r, true});
      walk(root, r, out);
    } else if (S_ISREG(sb.st_mode)) {
      out.push_back({r, false});
    }
  }
}

// What Copy::file is told about the source in advance: its properties, fingerprint and both
// stamps.
struct SourceInfo {
  Props::t desc;
  Os::fullfingerprint fp;
  Fileinfo::stamp stamp;
  Osx::ressStamp ress;
};

SourceInfo sourceOf(const Fspath& root, const Path& p) {
  Fileinfo::t info = Fileinfo::get(false, root, p);
  return {info.props, Os::fingerprint(root, p, info), Fileinfo::stampOf(info), Fileinfo::ressStamp(info)};
}

// Changes the last component alone: "a/b" becomes "a/.zintra.b.tmp", in the same directory as the
// target. benchBigFile spells out ".zintra.big.tmp" by hand, so the two must change together.
Path tempOf(const Path& p) {
  return Path::addPrefixToFinalName(Path::addSuffixToFinalName(p, ".tmp"), ".zintra.");
}

// ---------------------------------------------------------------- 1. the corpus, locally

void benchCorpus(const std::string& work) {
  // A corpus named by the user is used in place and left alone; one made here lies under the work
  // directory and goes when main removes that.
  std::string corpus = env("ZINTRA_BENCH_CORPUS", "");
  if (corpus.empty()) {
    corpus = work + "/corpus";
    const std::string script = env("ZINTRA_MAKE_CORPUS", "/work/shared/bench/make-corpus.sh");
    if (sh("bash " + script + " " + corpus + " small >/dev/null") != 0) {
      std::printf("corpus: could not run %s\n", script.c_str());
      return;
    }
  }
  std::vector<Entry> entries;
  walk(corpus, "", entries);
  const Fspath from = Fspath::canonize(corpus);
  // What update detection would have found: fingerprints are not ours to time.
  std::vector<SourceInfo> infos;
  std::int64_t bytes = 0;
  for (const Entry& e : entries) {
    // Directories get an empty record so that infos[i] keeps belonging to entries[i].
    if (e.dir) {
      infos.push_back({});
      continue;
    }
    infos.push_back(sourceOf(from, Path::fromString(e.rel)));
    bytes += Props::length(infos.back().desc);
  }
  double ours = 1e30, cp = 1e30;
  // Both targets are removed before the clock starts. The second removal matters to cp as well:
  // with an existing target directory it would copy to cp/corpus instead of making cp itself.
  for (int round = 0; round < 2; round++) {
    const std::string dst = work + "/replica";
    sh("rm -rf " + dst + " " + work + "/cp");
    ::mkdir(dst.c_str(), 0700);
    const Fspath to = Fspath::canonize(dst);
    const Common::root rFrom(Common::LocalHost{}, from), rTo(Common::LocalHost{}, to);
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < entries.size(); i++) {
      const Path p = Path::fromString(entries[i].rel);
      if (entries[i].dir) {
        ::mkdir((dst + "/" + entries[i].rel).c_str(), 0755);
        continue;
      }
      const SourceInfo& s = infos[i];
      Lwt::Promise<Fileinfo::t> done = Copy::file(rFrom, p, rTo, to, tempOf(p), p, Copy::CopyNew{}, s.desc, s.fp,
                                                  s.stamp, s.ress, static_cast<Zutil::ItemId>(i));
      // Waits for this copy to finish before the next one starts, so files go one at a time, as
      // they do in cp.
      Lwt_unix::run(done);
      // The copy was written under the temporary name; moving it into place is part of the time
      // measured.
      Os::rename("bench", to, tempOf(p), to, p);
    }
    ours = std::min(ours, seconds(t0));
    t0 = Clock::now();
    sh("cp -a " + corpus + " " + work + "/cp");
    cp = std::min(cp, seconds(t0));
  }
  std::printf("small corpus, %zu entries, %.0f MiB, locally: ours %.2f s, cp -a %.2f s, ratio ours/cp = %.2f\n",
              entries.size(), bytes / 1048576.0, ours, cp, ours / cp);
  sh("rm -rf " + work + "/replica " + work + "/cp");
}

// ---------------------------------------------------------------- 2. one large file between processes

void writeRandom(const std::string& path, std::int64_t size, std::uint64_t seed) {
  // A xorshift generator: the same seed gives the same file, and the seed must not be 0, which the
  // shifts and xors would map to 0 for good. The last write is cut to what remains, so a size that
  // is no multiple of 1 MiB is still met exactly.
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = seed;
  for (std::int64_t done = 0; done < size; done += 1 << 20) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::int64_t>(size - done, 1 << 20)));
  }
}

// Collects the digits between the key and the end of its line, skipping group separators: "Total
// bytes sent: 1,234" gives 1234. Gives -1 when the key or the digits are missing.
long long rsyncStat(const std::string& out, const std::string& key) {
  std::size_t at = out.find(key);
  if (at == std::string::npos) return -1;
  std::string digits;
  for (std::size_t i = at + key.size(); i < out.size() && out[i] != '\n'; i++)
    if (out[i] >= '0' && out[i] <= '9') digits += out[i];
  return digits.empty() ? -1 : std::atoll(digits.c_str());
}

// Returns the command's standard output, or an empty string if it could not be started; rsyncStat
// turns the latter into -1. Error output is included if the command redirects it.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

void benchBigFile(const std::string& work) {
  const std::int64_t mib = std::atoll(env("ZINTRA_BENCH_BIG_MB", "1024").c_str());
  const std::int64_t size = mib << 20;
  // remote and rs-src hold the changed file, local and rs-dst the old one that each method builds
  // on.
  for (const char* d : {"/local", "/remote", "/rs-src", "/rs-dst"}) ::mkdir((work + d).c_str(), 0700);
  writeRandom(work + "/local/big", size, 88172645463325252ull);
  sh("cp " + work + "/local/big " + work + "/remote/big");
  {
    // 1 MiB rewritten in the middle.
    std::fstream f(work + "/remote/big", std::ios::binary | std::ios::in | std::ios::out);
    // With 1024 MiB the rewritten part starts at byte 536870912, leaving unchanged data on both
    // sides of it.
    f.seekp(size / 2);
    std::string junk(1 << 20, 'x');
    // The product is taken before the shift: i = 1 gives 7919 >> 3 = 989, stored as its low byte,
    // 221.
    for (std::size_t i = 0; i < junk.size(); i++) junk[i] = static_cast<char>(i * 7919 >> 3);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // rsync skips a file whose size and time both match. The sizes are equal here, so the old date
  // is what makes it transfer; cp -p carries that date to rs-dst below.
  sh("touch -d '2020-01-01' " + work + "/local/big");
  sh("cp -p " + work + "/remote/big " + work + "/rs-src/big");

  // The stand-in remote shell: drops the options and the host, runs the rest.
  std::ofstream(work + "/fakessh") << "#!/bin/sh\n"
                                      "while [ $# -gt 0 ]; do case \"$1\" in -l|-p|-e) shift 2;; -*) shift;; *) break;; esac; done\n"
                                      "shift\n"
                                      "while [ $# -gt 0 ]; do case \"$1\" in -l|-p|-e) shift 2;; -*) shift;; *) break;; esac; done\n"
                                      "exec \"$@\"\n";
  ::chmod((work + "/fakessh").c_str(), 0755);
  Prefs::set(Remote::sshcmd, work + "/fakessh");
  Prefs::set(Remote::servercmd, self());
  const std::string rootText = "ssh://benchhost//" + work + "/remote";
  Lwt::Promise<Common::root> canon = Remote::canonizeRoot(rootText, Clroot::parseRoot(rootText), std::nullopt);
  const Common::root remote = Lwt_unix::run(canon);
  const Common::root local(Common::LocalHost{}, Fspath::canonize(work + "/local"));
  const Path p = Path::fromString("big");
  // The "remote" directory is on this machine, so its fingerprint is read directly, outside the
  // timing and the byte count.
  const SourceInfo s = sourceOf(remote.second, p);

  if (std::getenv("ZINTRA_BENCH_TIMERS")) Prefs::set(Trace::timers(), true);
  const int rounds = std::atoi(env("ZINTRA_BENCH_ROUNDS", "2").c_str());
  double ours = 1e30, theirs = 1e30;
  double ourBytes = 0;
  long long rsSent = -1, rsReceived = -1;
  // The result is left under its temporary name rather than renamed, because local/big must remain
  // the old version for the next round. The unlink clears the previous round's result.
  for (int round = 0; round < rounds; round++) {
    ::unlink((work + "/local/.zintra.big.tmp").c_str());
    // The counters run on over the whole connection, so a round's traffic is the difference. The
    // figures printed are the last round's bytes but the best round's time.
    const double before = Remote::totalSent + Remote::totalReceived;
    auto t0 = Clock::now();
    Lwt::Promise<Fileinfo::t> done = Copy::file(remote, p, local, local.second, tempOf(p), p,
                                                Copy::ReplaceExisting{size, 0}, s.desc, s.fp, s.stamp, s.ress, 1);
    Lwt_unix::run(done);
    ours = std::min(ours, seconds(t0));
    ourBytes = Remote::totalSent + Remote::totalReceived - before;

    // rsync has replaced its target in the round before, so the old file is put back first,
    // outside the timing.
    sh("cp -p " + work + "/local/big " + work + "/rs-dst/big");
    t0 = Clock::now();
    // Between two local paths rsync copies whole files by default; the option makes it compute
    // differences.
    const std::string out =
        capture("rsync --no-whole-file --stats " + work + "/rs-src/big " + work + "/rs-dst/big 2>&1");
    theirs = std::min(theirs, seconds(t0));
    rsSent = rsyncStat(out, "Total bytes sent:");
    rsReceived = rsyncStat(out, "Total bytes received:");
  }
  // Compares the last round's temporary file, which is still there because nothing renamed it.
  const bool same = sh("cmp -s " + work + "/local/.zintra.big.tmp " + work + "/remote/big") == 0;
  std::printf("%lld MiB with 1 MiB changed, between two processes: ours %.2f s (%.0f bytes on the wire%s), "
              "rsync --no-whole-file %.2f s (%lld sent, %lld received), ratio ours/rsync = %.2f\n",
              static_cast<long long>(mib), ours, ourBytes, same ? "" : ", RESULT DIFFERS", theirs, rsSent,
              rsReceived, ours / theirs);
  sh("rm -rf " + work + "/local " + work + "/remote " + work + "/rs-src " + work + "/rs-dst");
}

}  // namespace

int main(int argc, char** argv) {
  initModules();
  Util::supplyFileInZintraDirFn([](const std::string& name) { return Os::fileInZintraDir(name); });
  // The server side is handled before anything is created or printed, as its standard output is
  // the pipe to the client.
  if (argc == 2 && std::strcmp(argv[1], "-server") == 0) {
    Remote::beAServer();
    Util::exit(0);
  }
  char tmpl[] = "/tmp/zintra-bench-transfer-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;
  // "corpus" or "big" selects one benchmark; without an argument both run.
  const std::string only = argc > 1 ? argv[1] : "";
  // Failures of these two kinds are caught here so that the work directory is still removed below.
  try {
    if (only.empty() || only == "corpus") benchCorpus(work);
    if (only.empty() || only == "big") benchBigFile(work);
  } catch (const Util::Transient& e) {
    std::printf("failed: %s\n", e.text.c_str());
  } catch (const Util::Fatal& e) {
    std::printf("failed: %s\n", e.text.c_str());
  }
  sh("rm -rf " + work);
  Util::exit(0);
}
