#include "remote/xferhint.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <cstdint>
#include <vector>
#include <utility>

#include "zbase/util.hpp"

namespace Xferhint {

namespace {

// Hashed and compared as the fingerprint operations say.  Every scan
// inserts every file it checks, so the table is laid out for that: the
// entries in one array in insertion order (a rescan meets them in the same
// order) and an open-addressed index of small slots beside it, so that an
// insertion costs one or two cache misses rather than a walk of node chains.
class Table {
 public:
  // The root is an index into roots_: the table holds an entry for nearly
  // every file, and the few roots are not copied into each.
  struct Entry {
    Os::fullfingerprint fp;
    Path path;
    std::uint32_t ticket;
    std::uint32_t root;
  };

  Table() { slots_.assign(1u << 14, kEmpty); }

  Entry* find(const Os::fullfingerprint& fp) {
    std::size_t i = probe(fp);
    return slots_[i] < kTombstone ? &entries_[slots_[i]] : nullptr;
  }

  const Fspath& rootOf(const Entry& e) const { return roots_[e.root]; }
  void insert(const Os::fullfingerprint& fp, const Fspath& fspath, const Path& path, std::uint32_t ticket) {
    const std::uint32_t root = rootIndex(fspath);
    std::size_t i = probe(fp);
    if (slots_[i] < kTombstone) {
      Entry& e = entries_[slots_[i]];
      // What a scan that comes later in order recorded stands.
      if (e.ticket > ticket) return;
      e.ticket = ticket;
      // A rescan mostly finds every file where it was: then nothing is copied.
      if (!(e.path.sameBytes(path) && e.root == root)) {
        e.root = root;
        e.path = path;
      }
      return;
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      rebuild(slots_.size() * 2);
      i = probe(fp);
    }
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{fp, path, ticket, root});
    ++live_;
  }

  void erase(const Os::fullfingerprint& fp) {
    std::size_t i = probe(fp);
    if (slots_[i] >= kTombstone) return;
    entries_[slots_[i]].path = Path();  // the hole keeps nothing alive
    dead_.push_back(slots_[i]);
    slots_[i] = kTombstone;
    --live_;
    // Holes are squeezed out once they are half of the array.
    if (dead_.size() > 64 && dead_.size() * 2 > entries_.size()) rebuild(slots_.size());
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  static constexpr std::uint32_t kTombstone = 0xFFFFFFFE;

  std::size_t start(const Os::fullfingerprint& fp) const {
    std::uint64_t h = static_cast<std::uint64_t>(Os::fullfingerprintHash(fp)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32) & (slots_.size() - 1);
  }
  // The slot holding fp, else the first free one on its probe sequence.
  std::size_t probe(const Os::fullfingerprint& fp) const {
    std::size_t mask = slots_.size() - 1;
    std::size_t firstFree = SIZE_MAX;
    for (std::size_t i = start(fp);; i = (i + 1) & mask) {
      std::uint32_t s = slots_[i];
      if (s == kEmpty) return firstFree == SIZE_MAX ? i : firstFree;
      if (s == kTombstone) {
        if (firstFree == SIZE_MAX) firstFree = i;
      } else if (Os::fullfingerprintEqual(entries_[s].fp, fp)) {
        return i;
      }
    }
  }
  void rebuild(std::size_t size) {
    std::vector<Entry> old;
    old.swap(entries_);
    std::vector<bool> dead(old.size(), false);
    for (std::uint32_t d : dead_) dead[d] = true;
    dead_.clear();
    slots_.assign(size, kEmpty);
    entries_.reserve(live_);
    for (std::size_t k = 0; k < old.size(); ++k) {
      if (dead[k]) continue;
      slots_[probe(old[k].fp)] = static_cast<std::uint32_t>(entries_.size());
      entries_.push_back(std::move(old[k]));
    }
  }

  std::uint32_t rootIndex(const Fspath& fspath) {
    if (lastRoot_ < roots_.size() && roots_[lastRoot_].toString() == fspath.toString()) return lastRoot_;
    for (lastRoot_ = 0; lastRoot_ < roots_.size(); ++lastRoot_)
      if (roots_[lastRoot_].toString() == fspath.toString()) return lastRoot_;
    roots_.push_back(fspath);
    return lastRoot_;
  }
  std::vector<Fspath> roots_;  // every root ever recorded, never many
  std::uint32_t lastRoot_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // index into entries_, kEmpty or kTombstone
  std::vector<std::uint32_t> dead_;   // entries erased
  std::size_t live_ = 0;
};

struct State {
  std::optional<Prefs::Pref<bool>> xferbycopying;
  // The scans of two replicas insert at once.
  std::mutex lock;
  Table table;
  std::atomic<std::uint32_t> lastTicket{0};
};
thread_local std::uint32_t threadTicket = 0;  // 0: none held

State& st() {
  static State* s = new State;  // lives as long as the process
  return *s;
}

void debug(const std::function<void()>& f) { Util::debug("xferhint", f); }

}  // namespace

const Prefs::Pref<bool>& xferbycopying() {
  if (!st().xferbycopying) throw Util::Fatal("Xferhint.xferbycopying used before Xferhint.init");
  return *st().xferbycopying;
}

void insertEntry(const Fspath& fspath, const Path& path, const Os::fullfingerprint& fp) {
  if (!Prefs::read(xferbycopying()) || Os::isPseudoFingerprint(fp)) return;
  debug([&] {
    Util::msg("insertEntry: fspath=%s, path=%s, fp=%s\n", Fspath::toDebugString(fspath), path.toString(),
              Os::fullfingerprint_to_string(fp));
  });
  State& s = st();
  const std::uint32_t ticket = threadTicket ? threadTicket : s.lastTicket.load();
  std::lock_guard<std::mutex> g(s.lock);
  s.table.insert(fp, fspath, path, ticket);
}

std::optional<std::tuple<Fspath, Path, Os::fullfingerprint>> lookup(const Os::fullfingerprint& fp) {
  if (!Prefs::read(xferbycopying())) throw Util::Fatal("Xferhint.lookup: xferbycopying is not set");
  debug([&] { Util::msg("lookup: fp = %s\n", Os::fullfingerprint_to_string(fp)); });
  std::lock_guard<std::mutex> g(st().lock);
  const Table::Entry* e = st().table.find(fp);
  if (!e) return std::nullopt;
  return std::make_tuple(st().table.rootOf(*e), e->path, fp);
}

void deleteEntry(const Os::fullfingerprint& fp) {
  debug([&] { Util::msg("deleteEntry: fp=%s\n", Os::fullfingerprint_to_string(fp)); });
  std::lock_guard<std::mutex> g(st().lock);
  st().table.erase(fp);
}

std::uint32_t takeTicket() { return ++st().lastTicket; }

Ticketed::Ticketed(std::uint32_t ticket) : saved_(threadTicket) { threadTicket = ticket; }
Ticketed::~Ticketed() { threadTicket = saved_; }

BeforeInitForTests::BeforeInitForTests() : saved_(std::move(st().xferbycopying)) { st().xferbycopying.reset(); }
BeforeInitForTests::~BeforeInitForTests() { st().xferbycopying = std::move(saved_); }

void init() {
  st().xferbycopying = Prefs::createBool(
      "xferbycopying", true, "!optimize transfers using local copies",
      "When this preference is set, Zintra will try to avoid transferring file contents across the network by "
      "recognizing when a file with the required contents already exists in the target replica.  This usually "
      "allows file moves to be propagated very quickly.  The default value is\\texttt{true}.  ");
}

}  // namespace Xferhint
