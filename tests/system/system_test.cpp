/*
 * Runs the System layer against the real operating system: files and their status, error texts,
 * channels, directory listings, times, the environment, path helpers, child processes and
 * terminals. Tests that touch files work in a TempDir, and each expected failure is checked by its
 * type, text or error code. The process tests share one pattern: start a command, exchange data
 * over its channels, then close them to collect the exit status. Working directory, environment,
 * encoding flag and descriptor 0 belong to the whole process, so tests that change them put them
 * back.
 */
#include "system/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "system/system_impl.hpp"
#include "zbase/util.hpp"

namespace {

using TestSupport::TempDir;

// Creates or empties p. The explicit close writes out the buffered bytes, so a stat right
// afterwards sees the full size.
void writeFile(const std::string& p, const std::string& contents) {
  auto c = System::open_out_gen({System::ChannelFlag::wronly, System::ChannelFlag::creat, System::ChannelFlag::trunc},
                                0644, p);
  c->output_string(contents);
  c->close();
}

// Runs f, which must fail, and returns the text of the Fatal made from its error. The "X" given
// here is what shows up in "Error in X:".
std::string fatalText(const std::function<void()>& f) {
  return TestSupport::raisedText<Util::Fatal>([&] { Util::convertUnixErrorsToFatal("X", f); });
}

TEST(SystemStat, KindsOfFiles) {
  TempDir d;
  writeFile(d.sub("file"), "hello");
  System::mkdir(d.sub("dir"), 0755);
  // A relative target is resolved from the link's own directory, so the link works whatever the
  // working directory is.
  System::symlink("file", d.sub("link"));
  System::symlink("nowhere", d.sub("dangling"));
  ASSERT_EQ(::mkfifo(d.sub("fifo").c_str(), 0600), 0);

  using K = System::file_kind;
  struct Case {
    std::string name;
    std::optional<K> statKind;  // none: stat fails with ENOENT
    K lstatKind;
  };
  std::vector<Case> cases = {
      {"file", K::regular, K::regular},   {"dir", K::directory, K::directory}, {"link", K::regular, K::symlink},
      {"dangling", std::nullopt, K::symlink}, {"fifo", K::fifo, K::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    System::stats l = System::lstat(d.sub(c.name));
    EXPECT_EQ(l.st_kind, c.lstatKind);
    EXPECT_EQ(l.st_uid, ::getuid());
    EXPECT_NE(l.st_ino, 0u);
    if (c.statKind) {
      EXPECT_EQ(System::stat(d.sub(c.name)).st_kind, *c.statKind);
    } else {
      // lstat has just succeeded on the same name, so ENOENT can only come from following the link
      // to its absent target.
      try {
        System::stat(d.sub(c.name));
        ADD_FAILURE() << "stat of a dangling link succeeded";
      } catch (const OsError& e) {
        EXPECT_EQ(e.code, ENOENT);
        EXPECT_EQ(e.call, "stat");
        EXPECT_EQ(e.arg, d.sub(c.name));
      }
    }
  }
  // A link and its target: stat sees the target, lstat the link.
  System::stats target = System::stat(d.sub("file")), viaLink = System::stat(d.sub("link")),
                link = System::lstat(d.sub("link"));
  EXPECT_EQ(viaLink.st_ino, target.st_ino);
  EXPECT_NE(link.st_ino, target.st_ino);
  // Five bytes for "hello", reached through stat; the link's own size below is the length of its
  // target text.
  EXPECT_EQ(target.st_size, 5);
  EXPECT_EQ(link.st_size, 4);  // "file"
  EXPECT_EQ(System::stat(d.sub("dir")).st_perm, 0755 & ~0);
  EXPECT_EQ(System::readlink(d.sub("dangling")), "nowhere");
}

// Makes each operation fail and compares the whole text. An OsError reads "reason
// [call(argument)]", a SysError "argument: reason". For rename the path named is the source.
TEST(SystemErrors, TextsAndCallNames) {
  TempDir d;
  writeFile(d.sub("f"), "x");
  struct Case {
    const char* name;
    std::function<void()> op;
    std::string text;
  };
  std::string missing = d.sub("missing");
  // Strings holding a NUL are built with an explicit length, since a plain literal would end at
  // the NUL. "f\0x" has to be refused: a C call would stop at the NUL and find the existing file
  // "f".
  std::vector<Case> cases = {
      {"stat", [&] { System::stat(missing); }, "Error in X:\nNo such file or directory [stat(" + missing + ")]"},
      {"lstat", [&] { System::lstat(missing); }, "Error in X:\nNo such file or directory [lstat(" + missing + ")]"},
      {"rename", [&] { System::rename(missing, d.sub("g")); },
       "Error in X:\nNo such file or directory [rename(" + missing + ")]"},
      {"open", [&] { System::openfile(missing, {System::DescrFlag::rdonly}, 0); },
       "Error in X:\nNo such file or directory [open(" + missing + ")]"},
      {"opendir", [&] { System::opendir(missing); },
       "Error in X:\nNo such file or directory [opendir(" + missing + ")]"},
      {"mkdir", [&] { System::mkdir(d.sub("f"), 0700); }, "Error in X:\nFile exists [mkdir(" + d.sub("f") + ")]"},
      {"rmdir", [&] { System::rmdir(d.sub("f")); }, "Error in X:\nNot a directory [rmdir(" + d.sub("f") + ")]"},
      {"unlink", [&] { System::unlink(missing); }, "Error in X:\nNo such file or directory [unlink(" + missing + ")]"},
      {"utimes", [&] { System::utimes(missing, 0, 0); },
       "Error in X:\nNo such file or directory [utimes(" + missing + ")]"},
      {"utimes of a time no clock holds", [&] { System::utimes(d.sub("f"), std::nan(""), 0); },
       "Error in X:\nInvalid argument [utimes(" + d.sub("f") + ")]"},
      {"utimes of a huge time", [&] { System::utimes(d.sub("f"), 0, 1e300); },
       "Error in X:\nInvalid argument [utimes(" + d.sub("f") + ")]"},
      {"NUL in path", [&] { System::stat(d.sub(std::string("f\0x", 3))); },
       "Error in X:\nInvalid argument [stat(" + d.sub(std::string("f\0x", 3)) + ")]"},
      // Channel openings, chdir and file_exists speak SysError.
      {"open_in_bin", [&] { System::open_in_bin(missing); }, "Error in X:\n" + missing + ": No such file or directory"},
      {"exclusive create", [&] {
         // creat alone would open the existing file; together with excl it must refuse it.
         System::open_out_gen({System::ChannelFlag::wronly, System::ChannelFlag::creat, System::ChannelFlag::excl},
                              0600, d.sub("f"));
       },
       "Error in X:\n" + d.sub("f") + ": File exists"},
      {"chdir", [&] { System::chdir(missing); }, "Error in X:\n" + missing + ": No such file or directory"},
      {"file_exists", [&] { System::file_exists(std::string("a\0b", 3)); },
       "Error in X:\n" + std::string("a\0b", 3) + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fatalText(c.op), c.text);
  }
  // A missing file and a path that runs through a regular file both answer false, whereas the name
  // with a NUL in the table above raises an error.
  EXPECT_TRUE(System::file_exists(d.sub("f")));
  EXPECT_FALSE(System::file_exists(missing));
  EXPECT_FALSE(System::file_exists(d.sub("f") + "/below"));  // ENOTDIR
}

TEST(SystemFiles, RenameLinkChmodCwd) {
  TempDir d;
  writeFile(d.sub("a"), "one");
  writeFile(d.sub("b"), "two");
  System::rename(d.sub("a"), d.sub("b"));  // replaces
  EXPECT_FALSE(System::file_exists(d.sub("a")));
  System::link(d.sub("b"), d.sub("c"));
  EXPECT_EQ(System::stat(d.sub("c")).st_ino, System::stat(d.sub("b")).st_ino);
  EXPECT_EQ(System::stat(d.sub("b")).st_nlink, 2u);
  // b and c are two names of one inode, which holds the mode, so a change made through one shows
  // through the other.
  System::chmod(d.sub("b"), 0600);
  EXPECT_EQ(System::stat(d.sub("c")).st_perm, 0600);

  std::string old = System::getcwd();
  System::chdir(d.path());
  // getcwd reports a path with symbolic links resolved, and the temporary directory may be reached
  // through one, so the expected path is resolved too.
  char real[4096];
  ASSERT_NE(::realpath(d.path().c_str(), real), nullptr);
  EXPECT_EQ(System::getcwd(), real);
  System::chdir(old);
}

// Zero blocks past what the file held become holes; zeros written over
// what it held are written.  Either way the file reads as what was output.
TEST(SystemChannels, WriteHolesLeavesHolesOnlyPastTheData) {
  TempDir d;
  // One MiB of zeros, large enough that leaving it out shows clearly in the file's block count.
  const std::string block(1 << 20, '\0');
  struct Case {
    const char* what;
    std::string before;  // the file's bytes when opened
    std::int64_t at;     // where writing starts
    std::vector<std::string> pieces;
    std::string expected;
    bool sparse;
  };
  const std::string data = std::string(4096, 'x');
  const Case cases[] = {
      {"a hole inside and one at the end", "", 0, {"head", block, "mid", block, block}, "head" + block + "mid" + block + block,
       true},
      {"zeros over old data", data + data, 0, {std::string(8192, '\0')}, std::string(8192, '\0'), false},
      {"appended after old data", data, 4096, {block, "tail"}, data + block + "tail", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = d.sub("f");
    writeFile(p, c.before);
    // Opened without trunc, so the old bytes are still there; the cases that start with data
    // depend on that.
    System::file_descr fd = System::openfile(p, {System::DescrFlag::wronly}, 0);
    System::out_channel out(fd);
    out.seek(c.at);
    out.writeHoles();
    for (const std::string& s : c.pieces) out.output_string(s);
    // Asked before the close, so bytes still buffered or left out as a hole must already count.
    EXPECT_EQ(out.length(), std::int64_t(c.expected.size()));
    out.close();
    std::string got;
    {
      System::in_chan in = System::open_in_bin(p);
      got = in->really_input_string(std::size_t(in->length()));
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of zeros.
    EXPECT_TRUE(got == c.expected);
    struct stat sb;
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    // st_blocks counts units of 512 bytes. The first case is 3145735 bytes long, yet must occupy
    // less than 1048576, which is fewer than 2048 units.
    if (c.sparse) EXPECT_LT(sb.st_blocks * 512, 1 << 20) << sb.st_blocks;
  }
}

TEST(SystemListing, NamesWithWildcards) {
  TempDir d;
  for (const char* n : {"star*name", "what?", "plain"}) writeFile(d.sub(n), "");
  System::dirListing l = System::opendir(d.path());
  std::vector<std::string> names;
  // readdir reports the end by raising EndOfFile, which is the normal way out of this loop.
  try {
    for (;;) names.push_back(l.readdir());
  } catch (const EndOfFile&) {
  }
  l.closedir();
  l.closedir();  // a second close does nothing
  // The system returns names in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "plain", "star*name", "what?"}));

  // A directory whose own name holds '*' opens like any other.
  System::mkdir(d.sub("a*b"), 0700);
  System::dirListing inner = System::opendir(d.sub("a*b"));
  EXPECT_NO_THROW(inner.readdir());
  EXPECT_THROW(System::opendir(d.sub("nothing*")), OsError);
}

TEST(SystemTimes, ExactRoundTrips) {
  TempDir d;
  writeFile(d.sub("f"), "");
  // These fractions are exact in binary, so they must survive the way through the file's timestamp
  // unchanged.
  for (double t : {0.0, 1.5, 1234567890.25}) {
    SCOPED_TRACE(t);
    System::utimes(d.sub("f"), t, t);
    System::stats s = System::stat(d.sub("f"));
    EXPECT_DOUBLE_EQ(s.st_mtime_, t);
    EXPECT_DOUBLE_EQ(s.st_atime_, t);
  }
  // 1.9 has no exact double, so its fraction times 1e9 falls just below 900000000. Cutting it off
  // instead of rounding would leave 899999999 nanoseconds and read back 1.899999999. Different
  // values for the two times also show that access comes first and that they are not swapped.
  System::utimes(d.sub("f"), 1.9, 0.0);
  EXPECT_DOUBLE_EQ(System::stat(d.sub("f")).st_atime_, 1.9);
  EXPECT_DOUBLE_EQ(System::stat(d.sub("f")).st_mtime_, 0.0);
}

TEST(SystemEnv, EmptyIsAValue) {
  // A variable set to the empty string is still set: getenv returns "" for it and raises NotFound
  // only once it has been removed.
  System::putenv("ZINTRA_TEST_EMPTY", "");
  EXPECT_EQ(System::getenv("ZINTRA_TEST_EMPTY"), "");
  System::putenv("ZINTRA_TEST_EMPTY", "v");
  EXPECT_EQ(System::getenv("ZINTRA_TEST_EMPTY"), "v");
  ::unsetenv("ZINTRA_TEST_EMPTY");
  EXPECT_THROW(System::getenv("ZINTRA_TEST_EMPTY"), NotFound);
  // A C environment string would end at the NUL and lose the "y", so the value is refused.
  EXPECT_THROW(System::putenv("A", std::string("x\0y", 3)), OsError);
  EXPECT_FALSE(System::argv().empty());
}

TEST(SystemPaths, Helpers) {
  struct C {
    std::string in, dirname;
  };
  // Trailing slashes go before the last name is taken off, and so do the slashes in front of that
  // name: "a/b/" and "a//b" both give "a". Leading slashes stay, as in "//a". The root is its own
  // parent, and a name without a slash gives ".".
  for (const C& c : std::vector<C>{{"a/b", "a"}, {"a/b/", "a"}, {"/a", "/"}, {"a", "."}, {"", "."},
                                   {"/", "/"}, {"//a//b", "//a"}, {"a//b", "a"}}) {
    EXPECT_EQ(System::fspathDirname(c.in), c.dirname) << c.in;
  }
  // A separator is added only between two parts that lack one: none after an empty directory, and
  // no second one after "d/".
  EXPECT_EQ(System::fspathConcat("", "n"), "n");
  EXPECT_EQ(System::fspathConcat("d/", "n"), "d/n");
  EXPECT_EQ(System::fspathConcat("d", "n"), "d/n");
  EXPECT_EQ(System::fspathConcat("c:", "n"), "c:/n");  // ':' is an ordinary byte here
  // Quote, backslash and newline get short escapes, other unprintable bytes three decimal digits:
  // 0xe9 is 233, hence \233.
  EXPECT_EQ(System::fspathToDebugString(std::string("a\"\\\n\x01\xe9", 6)), "a\\\"\\\\\\n\\001\\233");
  EXPECT_EQ(System::fspathAddSuffixToFinalName("a/b", ".tmp"), "a/b.tmp");
}

TEST(SystemImpl, UnicodeFlagSetter) {
  EXPECT_FALSE(System_impl::unicodeEncoding());
  System_impl::setUnicodeEncoding(true);
  EXPECT_TRUE(System_impl::unicodeEncoding());
  EXPECT_EQ(System_impl::ReplicaFs::stat("/").st_kind, System::file_kind::directory);
  // Puts the flag back to the value checked at the start, so that later tests in this process see
  // it unchanged.
  System_impl::setUnicodeEncoding(false);
}

// ---------------------------------------------------------------- processes

TEST(SystemProcess, StatusesAndTable) {
  using K = System::process_status::Kind;
  auto in = System::open_process_in("echo out; exit 3");
  EXPECT_EQ(in->input_line(), "out");
  EXPECT_EQ(System::close_process_in(in), (System::process_status{K::Exited, 3}));
  // The first close used up the channel's entry, so a second one finds no command to wait for and
  // fails with EBADF instead of returning the old status.
  try {
    System::close_process_in(in);
    ADD_FAILURE() << "second close succeeded";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, EBADF);
    EXPECT_EQ(e.call, "close_process_in");
    EXPECT_EQ(e.arg, "");
  }

  // $$ is the shell's own process number, so the shell itself dies of the signal and has no exit
  // code to report.
  auto killed = System::open_process_in("kill -9 $$");
  EXPECT_EQ(System::close_process_in(killed), (System::process_status{K::Signaled, SIGKILL}));

  // The child of open_process_out reads what we write.
  TempDir d;
  auto out = System::open_process_out("cat > '" + d.sub("got") + "'");
  out->output_string("piped\n");
  // Closing sends the buffered text, lets cat see the end of its input and waits for it, so the
  // file is complete when it is read next.
  EXPECT_EQ(System::close_process_out(out), (System::process_status{K::Exited, 0}));
  EXPECT_EQ(System::open_in_bin(d.sub("got"))->input_line(), "piped");

  // The tuple holds the command's output, its input and its error output, in that order.
  auto full = System::open_process_full("read x; echo \"[$x]\"; echo err >&2; exit 1");
  std::get<1>(full)->output_string("hi\n");
  // Without the flush the text would stay in our buffer while the shell waits in read, and the
  // next line here would wait forever for an answer.
  std::get<1>(full)->flush();
  EXPECT_EQ(std::get<0>(full)->input_line(), "[hi]");
  EXPECT_EQ(std::get<2>(full)->input_line(), "err");
  EXPECT_EQ(System::close_process_full(full), (System::process_status{K::Exited, 1}));
  EXPECT_THROW(System::close_process_full(full), OsError);
}

TEST(SystemProcess, BrokenPipes) {
  using K = System::process_status::Kind;
  // This process ignores SIGPIPE; its children get the default back, so
  // yes(1) dies of it once head has gone instead of failing on EPIPE.
  auto yes = System::open_process_full("(yes; echo \"yes:$?\" >&2) | head -n 1");
  EXPECT_EQ(std::get<0>(yes)->input_line(), "y");
  // A shell reports death by a signal as 128 plus its number, here 128 + 13 = 141.
  EXPECT_EQ(std::get<2>(yes)->input_line(), "yes:" + std::to_string(128 + SIGPIPE));
  // A pipeline's status is that of its last command, so head's 0 counts and not the death of yes.
  EXPECT_EQ(System::close_process_full(yes), (System::process_status{K::Exited, 0}));

  // Our side sees EPIPE as an error of the write.
  auto out = System::open_process_out("exit 0");
  // One MiB is more than a pipe holds by default, so the write cannot finish unread, even if it
  // starts before the command has exited.
  EXPECT_THROW(out->output_string(std::string(1 << 20, 'x')), SysError);
  EXPECT_EQ(System::close_process_out(out), (System::process_status{K::Exited, 0}));

  // A close whose flush fails still waits for the command, then raises.
  auto full = System::open_process_full("exec 0<&-; echo closed; exit 4");
  // The command prints this only after closing its input, so reading it first makes sure that the
  // later flush has no reader.
  EXPECT_EQ(std::get<0>(full)->input_line(), "closed");
  // Short enough to stay in the buffer, so the error comes from the flush inside the close and not
  // from this call.
  std::get<1>(full)->output_string("unread");
  EXPECT_THROW(System::close_process_full(full), SysError);
  // The failed close has still used up the entry: this one raises OsError for an unknown channel,
  // not SysError for the write.
  EXPECT_THROW(System::close_process_full(full), OsError);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left unreaped
  EXPECT_EQ(errno, ECHILD);
}

TEST(SystemProcess, CreateProcessWithVector) {
  using K = System::process_status::Kind;
  auto [r, w] = System::pipe();
  // After the script, the second "sh" becomes $0 and the last two strings become "$@". printf
  // repeats its format for each of them, giving "a b|'c'|", so the space and the quotes arrive
  // untouched.
  System::pid_type pid = System::create_process("sh", {"sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "'c'"}, 0, w, 2);
  // The output has no newline, so the line ends only at end of file, which comes once every copy
  // of the write end is closed, ours included.
  System::close(w);
  System::in_channel c(r);
  EXPECT_EQ(c.input_line(), "a b|'c'|");
  EXPECT_EQ(*System::waitpid(pid), (System::process_status{K::Exited, 0}));
  try {
    System::create_process("sh", {"sh", std::string("-c\0x", 4)}, 0, 1, 2);
    ADD_FAILURE() << "an argument holding NUL was passed";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, EINVAL);
    EXPECT_EQ(e.call, "create_process");
    EXPECT_EQ(e.arg, "sh");
  }
  try {
    // A program that cannot be found is reported by create_process itself, not through a child's
    // exit status, and the error names the program rather than the first argument.
    System::create_process("no-such-program-zintra", {"x"}, 0, 1, 2);
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, ENOENT);
    EXPECT_EQ(e.call, "create_process");
    EXPECT_EQ(e.arg, "no-such-program-zintra");
  }
}

// Descriptors 0-2 given in their own place but close-on-exec (a pipe made
// while standard input was closed) still reach the child; a closed one is
// passed on closed.
TEST(SystemProcess, CloseOnExecStandardDescriptorInItsPlace) {
  using K = System::process_status::Kind;
  // Keeps the real standard input under a number of at least 3, so closing 0 loses nothing, and
  // marks it close-on-exec so that no child inherits it.
  int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(0);
  // With standard input closed a command still starts (its own is closed).
  auto echo = System::open_process_in("echo ok");
  EXPECT_EQ(echo->input_line(), "ok");
  EXPECT_EQ(System::close_process_in(echo), (System::process_status{K::Exited, 0}));

  auto [r, w] = System::pipe();
  auto [outR, outW] = System::pipe();
  // A new pipe takes the lowest free numbers, so its read end should land on 0. If it does not,
  // the situation under test has not arisen.
  if (r != 0) {
    ::dup2(saved, 0);
    GTEST_SKIP() << "descriptor 0 was not reused";
  }
  // Six bytes fit into the pipe, so this does not block although nobody reads yet.
  ASSERT_EQ(::write(w, "hello\n", 6), 6);
  System::close(w);
  // r is already 0 here. dup2 of a descriptor onto itself changes nothing and would leave
  // close-on-exec set, so the child gets its input only if that flag is cleared separately.
  System::pid_type pid = System::create_process("sh", {"sh", "-c", "read x; echo \"[$x]\""}, r, outW, 2);
  System::close(outW);
  ::dup2(saved, 0);  // also closes the pipe's read end
  ::close(saved);
  System::in_channel c(outR);
  EXPECT_EQ(c.input_line(), "[hello]");
  EXPECT_EQ(*System::waitpid(pid), (System::process_status{K::Exited, 0}));
}

// A channel dropped without its close keeps its table entry; a new channel
// can never be taken for it.
TEST(SystemProcess, DroppedChannelsAreNotConfused) {
  using K = System::process_status::Kind;
  // Used only to compare addresses and never followed, since the channel it came from is gone by
  // then.
  const void* first;
  {
    auto a = System::open_process_in("exit 5");
    first = a.get();
  }
  // An allocator likes to hand out a freed address again, so several new channels are tried. None
  // may get the dropped one's address, and none may pass for a command's channel.
  for (int i = 0; i < 20; i++) {
    auto c = System::open_in_bin("/dev/null");
    EXPECT_NE(static_cast<const void*>(c.get()), first);
    try {
      System::close_process_in(c);
      ADD_FAILURE() << "a file channel was taken for a command's";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code, EBADF);
    }
  }
  auto b = System::open_process_in("exit 6");
  EXPECT_NE(static_cast<const void*>(b.get()), first);
  // Status 6 and not 5 shows that the close waited for its own command and not for the dropped
  // one.
  EXPECT_EQ(System::close_process_in(b), (System::process_status{K::Exited, 6}));
  ::waitpid(-1, nullptr, 0);  // the dropped command
}

// ---------------------------------------------------------------- terminal

TEST(SystemTerminal, RawModeOnPseudoTerminal) {
  // A pseudo-terminal lets the test run without a real one. O_NOCTTY keeps it from becoming the
  // controlling terminal, and the slave side can be opened only after grantpt and unlockpt.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  struct termios before;
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // If line mode were off from the start, finding it off after rawTerminal would prove nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);

  System::terminal_functions t = System::terminalStateFunctions(slave);
  t.rawTerminal();
  struct termios raw;
  ::tcgetattr(slave, &raw);
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  EXPECT_TRUE(raw.c_lflag & ISIG);  // Ctrl-C and Ctrl-Z still signal
  // A read returns as soon as one byte is there, without waiting for a whole line.
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  t.beginRead();
  t.endRead();
  t.defaultTerminal();
  struct termios after;
  ::tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  ::close(slave);
  ::close(master);
}

// A pipe has no terminal settings, so the failure comes when the functions are made, before any
// mode is changed.
TEST(SystemTerminal, FailsOnAPipe) {
  auto [r, w] = System::pipe();
  try {
    System::terminalStateFunctions(r);
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, ENOTTY);
    EXPECT_EQ(e.call, "tcgetattr");
  }
  System::close(r);
  System::close(w);
}

}  // namespace
