// Common: the replica-level types shared by update detection,
// reconciliation and the interfaces (which root a replica is, what update
// detection found at a path and what the archive held there, and the
// reconciled item with its direction), with their printers and a few
// queries.  No state.
//
// Roots and update descriptions travel between hosts through the codec
// field by field in the order declared here, so both hosts must hold the
// same definitions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "fs/fileinfo.hpp"
#include "fs/fingerprint.hpp"
#include "fs/fspath.hpp"
#include "fs/name.hpp"
#include "fs/osx.hpp"
#include "fs/path.hpp"
#include "fs/props.hpp"
#include "support/codec.hpp"

namespace Common {

// ------------------------------------------------------------ roots

struct LocalHost {
  bool operator==(const LocalHost&) const = default;
};
struct RemoteHost {
  std::string name;
  bool operator==(const RemoteHost&) const = default;
};
using host = std::variant<LocalHost, RemoteHost>;

// A replica after canonization; the path is absolute on its host.
using root = std::pair<host, Fspath>;

// "local", or the host name.
std::string root2hostname(const root& r);
// The path of a local root; "//" + host + "/" + path for a remote one.
std::string root2string(const root& r);
// Local roots first; remote ones by host name, then path (bytes).
int compareRoots(const root& a, const root& b);
// Stable.
std::vector<root> sortRoots(const std::vector<root>& roots);

// ------------------------------------------------------------ directions

struct Merge {
  bool operator==(const Merge&) const = default;
};
struct Replica1ToReplica2 {
  bool operator==(const Replica1ToReplica2&) const = default;
};
struct Replica2ToReplica1 {
  bool operator==(const Replica2ToReplica1&) const = default;
};
struct Conflict {
  std::string reason;
  bool operator==(const Conflict&) const = default;
};
using direction = std::variant<Merge, Replica1ToReplica2, Replica2ToReplica1, Conflict>;

// "merge", "replica1 to replica2", "replica2 to replica1", "conflict".
std::string direction2string(const direction& d);
bool isConflict(const direction& d);

// ------------------------------------------------------------ update descriptions

struct DataUnchanged {
  bool operator==(const DataUnchanged&) const = default;
};
struct DataChanged {
  Os::fullfingerprint fingerprint;
  Fileinfo::stamp stamp;
  Osx::ressStamp ressStamp;
  bool operator==(const DataChanged&) const = default;
};
using dataChange = std::variant<DataUnchanged, DataChanged>;

enum class dirPropsChange : std::uint8_t { DirPropsSame, DirPropsChanged };

struct NotArchived {
  bool operator==(const NotArchived&) const = default;
};
// For a directory the fingerprint is the dummy pair and the stamp NoRess.
struct WasArchived {
  Fileinfo::typ fileType = Fileinfo::typ::ABSENT;
  Props::Packed props;
  Os::fullfingerprint fingerprint;
  Osx::ressStamp ressStamp;
  bool operator==(const WasArchived&) const = default;
};
// WasArchived behind a shared pointer: most entries of a first
// synchronization have nothing archived, and the variant then takes 16
// bytes instead of WasArchived's 136.  Read it through wasArchived().
class WasArchivedBox {
 public:
  WasArchivedBox(WasArchived w) : p_(std::make_shared<const WasArchived>(std::move(w))) {}
  const WasArchived& get() const { return *p_; }
  bool operator==(const WasArchivedBox& o) const { return p_ == o.p_ || *p_ == *o.p_; }

 private:
  std::shared_ptr<const WasArchived> p_;
};
using archivedState = std::variant<NotArchived, WasArchivedBox>;
// What the archive held, or null for NotArchived.
inline const WasArchived* wasArchived(const archivedState& a) {
  const WasArchivedBox* b = std::get_if<WasArchivedBox>(&a);
  return b ? &b->get() : nullptr;
}

struct updateInfo;  // below; a directory's children hold it

// The updates of a directory's children, shared by every copy: an update
// tree is copied into each item, step and coroutine that handles it, and a
// deep copy of a first synchronization's tree costs hundreds of bytes a file
// each time.  Read like a vector; the members that change it copy it first
// when another copy shares it.
class ChildList {
 public:
  using value_type = std::pair<Name, updateInfo>;
  using vector = std::vector<value_type>;
  using const_iterator = typename vector::const_iterator;
  ChildList() = default;
  ChildList(vector v);
  ChildList(std::initializer_list<value_type> l);
  const vector& get() const;
  operator const vector&() const { return get(); }
  const_iterator begin() const;
  const_iterator end() const;
  typename vector::const_reverse_iterator rbegin() const;
  typename vector::const_reverse_iterator rend() const;
  std::size_t size() const;
  bool empty() const;
  const value_type& operator[](std::size_t i) const;
  const value_type& front() const { return (*this)[0]; }
  const value_type& back() const { return (*this)[size() - 1]; }
  // The list of this copy alone, to change in place.
  vector& mut();
  template <class... A>
  void emplace_back(A&&... a);
  void push_back(value_type v);

