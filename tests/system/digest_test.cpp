#include "system/digest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/md5_vectors.hpp"
#include "system/system.hpp"

namespace {

TEST(Digest, Rfc1321Vectors) {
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
    for (char c : v.in) m.update(&c, 1);
    EXPECT_EQ(m.final(), d);

    auto out = System::open_out_gen({System::ChannelFlag::wronly, System::ChannelFlag::trunc}, 0600, tmpl);
    out->output_string(v.in + "tail");
    out->close();
    EXPECT_EQ(Digest::toHex(System::fingerprint(tmpl)), Digest::toHex(Digest::string(v.in + "tail")));
    auto in = System::open_in_bin(tmpl);
    EXPECT_EQ(Digest::toHex(Digest::channel(*in, std::int64_t(v.in.size()))), v.hex);
    EXPECT_EQ(in->really_input_string(4), "tail");  // exactly len bytes were taken
    EXPECT_THROW(Digest::channel(*in, 1), EndOfFile);
  }
  std::remove(tmpl);
  EXPECT_THROW(Digest::fromHex("abc"), InvalidArgument);
  EXPECT_THROW(Digest::fromHex(std::string(32, 'g')), InvalidArgument);
  EXPECT_THROW(System::fingerprint("/nonexistent/zintra"), SysError);
}

}  // namespace
