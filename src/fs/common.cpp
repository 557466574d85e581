/*
 * Answers questions about roots, update descriptions and reconciled items by inspecting their
 * variants, without changing them. The action, length and deletion queries first decide which
 * replica is the source, normally from the current direction, and then look at that side's
 * content. fileInfos() instead reduces each update to a small summary and fills in an unchanged
 * side from the archive record carried by the other.
 */
#include "fs/common.hpp"

#include <algorithm>

#include "zbase/util.hpp"

namespace Common {

namespace {
// Null means a local root; otherwise the pointer refers into r and is valid only as long as r is.
const RemoteHost* remote(const root& r) { return std::get_if<RemoteHost>(&r.first); }

int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Unchanged counts as well, since a side without any change needs no contents transferred either.
bool onlyProps(replicaStatus s) { return s == replicaStatus::PropsChanged || s == replicaStatus::Unchanged; }
}  // namespace

std::string root2hostname(const root& r) {
  const RemoteHost* h = remote(r);
  return h ? h->name : "local";
}

std::string root2string(const root& r) {
  const RemoteHost* h = remote(r);
  if (!h) return r.second.toPrintString();
  // The slash is added without looking at the path, so a path printed as /a on host h gives
  // //h//a.
  return "//" + h->name + "/" + r.second.toPrintString();
}

// Two local roots skip the host comparison and are ordered by path alone, as are two remote roots
// on the same host.
int compareRoots(const root& a, const root& b) {
  const RemoteHost* ha = remote(a);
  const RemoteHost* hb = remote(b);
  if (!ha && hb) return -1;
  if (ha && !hb) return 1;
  if (ha && hb) {
    int c = sign(ha->name.compare(hb->name));
    if (c != 0) return c;
  }
  return sign(a.second.toString().compare(b.second.toString()));
}

std::vector<root> sortRoots(const std::vector<root>& roots) {
  std::vector<root> out = roots;
  // The strict test is required by the sort: equal roots must not count as less than each other,
  // and they keep their input order.
  std::stable_sort(out.begin(), out.end(), [](const root& a, const root& b) { return compareRoots(a, b) < 0; });
  return out;
}

std::string direction2string(const direction& d) {
  // The case numbers are positions in the direction variant, so reordering its alternatives would
  // change these texts.
  switch (d.index()) {
    case 0: return "merge";
    case 1: return "replica1 to replica2";
    case 2: return "replica2 to replica1";
    default: return "conflict";
  }
}

bool isConflict(const direction& d) { return std::holds_alternative<Conflict>(d); }

// Symbolic links and absent content count as 0 bytes.
std::int64_t ucLength(const foundContent& c) {
  if (auto* f = std::get_if<FileContent>(&c)) return Props::length(f->props);
  if (auto* d = std::get_if<DirContent>(&c)) return Props::length(d->props);
  return 0;
}

std::int64_t uiLength(const updateInfo& u) {
  if (auto* up = std::get_if<Updated>(&u)) return ucLength(up->content);
  return 0;
}

// Deletion depends on the source alone, but setting properties needs both sides to have kept their
// contents. A source with PropsChanged against a Modified other side therefore yields Copy, as the
// contents differ.
itemAction riAction(const replicaContent& source, const replicaContent& other) {
  if (source.changeStatus == replicaStatus::Deleted) return itemAction::Delete;
  if (onlyProps(source.changeStatus) && onlyProps(other.changeStatus)) return itemAction::SetProps;
  return itemAction::Copy;
}

// The size is the byte half of updateSize, and is ignored when only properties are to be set.
std::int64_t rcLength(const replicaContent& source, const replicaContent& other) {
  if (riAction(source, other) == itemAction::SetProps) return 0;
  return source.updateSize.second;
}

// Problematic items, merges and conflicts have no single source side and count as 0.
std::int64_t riLength(const reconItem& item) {
  auto* d = std::get_if<Different>(&item.outcome);
  if (!d) return 0;
  const replicaDiff& rd = d->diff;
  if (onlyProps(rd.content1.changeStatus) && onlyProps(rd.content2.changeStatus)) return 0;
  if (std::holds_alternative<Replica1ToReplica2>(rd.currentDirection)) return rcLength(rd.content1, rd.content2);
  if (std::holds_alternative<Replica2ToReplica1>(rd.currentDirection)) return rcLength(rd.content2, rd.content1);
  return 0;
}

namespace {

// The pointers refer into the updateInfo given to side(), which must outlive this summary.
struct Side {
  const FileContent* file = nullptr;  // set for Updated with FileContent
  const DataChanged* changed = nullptr;
  const WasArchived* archivedFile = nullptr;  // a WasArchived of kind FILE
  // True for NoChange and for a file whose data is unchanged, even if its properties changed.
  bool unchanged = false;
};

Side side(const updateInfo& u) {
  Side s;
  if (std::holds_alternative<NoChange>(u)) {
    s.unchanged = true;
    return s;
  }
  auto* up = std::get_if<Updated>(&u);
  // A scan error leaves every field empty, so no case in fileInfos() accepts it.
  if (!up) return s;
  s.file = std::get_if<FileContent>(&up->content);
  // An archived directory or symbolic link is left out, as it has no file contents to compare
  // with.
  if (auto* w = wasArchived(up->archived); w && w->fileType == Fileinfo::typ::FILE) s.archivedFile = w;
  if (!s.file) return s;
  s.changed = std::get_if<DataChanged>(&s.file->dataChange);
  s.unchanged = s.changed == nullptr;
  return s;
}

}  // namespace

std::tuple<Props::t, Os::fullfingerprint, Osx::ressStamp, Props::t, Os::fullfingerprint, Osx::ressStamp> fileInfos(
    const updateInfo& ui1, const updateInfo& ui2) {
  Side s1 = side(ui1), s2 = side(ui2);
  // The unchanged side is described wholly by the archive, including its properties, because a
  // NoChange carries no data of its own.
  if (s1.unchanged && s2.changed && s2.archivedFile) {
    const WasArchived& a = *s2.archivedFile;
    return {a.props, a.fingerprint, a.ressStamp, s2.file->props, s2.changed->fingerprint, s2.changed->ressStamp};
  }
  if (s1.changed && s1.archivedFile && s2.unchanged) {
    const WasArchived& a = *s1.archivedFile;
    return {s1.file->props, s1.changed->fingerprint, s1.changed->ressStamp, a.props, a.fingerprint, a.ressStamp};
  }
  // With new contents on both sides the archive is not needed, so this also covers files created
  // on both replicas.
  if (s1.changed && s2.changed)
    return {s1.file->props,        s1.changed->fingerprint, s1.changed->ressStamp,
            s2.file->props,        s2.changed->fingerprint, s2.changed->ressStamp};
  // Reached, for instance, when neither side has new contents, or when one is new, the other
  // unchanged and no file was archived.
  throw Util::Transient("Can't diff");
}

bool problematic(const reconItem& item) {
  if (std::holds_alternative<Problematic>(item.outcome)) return true;
  // std::get cannot throw here, since Problematic, the only other alternative, has been handled
  // above.
  return isConflict(std::get<Different>(item.outcome).diff.currentDirection);
}

// Also true for an item that has a usable direction but recorded errors on either side.
bool partiallyProblematic(const reconItem& item) {
  if (problematic(item)) return true;
  const replicaDiff& d = std::get<Different>(item.outcome).diff;
  return !d.errorList1.empty() || !d.errorList2.empty();
}

// An item is a deletion when the side being propagated is absent. A merge is judged by replica 1,
// and a conflict is never a deletion.
bool isDeletion(const reconItem& item) {
  auto* d = std::get_if<Different>(&item.outcome);
  if (!d) return false;
  const replicaDiff& rd = d->diff;
  if (std::holds_alternative<Replica2ToReplica1>(rd.currentDirection)) return rd.content2.kind == Fileinfo::typ::ABSENT;
  if (std::holds_alternative<Replica1ToReplica2>(rd.currentDirection) ||
      std::holds_alternative<Merge>(rd.currentDirection))
    return rd.content1.kind == Fileinfo::typ::ABSENT;
  return false;
}

std::string rcType(const replicaContent& rc) { return Fileinfo::type2string(rc.kind); }

std::string riFileType(const reconItem& item) {
  auto* d = std::get_if<Different>(&item.outcome);
  if (!d) return "nonexistent";
  const replicaDiff& rd = d->diff;
  // Uses the proposed direction, not the current one, so the reported type stays the same when the
  // user reverses the item. Merges and conflicts take the type from replica 1.
  if (std::holds_alternative<Replica2ToReplica1>(rd.defaultDirection)) return rcType(rd.content2);
  return rcType(rd.content1);
}

}  // namespace Common
