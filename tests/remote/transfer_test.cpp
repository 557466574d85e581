// The token stream: its byte format, the queue's merging, the generic
// transmission and the rsync method end to end through real files, and
// the refusal of malformed pieces and signatures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/transfer.hpp"
#include "remote/checksum.hpp"
#include "system/digest.hpp"
#include "support/heap.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace {

// Preprocessing run to its end.
Transfer::Preprocessed preprocess(System::in_chan c, std::int64_t newLength, std::int64_t oldLength) {
  Lwt::Promise<Transfer::Preprocessed> p = Transfer::rsyncPreprocess(c, newLength, oldLength);
  return Lwt_unix::run(p);
}


using F = System::ChannelFlag;
using Transfer::TransferInstruction;

// mt19937 yields the same sequence with every standard library, so a seed names fixed data. The
// digests in TheExchangeIsTheRecordedOne rest on that and on keeping the low byte of each output.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Both ends of one transfer in a temporary directory. Captured pieces and the progress sum pile up
// across calls, so a test takes a fresh fixture per transfer or clears them itself. The callbacks
// hold this, so the fixture has to outlive the promises that use them.
struct Fixture {
  TestSupport::TempDir dir;
  std::vector<std::string> pieces;
  std::int64_t progress = 0;

  Transfer::TransmitFn transmit() {
    return [this](TransferInstruction ti) {
      // The bytes are copied because a piece points into a buffer that the sender may fill again
      // once the returned promise completes, which here is at once.
      pieces.emplace_back(reinterpret_cast<const char*>(ti.data()), ti.length);
      return Lwt::return_unit();
    };
  }
  Transfer::ProgressFn progressFn() {
    return [this](std::int64_t n) { progress += n; };
  }
  System::in_chan in(const std::string& name) { return System::open_in_gen({F::rdonly}, 0, dir.sub(name)); }
  System::out_chan out(const std::string& name) {
    return System::open_out_gen({F::wronly, F::creat, F::trunc}, 0600, dir.sub(name));
  }

  void sendGeneric(const std::string& contents, std::int64_t length) {
    dir.writeFile("src", contents);
    System::in_chan c = in("src");
    Lwt::Promise<Lwt::Unit> p = Transfer::send(c, length, progressFn(), transmit());
    Lwt_unix::run(p);
  }

  // Signs old, compresses new against it, decompresses the pieces and
  // returns what the target wrote.
  std::string rsync(const std::string& oldData, const std::string& newData) {
    dir.writeFile("old", oldData);
    dir.writeFile("new", newData);
    const std::int64_t n = static_cast<std::int64_t>(newData.size()), o = static_cast<std::int64_t>(oldData.size());
    auto [sigs, b] = preprocess(in("old"), n, o);
    blockSize = b;
    System::in_chan c = in("new");
    Lwt::Promise<Lwt::Unit> p = Transfer::rsyncCompress(sigs, c, n, progressFn(), transmit());
    Lwt_unix::run(p);
    EXPECT_EQ(progress, n);
    System::in_chan old = in("old");
    System::out_chan o2 = out("result");
    std::int64_t received = 0;
    auto count = [&](std::int64_t k) { received += k; };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), Transfer::queueSize);
      const bool done = Transfer::rsyncDecompress(b, *old, *o2, count, piece(i));
      // The end token sits in the last piece, so a true result any earlier, or a false one at the
      // end, means the stream was cut in the wrong place.
      EXPECT_EQ(done, i + 1 == pieces.size()) << i;
    }
    o2->close();
    EXPECT_EQ(received, n);
    return dir.readFile("result");
  }

  TransferInstruction piece(std::size_t i) const { return {Bytearray::of_string(pieces[i]), 0, pieces[i].size()}; }

  std::int64_t blockSize = 0;
};

// The tokens of the pieces, as "S<len>", "B<index>x<count>" and "E".
std::vector<std::string> tokens(const std::vector<std::string>& pieces) {
  std::vector<std::string> r;
  for (const std::string& p : pieces) {
    const auto* d = reinterpret_cast<const unsigned char*>(p.data());
    for (std::size_t i = 0; i < p.size();) {
      if (d[i] == 'S') {
        // Two length bytes, low one first: S 03 00 gives 3 | 0 << 8 = 3, and the cursor moves on
        // by 3 header bytes plus 3.
        const unsigned l = d[i + 1] | d[i + 2] << 8;
        r.push_back("S" + std::to_string(l));
        i += 3 + l;
      } else if (d[i] == 'B') {
        // Three index bytes, low first, then the run length: B 0A 00 00 FF prints as B10x255.
        r.push_back("B" + std::to_string(d[i + 1] | d[i + 2] << 8 | d[i + 3] << 16) + "x" + std::to_string(d[i + 4]));
        i += 5;
      } else {
        r.push_back(std::string(1, static_cast<char>(d[i])));
        i += 1;
      }
    }
  }
  return r;
}

using Tokens = std::vector<std::string>;

// ---------------------------------------------------------------- integer fields

TEST(Transfer, IntegerFieldsAreLittleEndianAndRangeChecked) {
  Bytearray a = Bytearray::create(6);
  Transfer::encodeInt3(a, 0, 0x123456);
  Transfer::encodeInt2(a, 3, 0xBEEF);
  Transfer::encodeInt1(a, 5, 0xFF);
  EXPECT_EQ(Bytearray::to_string(a), std::string("\x56\x34\x12\xEF\xBE\xFF", 6));
  EXPECT_EQ(Transfer::decodeInt3(a, 0), 0x123456u);
  EXPECT_EQ(Transfer::decodeInt2(a, 3), 0xBEEFu);
  EXPECT_EQ(Transfer::decodeInt1(a, 5), 0xFFu);
  EXPECT_THROW(Transfer::encodeInt1(a, 0, 256), Util::Fatal);
  EXPECT_THROW(Transfer::encodeInt2(a, 0, 65536), Util::Fatal);
  EXPECT_THROW(Transfer::encodeInt3(a, 0, 1u << 24), Util::Fatal);
  // The value fits but the place does not: it would need bytes 4 to 6 of an array that ends at
  // byte 5.
  EXPECT_THROW(Transfer::encodeInt3(a, 4, 1), Util::Fatal);
}

