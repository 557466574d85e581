// libFuzzer target: the receiving side of the token stream (generic and
// rsync) against an old file, each piece checked against a model of the
// format written from the token table alone; and the rsync method and the
// generic transmission end to end, whose result must be the new file.
//
// Input: byte 0 picks the mode.
//   0, 1 (generic or rsync reception): block size (2 bytes), old-file length
//     (2 bytes), the old file, then pieces, each a 2-byte length and bytes.
//   2 (round trip): old-file length (2 bytes), the old file, two cut points
//     a and b (2 bytes each); the new file is old[0, a) + the rest of the
//     input + old[b, end), so that it shares blocks with the old one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core_fuzz_support.hpp"
#include "remote/transfer.hpp"

namespace {

using F = System::ChannelFlag;
using Transfer::TransferInstruction;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t pos = 0;
  std::size_t left() const { return n - pos; }
  unsigned u8() { return pos < n ? p[pos++] : 0; }
  unsigned u16() {
    unsigned lo = u8();
    return lo | u8() << 8;
  }
  std::string bytes(std::size_t k) {
    k = std::min(k, left());
    std::string s(reinterpret_cast<const char*>(p + pos), k);
    pos += k;
    return s;
  }
};

// What applying one piece must do.
struct Outcome {
  enum Kind { More, Done, Refused } kind = More;
  std::string written;
  std::int64_t progress = 0;
};

Outcome model(const std::string& piece, bool blocks, const std::string& old, std::int64_t B) {
  Outcome r;
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(piece[i]); };
  // The whole piece is checked before anything of it is applied.
  if (piece.size() > Transfer::queueSize) return {Outcome::Refused, "", 0};
  for (std::size_t i = 0; i < piece.size();) {
    const char c = piece[i];
    if (c == 'E') break;
    if (c == 'S') {
      if (piece.size() - i < 3) return {Outcome::Refused, "", 0};
      const std::size_t l = u(i + 1) | u(i + 2) << 8;
      if (l == 0 || l > piece.size() - i - 3) return {Outcome::Refused, "", 0};
      i += 3 + l;
    } else if (c == 'B' && blocks) {
      if (piece.size() - i < 5 || u(i + 4) == 0) return {Outcome::Refused, "", 0};
      i += 5;
    } else {
      return {Outcome::Refused, "", 0};
    }
  }
  for (std::size_t i = 0; i < piece.size();) {
    const char c = piece[i];
    if (c == 'E') {
      r.kind = Outcome::Done;
      return r;
    }
    if (c == 'S') {
      const std::size_t l = u(i + 1) | u(i + 2) << 8;
      r.written += piece.substr(i + 3, l);
      r.progress += static_cast<std::int64_t>(l);
      i += 3 + l;
    } else {
      const std::int64_t index = u(i + 1) | u(i + 2) << 8 | u(i + 3) << 16;
      const std::int64_t want = u(i + 4) * B;
      const std::int64_t start = index * B;
      const std::int64_t have = std::max<std::int64_t>(0, static_cast<std::int64_t>(old.size()) - start);
      if (have > 0) r.written += old.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(std::min(have, want)));
      if (have < want) {
        r.kind = Outcome::Refused;
        return r;
      }
      r.progress += want;
      i += 5;
    }
  }
  return r;
}

// Applies the pieces to a new output file, checking each against the model;
// returns the output.
std::string applyAll(const std::vector<std::string>& pieces, bool rsync, const std::string& old, std::int64_t B,
                     bool mustComplete) {
  const std::string& dir = core_fuzz::scratch();
  core_fuzz::writeFile(dir + "/old", old);
  System::in_chan oldIn = System::open_in_gen({F::rdonly}, 0, dir + "/old");
  System::out_chan out = System::open_out_gen({F::wronly, F::creat, F::trunc}, 0600, dir + "/out");
  std::string expected;
  bool complete = false;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Outcome m = model(pieces[k], rsync, old, B);
    const TransferInstruction ti{Bytearray::of_string(pieces[k]), 0, pieces[k].size()};
    std::int64_t progress = 0;
    auto count = [&](std::int64_t n) { progress += n; };
    bool refused = false, done = false;
    try {
      done = rsync ? Transfer::rsyncDecompress(B, *oldIn, *out, count, ti) : Transfer::receive(*out, count, ti);
    } catch (const Util::Transient&) {
      refused = true;
    }
    if (refused != (m.kind == Outcome::Refused)) std::abort();
    expected += m.written;
    out->flush();
    if (core_fuzz::readFile(dir + "/out") != expected) std::abort();
    if (refused) break;
    if (done != (m.kind == Outcome::Done) || progress != m.progress) std::abort();
    if (done) {
      complete = true;
      if (k + 1 != pieces.size() && mustComplete) std::abort();  // a sender ends with 'E'
      break;
    }
  }
  out->close();
  oldIn->close();
  if (mustComplete && !complete) std::abort();
  return expected;
}

void receiveMode(Input& in, bool rsync) {
  const std::int64_t B = 1 + in.u16() % 4096;
  const std::string old = in.bytes(in.u16());
  std::vector<std::string> pieces;
  while (in.left() > 0) pieces.push_back(in.bytes(in.u16()));
  applyAll(pieces, rsync, old, B, false);
}

Transfer::TransmitFn collect(std::vector<std::string>& pieces) {
  return [&pieces](TransferInstruction ti) {
    if (ti.length == 0 || ti.length > Transfer::queueSize) std::abort();
    pieces.emplace_back(reinterpret_cast<const char*>(ti.data()), ti.length);
    return Lwt::return_unit();
  };
}

void roundTrip(Input& in) {
  const std::string old = in.bytes(in.u16());
  const std::size_t a = std::min<std::size_t>(in.u16(), old.size());
  const std::size_t b = std::max(a, std::min<std::size_t>(in.u16(), old.size()));
  const std::string fresh = old.substr(0, a) + in.bytes(in.left()) + old.substr(b);
  const std::string& dir = core_fuzz::scratch();
  core_fuzz::writeFile(dir + "/old", old);
  core_fuzz::writeFile(dir + "/new", fresh);
  const std::int64_t n = static_cast<std::int64_t>(fresh.size()), o = static_cast<std::int64_t>(old.size());

  // The rsync method.
  Lwt::Promise<Transfer::Preprocessed> pre =
      Transfer::rsyncPreprocess(System::open_in_gen({F::rdonly}, 0, dir + "/old"), n, o);
  auto [sigs, B] = Lwt_unix::run(pre);
  std::vector<std::string> pieces;
  std::int64_t sent = 0;
  Lwt::Promise<Lwt::Unit> p = Transfer::rsyncCompress(sigs, System::open_in_gen({F::rdonly}, 0, dir + "/new"), n,
                                                      [&](std::int64_t k) { sent += k; }, collect(pieces));
  Lwt_unix::run(p);
  if (sent != n || applyAll(pieces, true, old, B, true) != fresh) std::abort();

  // The generic transmission.
  pieces.clear();
  sent = 0;
  Lwt::Promise<Lwt::Unit> g = Transfer::send(System::open_in_gen({F::rdonly}, 0, dir + "/new"), n,
                                             [&](std::int64_t k) { sent += k; }, collect(pieces));
  Lwt_unix::run(g);
  if (sent != n || applyAll(pieces, false, old, 1, true) != fresh) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core_fuzz::startModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  switch (in.u8() % 3) {
    case 0: receiveMode(in, false); break;
    case 1: receiveMode(in, true); break;
    default: roundTrip(in); break;
  }
  return 0;
}
