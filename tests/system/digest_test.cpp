#include "system/digest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "system/system.hpp"

namespace {

TEST(Digest, Rfc1321Vectors) {
  struct V {
    std::string in, hex;
  };
  std::vector<V> vectors = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  char tmpl[] = "/tmp/zintra-digest-XXXXXX";
  int fd = ::mkstemp(tmpl);
  System::close(fd);
  for (const V& v : vectors) {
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