// ---------------------------------------------------------------- generic transmission

TEST(Transfer, GenericSendPiecesAndTokens) {
  struct Case {
    std::size_t fileSize;
    std::int64_t length;
    std::vector<std::size_t> pieceSizes;
    Tokens toks;
  };
  // A piece holds 65,500 bytes and a literal costs 3 header bytes. Of 100,000 bytes the first
  // piece takes 65,497, and the second is 34,503 + 3 + 1 for the end token = 34,507. At 65,497
  // bytes the first piece is full and the end token travels alone; one byte less leaves just
  // enough room for it.
  const std::vector<Case> cases = {
      {0, 0, {1}, {"E"}},
      {100000, 100000, {65500, 34507}, {"S65497", "S34503", "E"}},
      {65497, 65497, {65500, 1}, {"S65497", "E"}},
      {65496, 65496, {65500}, {"S65496", "E"}},
      {5000, 9000, {5004}, {"S5000", "E"}},  // the file is shorter than asked
      {5000, 1234, {1238}, {"S1234", "E"}},  // only what was asked
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::string data = randomBytes(c.fileSize, 1);
    f.sendGeneric(data, c.length);
    std::vector<std::size_t> sizes;
    for (auto& p : f.pieces) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.pieceSizes) << c.fileSize << " " << c.length;
    EXPECT_EQ(tokens(f.pieces), c.toks) << c.fileSize;
    const std::size_t expect = std::min<std::size_t>(c.fileSize, static_cast<std::size_t>(c.length));
    EXPECT_EQ(f.progress, static_cast<std::int64_t>(expect));

    // The captured pieces go back through the receiver, which has to report completion on the last
    // one and not before.
    System::out_chan o = f.out("dst");
    std::int64_t got = 0;
    for (std::size_t i = 0; i < f.pieces.size(); ++i)
      EXPECT_EQ(Transfer::receive(*o, [&](std::int64_t n) { got += n; }, f.piece(i)), i + 1 == f.pieces.size());
    o->close();
    EXPECT_EQ(f.dir.readFile("dst"), data.substr(0, expect));
    EXPECT_EQ(got, static_cast<std::int64_t>(expect));
  }
}

TEST(Transfer, ReceiveWaitsForTheEndTokenAndIgnoresWhatFollows) {
  Fixture f;
  System::out_chan o = f.out("dst");
  auto none = [](std::int64_t) {};
  // The literal is written in two parts because a, b and c are hex digits and would be drawn into
  // the escape before them. Its size is given because it contains a zero byte.
  const std::string first("S\x03\x00" "abc", 6);
  EXPECT_FALSE(Transfer::receive(*o, none, {Bytearray::of_string(first), 0, first.size()}));
  // An offset inside a bigger array, and junk after the end token.
  const std::string second("xxS\x02\x00" "deE\xFF\xFF", 10);
  // Offset 2 skips the xx; the 8 bytes are the 3-byte header, de, the end token and two bytes of
  // junk.
  EXPECT_TRUE(Transfer::receive(*o, none, {Bytearray::of_string(second), 2, 8}));
  o->close();
  EXPECT_EQ(f.dir.readFile("dst"), "abcde");
}

// ---------------------------------------------------------------- the queue

TEST(Transfer, QueueMergesBlocksIntoRuns) {
  struct Case {
    const char* name;
    std::vector<Transfer::Token> in;
    Tokens out;
    std::int64_t progress;
  };
  auto blocks = [](std::uint32_t from, std::uint32_t n) {
    std::vector<Transfer::Token> v;
    for (std::uint32_t i = 0; i < n; ++i) v.push_back(Transfer::Block{from + i});
    return v;
  };
  std::vector<Transfer::Token> runs = blocks(10, 300);
  const Bytearray lit = Bytearray::of_string("xyz");
  // A run grows while each block follows the one before it and stops at 255, as its length is a
  // single byte: 10 to 264, then 265 to 309. Progress counts 7 bytes a block, the size given to
  // makeQueue, plus the literal bytes, so the third case makes 7 + 2 + 7 = 16. An empty literal
  // adds nothing and does not split its neighbours.
  const std::vector<Case> cases = {
      {"300 blocks", runs, {"B10x255", "B265x45"}, 300 * 7},
      {"gap", {Transfer::Block{5}, Transfer::Block{7}}, {"B5x1", "B7x1"}, 14},
      {"literal between", {Transfer::Block{5}, Transfer::Literal{lit, 1, 2}, Transfer::Block{6}}, {"B5x1", "S2", "B6x1"}, 16},
      {"literals merge", {Transfer::Literal{lit, 0, 3}, Transfer::Literal{lit, 0, 0}, Transfer::Literal{lit, 0, 2}}, {"S5"}, 5},
      {"backwards", {Transfer::Block{6}, Transfer::Block{5}}, {"B6x1", "B5x1"}, 14},
  };
  for (const Case& c : cases) {
    Fixture f;
    Transfer::Queue q = Transfer::makeQueue(7);
    for (const Transfer::Token& t : c.in) {
      Lwt::Promise<Lwt::Unit> p = Transfer::queueToken(q, f.progressFn(), f.transmit(), t);
      Lwt_unix::run(p);
    }
    // The final true sends what is queued although the piece is far from full; otherwise these
    // short streams would stay in the queue.
    Lwt::Promise<Lwt::Unit> p = Transfer::flushQueue(q, f.progressFn(), f.transmit(), true);
    Lwt_unix::run(p);
    EXPECT_EQ(tokens(f.pieces), c.out) << c.name;
    EXPECT_EQ(f.progress, c.progress) << c.name;
    EXPECT_EQ(q->pos, 0u);
  }
}

