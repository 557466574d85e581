// The archive model: packed props and files, equality, the checksum, the
// archive properties and the in-memory tables.
#include <mutex>
#include <unordered_set>

#include "fs/case.hpp"
#include "support/zutil.hpp"
#include "update/update.hpp"

namespace Update {

// ---------------------------------------------------------------- files

struct ArchiveFile::Rare {
  // The number of a Pseudo fingerprint; fingerprint() writes it back between the prefix and the
  // '@'.
  std::int64_t pseudoSize = 0;
  Fingerprint::t ressFingerprint;
  Osx::ressStamp ress;
  double ctime = 0;
};

// Defaulted here, where Rare is complete, because destroying or assigning rare_ has to delete one.
ArchiveFile::ArchiveFile() = default;
ArchiveFile::~ArchiveFile() = default;
ArchiveFile::ArchiveFile(ArchiveFile&&) noexcept = default;
ArchiveFile& ArchiveFile::operator=(ArchiveFile&&) noexcept = default;

// Splits the values into inline fields and, only when needed, a Rare on the heap. A file with a
// Digest, a Dummy resource fingerprint, NoRess and an inode stamp gets no Rare; with a ctime stamp
// of 5.0 it gets one.
ArchiveFile::ArchiveFile(const Props::t& props, const Os::fullfingerprint& fingerprint, const Fileinfo::stamp& stamp,
                         const Osx::ressStamp& ress)
    : props_(props) {
  const Fingerprint::t& data = fingerprint.first;
  fpKind_ = data.kind();
  digest_ = data.bytes();
  double ctime = 0;
  if (auto* i = std::get_if<Fileinfo::ByInode>(&stamp)) {
    byInode_ = true;
    inode_ = i->inode;
  } else {
    ctime = std::get<Fileinfo::ByCtime>(stamp).ctime;
  }
  // Each value tested here is one the accessors can't supply without a Rare. Pseudo must stay in
  // the test, since fingerprint() reads rare_->pseudoSize unchecked. A ctime of 0 needs no Rare
  // because stamp() answers 0.0 without one.
  const bool rare = fpKind_ == Fingerprint::t::Kind::Pseudo ||
                    fingerprint.second.kind() != Fingerprint::t::Kind::Dummy ||
                    !std::holds_alternative<Osx::Stamp::NoRess>(ress) || ctime != 0;
  if (rare) rare_.reset(new Rare{data.pseudoSize(), fingerprint.second, ress, ctime});
}

ArchiveFile::ArchiveFile(const ArchiveFile& o)
    : props_(o.props_),
      rare_(o.rare_ ? new Rare(*o.rare_) : nullptr),
      digest_(o.digest_),
      inode_(o.inode_),
      fpKind_(o.fpKind_),
      byInode_(o.byInode_) {}

ArchiveFile& ArchiveFile::operator=(const ArchiveFile& o) {
  // Copies first and moves after, so a failed allocation leaves this object as it was.
  if (this != &o) *this = ArchiveFile(o);
  return *this;
}

Os::fullfingerprint ArchiveFile::fingerprint() const {
  Fingerprint::t data;
  const std::string_view raw(reinterpret_cast<const char*>(digest_.data()), digest_.size());
  switch (fpKind_) {
    case Fingerprint::t::Kind::Dummy:
      break;
    case Fingerprint::t::Kind::Digest:
      data = Fingerprint::t::ofDigest(raw);
      break;
    case Fingerprint::t::Kind::Pseudo:
      // Rebuilt through the text form, prefix, size, '@' and the stored bytes, because the size
      // and the bytes are kept apart.
      data = Fingerprint::t::fromBytes(std::string(Fingerprint::pseudoPrefix) + std::to_string(rare_->pseudoSize) +
                                       "@" + std::string(raw));
      break;
  }
  return {data, rare_ ? rare_->ressFingerprint : Fingerprint::t()};
}

Fileinfo::stamp ArchiveFile::stamp() const {
  if (byInode_) return Fileinfo::ByInode{inode_};
  return Fileinfo::ByCtime{rare_ ? rare_->ctime : 0.0};
}

Osx::ressStamp ArchiveFile::ress() const { return rare_ ? rare_->ress : Osx::ressStamp(Osx::Stamp::NoRess{}); }

// Compares the rebuilt values rather than the fields, so having a Rare or not makes no difference
// by itself.
bool ArchiveFile::operator==(const ArchiveFile& o) const {
  return props_ == o.props_ && fingerprint() == o.fingerprint() && stamp() == o.stamp() && ress() == o.ress();
}

namespace {
const std::int64_t& emptyHash() {
  static const std::int64_t h = Zutil::hash(std::string_view());
  return h;
}
}  // namespace

// The structural hash of the full fingerprint: the hashes of the two byte
// forms, folded.
std::int64_t fingerprintHashOf(const ArchiveFile& f) {
  // Digest and Dummy are hashed without building a Fingerprint; just the Pseudo form pays for one.
  // The result feeds checkArchive, so changing any branch changes the checksums it computes.
  std::int64_t data;
  if (f.fpKind_ == Fingerprint::t::Kind::Digest)
    data = Zutil::hash(std::string_view(reinterpret_cast<const char*>(f.digest_.data()), f.digest_.size()));
  else if (f.fpKind_ == Fingerprint::t::Kind::Dummy)
    data = emptyHash();
  else
    data = Zutil::hash(f.fingerprint().first.toBytes());
  const std::int64_t ress = f.rare_ ? Zutil::hash(f.rare_->ressFingerprint.toBytes()) : emptyHash();
  return Zutil::hashCombine(data, ress);
}

// ---------------------------------------------------------------- equality and names

bool ArchiveDir::operator==(const ArchiveDir& o) const {
  if (!(props_ == o.props_)) return false;
  // Both maps are flattened into pointers so they can be walked in step; the pointers hold as long
  // as neither map changes.
  std::vector<std::pair<const Name*, const archive*>> a, b;
  children_.iter([&a](const Name& k, const archive& v) { a.emplace_back(&k, &v); });
  o.children_.iter([&b](const Name& k, const archive& v) { b.emplace_back(&k, &v); });
  if (a.size() != b.size()) return false;
  // Names must match byte for byte, whatever the map's own ordering treats as equal. Comparing the
  // children comes back here for subdirectories, so call depth grows with nesting.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].first->sameBytes(*b[i].first) || !(*a[i].second == *b[i].second)) return false;
  return true;
}

bool archiveEqual(const archive& a, const archive& b) { return a == b; }

std::string archive2string(const archive& a) {
  // These are positions in the variant, which checkArchive, encodeNode and showLeaf also switch
  // on. They differ from the tags in the archive file, where a directory is 0 and nothing is 3.
  switch (a.index()) {
    case 0:
      return "NoArchive";
    case 1:
      return "ArchiveDir";
    case 2:
      return "ArchiveFile";
    default:
      return "ArchiveSymlink";
  }
}

// ---------------------------------------------------------------- checksum

namespace {

using Children = std::vector<std::pair<const Name*, const archive*>>;

// The pointers refer into d, which must outlive the list and stay unmodified.
Children childrenOf(const ArchiveDir& d) {
  Children kids;
  d.children().iter([&kids](const Name& k, const archive& v) { kids.emplace_back(&k, &v); });
  return kids;
}

std::string pathText(const std::vector<const Name*>& rootFirst) {
  std::string s;
  for (const Name* n : rootFirst) {
    if (!s.empty()) s += '/';
    s += n->toString();
  }
  return s;
}

// Throws Fatal when two neighbours are equal or out of order, since lookups in such a map would go
// wrong. decodeArchiveBytes turns this into its "damaged" error.
void validateChildren(const ArchiveDir& d, const std::vector<const Name*>& path) {
  ChildrenMap::Validity v = d.children().validate();
  if (auto* dup = std::get_if<MyMap::Duplicate<Name>>(&v))
    throw Util::Fatal(Util::sprintf("Corrupted archive: the file %s occurs twice in path %s", dup->k.toString(),
                                    pathText(path)));
  if (auto* bad = std::get_if<MyMap::Invalid<Name>>(&v))
    throw Util::Fatal(
        Util::sprintf("Corrupted archive: the files %s and %s are not correctely ordered in directory %s",
                      bad->k1.toString(), bad->k2.toString(), pathText(path)));
}

}  // namespace

// Validates every directory and threads one running sum through the tree, using its own stack so
// deep nesting doesn't exhaust the call stack. For a directory with children a < b: s0 = props
// hash from h, s1 = combine(hash(b), sum of b started at s0), result = combine(hash(a), sum of a
// started at s1). The path has its deepest name first and serves error messages only.
int checkArchive(const std::vector<Name>& path, const archive& a, int h) {
  // Directories being summed: their children, the next one to take (from
  // the greatest name down) and the sum so far.
  struct Frame {
    Children kids;
    std::size_t next;
    int acc;
  };
  std::vector<Frame> stack;
  std::vector<const Name*> names;  // root-most first
  for (auto it = path.rbegin(); it != path.rend(); ++it) names.push_back(&*it);

  // The checksum of a leaf or of an empty directory; nothing when a frame
  // was pushed for x's children.
  auto enter = [&](const archive& x, int start) -> std::optional<int> {
    switch (x.index()) {
      case 0:
        // A constant: start plays no part in it.
        return 135;
      case 2: {
        const auto& f = std::get<ArchiveFile>(x);
        return Props::combine(fingerprintHashOf(f), f.packedProps().hash(start));
      }
      case 3:
        return Props::combine(Zutil::hash(std::get<ArchiveSymlink>(x).target), start);
      default: {
        const auto& d = std::get<ArchiveDir>(x);
        // Runs before any child is entered; names already ends with this directory, so the message
        // gives its full path.
        validateChildren(d, names);
        int acc = d.packedProps().hash(start);
        Children kids = childrenOf(d);
        if (kids.empty()) return acc;
        // Taken before kids is moved into the frame, which may leave it empty.
        const std::size_t last = kids.size() - 1;
        // May reallocate the stack, so a Frame reference held across enter() is invalid; the loop
        // fetches stack.back() afresh each time.
        stack.push_back(Frame{std::move(kids), last, acc});
        return std::nullopt;
      }
    }
  };

  std::optional<int> r = enter(a, h);
  for (;;) {
    // A finished value belongs to the child whose name is last in names. It is folded into the
    // parent's sum; after child 0 the parent is finished too, and its sum becomes the value for
    // the next frame up.
    if (r) {
      if (stack.empty()) return *r;
      Frame& f = stack.back();
      names.pop_back();
      f.acc = Props::combine(Name::hash(*f.kids[f.next].first), *r);
      if (f.next == 0) {
        r = f.acc;
        stack.pop_back();
        continue;
      }
      --f.next;
    }
    // Reached when a frame was just pushed or has a child left. The name goes on before enter()
    // and comes off once that child's value is in.
    Frame& f = stack.back();
    names.push_back(f.kids[f.next].first);
    const archive* child = f.kids[f.next].second;
    r = enter(*child, f.acc);
  }
}

bool archivesIdentical(const std::vector<ArchiveId>& l) {
  if (l.empty()) return true;
  // Unset ids don't count as identical, even when all of them are unset; an empty list does.
  if (!l.front()) return false;
  for (const ArchiveId& x : l)
    if (x != l.front()) return false;
  return true;
}

// ---------------------------------------------------------------- archive properties

namespace detail {
std::vector<ArchivePropertyCodec>& archivePropertyCodecs() {
  static std::vector<ArchivePropertyCodec> codecs;
  return codecs;
}
void addArchivePropertyCodec(ArchivePropertyCodec c) { archivePropertyCodecs().push_back(std::move(c)); }
}  // namespace detail

namespace {
struct PropKeys {
  Proplist::Key<std::int64_t> dirStamp;
  Proplist::Key<std::string> caseMode;
  Proplist::Key<UpdatePredicates> updatePredicates;
  Proplist::Key<Prefs::BoolWithDefaultValue> rsrc;
};
std::optional<PropKeys>& propKeys() {
  static std::optional<PropKeys> keys;
  return keys;
}
}  // namespace

void initArchive() {
  // A repeated call must not register the properties again.
  if (propKeys()) return;
  // Registration order is the order of the file's property list.
  auto dirStamp = registerArchiveProperty<std::int64_t>("unchanged directory stamp");
  auto caseMode = registerArchiveProperty<std::string>("case mode");
  auto preds = registerArchiveProperty<UpdatePredicates>("update predicates");
  auto rsrc = registerArchiveProperty<Prefs::BoolWithDefaultValue>("rsrc pref");
  propKeys().emplace(PropKeys{dirStamp, caseMode, preds, rsrc});
}

// These four accessors need initArchive to have run: they dereference the optional unchecked.
const Proplist::Key<std::int64_t>& dirStampKey() { return propKeys()->dirStamp; }
const Proplist::Key<std::string>& caseModeKey() { return propKeys()->caseMode; }
const Proplist::Key<UpdatePredicates>& updatePredicatesKey() { return propKeys()->updatePredicates; }
const Proplist::Key<Prefs::BoolWithDefaultValue>& rsrcKey() { return propKeys()->rsrc; }

std::string encodeArchiveProps(const Proplist& props) {
  std::vector<std::pair<std::string, std::string>> entries;
  // A property that its codec finds absent from props is left out of the list.
  for (const auto& c : detail::archivePropertyCodecs())
    if (std::optional<std::string> v = c.encode(props)) entries.emplace_back(c.name, std::move(*v));
  return Codec::encodeString(entries);
}

Proplist decodeArchiveProps(Codec::Reader& r) {
  // The whole list is read before any property is applied, so truncated input throws with nothing
  // half set; decodeArchiveBytes then falls back to an empty list.
  auto entries = Codec::decode<std::vector<std::pair<std::string, std::string>>>(r);
  Proplist props = Proplist::empty();
  for (const auto& [name, bytes] : entries)
    for (const auto& c : detail::archivePropertyCodecs())
      if (c.name == name) props = c.decode(bytes, props);
  return props;
}

// ---------------------------------------------------------------- tables

Util::StringMap<archive>& archives() {
  // Keyed by global root name, like the two tables below. No lock is taken here.
  static Util::StringMap<archive> t;
  return t;
}
Util::StringMap<Proplist>& archiveProperties() {
  static Util::StringMap<Proplist> t;
  return t;
}
Util::StringMap<Fileinfo::t>& archiveFileInfos() {
  static Util::StringMap<Fileinfo::t> t;
  return t;
}

// An unknown root throws NotFound, which differs from a root whose stored value is NoArchive.
archive getArchive(const std::string& globalName) {
  auto it = archives().find(globalName);
  if (it == archives().end()) throw NotFound();
  return it->second;
}

// Changes memory only; storeArchiveLocal writes the file.
void setArchiveLocal(const std::string& globalName, const archive& a) {
  Util::debug("update", [&] { Util::msg("Setting archive for %s\n", globalName); });
  archives().insert_or_assign(globalName, a);
}

Proplist getArchiveProps(const std::string& globalName) {
  auto it = archiveProperties().find(globalName);
  if (it == archiveProperties().end()) throw NotFound();
  return it->second;
}

void setArchivePropsLocal(const std::string& globalName, const Proplist& props) {
  // Replaces the whole list; properties missing from props are not kept from the old one.
  archiveProperties().insert_or_assign(globalName, props);
}

// Needs two regular files with the same time, length and kind of stamp. Inodes are then compared:
// 12 against 13 means changed.
bool fileUnchanged(const Fileinfo::t& a, const Fileinfo::t& b) {
  if (a.kind != Fileinfo::typ::FILE || b.kind != Fileinfo::typ::FILE) return false;
  if (!Props::same_time(a.props, b.props) || Props::length(a.props) != Props::length(b.props)) return false;
  const Fileinfo::stamp sa = Fileinfo::stampOf(a), sb = Fileinfo::stampOf(b);
  if (auto* ia = std::get_if<Fileinfo::ByInode>(&sa)) {
    auto* ib = std::get_if<Fileinfo::ByInode>(&sb);
    return ib && ia->inode == ib->inode;
  }
  // Two ctime stamps match without comparing their values; time and length have already decided. A
  // ctime against an inode counts as changed.
  return std::holds_alternative<Fileinfo::ByCtime>(sb);
}

bool archiveUnchanged(const Fspath& fspath, const Fileinfo::t& current) {
  auto it = archiveFileInfos().find(thisRootsGlobalName(fspath));
  // With no remembered file info there is nothing to compare, so the archive counts as changed.
  if (it == archiveFileInfos().end()) return false;
  return fileUnchanged(it->second, current);
}

}  // namespace Update

// The node of a children map holds a Name and an archive; keeping the
// archive at 64 bytes keeps a million-entry archive near 170 MB.
static_assert(sizeof(Update::ArchiveFile) <= 56);
// The variant adds its index to the largest alternative, so a new inline field in ArchiveFile can
// break this limit; seldom-set values go in Rare.
static_assert(sizeof(Update::archive) <= 64);
