#include "remote/xferhint.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "zbase/util.hpp"

namespace Xferhint {

namespace {

// Hashed and compared as the fingerprint operations say, over the
// fingerprints' byte forms.
struct Hash {
  std::size_t operator()(const Os::fullfingerprint& f) const {
    return static_cast<std::size_t>(Os::fullfingerprintHash(f));
  }
};
struct Equal {
  bool operator()(const Os::fullfingerprint& a, const Os::fullfingerprint& b) const {
    return Os::fullfingerprintEqual(a, b);
  }
};

using Table = std::unordered_map<Os::fullfingerprint, std::pair<Fspath, Path>, Hash, Equal>;

struct State {
  std::optional<Prefs::Pref<bool>> xferbycopying;
  Table table;
};

State& st() {
  static State* s = [] {
    auto* state = new State;  // lives as long as the process
    state->table.reserve(10000);
    return state;
  }();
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
  st().table.insert_or_assign(fp, std::make_pair(fspath, path));
}

std::optional<std::tuple<Fspath, Path, Os::fullfingerprint>> lookup(const Os::fullfingerprint& fp) {
  if (!Prefs::read(xferbycopying())) throw Util::Fatal("Xferhint.lookup: xferbycopying is not set");
  debug([&] { Util::msg("lookup: fp = %s\n", Os::fullfingerprint_to_string(fp)); });
  auto it = st().table.find(fp);
  if (it == st().table.end()) return std::nullopt;
  return std::make_tuple(it->second.first, it->second.second, fp);
}

void deleteEntry(const Os::fullfingerprint& fp) {
  debug([&] { Util::msg("deleteEntry: fp=%s\n", Os::fullfingerprint_to_string(fp)); });
  st().table.erase(fp);
}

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