TEST(Transfer, QueueNeverSplitsATokenAndWaitsForTheTransmitPromise) {
  Fixture f;
  std::vector<Lwt::Promise<Lwt::Unit>> pending;
  // Each transmit hands back a promise that stays open until the test wakes it, which holds the
  // queue in the middle of sending.
  Transfer::TransmitFn slow = [&](TransferInstruction ti) {
    f.pieces.emplace_back(reinterpret_cast<const char*>(ti.data()), ti.length);
    pending.push_back(Lwt::wait<Lwt::Unit>());
    return pending.back();
  };
  Transfer::Queue q = Transfer::makeQueue(1);
  // Fill to 65,498 bytes: 'S' 65,494 bytes then one block does not fit.
  const Bytearray big = Bytearray::of_string(std::string(65495, 'a'));
  // 65,495 bytes and 3 of header leave 2 of the 65,500 free, while a block token takes 5. This
  // token fits, so its promise is complete at once and nothing is sent yet.
  Lwt::Promise<Lwt::Unit> a = Transfer::queueToken(q, f.progressFn(), slow, Transfer::Literal{big, 0, 65495});
  ASSERT_TRUE(Lwt::poll(a).has_value());
  EXPECT_EQ(q->pos, 65498u);
  Lwt::Promise<Lwt::Unit> b = Transfer::queueToken(q, f.progressFn(), slow, Transfer::Block{3});
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_FALSE(Lwt::poll(b).has_value());
  EXPECT_EQ(q->pos, 65498u);  // untouched while the piece is in flight
  // Progress is counted once a piece has been sent, not when its tokens are queued.
  EXPECT_EQ(f.progress, 0);
  // Waking the promise resumes the suspended queueToken on the spot, so the checks below need no
  // scheduler. The emptied queue then takes the waiting block, 5 bytes long.
  Lwt::wakeup(pending[0], Lwt::unit);
  ASSERT_TRUE(Lwt::poll(b).has_value());
  EXPECT_EQ(f.progress, 65495);
  EXPECT_EQ(q->pos, 5u);
  EXPECT_EQ(tokens(f.pieces), Tokens({"S65495"}));
}

TEST(Transfer, TransmitFailurePropagates) {
  Fixture f;
  Transfer::TransmitFn failing = [](TransferInstruction) {
    return Lwt::fail<Lwt::Unit>(Util::Transient("link down"));
  };
  f.dir.writeFile("src", "hello");
  System::in_chan c = f.in("src");
  // The failure of the transmit promise travels through send and comes out of the run with its
  // text unchanged.
  Lwt::Promise<Lwt::Unit> p = Transfer::send(c, 5, f.progressFn(), failing);
  EXPECT_EQ(TestSupport::transientText([&] { Lwt_unix::run(p); }), "link down");
}

// ---------------------------------------------------------------- malformed pieces

TEST(Transfer, MalformedPiecesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string bytes;
    bool generic;  // refused by receive as well as by rsyncDecompress
  };
  // Several cases put a good literal in front of the bad bytes. A receiver that applied tokens as
  // it read them would have written that literal before failing, so an empty dst shows that the
  // whole piece is checked first.
  const std::vector<Case> cases = {
      {std::string("Sab\x01\x00" "c", 6), true},      // 'a' is no token byte
      {std::string("S\x01\x00" "aX", 5), true},        // unknown byte after a good token
      {std::string("S\x01", 2), true},                 // truncated length
      {std::string("S\x00\x00" "E", 4), true},         // empty literal data
      {std::string("S\x05\x00" "abcE", 7), true},      // longer than the piece
      {std::string("S\x01\x00" "aB\x00\x00", 7), false},        // truncated block run
      {std::string("S\x01\x00" "aB\x00\x00\x00\x00" "E", 10), false},  // empty run
      {std::string("\0", 1), true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.dir.writeFile("old", std::string(2000, 'o'));
    System::in_chan old = f.in("old");
    System::out_chan o = f.out("dst");
    const TransferInstruction ti{Bytearray::of_string(c.bytes), 0, c.bytes.size()};
    auto none = [](std::int64_t) {};
    EXPECT_THROW(Transfer::rsyncDecompress(700, *old, *o, none, ti), Util::Transient) << c.bytes;
    // For a bad block run, receive is given the first four bytes alone, S 01 00 a, and accepts
    // them. That is the single write to dst in such a case, hence the a expected below.
    if (c.generic) EXPECT_THROW(Transfer::receive(*o, none, ti), Util::Transient) << c.bytes;
    else EXPECT_NO_THROW(Transfer::receive(*o, none, {ti.array, 0, 4}));  // its first token alone is fine
    o->close();
    EXPECT_EQ(f.dir.readFile("dst"), c.generic ? "" : "a") << c.bytes;
  }
  // Block runs are not part of the generic stream.
  Fixture f;
  System::out_chan o = f.out("dst");
  const std::string run("S\x01\x00" "aB\x00\x00\x00\x01" "E", 10);
  EXPECT_THROW(Transfer::receive(*o, [](std::int64_t) {}, {Bytearray::of_string(run), 0, run.size()}), Util::Transient);
  // A piece naming bytes outside its array.
  const Bytearray a = Bytearray::of_string("E");
  // A length past the end, an offset past the end even with length 0, and a pair whose sum wraps
  // round to 0: a check written as offset + length <= size would let the last one through.
  for (auto [off, len] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, 0}, {1, static_cast<std::size_t>(-1)}})
    EXPECT_THROW(Transfer::receive(*o, [](std::int64_t) {}, {a, off, len}), Util::Transient);
}

TEST(Transfer, PiecesLongerThanTheSendersQueueAreRefused) {
  // Well-formed tokens, but more bytes than a sender ever puts in a piece.
  std::string big = "S" + std::string("\xD9\xFF", 2) + std::string(Transfer::maxLiteral, 'x');
  // The first token carries 65,497 bytes and fills 65,500; this 4-byte token and the end token
  // bring the total to 65,505.
  big += std::string("S\x01\x00" "yE", 5);
  ASSERT_GT(big.size(), Transfer::queueSize);
  Fixture f;
  f.dir.writeFile("old", std::string(2000, 'o'));
  System::in_chan old = f.in("old");
  System::out_chan o = f.out("dst");
  auto none = [](std::int64_t) {};
  const TransferInstruction ti{Bytearray::of_string(big), 0, big.size()};
  EXPECT_EQ(TestSupport::transientText([&] { Transfer::receive(*o, none, ti); }),
            "Corrupt file transfer data: piece of 65505 bytes, longer than 65500 at byte 0 of the piece");
  EXPECT_THROW(Transfer::rsyncDecompress(700, *old, *o, none, ti), Util::Transient);
  o->close();
  EXPECT_EQ(f.dir.readFile("dst"), "");
  // The same bytes as two pieces are fine.
  System::out_chan o2 = f.out("dst2");
  // The cut falls exactly between the two tokens, as a token may not span pieces.
  EXPECT_FALSE(Transfer::receive(*o2, none, {ti.array, 0, Transfer::queueSize}));
  EXPECT_TRUE(Transfer::receive(*o2, none, {ti.array, Transfer::queueSize, big.size() - Transfer::queueSize}));
  o2->close();
  EXPECT_TRUE(f.dir.readFile("dst2") == std::string(Transfer::maxLiteral, 'x') + "y");
}

