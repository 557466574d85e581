// The copy loops of Zutil, over System channels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "support/zutil.hpp"
#include "system/system.hpp"
#include "zbase/util.hpp"

namespace {

using F = System::ChannelFlag;

// Two empty temporary files that live as long as the object. mkstemp overwrites the XXXXXX of its
// argument with the name it chose, so the templates are writable arrays and the paths are taken
// from them only afterwards.
struct Files {
  std::string src, dst;
  Files() {
    char a[] = "/tmp/zintra-copy-XXXXXX";
    char b[] = "/tmp/zintra-copy-XXXXXX";
    System::close(::mkstemp(a));
    System::close(::mkstemp(b));
    src = a;
    dst = b;
  }
  ~Files() {
    std::remove(src.c_str());
    std::remove(dst.c_str());
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Only the low 8 bits are kept, so i * 7 alone would repeat every 256 bytes and make all
  // 16384-byte blocks alike. The i / 251 term shifts them: byte 0 is 0, but byte 16384 is 65, so a
  // block repeated or out of order shows up in the comparison.
  for (std::size_t i = 0; i < n; i++) s[i] = char(i * 7 + i / 251);
  return s;
}

struct Run {
  std::vector<Zutil::ByteCount> notes;
  std::string copied;
};

// Copies size bytes (bounded by limit when given) and reports the
// notifications and what arrived.
Run copy(std::size_t size, std::optional<Zutil::ByteCount> limit) {
  Files f;
  std::string data = pattern(size);
  auto w = System::open_out_gen({F::wronly, F::trunc}, 0600, f.src);
  w->output_string(data);
  // Closed before the file is opened again for reading, so that the loop under test finds all of
  // the data there.
  w->close();
  auto in = System::open_in_bin(f.src);
  auto out = System::open_out_gen({F::wronly, F::trunc}, 0600, f.dst);
  Run r;
  auto note = [&](Zutil::ByteCount n) { r.notes.push_back(n); };
  if (limit)
    Zutil::readWriteBounded(*in, *out, *limit, note);
  else
    Zutil::readWrite(*in, *out, note);
  out->close();
  auto back = System::open_in_bin(f.dst);
  r.copied = back->really_input_string(std::size_t(back->length()));
  // The expected text is the first min(limit, size) bytes: 20000 of 50000 for a bound of 20000,
  // but 1000 for a bound of 5000 on 1000 bytes. Checking it here covers every row of the table,
  // which itself lists only notifications.
  EXPECT_EQ(r.copied, data.substr(0, limit ? std::size_t(std::min<Zutil::ByteCount>(*limit, size)) : size));
  return r;
}

TEST(ZutilCopy, Notifications) {
  using V = std::vector<Zutil::ByteCount>;
  // The expected notifications below are worked out from this block size, so a new size means new
  // rows too.
  EXPECT_EQ(Zutil::bufsize, 16384);
  EXPECT_EQ(Zutil::bufsizeFS, 16384);
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<Zutil::ByteCount> limit;
    V notes;
  };
  // The notes of a row add up to the bytes copied. Six blocks are only 98304 bytes, so a report
  // during the copy takes a seventh, at 114688. In the last row two such reports make 229376 and
  // leave 20624 for the end.
  std::vector<Case> cases = {
      {"empty input", 0, std::nullopt, {}},
      {"exactly 102400: once at the end", 102400, std::nullopt, {102400}},
      // 7 blocks of 16384 pass 102400 once; the rest comes at the end.
      {"past the threshold", 7 * 16384 + 10, std::nullopt, {7 * 16384, 10}},
      {"bounded exactly 102400: once after the last block", 102400, 102400, {102400}},
      {"bounded below the input", 50000, 20000, {20000}},
      {"input ends before the bound", 1000, 5000, {1000}},
      {"zero bound", 1000, 0, {}},
      // Full blocks until the bound: at least 102400 is reached after 7 of them.
      {"bounded big", 300000, 250000, {7 * 16384, 7 * 16384, 250000 - 14 * 16384}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy(c.size, c.limit).notes, c.notes);
  }
}

TEST(ZutilCopy, FailuresAreTransient) {
  using Loop = std::function<void(System::in_channel&, System::out_channel&)>;
  auto none = [](Zutil::ByteCount) {};
  struct L {
    const char* name;
    Loop run;
  };
  std::vector<L> loops = {
      {"readWrite", [&](System::in_channel& i, System::out_channel& o) { Zutil::readWrite(i, o, none); }},
      {"readWriteBounded",
       [&](System::in_channel& i, System::out_channel& o) { Zutil::readWriteBounded(i, o, 100, none); }},
  };
  for (const L& l : loops) {
    SCOPED_TRACE(l.name);
    Files f;
    auto w = System::open_out_gen({F::wronly}, 0600, f.src);
    // The source must not be empty: with nothing to copy, a loop would have no reason to write to
    // the closed channel.
    w->output_string("data");
    w->close();
    auto expectTransient = [&](System::in_channel& in, System::out_channel& out, const std::string& message) {
      try {
        l.run(in, out);
        ADD_FAILURE() << "no failure";
      } catch (const Util::Transient& t) {
        // The message starts with the name of the loop, so the names in the table have to match
        // those that the loops put in their errors.
        EXPECT_EQ(t.text, std::string("Error in ") + l.name + ":\n" + message);
      }
    };
    // The output side fails...
    auto in = System::open_in_bin(f.src);
    auto closed = System::open_out_gen({F::wronly}, 0600, f.dst);
    closed->close();
    expectTransient(*in, *closed, "Bad file descriptor");
    // ...or the input side.
    auto dir = System::open_in_bin("/");
    auto out = System::open_out_gen({F::wronly}, 0600, f.dst);
    expectTransient(*dir, *out, "Is a directory");
  }
}

}  // namespace
