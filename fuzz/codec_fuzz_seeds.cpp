// Writes a seed corpus for the codec fuzzer into the directory given: one
// file per well-formed value, prefixed by the fuzzer's mode byte.
#include <cstdio>
#include <string>

#include "codec_fuzz_types.hpp"
#include "seed_writer.hpp"

using namespace codec_fuzz;

namespace {

// A seed is the decoder's mode byte, then the bytes to decode.
void seed(const std::string& dir, unsigned char mode, const std::string& bytes) {
  seed_writer::seed(dir, std::string(1, static_cast<char>(mode)) + bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  using Tree = codec_fuzz::Tree;  // not the labelled trees' namespace
  Leaf leaf{"leaf", 1.5, Color::Green, {1, 2, 3, 4}, true};
  Node inner;
  inner.kids = {Tree(leaf), Tree(std::monostate{})};
  inner.attrs = {{"a", Attr{-1, true, {7, -7}}}, {"b", Attr{}}};
  inner.blob = {0, 1, 255};
  Node outer;
  outer.kids = {Tree(inner), Tree(std::make_shared<const Node>(inner)), Tree(leaf)};
  outer.sub = {{3, inner}, {-9, Node{}}};
  for (unsigned char mode : {0, 3, 0x80}) {
    seed(dir, mode, Codec::encodeString(Tree(outer)));
    seed(dir, mode, Codec::encodeString(Tree(leaf)));
  }
  seed(dir, 1, Codec::encodeString(outer));
  seed(dir, 2, Codec::encodeString(Flat{{"x", 5}, {"", std::nullopt}}));
  using LT = Labelled;
  LT tip(::Tree::Tip<Leaf>{leaf});
  LT deep(::Tree::Branch<std::string, Leaf>{{{"a", tip}, {"b", LT(::Tree::Branch<std::string, Leaf>{{{"c", tip}}, leaf})}}, std::nullopt});
  seed(dir, 4, Codec::encodeString(deep));
  seed(dir, 4, Codec::encodeString(LT()));
  return 0;
}