TEST(Transfer, CheckingAPieceStoresNothingPerToken) {
  // The most tokens a piece can hold: one-byte literals.
  std::string piece;
  while (piece.size() + 5 <= Transfer::queueSize) piece += std::string("S\x01\x00" "z", 4);
  // The loop leaves room for this byte: 16,374 literals of 4 bytes make 65,496, and the end token
  // makes 65,497.
  piece += "E";
  const std::size_t tokenCount = (piece.size() - 1) / 4;
  const TransferInstruction ti{Bytearray::of_string(piece), 0, piece.size()};
  Fixture f;
  f.dir.writeFile("old", std::string(2000, 'o'));
  System::in_chan old = f.in("old");
  for (bool rsync : {false, true}) {
    System::out_chan o = f.out(rsync ? "r" : "g");
    std::size_t peak = 0;
    const std::size_t base = TestSupport::heapInUse();
    // Progress is called while tokens are being applied, when a table of them would still be
    // alive. The bound is 16 bytes a token, about 262,000 in all, and the min in the check keeps
    // the unsigned difference from wrapping when the heap shrank below its base.
    auto sample = [&](std::int64_t) { peak = std::max(peak, TestSupport::heapInUse()); };
    const bool done = rsync ? Transfer::rsyncDecompress(700, *old, *o, sample, ti) : Transfer::receive(*o, sample, ti);
    EXPECT_TRUE(done);
    // Applying needs its copy buffer, not a table entry per token.
    EXPECT_LT(peak - std::min(peak, base), 16 * tokenCount) << rsync;
    o->close();
    EXPECT_TRUE(f.dir.readFile(rsync ? "r" : "g") == std::string(tokenCount, 'z')) << rsync;
  }
}

TEST(Transfer, BlockRunsPastTheOldFileAreRefused) {
  Fixture f;
  f.dir.writeFile("old", std::string(1500, 'o'));  // two full blocks of 700 and a tail
  System::in_chan old = f.in("old");
  System::out_chan o = f.out("dst");
  auto none = [](std::int64_t) {};
  // Index 1 and count 2 cover bytes 700 to 2,099, while the old file ends at 1,500. The error
  // names the first block of the run, not the one that passes the end.
  const std::string run("B\x01\x00\x00\x02" "E", 6);  // blocks 1 and 2: 2 ends at 2100
  EXPECT_EQ(TestSupport::transientText(
                [&] { Transfer::rsyncDecompress(700, *old, *o, none, {Bytearray::of_string(run), 0, run.size()}); }),
            "The old version of the file ended inside block 1 during an rsync transfer");
  // The largest index three bytes can hold, which puts the copy more than 11 GB into the file.
  const std::string far("B\xFF\xFF\xFF\x01" "E", 6);
  EXPECT_THROW(Transfer::rsyncDecompress(700, *old, *o, none, {Bytearray::of_string(far), 0, far.size()}),
               Util::Transient);
  EXPECT_THROW(Transfer::rsyncDecompress(0, *old, *o, none, {Bytearray::of_string("E"), 0, 1}), Util::Transient);
}

// ---------------------------------------------------------------- the rsync method

TEST(Transfer, SizesAndThreshold) {
  struct Case {
    std::int64_t n, o, b, count;
    int k;
  };
  // In these rows the block size is the square root of the length, held between 700 and 131,072:
  // 1,000,000 gives 1,000. The count is the number of full old blocks, 100,000 / 700 = 142, and
  // stops at 2^24, as many as a three-byte index can name; 2^45 / 2^17 would be 2^28.
  const std::vector<Case> cases = {
      {1000000, 1000000, 1000, 1000, 4},
      {100000, 100000, 700, 142, 3},
      {701, 701, 700, 1, 2},
      {10000000000, 10000000000, 100000, 100000, 7},
      {1LL << 40, 1LL << 40, 131072, 1LL << 23, 8},
      {1LL << 45, 1LL << 45, 131072, 1LL << 24, 10},
      {0, 5000, 700, 7, 2},
      {5000, 0, 700, 0, 2},
  };
  for (const Case& c : cases) {
    const Transfer::Sizes s = Transfer::sizes(c.n, c.o);
    EXPECT_EQ(s.blockSize, c.b) << c.o;
    EXPECT_EQ(s.blockCount, c.count) << c.o;
    EXPECT_EQ(s.checksumSize, c.k) << c.o;
    // Each signature takes its strong bytes and 4 for the weak checksum, so 1,000 blocks with 4
    // strong bytes make 8,000.
    EXPECT_EQ(Transfer::memoryFootprint(c.n, c.o), c.count * (c.k + 4)) << c.o;
  }
  EXPECT_EQ(Transfer::memoryFootprint(1000000, 1000000), 8000);
  EXPECT_FALSE(Transfer::aboveRsyncThreshold(700));
  EXPECT_TRUE(Transfer::aboveRsyncThreshold(701));
}

