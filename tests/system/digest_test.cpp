/*
 * Checks the MD5 functions against known inputs and hashes by several routes: a whole string,
 * single bytes, a file and an open channel. Then checks when a digest stored ahead of time may
 * stand in for reading the file. For that it stores a deliberately wrong digest, so a result equal
 * to it shows that the stored value was used.
 */
#include "system/digest.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

#include "support/md5_vectors.hpp"
#include "system/system.hpp"

namespace {

TEST(Digest, Rfc1321Vectors) {
  // mkstemp writes the final name into this array and creates the file, so the later opening needs
  // trunc but not creat.
  char tmpl[] = "/tmp/zintra-digest-XXXXXX";
  int fd = ::mkstemp(tmpl);
  System::close(fd);
  for (const TestSupport::Md5Vector& v : TestSupport::md5Vectors()) {
    SCOPED_TRACE(v.in);
    std::string d = Digest::string(v.in);
    EXPECT_EQ(d.size(), 16u);
    EXPECT_EQ(Digest::toHex(d), v.hex);
    EXPECT_EQ(Digest::fromHex(v.hex), d);

    Digest::Md5 m;  // the same in pieces
    // Single bytes make the hasher carry partial blocks from call to call.
    for (char c : v.in) m.update(&c, 1);
    EXPECT_EQ(m.final(), d);

    auto out = System::open_out_gen({System::ChannelFlag::wronly, System::ChannelFlag::trunc}, 0600, tmpl);
    out->output_string(v.in + "tail");
    out->close();
    EXPECT_EQ(Digest::toHex(System::fingerprint(tmpl)), Digest::toHex(Digest::string(v.in + "tail")));
    auto in = System::open_in_bin(tmpl);
    // For an input "abc" the file holds "abctail": three bytes are hashed and four must remain.
    EXPECT_EQ(Digest::toHex(Digest::channel(*in, std::int64_t(v.in.size()))), v.hex);
    EXPECT_EQ(in->really_input_string(4), "tail");  // exactly len bytes were taken
    EXPECT_THROW(Digest::channel(*in, 1), EndOfFile);
  }
  std::remove(tmpl);
  // Three digits are the wrong length; the next string has the right length but no hex digits.
  EXPECT_THROW(Digest::fromHex("abc"), InvalidArgument);
  EXPECT_THROW(Digest::fromHex(std::string(32, 'g')), InvalidArgument);
  EXPECT_THROW(System::fingerprint("/nonexistent/zintra"), SysError);
}

// A digest taken ahead answers the check only while the file's status is
// what it was when the hash began; any change that status shows makes the
// check read the file again.
TEST(Digest, RememberedDigestsAnswerOnlyForAnUntouchedFile) {
  TestSupport::TempDir dir;
  const std::string f = dir.sub("f");
  const std::string contents(100000, 'a');
  const std::string bogus = Digest::string("not what the file holds");
  auto setMtime = [](const std::string& p, double t) {
    struct timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  };
  struct Case {
    const char* what;
    // Zero stands for half a second after the file's status change, known only once the file is
    // written.
    double clock;  // the time of the first look, seconds
    std::function<void()> change;
    bool inScope;
    bool remembered;
  };
  const double later = 4e9;  // far from every file time
  const std::vector<Case> cases = {
      {"untouched", later, [] {}, true, true},
      {"outside the check", later, [] {}, false, false},
      {"grown", later, [&] { dir.writeFile("f", contents + "b"); }, true, false},
      {"same size, same time, another inode",
       later,
       [&] {
         struct stat st;
         ::stat(f.c_str(), &st);
         dir.writeFile("g", std::string(contents.size(), 'c'));
         // The loop sets f to a whole second, so copying tv_sec alone gives g exactly the same
         // modification time.
         setMtime(dir.sub("g"), static_cast<double>(st.st_mtim.tv_sec));
         ::rename(dir.sub("g").c_str(), f.c_str());
       },
       true, false},
      {"touched", later, [&] { setMtime(f, 1e9); }, true, false},
      // Times this close to the first look could hide a later change.
      {"changed just before the hash", 0, [] {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.writeFile("f", contents);
    setMtime(f, 1.5e9);
    struct stat st;
    ::stat(f.c_str(), &st);
    const double justAfter = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec * 1e-9 + 0.5;
    // The lambda refers to locals of this turn, so the clock must be replaced before it is next
    // read.
    Digest::setClockForTests([&] { return c.clock == 0 ? justAfter : c.clock; });
    System::in_chan in = System::open_in_bin(f);
    Digest::remember(Digest::snapshot(in->fd()), bogus);
    in->close();
    c.change();
    // The counter runs on from case to case, so only its growth is compared.
    const std::int64_t used = Digest::rememberedUsedForTests();
    std::string got;
    if (c.inScope) {
      Digest::UseRemembered scope;
      got = System::fingerprint(f);
    } else {
      got = System::fingerprint(f);
    }
    EXPECT_EQ(got == bogus, c.remembered);
    EXPECT_EQ(Digest::rememberedUsedForTests() - used, c.remembered ? 1 : 0);
    if (!c.remembered) {
      EXPECT_EQ(got, Digest::string(dir.readFile("f")));
    }
    if (c.inScope) {  // an entry serves one check at most
      Digest::UseRemembered scope;
      EXPECT_EQ(System::fingerprint(f), Digest::string(dir.readFile("f")));
    }
  }
  // Drops the last lambda, whose locals are gone by now.
  Digest::setClockForTests(nullptr);
}

}  // namespace