 private:
  std::shared_ptr<vector> v_;
};

struct NoContent {
  bool operator==(const NoContent&) const = default;
};
struct FileContent {
  Props::Packed props;
  ::Common::dataChange dataChange;
  bool operator==(const FileContent&) const = default;
};
struct DirContent {
  Props::Packed props;
  ChildList children;
  ::Common::dirPropsChange dirPropsChange = dirPropsChange::DirPropsSame;
  bool emptied = false;  // every child was deleted
  bool operator==(const DirContent&) const;
};
struct SymlinkContent {
  std::string target;
  bool operator==(const SymlinkContent&) const = default;
};
using foundContent = std::variant<NoContent, FileContent, DirContent, SymlinkContent>;

struct NoChange {
  bool operator==(const NoChange&) const = default;
};
struct Updated {
  foundContent content;
  archivedState archived;
  bool operator==(const Updated&) const = default;
};
struct ScanError {
  std::string message;
  bool operator==(const ScanError&) const = default;
};
using updateInfoVariant = std::variant<NoChange, Updated, ScanError>;
// A variant in all but name, so that directories can hold it before it is
// complete.
struct updateInfo : updateInfoVariant {
  using updateInfoVariant::updateInfoVariant;
  updateInfo() = default;
  updateInfo(updateInfoVariant v) : updateInfoVariant(std::move(v)) {}
  bool operator==(const updateInfo& o) const {
    return static_cast<const updateInfoVariant&>(*this) == static_cast<const updateInfoVariant&>(o);
  }
};

inline ChildList::ChildList(vector v) {
  if (!v.empty()) v_ = std::make_shared<vector>(std::move(v));
}
inline ChildList::ChildList(std::initializer_list<value_type> l) : ChildList(vector(l)) {}
inline const ChildList::vector& ChildList::get() const {
  static const vector none;
  return v_ ? *v_ : none;
}
inline ChildList::const_iterator ChildList::begin() const { return get().begin(); }
inline ChildList::const_iterator ChildList::end() const { return get().end(); }
inline ChildList::vector::const_reverse_iterator ChildList::rbegin() const { return get().rbegin(); }
inline ChildList::vector::const_reverse_iterator ChildList::rend() const { return get().rend(); }
inline std::size_t ChildList::size() const { return v_ ? v_->size() : 0; }
inline bool ChildList::empty() const { return size() == 0; }
inline const ChildList::value_type& ChildList::operator[](std::size_t i) const { return (*v_)[i]; }
inline ChildList::vector& ChildList::mut() {
  if (!v_)
    v_ = std::make_shared<vector>();
  else if (v_.use_count() > 1)
    v_ = std::make_shared<vector>(*v_);
  return *v_;
}
template <class... A>
void ChildList::emplace_back(A&&... a) {
  mut().emplace_back(std::forward<A>(a)...);
}
inline void ChildList::push_back(value_type v) { mut().push_back(std::move(v)); }

// ------------------------------------------------------------ reconciled items

enum class replicaStatus : std::uint8_t { Deleted, Modified, PropsChanged, Created, Unchanged };

struct replicaContent {
  Fileinfo::typ kind = Fileinfo::typ::ABSENT;  // ABSENT when deleted
  replicaStatus changeStatus = replicaStatus::Unchanged;
  Props::t props;  // Props::dummy() when absent
  ::Common::updateInfo updateInfo;
  std::pair<int, std::int64_t> updateSize{0, 0};  // (items, bytes) to transfer
  std::vector<Props::t> parentProps;            // of the existing ancestors
};

struct replicaDiff {
  replicaContent content1, content2;
  std::vector<std::string> errorList1, errorList2;
  direction currentDirection;  // as the user and the rules leave it
  direction defaultDirection;  // as reconciliation proposed it
};

struct Problematic {
  std::string message;
};
struct Different {
  replicaDiff diff;
};
using reconOutcome = std::variant<Problematic, Different>;

struct reconItem {
  Path firstPath, secondPath;
  reconOutcome outcome;
};

enum class itemAction { Delete, SetProps, Copy };

// ------------------------------------------------------------ queries

// The props' length for file and directory contents, else 0.
std::int64_t ucLength(const foundContent& c);
std::int64_t uiLength(const updateInfo& u);
itemAction riAction(const replicaContent& source, const replicaContent& other);
std::int64_t rcLength(const replicaContent& source, const replicaContent& other);
std::int64_t riLength(const reconItem& item);
// (props1, fingerprint1, ressStamp1, props2, fingerprint2, ressStamp2) of a
// file with new contents on at least one side, the other side taken from
// the archive; Util::Transient "Can't diff" otherwise.
std::tuple<Props::t, Os::fullfingerprint, Osx::ressStamp, Props::t, Os::fullfingerprint, Osx::ressStamp> fileInfos(
    const updateInfo& ui1, const updateInfo& ui2);
bool problematic(const reconItem& item);
bool partiallyProblematic(const reconItem& item);
bool isDeletion(const reconItem& item);
std::string rcType(const replicaContent& rc);
std::string riFileType(const reconItem& item);

// ------------------------------------------------------------ codec

ZINTRA_CODEC_FIELDS(LocalHost)
ZINTRA_CODEC_FIELDS(RemoteHost, name)
ZINTRA_CODEC_VARIANT(host, 0, 1)
ZINTRA_CODEC_FIELDS(DataUnchanged)
ZINTRA_CODEC_FIELDS(DataChanged, fingerprint, stamp, ressStamp)
ZINTRA_CODEC_VARIANT(dataChange, 0, 1)
ZINTRA_CODEC_ENUM(dirPropsChange, dirPropsChange::DirPropsChanged)
ZINTRA_CODEC_FIELDS(NotArchived)
ZINTRA_CODEC_FIELDS(WasArchived, fileType, props, fingerprint, ressStamp)
ZINTRA_CODEC_VARIANT(archivedState, 0, 1)
ZINTRA_CODEC_FIELDS(NoContent)
ZINTRA_CODEC_FIELDS(FileContent, props, dataChange)
ZINTRA_CODEC_FIELDS(DirContent, props, children, dirPropsChange, emptied)
ZINTRA_CODEC_FIELDS(SymlinkContent, target)
ZINTRA_CODEC_VARIANT(foundContent, 0, 1, 2, 3)
ZINTRA_CODEC_FIELDS(NoChange)
ZINTRA_CODEC_FIELDS(Updated, content, archived)
ZINTRA_CODEC_FIELDS(ScanError, message)
ZINTRA_CODEC_VARIANT(updateInfoVariant, 0, 1, 2)
ZINTRA_CODEC_ENUM(replicaStatus, replicaStatus::Unchanged)

}  // namespace Common