TEST(Transfer, PreprocessSignsFullBlocksOnly) {
  Fixture f;
  const std::string old = randomBytes(700 * 5 + 123, 3);
  f.dir.writeFile("old", old);
  System::in_chan c = f.in("old");
  c->seek(1000);  // preprocessing starts from the beginning anyway
  auto [s, b] = preprocess(c, 4000, static_cast<std::int64_t>(old.size()));
  EXPECT_EQ(b, 700);
  EXPECT_EQ(s.blockSize, 700);
  EXPECT_EQ(s.numBlocks, 5);
  EXPECT_EQ(s.checksumSize, 2);
  ASSERT_EQ(s.weakChecksums.size(), 5u);
  EXPECT_EQ(s.strongChecksums.size(), 10u);
  // The old file shrank after its length was taken: only what is there is signed.
  f.dir.writeFile("short", old.substr(0, 1500));
  auto [t, b2] = preprocess(f.in("short"), 4000, static_cast<std::int64_t>(old.size()));
  EXPECT_EQ(t.numBlocks, 2);
  // The array keeps the size computed from the announced length, so numBlocks, not the array, says
  // how many entries count: 1,500 / 700 = 2.
  EXPECT_EQ(t.weakChecksums.size(), 5u);
  EXPECT_EQ(s.weakChecksums[0], t.weakChecksums[0]);
  EXPECT_EQ(s.strongChecksums.substr(0, 4), t.strongChecksums.substr(0, 4));
  // Signatures survive the value codec.
  const Transfer::RsyncSignatures back =
      Bytearray::unmarshal<Transfer::RsyncSignatures>(Bytearray::marshal(s), 0);
  EXPECT_EQ(back.weakChecksums, s.weakChecksums);
  EXPECT_EQ(back.strongChecksums, s.strongChecksums);
  EXPECT_EQ(back.numBlocks, 5);
}

TEST(Transfer, PreprocessOfALargeFileSignsEveryBlockAsItsOwn) {
  // Several read chunks, each signed by several threads.
  Fixture f;
  const std::string old = randomBytes((9 << 20) + 17, 31);
  f.dir.writeFile("old", old);
  auto [s, b] = preprocess(f.in("old"), static_cast<std::int64_t>(old.size()),
                                          static_cast<std::int64_t>(old.size()));
  const std::size_t k = static_cast<std::size_t>(s.checksumSize);
  ASSERT_EQ(static_cast<std::size_t>(s.numBlocks), old.size() / static_cast<std::size_t>(b));
  for (std::size_t i = 0; i < static_cast<std::size_t>(s.numBlocks); ++i) {
    const std::string_view block(old.data() + i * static_cast<std::size_t>(b), static_cast<std::size_t>(b));
    // The weak checksum is kept in a signed 32-bit field; the mask drops the top bit and compares
    // the other 31.
    ASSERT_EQ(static_cast<std::uint32_t>(s.weakChecksums[i]) & 0x7fffffffu,
              Checksum::substring(block, 0, block.size()))
        << i;
    // The strong checksum is the first k bytes of the block's digest. Checking each block at its
    // own position would catch a thread that wrote its results into the wrong slot.
    ASSERT_EQ(s.strongChecksums.substr(i * k, k), Digest::string(block).substr(0, k)) << i;
  }
}

TEST(Transfer, LongRunsOfBlocksGoOutBeforeTheEnd) {
  // An unchanged 12 MiB file is a few block runs: they leave every 4 MiB
  // of file, so the receiver copies while the search goes on.
  Fixture f;
  const std::string data = randomBytes(12 << 20, 32);
  EXPECT_EQ(f.rsync(data, data), data);
  // The file is three steps of 4 MiB; without the early sends its few run tokens would fit in a
  // single piece.
  EXPECT_GE(f.pieces.size(), 3u);
  std::size_t literal = 0;
  for (const std::string& t : tokens(f.pieces))
    if (t[0] == 'S') literal += std::stoul(t.substr(1));
  EXPECT_LT(literal, static_cast<std::size_t>(f.blockSize));  // only the tail after the last full block
}

// Old file of 40 blocks of 700 (all different) and a tail of 300 bytes.
const std::string& base() {
  // Built on the first call and shared by reference, so callers copy it before they edit. Its
  // 28,300 bytes are the length that later tests pass as a plain number.
  static const std::string s = randomBytes(700 * 40 + 300, 11);
  return s;
}

TEST(Transfer, RsyncRoundTripReconstructsTheNewFile) {
  const std::string& o = base();
  const std::string other = randomBytes(o.size(), 12);
  std::string middle = o;
  // Offset 14,000 is the start of block 20, so these 50 bytes spoil that block and no other.
  // Complementing a byte always changes it.
  for (std::size_t i = 14000; i < 14050; ++i) middle[i] = static_cast<char>(~middle[i]);
  std::string spread = o;
  // Starts in the middle of block 0 and moves on by three blocks, so two untouched blocks lie
  // between edits.
  for (std::size_t i = 350; i < spread.size(); i += 2100) spread[i] ^= 0x5a;
  struct Case {
    const char* name;
    std::string oldData, newData;
  };
  std::vector<Case> cases = {
      {"identical", o, o},
      {"empty old file", "", o},
      {"empty new file", o, ""},
      {"appended", o, o + randomBytes(5000, 13)},
      {"prepended", o, randomBytes(999, 14) + o},
      {"changed in the middle", o, middle},
      {"changed every third block", o, spread},
      {"completely different", o, other},
      {"truncated", o, o.substr(0, 9000)},
      {"old shorter than a block", o.substr(0, 699) + std::string(2, 'z'), o.substr(0, 699)},
  };
  // Lengths at or next to the ends of one, two and forty blocks, where a search that stops one
  // byte early or late would show.
  for (std::size_t n : {699u, 700u, 701u, 1399u, 1400u, 1401u, 28000u, 28001u})
    cases.push_back({"block boundary", o, o.substr(0, n)});
  for (std::size_t n : {700u, 1400u, 1401u})
    cases.push_back({"old at a block boundary", o.substr(0, n + 1400), o.substr(0, n)});
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.rsync(c.oldData, c.newData), c.newData) << c.name << " " << c.newData.size();
  }
}

