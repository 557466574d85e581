// The values the packet fuzzer reads: a header variant shaped like the
// protocol's message headers and an argument record, each under its tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "remote/remote.hpp"

namespace packet_fuzz {

struct ReplyOk {};
ZINTRA_CODEC_FIELDS(ReplyOk)
struct StreamAborted {};
ZINTRA_CODEC_FIELDS(StreamAborted)
struct ReplyTransient {
  std::string text;
};
ZINTRA_CODEC_FIELDS(ReplyTransient, text)
struct ReplyFatal {
  std::string text;
};
ZINTRA_CODEC_FIELDS(ReplyFatal, text)
struct CallRequest {
  std::string name;
};
ZINTRA_CODEC_FIELDS(CallRequest, name)
struct CallStream {
  std::string name;
};
ZINTRA_CODEC_FIELDS(CallStream, name)
using Header = std::variant<ReplyOk, StreamAborted, ReplyTransient, ReplyFatal, CallRequest, CallStream>;
ZINTRA_CODEC_VARIANT(Header, 0, 1, 2, 3, 4, 5)

struct Args {
  std::string path;
  std::vector<std::int64_t> sizes;
  std::optional<std::string> note;
};
ZINTRA_CODEC_FIELDS(Args, path, sizes, note)

inline const Remote::TaggedMarshaling<Header>& headerPair() {
  static const auto* p =
      new Remote::TaggedMarshaling<Header>(Remote::makeMarshalingFunctions(Remote::defaultMarshaling<Header>(), "rsp"));
  return *p;
}
inline const Remote::TaggedMarshaling<Args>& argsPair() {
  static const auto* p = new Remote::TaggedMarshaling<Args>(
      Remote::makeMarshalingFunctions(Remote::defaultMarshaling<Args>(), "fuzz-args"));
  return *p;
}

// Whether a message with this header carries a body packet.
inline bool hasBody(const Header& h) {
  return std::holds_alternative<ReplyOk>(h) || std::holds_alternative<CallRequest>(h) ||
         std::holds_alternative<CallStream>(h);
}

// Debug output off: the fuzzer runs without the trace module.
inline void quietDebug() {
  Util::setDebugHook([](const std::string&, const std::function<void()>&) {});
}

inline std::string wire(const Remote::Message& m) {
  std::string r;
  for (auto& s : m) r.append(reinterpret_cast<const char*>(s.data()), s.length);
  return r;
}

}  // namespace packet_fuzz
