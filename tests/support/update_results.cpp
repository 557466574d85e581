/*
 * Turns a scan's findings into the archive they lead to, and into short text that tests can
 * compare. Both functions walk the tree of findings recursively, and applyUpdate carries the
 * matching part of the old archive along, so that whatever the scan reports as unchanged can be
 * copied from it.
 */
#include "support/update_results.hpp"

namespace TestSupport {

using namespace Update;
using Common::updateInfo;

archive applyUpdate(const archive& old, const updateInfo& u) {
  auto* up = std::get_if<Common::Updated>(&u);
  // NoChange and ScanError both leave the old archive as it was.
  if (!up) return old;
  if (std::holds_alternative<Common::NoContent>(up->content)) return NoArchive{};
  if (auto* f = std::get_if<Common::FileContent>(&up->content)) {
    if (auto* d = std::get_if<Common::DataChanged>(&f->dataChange))
      return ArchiveFile(f->props, d->fingerprint, d->stamp, d->ressStamp);
    // Only the properties changed, so the contents' data comes from the old entry, which must be a
    // file: std::get throws otherwise.
    const auto& was = std::get<ArchiveFile>(old);
    return ArchiveFile(f->props, was.fingerprint(), was.stamp(), was.ress());
  }
  if (auto* l = std::get_if<Common::SymlinkContent>(&up->content)) return ArchiveSymlink{l->target};
  const auto& dc = std::get<Common::DirContent>(up->content);
  auto* oldDir = std::get_if<ArchiveDir>(&old);
  ChildrenMap m = oldDir ? oldDir->children() : ChildrenMap();
  for (const auto& [name, cu] : dc.children) {
    archive c = m.mem(name) ? m.find(name) : archive(NoArchive{});
    archive nc = applyUpdate(c, cu);
    // A deleted child leaves the map instead of staying as an empty entry. Children without
    // findings are kept from the old directory.
    m = std::holds_alternative<NoArchive>(nc) ? m.remove(name) : m.add(name, nc);
  }
  // Old properties count only if a directory was there before; one that replaces a file or is new
  // takes the scan's.
  Props::t props = oldDir && dc.dirPropsChange == Common::dirPropsChange::DirPropsSame ? oldDir->props() : dc.props.get();
  return ArchiveDir(props, m);
}

std::string show(const updateInfo& u) {
  if (std::holds_alternative<Common::NoChange>(u)) return "NoChange";
  if (auto* e = std::get_if<Common::ScanError>(&u)) return "ScanError: " + e->message;
  const auto& c = std::get<Common::Updated>(u).content;
  if (std::holds_alternative<Common::NoContent>(c)) return "Deleted";
  if (std::holds_alternative<Common::FileContent>(c)) return "File";
  if (std::holds_alternative<Common::SymlinkContent>(c)) return "Symlink";
  std::string s = "Dir[";
  // Gives for example "Dir[ a:File b:Deleted ]", and "Dir[ ]" without children.
  for (const auto& [n, cu] : std::get<Common::DirContent>(c).children) s += " " + n.toString() + ":" + show(cu);
  return s + " ]";
}

}  // namespace TestSupport