TEST(Transfer, RsyncRoundTripAcrossBufferRefills) {
  // 1,000,000 bytes: blocks of 1,000 and a 8,192-byte compression buffer
  // refilled many times, changes on both sides of refills.
  const std::string o = randomBytes(1000000, 21);
  // The inserted 777 bytes shift all later data, so its blocks have to be found at offsets that
  // are not multiples of the block size.
  std::string n = o.substr(0, 300000) + randomBytes(777, 22) + o.substr(300000);
  // The flips are ten times 8,192 apart, each two bytes before a multiple of 8,192. Thirteen fall
  // within the file, the 13 of the bound below.
  for (std::size_t i = 8190; i < n.size(); i += 81920) n[i] ^= 1;
  Fixture f;
  EXPECT_EQ(f.rsync(o, n), n);
  EXPECT_EQ(f.blockSize, 1000);
  std::size_t literal = 0;
  for (const std::string& t : tokens(f.pieces))
    if (t[0] == 'S') literal += std::stoul(t.substr(1));
  EXPECT_LT(literal, 777u + 13 * 2000);  // each flipped byte costs at most two blocks
}

TEST(Transfer, RsyncTokenShapes) {
  const std::string& o = base();
  struct Case {
    const char* name;
    std::string newData;
    Tokens toks;
  };
  // A stray byte in front costs one literal, and the rolling search then finds all 40 blocks one
  // byte further on. The 300-byte tail goes as a literal because blocks are 700 long. Swapped
  // blocks give two runs, as block 0 does not follow block 1.
  const std::vector<Case> cases = {
      {"identical", o, {"B0x40", "S300", "E"}},
      {"one byte in front", "!" + o, {"S1", "B0x40", "S300", "E"}},
      {"empty", "", {"E"}},
      {"tail only", o.substr(28000), {"S300", "E"}},
      {"blocks swapped", o.substr(700, 700) + o.substr(0, 700), {"B1x1", "B0x1", "E"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.rsync(o, c.newData), c.newData) << c.name;
    EXPECT_EQ(tokens(f.pieces), c.toks) << c.name;
  }
  // More than 255 matching blocks: runs of at most 255.
  const std::string big = randomBytes(700 * 300, 31);
  Fixture f;
  f.rsync(big + std::string(300 * 700, 'q'), big);
  // The run length is one byte, so 300 blocks split as 255 + 45. The new file ends on a block
  // boundary, so no literal follows.
  EXPECT_EQ(tokens(f.pieces), Tokens({"B0x255", "B255x45", "E"}));
}

TEST(Transfer, RsyncPrefersTheHighestMatchingBlock) {
  const std::string blockA = randomBytes(700, 41), blockB = randomBytes(700, 42);
  const std::string old = blockA + blockB + blockA + blockB + blockA;
  Fixture f;
  EXPECT_EQ(f.rsync(old, blockA + blockB), blockA + blockB);
  // A is at 0, 2 and 4, B at 1 and 3. Taking the last of equal blocks gives 4 and then 3, which do
  // not rise and so stay two runs.
  EXPECT_EQ(tokens(f.pieces), Tokens({"B4x1", "B3x1", "E"}));
}

TEST(Transfer, RsyncReadsTheNewFileOnlyUpToItsLength) {
  Fixture f;
  const std::string& o = base();
  f.dir.writeFile("old", o);
  // Eleven bytes more than the announced 28,300; were they read, the last literal would be S311.
  f.dir.writeFile("new", o + "grown since");
  auto [sigs, b] = preprocess(f.in("old"), 28300, 28300);
  System::in_chan c = f.in("new");
  Lwt::Promise<Lwt::Unit> p = Transfer::rsyncCompress(sigs, c, 28300, f.progressFn(), f.transmit());
  Lwt_unix::run(p);
  EXPECT_EQ(tokens(f.pieces), Tokens({"B0x40", "S300", "E"}));
}

TEST(Transfer, BadSignaturesAreRefused) {
  Fixture f;
  const std::string& o = base();
  f.dir.writeFile("old", o);
  f.dir.writeFile("new", o);
  auto [good, b] = preprocess(f.in("old"), 28300, 28300);
  ASSERT_EQ(good.numBlocks, 40);
  ASSERT_EQ(good.checksumSize, 3);
  struct Case {
    std::function<void(Transfer::RsyncSignatures&)> spoil;
    std::string text;  // "" for any text
  };
  // The figures in the text are the blocks claimed, the weak checksums held, the strong bytes
  // needed and the strong bytes held: 41 blocks of 3 bytes need 123, but 120 are there. The later
  // cases put one field out of range, such as a strong size of 17 when the digest has 16 bytes, or
  // 1 << 30, whose product with 40 blocks overflows 32 bits.
  const std::vector<Case> cases = {
      {[](auto& s) { s.numBlocks = 41; },
       "Internal error during rsync transfer (compression), please report: 41 40 - 123 120"},
      {[](auto& s) { s.strongChecksums.resize(119); },
       "Internal error during rsync transfer (compression), please report: 40 40 - 120 119"},
      // Only the weak checksums are short.
      {[](auto& s) {
         s.numBlocks = 41;
         s.strongChecksums.resize(123);
       },
       "Internal error during rsync transfer (compression), please report: 41 40 - 123 123"},
      // Both arrays hold every block, but there are more than a block index
      // can name.
      {[](auto& s) {
         s.numBlocks = (1 << 24) + 1;
         s.weakChecksums.resize((1 << 24) + 1);
         s.strongChecksums.resize(((1 << 24) + 1) * 3);
       },
       "Invalid rsync signatures received: block size 700, 16777217 blocks, strong checksum size 3"},
      {[](auto& s) { s.numBlocks = -1; }, ""},
      {[](auto& s) { s.blockSize = 0; }, ""},
      {[](auto& s) { s.blockSize = 1 << 30; }, ""},
      {[](auto& s) { s.checksumSize = 1; }, ""},
      {[](auto& s) { s.checksumSize = 17; }, ""},
      {[](auto& s) { s.checksumSize = 1 << 30; }, ""},
  };
  for (const Case& c : cases) {
    Transfer::RsyncSignatures s = good;
    c.spoil(s);
    f.pieces.clear();
    System::in_chan in = f.in("new");
    Lwt::Promise<Lwt::Unit> p = Transfer::rsyncCompress(std::move(s), in, 28300, f.progressFn(), f.transmit());
    const std::string text = TestSupport::transientText([&] { Lwt_unix::run(p); });
    if (c.text.empty()) EXPECT_NE(text, "(no failure)");
    else EXPECT_EQ(text, c.text);
    // The refusal has to come before the first piece is sent, as the peer would already act on it.
    EXPECT_TRUE(f.pieces.empty());
  }
}

// ---------------------------------------------------------------- the pool's look-ahead

// The compressor as it ran on one thread over one buffer of S bytes: the
// reference whose pieces the pool's look-ahead must match byte for byte.
Lwt::Promise<Lwt::Unit> serialCompress(Transfer::RsyncSignatures sigs, System::in_chan in, std::int64_t newLength,
                                       Transfer::TransmitFn transmit) {
  using namespace Transfer;
  // Drops the sign bit, so that a stored checksum compares with the 31-bit one computed here and c
  // >> 28 stays between 0 and 7, a bit number within one filter byte.
  auto narrow = [](std::int32_t w) { return static_cast<std::uint32_t>(w) & 0x7fffffffu; };
  ProgressFn progress = [](std::int64_t) {};
  const std::size_t B = static_cast<std::size_t>(sigs.blockSize);
  const std::size_t k = static_cast<std::size_t>(sigs.checksumSize);
  const std::size_t numBlocks = static_cast<std::size_t>(sigs.numBlocks);
  // The smallest multiple of 8,192 that holds two blocks: 8,192 for blocks of 700. A slide keeps
  // less than one block, so a full read after it leaves at least one complete block to search.
  const std::size_t S = (2 * B + 8192 - 1) / 8192 * 8192;
  // P becomes a power of two from 32 up to 2^20, not below the block count unless that cap is
  // reached; 40 blocks give P = 64, 128 buckets and a filter of 512 bytes.
  std::size_t P = 32;
  while (P < numBlocks && P < (1u << 20)) P *= 2;
  const std::size_t L = 2 * P;
  // Hash chains by index: head holds the latest block of a bucket, next the one entered before it,
  // and -1 ends the chain. Blocks are entered in rising order, so a walk meets the highest index
  // first.
  std::vector<std::int32_t> head(L, -1), next(numBlocks, -1);
  std::vector<std::uint8_t> filter(4 * L, 0);
  for (std::size_t i = 0; i < numBlocks; ++i) {
    const Checksum::t c = narrow(sigs.weakChecksums[i]);
    next[i] = head[c % L];
    head[c % L] = static_cast<std::int32_t>(i);
    // The middle bits pick the byte and the top three the bit in it. A clear bit proves that no
    // block has this checksum; a set one merely makes it a candidate.
    filter[(c >> 5) % (4 * L)] |= static_cast<std::uint8_t>(1u << (c >> 28));
  }
  const Checksum::Table table = Checksum::init(B);
  Queue q = makeQueue(static_cast<std::int64_t>(B));
  Bytearray buffer = Bytearray::create(S);
  std::uint8_t* buf = buffer.data();
  Checksum::t checksum = 0;
  std::uint8_t outgoingByte = 32;
  // All three at S describe a full buffer already used up, so the first pass goes straight to the
  // refill with an empty literal.
  std::size_t offset = S, toBeSent = S, length = S;
  std::int64_t bytesRead = 0;
  bool rolled = false;
  const std::int64_t limit = std::max<std::int64_t>(newLength, 0);
  for (;;) {
    // Less than a block is left. After a full buffer more of the file may follow; a shorter one
    // means that the last read reached the end, and what remains goes out as a literal.
    if (offset + B > length) {
      if (length == S) {
        // The pending literal points into the buffer, so it has to be queued before the slide
        // overwrites those bytes.
        Lwt::Promise<Lwt::Unit> sent = queueToken(q, progress, transmit, Literal{buffer, toBeSent, offset - toBeSent});
        co_await sent;
        const std::size_t kept = length - offset;
        std::memmove(buf, buf + offset, kept);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(S - kept), limit - bytesRead));
        const std::size_t got = reallyRead(*in, buffer, kept, want);
        bytesRead += static_cast<std::int64_t>(got);
        offset = 0;
        toBeSent = 0;
        length = kept + got;
        continue;
      }
      Lwt::Promise<Lwt::Unit> sent = queueToken(q, progress, transmit, Literal{buffer, toBeSent, length - toBeSent});
      co_await sent;
      Lwt::Promise<Lwt::Unit> end = queueToken(q, progress, transmit, Eof{});
      co_await end;
      break;
    }
    bool candidate;
    if (!rolled) {
      // At the start and after a match there is no neighbouring window to roll from, so the
      // checksum is computed in full and the chain is searched without asking the filter.
      checksum = Checksum::substring(std::string_view(reinterpret_cast<const char*>(buf), length), offset, B);
      outgoingByte = buf[offset];
      candidate = true;
    } else {
      // Slides one byte at a time while the filter says no. It also stops where the next window
      // would leave the buffer, and the current offset then counts as a miss.
      for (;;) {
        checksum = Checksum::roll(table, checksum, outgoingByte, buf[offset + B - 1]);
        // Saved now because a refill may slide this byte out of the buffer before the next roll
        // has to remove it.
        outgoingByte = buf[offset];
        candidate = (filter[(checksum >> 5) % (4 * L)] >> (checksum >> 28)) & 1;
        if (candidate || offset + 1 + B > length) break;
        ++offset;
      }
    }
    std::int64_t hit = -1;
    if (candidate) {
      // The digest is computed at most once per offset, and not at all when no weak checksum
      // agrees.
      std::string md5;
      for (std::int32_t e = head[checksum % L]; e >= 0; e = next[static_cast<std::size_t>(e)]) {
        const std::size_t i = static_cast<std::size_t>(e);
        if (narrow(sigs.weakChecksums[i]) != checksum) continue;
        if (md5.empty()) md5 = Digest::string(std::string_view(reinterpret_cast<const char*>(buf) + offset, B));
        if (std::memcmp(md5.data(), sigs.strongChecksums.data() + i * k, k) == 0) {
          hit = e;
          break;
        }
      }
    }
    if (hit < 0) {
      ++offset;
      rolled = true;
      continue;
    }
    // The unmatched bytes go ahead of the block, because the receiver writes tokens in the order
    // they come.
    Lwt::Promise<Lwt::Unit> sent = queueToken(q, progress, transmit, Literal{buffer, toBeSent, offset - toBeSent});
    co_await sent;
    toBeSent = offset + B;
    Lwt::Promise<Lwt::Unit> queued = queueToken(q, progress, transmit, Block{static_cast<std::uint32_t>(hit)});
    co_await queued;
    // Forces the piece out once it stands for 4 MiB of file. A run token takes 5 bytes whatever it
    // covers, so a piece of runs would otherwise take very long to fill.
    Lwt::Promise<Lwt::Unit> early = flushQueue(q, progress, transmit, q->progress >= (4 << 20));
    co_await early;
    offset += B;
    rolled = false;
  }
  Lwt::Promise<Lwt::Unit> flushed = flushQueue(q, progress, transmit, true);
  co_await flushed;
}

