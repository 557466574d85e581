// Archive files: the encoding of archives, reading and writing the file,
// the printed form and the dump.
#include <cerrno>
#include <cstring>

#include "fs/case.hpp"
#include "fs/os.hpp"
#include "system/system.hpp"
#include "system/system_impl.hpp"
#include "update/update.hpp"
#include "zbase/util.hpp"

namespace Update {

// ---------------------------------------------------------------- encoding

namespace {

// Tags in the order of the model: directory, file, link, nothing.
constexpr std::uint8_t tagDir = 0, tagFile = 1, tagSymlink = 2, tagNone = 3;

using ChildRefs = std::vector<std::pair<const Name*, const archive*>>;

ChildRefs childRefs(const ArchiveDir& d) {
  ChildRefs kids;
  d.children().iter([&kids](const Name& k, const archive& v) { kids.emplace_back(&k, &v); });
  return kids;
}

// Writes x without its children; returns them when x is a directory that
// has some.
ChildRefs encodeNode(Codec::Writer& w, const archive& x) {
  switch (x.index()) {
    case 0:
      w.byte(tagNone);
      return {};
    case 2: {
      const auto& f = std::get<ArchiveFile>(x);
      w.byte(tagFile);
      Codec::encode<Props::t>(w, f.props());
      Codec::encode<Os::fullfingerprint>(w, f.fingerprint());
      Codec::encode<Fileinfo::stamp>(w, f.stamp());
      Codec::encode<Osx::ressStamp>(w, f.ress());
      return {};
    }
    case 3:
      w.byte(tagSymlink);
      Codec::encode<std::string>(w, std::get<ArchiveSymlink>(x).target);
      return {};
    default: {
      const auto& d = std::get<ArchiveDir>(x);
      w.byte(tagDir);
      Codec::encode<Props::t>(w, d.props());
      ChildRefs kids = childRefs(d);
      w.length(kids.size());
      return kids;
    }
  }
}

// The walk behind encodeArchive; drain(w) is offered the buffer after each
// entry, so that a file can be written through a bounded one.
template <class Drain>
void encodeWalk(Codec::Writer& w, const archive& a, Drain&& drain) {
  struct Frame {
    ChildRefs kids;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  ChildRefs top = encodeNode(w, a);
  if (!top.empty()) stack.push_back(Frame{std::move(top), 0});
  while (!stack.empty()) {
    if (stack.back().next == stack.back().kids.size()) {
      stack.pop_back();
      continue;
    }
    auto [name, child] = stack.back().kids[stack.back().next++];
    Codec::encode<Name>(w, *name);
    ChildRefs kids = encodeNode(w, *child);
    if (!kids.empty()) stack.push_back(Frame{std::move(kids), 0});
    drain(w);
  }
}

}  // namespace

void encodeArchive(Codec::Writer& w, const archive& a) {
  encodeWalk(w, a, [](Codec::Writer&) {});
}

archive decodeArchive(Codec::Reader& r) {
  // Directories being read: their props, the children read so far (in the
  // stored order, which is the map's), how many are still to come and the
  // name of the one being read.
  struct Frame {
    PackedProps props;
    std::vector<std::pair<Name, archive>> kids;
    std::size_t left;
    std::optional<Name> name;
  };
  std::vector<Frame> stack;
  constexpr std::size_t minEntry = Codec::minSize<Name> + 1;
  for (;;) {
    archive v;
    const std::uint8_t tag = r.byte();
    switch (tag) {
      case tagNone:
        break;
      case tagFile: {
        auto props = Codec::decode<Props::t>(r);
        auto fp = Codec::decode<Os::fullfingerprint>(r);
        auto stamp = Codec::decode<Fileinfo::stamp>(r);
        auto ress = Codec::decode<Osx::ressStamp>(r);
        v = ArchiveFile(props, fp, stamp, ress);
        break;
      }
      case tagSymlink:
        v = ArchiveSymlink{Codec::decode<std::string>(r)};
        break;
      case tagDir: {
        PackedProps props(Codec::decode<Props::t>(r));
        const std::size_t n = r.count(minEntry);
        if (n == 0) {
          v = ArchiveDir(props, ChildrenMap());
          break;
        }
        if (stack.size() >= maxArchiveDepth) r.failValue("archive nesting deeper than", maxArchiveDepth);
        Frame f{props, {}, n, std::nullopt};
        // Grown as entries arrive: a claimed count costs nothing before its
        // entries are read.
        f.kids.reserve(std::min<std::size_t>(n, 16));
        f.name.emplace(Codec::decode<Name>(r));
        stack.push_back(std::move(f));
        continue;
      }
      default:
        r.failValue("bad archive tag", tag);
    }
    // Hands the finished value to its directory, closing every directory it
    // completes.
    for (;;) {
      if (stack.empty()) return v;
      Frame& f = stack.back();
      f.kids.emplace_back(std::move(*f.name), std::move(v));
      if (--f.left > 0) {
        f.name.emplace(Codec::decode<Name>(r));
        break;
      }
      v = ArchiveDir(f.props, ChildrenMap::ofSortedVector(std::move(f.kids)));
      stack.pop_back();
    }
  }
}

// ---------------------------------------------------------------- file layout

std::string archiveFormatLine() { return Util::sprintf("Zintra archive format %d", archiveFormat); }

namespace {

std::function<void(const std::string&, const std::string&)>& writeHook() {
  static std::function<void(const std::string&, const std::string&)> h;
  return h;
}

void step(const char* call, const std::string& file) {
  if (writeHook()) writeHook()(call, file);
}

// The caller's buffer is written out once it holds this much.
constexpr std::size_t writeChunk = std::size_t(1) << 20;

void writeAll(int fd, const std::string& file, const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  step("write", file);
  System::writeAll(fd, p, n, file);
}

// The state directory's files are named by the platform's rule: on
// Windows a backslash separates too.
const char* separators() { return Util::osKind() == Util::OsKind::Win32 ? "/\\" : "/"; }

// Makes the rename durable; a directory that cannot be opened or synced
// (some file systems refuse) is no reason to fail the commit.
void syncDir(const std::string& dir) {
  step("fsyncdir", dir);
  System_impl::syncDirectory(dir);
}

std::string dirOf(const std::string& file) {
  auto slash = file.find_last_of(separators());
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

std::string tempNameFor(const std::string& file) {
  auto slash = file.find_last_of(separators());
  std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  return dir + ".zintra." + base + ".tmp";
}

// Writes file through a temporary file beside it: produce(fd, tmp) writes
// the contents, then the file is synced, closed, renamed over file and the
// directory synced, so a crash leaves the old file or the whole new one.
// A failure removes the temporary file and is raised as a SysError that
// names file, the one the caller asked for ("<file>: <message>").
template <class Produce>
void writeReplacing(const std::string& file, Produce&& produce) {
  const std::string tmp = tempNameFor(file);
  int fd = -1;
  bool renamed = false;
  try {
    // A leftover from an interrupted run may carry other permissions.
    try {
      System::unlink(tmp);
    } catch (const OsError& e) {
      if (e.code != ENOENT) throw;
    }
    step("open", tmp);
    fd = System::openfile(tmp, {System::DescrFlag::wronly, System::DescrFlag::creat, System::DescrFlag::excl},
                          0600);
    produce(fd, tmp);
    step("fsync", tmp);
    System_impl::fsyncFd(fd, tmp);
    int closing = fd;
    fd = -1;
    step("close", tmp);
    System::closeNaming(closing, tmp);
    step("rename", tmp + " " + file);
    System::rename(tmp, file);
    renamed = true;
    syncDir(dirOf(file));
  } catch (...) {
    if (fd >= 0) System::closeQuietly(fd);
    if (!renamed) {
      try {
        System::unlink(tmp);
      } catch (const OsError&) {
      }
    }
    try {
      throw;
    } catch (const OsError& e) {
      throw SysError(file + ": " + e.message());
    }
  }
}

// One line of the header, without its '\n' (a last line without one as it
// is); EndOfFile when nothing is left.
std::string readLine(const std::string& buf, std::size_t& pos) {
  if (pos >= buf.size()) throw EndOfFile();
  std::size_t nl = buf.find('\n', pos);
  std::size_t end = nl == std::string::npos ? buf.size() : nl;
  std::string line = buf.substr(pos, end - pos);
  pos = nl == std::string::npos ? buf.size() : nl + 1;
  return line;
}

std::string readWholeFile(const std::string& file) {
  System::in_chan c = System::open_in_bin(file);
  std::string buf;
  buf.resize(static_cast<std::size_t>(std::max<std::int64_t>(c->length(), 0)));
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = c->input(buf.data() + got, buf.size() - got);
    if (n == 0) break;
    got += n;
  }
  buf.resize(got);
  // A file that grew meanwhile: the rest is appended, without first
  // copying the whole buffer into a larger one.
  for (char more[65536];;) {
    std::size_t n = c->input(more, sizeof more);
    if (n == 0) break;
    buf.append(more, n);
  }
  c->close();
  return buf;
}

[[noreturn]] void damaged(const std::string& why) {
  throw Util::Fatal(Util::sprintf(
      "Archive file seems damaged (%s): throw away archives on both machines and try again", why));
}

bool isTruncation(const Codec::DecodeError& e) { return Util::startswith(e.text, "truncated input"); }

}  // namespace

std::optional<LoadedArchive> loadArchiveLocal(const std::string& file, const std::string& globalName) {
  std::optional<ArchiveBytes> b = readArchiveHeader(file, globalName);
  if (!b) return std::nullopt;
  return decodeArchiveBytes(*b);
}

std::optional<ArchiveBytes> readArchiveHeader(const std::string& file, const std::string& globalName) {
  return Util::convertUnixErrorsToFatal("loading archive", [&]() -> std::optional<ArchiveBytes> {
    Util::debug("update", [&] { Util::msg("Loading archive from %s\n", Util::escaped(file)); });
    if (!System::file_exists(file)) {
      Util::debug("update", [&] { Util::msg("Archive %s not found\n", Util::escaped(file)); });
      return std::nullopt;
    }
    // One read, closed at once; the rest works on the bytes.
    std::string buf = readWholeFile(file);
    // A file cut short before its archive (an empty one, say, after a full
    // disk) is as damaged as one cut inside it.
    if (buf.empty()) damaged("empty file");
    std::size_t pos = 0;
    auto line = [&] {
      try {
        return readLine(buf, pos);
      } catch (const EndOfFile&) {
        damaged("the file ends before the archive");
      }
    };
    const std::string line1 = line();
    const std::string expected1 = archiveFormatLine();
    if (line1 != expected1) {
      Util::warn(Util::sprintf("Archive format mismatch: found\n '%s'\nbut expected\n '%s'.\n"
                               "I will delete the old archive and start from scratch.\n",
                               line1, expected1));
      return std::nullopt;
    }
    const std::string line2 = line();
    const std::string expected2 = verboseArchiveName(globalName);
    if (line2 != expected2) {
      Util::warn(Util::sprintf("Archive mismatch: found\n '%s'\nbut expected\n '%s'.\n"
                               "I will delete the old archive and start from scratch.\n",
                               line2, expected2));
      return std::nullopt;
    }
    line();
    if (pos == buf.size()) damaged("the file ends before the archive");
    return ArchiveBytes{std::move(buf), pos};
  });
}

LoadedArchive decodeArchiveBytes(const ArchiveBytes& b) {
  return Util::convertUnixErrorsToFatal("loading archive", [&]() -> LoadedArchive {
    Codec::Reader r(b.buf.data() + b.pos, b.buf.size() - b.pos);
    LoadedArchive l;
    try {
      l.arch = decodeArchive(r);
      l.checksum = Codec::decode<std::int32_t>(r);
      l.magic = Codec::decode<std::string>(r);
    } catch (const Codec::DecodeError& e) {
      damaged(e.text);
    }
    // Children maps are rebuilt in their stored order, and one out of order
    // would be searched wrongly: an archived file taken for deleted, a
    // listed one for new.  An archive of another case mode is ordered by
    // that mode and rebuilt by the conversion instead.
    if (archiveMode(l.magic) == Case::ops().modeDesc()) {
      try {
        checkArchive({}, l.arch, 0);
      } catch (const Util::Fatal& e) {
        damaged(e.text);
      }
    }
    // Files written without properties end here; so do those whose
    // properties were cut off.
    l.props = Proplist::empty();
    if (r.remaining() > 0) {
      if (r.byte() != 0) damaged("no separator after the archive");
      try {
        if (r.remaining() > 0) {
          l.props = decodeArchiveProps(r);
          r.expectEnd();
        }
      } catch (const Codec::DecodeError& e) {
        if (!isTruncation(e)) damaged(e.text);
        l.props = Proplist::empty();
      }
    }
    return l;
  });
}

void storeArchiveLocal(const std::string& file, const std::string& globalName, const archive& a, int checksum,
                       const std::string& magic, const Proplist& props) {
  Util::convertUnixErrorsToFatal("saving archive", [&] {
    Util::debug("update", [&] { Util::msg("Saving archive in %s\n", Util::escaped(file)); });
    const std::string name = verboseArchiveName(globalName);
    // Line 2 could never be read back: every later run would be a first one.
    if (name.find('\n') != std::string::npos)
      throw Util::Fatal(Util::sprintf("Cannot save the archive of %s: its name contains a line break", globalName));
    std::string header = archiveFormatLine() + "\n" + name + "\n" +
                         Util::sprintf("Written at %s - %s mode\n", Util::time2string(Util::time()),
                                       Case::ops().modeDesc());
    writeReplacing(file, [&](int fd, const std::string& tmp) {
      Codec::Writer w(2 * writeChunk);
      w.bytes(header.data(), header.size());
      auto drain = [&](Codec::Writer& out) {
        if (out.size() < writeChunk) return;
        writeAll(fd, tmp, out.data(), out.size());
        out = Codec::Writer(2 * writeChunk);
      };
      encodeWalk(w, a, drain);
      Codec::encode<std::int32_t>(w, checksum);
      Codec::encode<std::string>(w, magic);
      w.byte(0);
      std::string p = encodeArchiveProps(props);
      w.bytes(p.data(), p.size());
      writeAll(fd, tmp, w.data(), w.size());
    });
  });
}

namespace detail {

void copyArchiveFile(const std::string& from, const std::string& to) {
  writeReplacing(to, [&](int out, const std::string& tmp) {
    int in = -1;
    try {
      in = System::openfile(from, {System::DescrFlag::rdonly}, 0);
      std::uint8_t buf[65536];
      for (;;) {
        std::size_t n;
        try {
          n = System_impl::readFd(in, reinterpret_cast<char*>(buf), sizeof buf);
        } catch (const OsError& e) {
          throw OsError(e.code, "read", from);
        }
        if (n == 0) break;
        writeAll(out, tmp, buf, static_cast<std::size_t>(n));
      }
      int closing = in;
      in = -1;
      System::close(closing);
    } catch (const OsError& e) {
      if (in >= 0) System::closeQuietly(in);
      // The source's failures name the source.
      if (e.arg == from) throw SysError(from + ": " + e.message());
      throw;
    }
  });
}

void setArchiveWriteHookForTests(std::function<void(const std::string& call, const std::string& file)> hook) {
  writeHook() = std::move(hook);
}

}  // namespace detail

// ---------------------------------------------------------------- printing

namespace {

void showLeaf(std::string& out, const archive& x) {
  switch (x.index()) {
    case 0:
      out += "No archive\n";
      break;
    case 2: {
      const auto& f = std::get<ArchiveFile>(x);
      out += Util::sprintf("File, %s   %s\n", Props::syncedPartsToString(f.props()),
                           Os::fullfingerprint_to_string(f.fingerprint()));
      break;
    }
    case 3:
      out += Util::sprintf("Symbolic link: %s\n", std::get<ArchiveSymlink>(x).target);
      break;
    default:
      out += Util::sprintf("Directory, %s\n", Props::syncedPartsToString(std::get<ArchiveDir>(x).props()));
  }
}

}  // namespace

void showArchive(const archive& a) {
  // A directory's children go one column right of the directory's text,
  // each child's text one column right of its name.
  struct Frame {
    ChildRefs kids;
    std::size_t next;
    std::size_t column;
  };
  std::string out;
  std::vector<Frame> stack;
  auto show = [&](const archive& x, std::size_t column) {
    showLeaf(out, x);
    if (auto* d = std::get_if<ArchiveDir>(&x)) {
      ChildRefs kids = childRefs(*d);
      if (!kids.empty()) stack.push_back(Frame{std::move(kids), 0, column + 1});
    }
  };
  show(a, 0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.kids.size()) {
      stack.pop_back();
      continue;
    }
    auto [name, child] = f.kids[f.next++];
    const std::size_t column = f.column;
    out += std::string(column, ' ') + name->toString() + " -> \n" + std::string(column + 1, ' ');
    show(*child, column + 1);
  }
  Util::formatText(out);
}

Lwt::Promise<Lwt::Unit> dumpArchiveLocal(Fspath fspath, Lwt::Unit) {
  // Failures fail the promise, as they would for a remote root.
  return Lwt::apply([&fspath]() -> Lwt::Promise<Lwt::Unit> {
    const std::string globalName = archiveName(fspath, ArchiveFileKind::MainArchive).second;
    const archive a = getArchive(globalName);
    const std::string file = Util::fileInHomeDir("zintra.dump");
    Util::debug("update", [&] { Util::msg("Dumping archive into `%s'\n", Util::escaped(file)); });
    const std::string text = Util::format_to_string([&] {
      Util::format("Contents of archive for %s\n", globalName);
      Util::format("Written at %s\n\n", Util::time2string(Util::time()));
      showArchive(a);
    });
    System::out_chan c = System::open_out_gen({System::ChannelFlag::wronly, System::ChannelFlag::creat,
                                               System::ChannelFlag::trunc, System::ChannelFlag::text},
                                              0600, file);
    // An existing file keeps its mode through the open.
    System::chmod(file, 0600);
    c->output_string(text);
    c->close();
    return Lwt::return_(Lwt::Unit{});
  });
}

}  // namespace Update
