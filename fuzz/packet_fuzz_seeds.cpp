// Writes a seed corpus for the packet fuzzer into the directory given: well
// formed message streams, one per file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "packet_fuzz_types.hpp"
#include "seed_writer.hpp"

using namespace packet_fuzz;

namespace {

using seed_writer::seed;

std::string message(int id, const Header& h, const Args* body) {
  Remote::Message m = {Remote::encodeInt(id)};
  Remote::Message rest;
  // The body is marshaled first because the header's marshal takes it as the rest of the message;
  // with no body, rest stays empty.
  if (body) rest = argsPair().marshal(*body, {});
  for (auto& s : headerPair().marshal(h, rest)) m.push_back(s);
  return wire(m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  quietDebug();
  // Id 0 stands alone: the reader goes on to the next id without expecting a header.
  const std::string token = wire({Remote::encodeInt(0)});
  Args args{"a/b/c", {1, -2, 1LL << 40}, std::string("note")};
  Args empty{};
  seed(dir, token);
  seed(dir, message(2, CallRequest{"update"}, &args));
  // hasBody is true for ReplyOk, so even empty arguments go out as a packet; without it the reader
  // would take the token as the body's length.
  seed(dir, message(3, ReplyOk{}, &empty) + token + message(4, StreamAborted{}, nullptr));
  seed(dir, message(5, ReplyTransient{"oops"}, nullptr) + message(6, ReplyFatal{"bad\n"}, nullptr));
  seed(dir, message(999999999, CallStream{"chunk"}, &args) + token);
  return 0;
}