// Old and new files whose matches come in long runs, short runs, none at
// all, at shifted offsets, from repeated blocks and across the store's
// refills: the pieces sent are those of the serial compressor.
TEST(Transfer, LookAheadSendsTheSerialPieces) {
  struct Case {
    const char* what;
    std::string oldData, newData;
  };
  const std::string big = randomBytes((19 << 20) + 4321, 40);
  auto edit = [](std::string s, std::size_t every, std::size_t len, unsigned seed) {
    std::mt19937 rng(seed);
    for (std::size_t at = every / 2; at + len < s.size(); at += every)
      for (std::size_t i = 0; i < len; ++i) s[at + i] = static_cast<char>(rng());
    return s;
  };
  std::string middle = big;
  // Replaces 1 MiB from the midpoint with a pattern that repeats every 256 bytes, so a long
  // stretch without matches lies between two long runs.
  for (std::size_t i = 0; i < (1 << 20); ++i) middle[big.size() / 2 + i] = static_cast<char>(i * 7);
  const std::string mid = randomBytes(3 << 20, 41);
  std::vector<Case> cases = {
      {"the same", mid, mid},
      {"one byte in front", mid, "x" + mid},
      {"a changed middle, past the store's refills", big, middle},
      {"many small edits", mid, edit(mid, 20000, 37, 1)},
      {"edits closer than a block", mid, edit(mid, 1500, 3, 2)},
      {"nothing in common", randomBytes(1 << 20, 42), randomBytes(1 << 20, 43)},
      {"repeated blocks", std::string(1 << 20, 'z'), std::string((1 << 20) + 999, 'z')},
      {"bytes cut out", mid, mid.substr(0, 100000) + mid.substr(250000, 2000000) + mid.substr(2600000)},
      {"shorter than a block", mid, mid.substr(0, 500)},
      {"empty", mid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    dir.writeFile("old", c.oldData);
    dir.writeFile("new", c.newData);
    auto open = [&](const char* n) { return System::open_in_gen({F::rdonly}, 0, dir.sub(n)); };
    const std::int64_t n = static_cast<std::int64_t>(c.newData.size()), o = static_cast<std::int64_t>(c.oldData.size());
    // Both compressors get the same signatures, so a difference in the pieces comes from the
    // search.
    Transfer::RsyncSignatures sigs = preprocess(open("old"), n, o).signatures;
    std::vector<std::string> serial, pooled;
    auto into = [](std::vector<std::string>& v) {
      return Transfer::TransmitFn([&v](TransferInstruction ti) {
        v.emplace_back(reinterpret_cast<const char*>(ti.data()), ti.length);
        return Lwt::return_unit();
      });
    };
    Lwt::Promise<Lwt::Unit> a = serialCompress(sigs, open("new"), n, into(serial));
    Lwt_unix::run(a);
    Lwt::Promise<Lwt::Unit> b = Transfer::rsyncCompress(sigs, open("new"), n, [](std::int64_t) {}, into(pooled));
    Lwt_unix::run(b);
    ASSERT_EQ(pooled.size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) EXPECT_TRUE(pooled[i] == serial[i]) << "piece " << i;
  }
}

// What crosses the wire for one pair of files, digested: the signatures as
// the codec writes them and the token pieces.  Recorded from an earlier
// build: peers of older builds must keep reading the same bytes however
// the work is spread over threads.
TEST(Transfer, TheExchangeIsTheRecordedOne) {
  Fixture f;
  const std::string old = randomBytes((3 << 20) + 333, 70);
  std::string changed = old;
  const std::string fresh = randomBytes(100000, 71);
  // The replacement keeps the length, so nothing shifts yet; the insertion that follows moves
  // everything from byte 5,000 on by 1,000.
  changed.replace(changed.size() / 2, fresh.size(), fresh);
  changed.insert(5000, randomBytes(1000, 72));
  EXPECT_EQ(f.rsync(old, changed), changed);
  f.dir.writeFile("old", old);
  const Transfer::Preprocessed pre =
      preprocess(f.in("old"), static_cast<std::int64_t>(changed.size()), static_cast<std::int64_t>(old.size()));
  const std::string sigs = Bytearray::to_string(Bytearray::marshal(pre.signatures));
  std::string pieces;
  // Joining the pieces hides where they were cut, which is why their number is checked as well.
  for (const std::string& piece : f.pieces) pieces += piece;
  // Both digests depend on the seeds and sizes above as well as on the formats, so a change to the
  // test data breaks them too.
  EXPECT_EQ(Digest::toHex(Digest::string(sigs)), "39318d7a55e11967d4c074707a81a754");
  EXPECT_EQ(Digest::toHex(Digest::string(pieces)), "df4b962b5bcdb6a350d1b1c967e9349c");
  EXPECT_EQ(f.pieces.size(), 2u);
}

// A read that fails on the pool fails preprocessing with the system's
// error.
TEST(Transfer, PreprocessReportsReadErrors) {
  Fixture f;
  ::mkdir(f.dir.sub("adir").c_str(), 0755);
  try {
    // A directory can be opened for reading, but the read itself fails with EISDIR. The error has
    // to cross from the pool into the promise and be raised here.
    preprocess(f.in("adir"), 4000, 4000);
    ADD_FAILURE() << "no failure";
  } catch (const SysError& e) {
    EXPECT_EQ(e.text, std::strerror(EISDIR));
  }
}

}  // namespace