namespace Codec {

template <>
struct Traits<Common::ChildList> {
  using Base = Traits<Common::ChildList::vector>;
  static constexpr std::size_t minSize = Base::minSize;
  static void encode(Writer& w, const Common::ChildList& l) { Base::encode(w, l.get()); }
  static Common::ChildList decode(Reader& r) { return Common::ChildList(Base::decode(r)); }
};

template <>
struct Traits<Common::WasArchivedBox> {
  using Base = Traits<Common::WasArchived>;
  static constexpr std::size_t minSize = Base::minSize;
  static void encode(Writer& w, const Common::WasArchivedBox& b) { Base::encode(w, b.get()); }
  static Common::WasArchivedBox decode(Reader& r) { return Common::WasArchivedBox(Base::decode(r)); }
};

template <>
struct Traits<Common::updateInfo> {
  using Base = Traits<Common::updateInfoVariant>;
  static constexpr std::size_t minSize = Base::minSize;
  static void encode(Writer& w, const Common::updateInfo& u) { Base::encode(w, u); }
  static Common::updateInfo decode(Reader& r) { return Common::updateInfo(Base::decode(r)); }
};

// Fspath has no default value, so a root is read as its two members.
template <>
struct Traits<Common::root> {
  static constexpr std::size_t minSize = 1 + 4;
  static void encode(Writer& w, const Common::root& x) {
    Codec::encode<Common::host>(w, x.first);
    Codec::encode<Fspath>(w, x.second);
  }
  static Common::root decode(Reader& r) {
    Common::host h = Codec::decode<Common::host>(r);
    Fspath f = Codec::decode<Fspath>(r);
    return Common::root(std::move(h), std::move(f));
  }
};

}  // namespace Codec

namespace Common {
inline bool DirContent::operator==(const DirContent& o) const {
  if (!(props == o.props && dirPropsChange == o.dirPropsChange && emptied == o.emptied)) return false;
  if (children.size() != o.children.size()) return false;
  for (std::size_t i = 0; i < children.size(); ++i)
    if (!children[i].first.sameBytes(o.children[i].first) || !(children[i].second == o.children[i].second))
      return false;
  return true;
}
}  // namespace Common
