// The value types the codec fuzzer decodes: every kind the codec supports,
// recursive through vectors, maps and boxes.
#pragma once

#include "support/codec.hpp"
#include "support/tree.hpp"

namespace codec_fuzz {

enum class Color : std::uint8_t { Red, Green, Blue };
ZINTRA_CODEC_ENUM(Color, Color::Blue)

struct Leaf {
  std::string name;
  std::optional<double> weight;
  Color color;
  std::array<std::uint8_t, 4> id;
  bool flag;
};
ZINTRA_CODEC_FIELDS(Leaf, name, weight, color, id, flag)

struct Node;
using Tree = std::variant<std::monostate, Leaf, Node, std::shared_ptr<const Node>>;
using Attr = std::tuple<std::int64_t, bool, std::pair<std::uint16_t, std::int8_t>>;

struct Node {
  std::vector<Tree> kids;
  std::map<std::string, Attr> attrs;
  std::vector<std::uint8_t> blob;
  std::map<std::int32_t, Node> sub;
};
ZINTRA_CODEC_FIELDS(Node, kids, attrs, blob, sub)
ZINTRA_CODEC_VARIANT(Tree, 0, 7, 3, 250)

// A labelled tree, which has a codec entry of its own (kept flat, any depth).
using Labelled = ::Tree::t<std::string, Leaf>;

using Flat = std::vector<std::pair<std::string, std::optional<std::uint64_t>>>;

}  // namespace codec_fuzz
