// Copy on the target's host, before anything is fetched: a local file with
// the same contents copied instead (the moved-file shortcut), and the kept
// beginning of an interrupted transfer.

#include "fs/os.hpp"
#include "remote/xferhint.hpp"
#include "sync/copy.hpp"

namespace Copy {

namespace {

void debug(const std::function<void()>& f) { Util::debug("copy", f); }

using Moved = std::optional<std::pair<Fileinfo::t, std::string>>;

// A hint that proved wrong is not tried again.
Moved forget(const Os::fullfingerprint& fp) {
  Xferhint::deleteEntry(fp);
  return std::nullopt;
}

// The copy itself decides, not the hint: after copying, fileIsTransferred fingerprints the file as
// it was written. Where this function finds the candidate wrong it goes through forget, and the
// empty result sends transferFileLocal on to an ordinary transfer.
Moved copyFromCandidate(const Fspath& candFspath, const Path& candPath, const Fspath& fspathTo, const Path& pathTo,
                        const Path& realPathTo, const update& u, const Props::t& desc,
                        const Os::fullfingerprint& fp, const Osx::ressStamp& ress, Zutil::ItemId id) {
  try {
    Fileinfo::t info = Fileinfo::get(true, candFspath, candPath);
    // A cheap test before any copying: a file whose length differs from desc cannot have the
    // wanted contents.
    if (info.kind == Fileinfo::typ::ABSENT || Props::length(info.props) != Props::length(desc)) {
      debug([&] { Util::msg("tryCopyMoveFile: candidate file %s disappeared!\n", candPath.toString()); });
      return forget(fp);
    }
    localFile(candFspath, candPath, fspathTo, pathTo, realPathTo, u, desc, ressStampLength(ress), id);
    // Checking the copy instead of the candidate also catches a candidate that was rewritten while
    // it was being read.
    auto [transferred, written] = fileIsTransferred(fspathTo, pathTo, desc, fp, ress);
    if (!transferred) {
      debug([&] { Util::msg("tryCopyMoveFile: candidate file %s modified!\n", candPath.toString()); });
      return forget(fp);
    }
    debug([] { Util::msg("tryCopyMoveFile: success.\n"); });
    return std::make_pair(written, Util::sprintf("Shortcut: copied %s/%s from local file %s/%s\n", fspathTo.toString(),
                                                 realPathTo.toString(), candFspath.toString(), candPath.toString()));
  } catch (const Util::Transient& e) {
    debug([&] {
      Util::msg("tryCopyMovedFile: local copy from %s didn't work [%s]", candPath.toString(), e.text);
    });
    return forget(fp);
  }
}

}  // namespace

// An empty result means no shortcut was taken: the preference is off, there is no hint for fp, or
// the candidate failed. On success the pair holds the status of the file as written, which the
// caller reports as the transfer's result, and the line for the log.
std::optional<std::pair<Fileinfo::t, std::string>> tryCopyMovedFile(const Fspath& fspathTo, const Path& pathTo,
                                                                   const Path& realPathTo, const update& u,
                                                                   const Props::t& desc,
                                                                   const Os::fullfingerprint& fp,
                                                                   const Osx::ressStamp& ress, Zutil::ItemId id) {
  if (!Prefs::read(Xferhint::xferbycopying())) return std::nullopt;
  return Util::convertUnixErrorsToTransient("tryCopyMovedFile", [&]() -> Moved {
    debug([&] { Util::msg("tryCopyMovedFile: -> %s /%s/\n", pathTo.toString(), Os::fullfingerprint_to_string(fp)); });
    std::optional<std::tuple<Fspath, Path, Os::fullfingerprint>> hint = Xferhint::lookup(fp);
    if (!hint) return std::nullopt;
    const Fspath candFspath = std::get<0>(*hint);
    const Path candPath = std::get<1>(*hint);
    debug([&] {
      Util::msg("tryCopyMovedFile: found match at %s,%s. Try local copying\n", Fspath::toDebugString(candFspath),
                candPath.toString());
    });
    return copyFromCandidate(candFspath, candPath, fspathTo, pathTo, realPathTo, u, desc, fp, ress, id);
  });
}

// Returns the number of bytes at the start of the temporary file that can stay, to be used as the
// offset for appending, or nothing when the file must be fetched from its beginning.
Lwt::Promise<std::optional<std::int64_t>> validFilePrefix(Remote::Connection conn, Fspath sourceFspath,
                                                          Path pathFrom, Fspath fspathTo, Path pathTo,
                                                          Fileinfo::t tempInfo, Props::t desc) {
  const std::int64_t n = Props::length(tempInfo.props);
  // A temporary file as long as the source or longer leaves nothing to append. With a source of
  // 100 bytes, a leftover of 100 or 120 bytes is refused here whatever minPrefixLength is.
  if (tempInfo.kind != Fileinfo::typ::FILE || n < minPrefixLength || n >= Props::length(desc))
    co_return std::nullopt;
  // A failed check only means that the prefix is fetched again.
  std::optional<std::vector<Fingerprint::t>> theirs;
  try {
    Lwt::Promise<std::vector<Fingerprint::t>> asked =
        wire::fingerprintSubfile()(conn, wire::FingerprintSubfileArgs(sourceFspath, pathFrom, n));
    std::vector<Fingerprint::t> v = co_await asked;
    theirs = std::move(v);
  } catch (const Util::Transient&) {
  } catch (const OsError&) {
  } catch (const SysError&) {
  }
  if (!theirs) co_return std::nullopt;
  std::optional<std::vector<Fingerprint::t>> ours;
  try {
    // Read after the peer has answered, so a failed request costs no local reading. The peer's
    // list comes from the same fingerprintPrefix with offset 0 and length n, so chunk borders and
    // order agree and the two lists can be compared as they are.
    ours = fingerprintPrefix(fspathTo, pathTo, 0, n, {});
  } catch (const Util::Transient&) {
  } catch (const OsError&) {
  } catch (const SysError&) {
  }
  if (!ours || *ours != *theirs) co_return std::nullopt;
  co_return n;
}

}  // namespace Copy
