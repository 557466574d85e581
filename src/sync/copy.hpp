// Copy: the copying of file contents, here on one host.
//
// Opening the data or the resource fork of a file for reading or writing,
// giving a written file its properties, copying one file or a whole tree
// on this host, and closing channels when a copy fails.  The transfer
// between hosts writes its temporary files with the same opening rules;
// backups, merges and the moved-file shortcut copy files with localFile;
// conflict copies use recursively.
//
// Everything here is synchronous and holds the scheduler's thread, except
// lwt_protect.  Long copies poll the user's interrupt (^C) between blocks
// and between the entries of a tree, raising UserInterrupt.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <variant>

#include "fs/fspath.hpp"
#include "fs/path.hpp"
#include "fs/props.hpp"
#include "lwt/lwt.hpp"
#include "support/zutil.hpp"
#include "system/system.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Copy {

// ------------------------------------------------------------ file parts and update modes

// The data fork, written from offset 0 into a new file.
struct DataPart {
  bool operator==(const DataPart&) const = default;
};
// The resource fork.
struct RessPart {
  bool operator==(const RessPart&) const = default;
};
// The data fork from byte `offset` on, appended to a kept prefix of that
// many bytes.
struct DataAppendPart {
  std::int64_t offset = 0;
  bool operator==(const DataAppendPart&) const = default;
};
using filePart = std::variant<DataPart, RessPart, DataAppendPart>;

// Nothing is replaced: the written file starts from the default properties
// of a new file.
struct CopyNew {
  bool operator==(const CopyNew&) const = default;
};
// The copy replaces an existing file of these two lengths; the written
// file starts from that file's properties.
struct ReplaceExisting {
  std::int64_t dataLength = 0;
  std::int64_t ressLength = 0;
  bool operator==(const ReplaceExisting&) const = default;
};
using update = std::variant<CopyNew, ReplaceExisting>;

// ------------------------------------------------------------ opening parts

// DataPart: fspath/path read-only; RessPart: its resource fork;
// DataAppendPart n: as DataPart, positioned at n.  Errors of the layers
// below (OsError, SysError, Util::Transient of Osx).
System::in_chan openFileIn(const Fspath& fspath, const Path& path, const filePart& part);

// DataPart: a new file, mode 0600, created exclusively: an existing name
// (a link included) is refused with OsError EEXIST and left alone.  A file
// system that cannot create exclusively (EOPNOTSUPP, or error 524) gets a
// plain create-and-truncate, but only when nothing exists at the name.
// RessPart: the resource fork, of `length` bytes.  DataAppendPart n: the
// existing file, made mode 0600, positioned at n.
System::out_chan openFileOut(const Fspath& fspath, const Path& path, const filePart& part, std::int64_t length);

// ------------------------------------------------------------ properties and old files

// Gives fspathTo/pathTo the props desc, over the safe defaults of a new file
// (CopyNew) or over the current props of fspathTo/realPathTo
// (ReplaceExisting).
void setFileinfo(const Fspath& fspathTo, const Path& pathTo, const Path& realPathTo, const update& u,
                 const Props::t& desc);

// Deletes whatever lies at fspath/path.
void removeOldTempFile(const Fspath& fspath, const Path& path);

// ------------------------------------------------------------ local copies

// Copies exactly `length` bytes of one part into a file opened by
// openFileOut, reporting progress under id with the tag "l".  On failure
// both channels are closed before the error goes on.
void copyContents(const Fspath& fspathFrom, const Path& pathFrom, const Fspath& fspathTo, const Path& pathTo,
                  const filePart& part, std::int64_t length, std::optional<Zutil::ItemId> id = std::nullopt);

// Copies a file to fspathTo/pathTo (removing what was there first): the
// data (the length of desc), the resource fork when ressLength > 0, then
// the props (setFileinfo).  System errors become Util::Transient with the
// context "copying locally"; a partial file may stay behind.  No
// fingerprint is checked.
void localFile(const Fspath& fspathFrom, const Path& pathFrom, const Fspath& fspathTo, const Path& pathTo,
               const Path& realPathTo, const update& u, const Props::t& desc, std::int64_t ressLength,
               std::optional<Zutil::ItemId> id = std::nullopt);

// Recreates the tree at pathFrom (links followed as `follow` says) at
// pathTo: files by localFile with CopyNew and their own props, links as
// links, directories with their props and then their children in listing
// order.  An absent path copies nothing.
void recursively(const Fspath& fspathFrom, const Path& pathFrom, const Fspath& fspathTo, const Path& pathTo);

// ------------------------------------------------------------ clean-up on failure

namespace detail {
// A system error or Util::Transient: the failures that clean up.
bool cleansUp(const std::exception_ptr& e);
// Runs the clean-up; its system errors are dropped, others pass.
void runCleanup(const std::function<void()>& cleanup);
}  // namespace detail

// Runs f; when it fails with a system error or Util::Transient, runs the
// clean-up (dropping a system error of its own) and raises f's error again.
// Other errors pass without the clean-up.
template <typename F>
auto protect(F&& f, const std::function<void()>& cleanup) -> decltype(f()) {
  std::exception_ptr failure;
  try {
    return f();
  } catch (const OsError&) {
    failure = std::current_exception();
  } catch (const SysError&) {
    failure = std::current_exception();
  } catch (const Util::Transient&) {
    failure = std::current_exception();
  }
  detail::runCleanup(cleanup);
  std::rethrow_exception(failure);
}

// The same for the promise of f.
template <typename T>
Lwt::Promise<T> lwt_protect(std::function<Lwt::Promise<T>()> f, std::function<void()> cleanup) {
  std::exception_ptr failure;
  try {
    Lwt::Promise<T> p = f();
    T v = co_await p;
    co_return v;
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::cleansUp(failure)) detail::runCleanup(cleanup);
  std::rethrow_exception(failure);
}

// ------------------------------------------------------------ test hooks

// Replaces the exclusive creation of openFileOut's DataPart (for file
// systems that refuse it); an empty function restores the real one.
void setExclusiveOpenForTests(std::function<System::file_descr(const Fspath&)> f);

}  // namespace Copy
