#include "remote/transfer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>

#include "remote/checksum.hpp"
#include "system/digest.hpp"
#include "system/work_pool.hpp"
#include "zbase/errors.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Transfer {

namespace {

constexpr std::size_t readBufferSize = 8192;
constexpr std::uint32_t maxRun = 255;
constexpr std::uint32_t maxBlockIndex = 1u << 24;
constexpr std::int64_t maxBlockSize = 131072;

void encodeField(const Bytearray& a, std::size_t pos, std::uint32_t v, std::size_t width) {
  if (v >> (8 * width) != 0 || pos > a.length() || width > a.length() - pos)
    throw Util::Fatal(Util::sprintf("Transfer.encodeInt%d: %d at %d", static_cast<int>(width), v, pos));
  for (std::size_t i = 0; i < width; ++i) a.data()[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t decodeField(const Bytearray& a, std::size_t pos, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(a.data()[pos + i]) << (8 * i);
  return v;
}

[[noreturn]] void corrupt(const std::string& what, std::size_t pos) {
  throw Util::Transient(Util::sprintf("Corrupt file transfer data: %s at byte %d of the piece", what, pos));
}

// One token of a received piece, its bounds already checked.
struct Parsed {
  char kind;               // 'S', 'B' or 'E'
  std::size_t dataPos = 0;  // 'S': where its bytes start
  std::uint32_t length = 0;  // 'S': byte count
  std::uint32_t index = 0, count = 0;  // 'B'
};

// Walks the tokens of a piece up to its end token, checking each one before
// handing it to f, and stores nothing: the memory a piece costs does not
// follow its length.  True when the end token was reached.  A sender never
// queues more than queueSize bytes, so a longer piece is corrupt as a whole.
template <class F>
bool walkPiece(const TransferInstruction& ti, bool blocksAllowed, F&& f) {
  const std::size_t n = ti.array.length();
  if (ti.offset > n || ti.length > n - ti.offset) corrupt("piece outside its buffer", ti.offset);
  if (ti.length > queueSize) corrupt(Util::sprintf("piece of %d bytes, longer than %d", ti.length, queueSize), 0);
  const std::size_t end = ti.offset + ti.length;
  std::size_t p = ti.offset;
  while (p < end) {
    const std::size_t at = p - ti.offset;
    const char c = static_cast<char>(ti.array.data()[p]);
    if (c == 'E') {
      f(Parsed{'E'});
      return true;
    } else if (c == 'S') {
      if (end - p < 3) corrupt("truncated literal-data token", at);
      const std::uint32_t l = decodeInt2(ti.array, p + 1);
      if (l == 0) corrupt("empty literal-data token", at);
      if (l > end - p - 3) corrupt("literal data longer than the piece", at);
      f(Parsed{'S', p + 3, l});
      p += 3 + l;
    } else if (c == 'B' && blocksAllowed) {
      if (end - p < 5) corrupt("truncated block token", at);
      const std::uint32_t count = decodeInt1(ti.array, p + 4);
      if (count == 0) corrupt("empty block run", at);
      f(Parsed{'B', 0, 0, decodeInt3(ti.array, p + 1), count});
      p += 5;
    } else {
      corrupt(Util::sprintf("unexpected token byte %d", static_cast<int>(static_cast<std::uint8_t>(c))), at);
    }
  }
  return false;
}

// A corrupt piece writes nothing at all: one pass checks it whole, the
// second applies it.
template <class F>
bool applyPiece(const TransferInstruction& ti, bool blocksAllowed, F&& f) {
  walkPiece(ti, blocksAllowed, [](const Parsed&) {});
  return walkPiece(ti, blocksAllowed, f);
}

// A weak checksum as the signatures carry it: 31 bits, bit 31 repeating
// bit 30.
std::int32_t widen(Checksum::t c) { return static_cast<std::int32_t>(c << 1) >> 1; }
Checksum::t narrow(std::int32_t w) { return static_cast<std::uint32_t>(w) & 0x7fffffffu; }

// Bytes read, signed and hashed as one piece of work: small enough that the
// worker signing them finds them still in its cache.
constexpr std::size_t preprocessChunk = 1u << 20;
// The file bytes queued tokens may stand for before they go out anyway.
constexpr std::int64_t earlyFlush = 4 << 20;

// Signs the n blocks of data (block first + i at i * b) into s.
void signBlocks(const char* data, std::size_t first, std::size_t n, std::size_t b, std::size_t k,
                RsyncSignatures& s) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view block(data + i * b, b);
    s.weakChecksums[first + i] = widen(Checksum::substring(block, 0, b));
    const std::string md5 = Digest::string(block);
    std::memcpy(s.strongChecksums.data() + (first + i) * k, md5.data(), k);
  }
}

// The sums of one window of the new file, worked out on the pool.
struct WindowSums {
  Checksum::t weak = 0;
  std::string md5;
};

// The size checks of preprocessing step 5 and compression step 1.
void checkSignatures(const RsyncSignatures& s, const char* where) {
  const std::int64_t strongNeeded = static_cast<std::int64_t>(s.numBlocks) * s.checksumSize;
  if (s.numBlocks < 0 || static_cast<std::size_t>(s.numBlocks) > s.weakChecksums.size() || strongNeeded < 0 ||
      static_cast<std::uint64_t>(strongNeeded) > s.strongChecksums.size())
    throw Util::Transient(Util::sprintf("Internal error during rsync transfer%s, please report: %d %d - %d %d", where,
                                        s.numBlocks, s.weakChecksums.size(), strongNeeded,
                                        s.strongChecksums.size()));
}

}  // namespace

void encodeInt1(const Bytearray& a, std::size_t pos, std::uint32_t v) { encodeField(a, pos, v, 1); }
void encodeInt2(const Bytearray& a, std::size_t pos, std::uint32_t v) { encodeField(a, pos, v, 2); }
void encodeInt3(const Bytearray& a, std::size_t pos, std::uint32_t v) { encodeField(a, pos, v, 3); }
std::uint32_t decodeInt1(const Bytearray& a, std::size_t pos) { return decodeField(a, pos, 1); }
std::uint32_t decodeInt2(const Bytearray& a, std::size_t pos) { return decodeField(a, pos, 2); }
std::uint32_t decodeInt3(const Bytearray& a, std::size_t pos) { return decodeField(a, pos, 3); }

// ---------------------------------------------------------------- the token queue

Queue makeQueue(std::int64_t blockSize) {
  auto q = std::make_shared<TokenQueue>();
  q->data = Bytearray::create(queueSize);
  q->blockSize = blockSize;
  return q;
}

Lwt::Promise<Lwt::Unit> flushQueue(Queue q, ProgressFn progress, TransmitFn transmit, bool cond) {
  if (!cond || q->pos == 0) co_return;
  Util::debug("rsynctoken", [] { Util::msg("flushing the token queue\n"); });
  Lwt::Promise<Lwt::Unit> sent = transmit(TransferInstruction{q->data, 0, q->pos});
  co_await sent;
  progress(q->progress);
  q->pos = 0;
  q->progress = 0;
  q->previous = TokenQueue::Nothing{};
}

Lwt::Promise<Lwt::Unit> queueToken(Queue q, ProgressFn progress, TransmitFn transmit, Token token) {
  TokenQueue& Q = *q;
  std::uint8_t* d = Q.data.data();
  if (std::holds_alternative<Eof>(token)) {
    Util::debug("rsynctoken", [&] { Util::msg("pushing EOF (pos:%d/%d)\n", Q.pos, queueSize); });
    if (Q.pos + 1 > queueSize) {
      Lwt::Promise<Lwt::Unit> f = flushQueue(q, progress, transmit, true);
      co_await f;
    }
    d[Q.pos] = 'E';
    Q.pos += 1;
    Q.previous = TokenQueue::Nothing{};
    co_return;
  }
  if (const Block* b = std::get_if<Block>(&token)) {
    const std::uint32_t k = b->index;
    const auto* run = std::get_if<TokenQueue::BlockRun>(&Q.previous);
    if (run && run->next == k) {
      Util::debug("rsynctoken", [&] { Util::msg("growing blocks (pos:%d/%d)\n", Q.pos, queueSize); });
      const std::uint32_t count = decodeInt1(Q.data, Q.pos - 1);
      if (count >= maxRun) throw Util::Fatal("Transfer.queueToken: block run already full");
      encodeInt1(Q.data, Q.pos - 1, count + 1);
      Q.progress += Q.blockSize;
      if (count + 1 == maxRun) Q.previous = TokenQueue::Nothing{};
      else Q.previous = TokenQueue::BlockRun{k + 1};
      co_return;
    }
    Util::debug("rsynctoken", [&] { Util::msg("pushing block (pos:%d/%d)\n", Q.pos, queueSize); });
    if (Q.pos + 5 > queueSize) {
      Lwt::Promise<Lwt::Unit> f = flushQueue(q, progress, transmit, true);
      co_await f;
    }
    d[Q.pos] = 'B';
    encodeInt3(Q.data, Q.pos + 1, k);
    encodeInt1(Q.data, Q.pos + 4, 1);
    Q.pos += 5;
    Q.progress += Q.blockSize;
    Q.previous = TokenQueue::BlockRun{k + 1};
    co_return;
  }
  const Literal lit = std::get<Literal>(token);
  if (lit.offset > lit.data.length() || lit.length > lit.data.length() - lit.offset)
    throw Util::Fatal("Transfer.queueToken: literal data outside its buffer");
  const std::uint8_t* src = lit.data.data() + lit.offset;
  std::size_t n = lit.length;
  if (n == 0) co_return;
  if (const auto* prev = std::get_if<TokenQueue::LiteralRun>(&Q.previous)) {
    const std::size_t m = prev->length;
    Util::debug("rsynctoken",
                [&] { Util::msg("growing string (pos:%d/%d len:%d+%d)\n", Q.pos, queueSize, m, n); });
    const std::size_t l = std::min(queueSize - Q.pos, n);
    if (l > 0) {
      std::memcpy(d + Q.pos, src, l);
      encodeInt2(Q.data, Q.pos - m - 2, static_cast<std::uint32_t>(m + l));
      Q.pos += l;
      Q.progress += static_cast<std::int64_t>(l);
      Q.previous = TokenQueue::LiteralRun{m + l};
      src += l;
      n -= l;
    }
  }
  while (n > 0) {
    Util::debug("rsynctoken", [&] { Util::msg("pushing string (pos:%d/%d len:%d)\n", Q.pos, queueSize, n); });
    if (Q.pos + n + 3 > queueSize) {
      Lwt::Promise<Lwt::Unit> f = flushQueue(q, progress, transmit, true);
      co_await f;
    }
    const std::size_t l = std::min(n, maxLiteral - Q.pos);
    d[Q.pos] = 'S';
    encodeInt2(Q.data, Q.pos + 1, static_cast<std::uint32_t>(l));
    std::memcpy(d + Q.pos + 3, src, l);
    Q.pos += l + 3;
    Q.progress += static_cast<std::int64_t>(l);
    Q.previous = TokenQueue::LiteralRun{l};
    src += l;
    n -= l;
  }
}

// ---------------------------------------------------------------- generic transmission

std::size_t reallyRead(System::in_channel& in, const Bytearray& buf, std::size_t offset, std::size_t length) {
  if (offset > buf.length() || length > buf.length() - offset) throw InvalidArgument("Transfer.reallyRead");
  char* p = reinterpret_cast<char*>(buf.data()) + offset;
  std::size_t got = 0;
  while (got < length) {
    const std::size_t r = in.input(p + got, length - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

Lwt::Promise<Lwt::Unit> send(System::in_chan in, std::int64_t length, ProgressFn progress, TransmitFn transmit) {
  Util::debug("generic", [] { Util::msg("sending file\n"); });
  const Trace::Timer timer = Trace::startTimer("Sending file using generic transmission");
  Queue q = makeQueue(0);
  Bytearray buf = Bytearray::create(readBufferSize);
  std::int64_t remaining = length;
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, readBufferSize));
    const std::size_t got = reallyRead(*in, buf, 0, want);
    if (got == 0) break;
    Lwt::Promise<Lwt::Unit> queued = queueToken(q, progress, transmit, Literal{buf, 0, got});
    co_await queued;
    remaining -= static_cast<std::int64_t>(got);
  }
  Lwt::Promise<Lwt::Unit> end = queueToken(q, progress, transmit, Eof{});
  co_await end;
  Lwt::Promise<Lwt::Unit> flushed = flushQueue(q, progress, transmit, true);
  co_await flushed;
  Trace::showTimer(timer);
}

bool receive(System::out_channel& out, const ProgressFn& progress, const TransferInstruction& ti) {
  return applyPiece(ti, false, [&](const Parsed& t) {
    if (t.kind == 'E') return;
    Util::debug("generic", [&] { Util::msg("receiving %d bytes\n", t.length); });
    out.output(reinterpret_cast<const char*>(ti.array.data()) + t.dataPos, t.length);
    progress(t.length);
  });
}

// ---------------------------------------------------------------- the rsync method

bool aboveRsyncThreshold(std::int64_t size) { return size > 700; }

Sizes sizes(std::int64_t newLength, std::int64_t oldLength) {
  const std::int64_t n = std::max<std::int64_t>(newLength, 0), o = std::max<std::int64_t>(oldLength, 0);
  const double root = std::clamp(std::sqrt(static_cast<double>(o)), 700.0, static_cast<double>(maxBlockSize));
  const std::int64_t b = static_cast<std::int64_t>(root);
  const std::int64_t count = std::min<std::int64_t>(o / b, maxBlockIndex);
  const double bits = std::log2(static_cast<double>(n) * static_cast<double>(o) / static_cast<double>(b));
  const double k = std::trunc((7.99 + bits) / 8);
  // log2 of 0 is -infinity; the clamp turns it into the minimum.
  const int checksumSize = static_cast<int>(std::clamp(std::isnan(k) ? 2.0 : k, 2.0, 16.0));
  return {b, count, checksumSize};
}

std::int64_t memoryFootprint(std::int64_t newLength, std::int64_t oldLength) {
  const Sizes s = sizes(newLength, oldLength);
  return s.blockCount * (s.checksumSize + 4);
}

Lwt::Promise<Preprocessed> rsyncPreprocess(System::in_chan old, std::int64_t newLength, std::int64_t oldLength) {
  Util::debug("rsync", [] { Util::msg("preprocessing\n"); });
  const Trace::Timer timer = Trace::startTimer("Preprocessing old file");
  const Sizes sz = sizes(newLength, oldLength);
  const std::size_t b = static_cast<std::size_t>(sz.blockSize);
  const std::size_t k = static_cast<std::size_t>(sz.checksumSize);
  const std::size_t count = static_cast<std::size_t>(sz.blockCount);
  Util::debug("rsynclog", [&] {
    Util::msg("block size = %d bytes; block count = %d; strong checksum size = %d\n", b, count, k);
  });
  auto s = std::make_shared<RsyncSignatures>();
  s->blockSize = static_cast<std::int32_t>(b);
  s->checksumSize = static_cast<std::int32_t>(k);
  s->weakChecksums.assign(count, 0);
  s->strongChecksums.assign(count * k, '\0');
  old->seek(0);
  // One job at a time reads the next chunk; the chunk's blocks are then
  // signed by another job while the next chunk is read.  Blocks are
  // independent of each other, and the peer waits for all of them.
  WorkPool::Pool& pool = WorkPool::shared();
  const std::size_t chunk = b * std::max<std::size_t>(1, preprocessChunk / b);
  const std::size_t inFlight = 2 * static_cast<std::size_t>(pool.size());
  std::deque<Lwt::Promise<Lwt::Unit>> signing;
  std::size_t signedBlocks = 0;
  while (signedBlocks < count) {
    // Filled out on the worker: zeroing a chunk costs as much as reading it.
    auto buf = std::make_shared<std::string>();
    Lwt::Promise<std::size_t> read = pool.submit<std::size_t>([old, buf, chunk]() {
      buf->resize(chunk);
      std::size_t filled = 0;
      while (filled < buf->size()) {
        const std::size_t r = old->input(buf->data() + filled, buf->size() - filled);
        if (r == 0) break;
        filled += r;
      }
      return filled;
    });
    const std::size_t filled = co_await read;
    const std::size_t n = std::min(filled / b, count - signedBlocks);
    if (n > 0)
      signing.push_back(pool.submit<Lwt::Unit>([buf, s, first = signedBlocks, n, b, k]() {
        signBlocks(buf->data(), first, n, b, k, *s);
        return Lwt::unit;
      }));
    signedBlocks += n;
    if (filled < chunk) break;
    while (signing.size() > inFlight) {
      Lwt::Promise<Lwt::Unit> oldest = signing.front();
      signing.pop_front();
      co_await oldest;
    }
  }
  while (!signing.empty()) {
    Lwt::Promise<Lwt::Unit> oldest = signing.front();
    signing.pop_front();
    co_await oldest;
  }
  s->numBlocks = static_cast<std::int32_t>(signedBlocks);
  Util::debug("rsynclog", [&] { Util::msg("%d blocks\n", signedBlocks); });
  Trace::showTimer(timer);
  checkSignatures(*s, " (preprocess)");
  Preprocessed result;
  result.signatures = std::move(*s);
  result.blockSize = sz.blockSize;
  co_return result;
}

Lwt::Promise<Lwt::Unit> rsyncCompress(RsyncSignatures sigs, System::in_chan in, std::int64_t newLength,
                                      ProgressFn progress, TransmitFn transmit) {
  Util::debug("rsync", [] { Util::msg("compressing\n"); });
  checkSignatures(sigs, " (compression)");
  // The peer's sizes decide our allocations and loop steps: hold them to
  // what preprocessing can produce.
  if (sigs.blockSize < 1 || sigs.blockSize > maxBlockSize || sigs.checksumSize < 2 || sigs.checksumSize > 16 ||
      static_cast<std::uint32_t>(sigs.numBlocks) > maxBlockIndex)
    throw Util::Transient(Util::sprintf(
        "Invalid rsync signatures received: block size %d, %d blocks, strong checksum size %d", sigs.blockSize,
        sigs.numBlocks, sigs.checksumSize));
  const std::size_t B = static_cast<std::size_t>(sigs.blockSize);
  const std::size_t k = static_cast<std::size_t>(sigs.checksumSize);
  const std::size_t numBlocks = static_cast<std::size_t>(sigs.numBlocks);
  const std::size_t S = (2 * B + readBufferSize - 1) / readBufferSize * readBufferSize;
  Util::debug("rsynclog", [&] { Util::msg("compression buffer size = %d bytes\n", S); });
  Util::debug("rsynclog", [&] { Util::msg("block size = %d bytes\n", B); });
  const Trace::Timer timer = Trace::startTimer("Compressing the new file");

  // Hash table: bucket heads and chains of block indices, the highest
  // index first; and the bit filter in front of it.
  std::size_t P = 32;
  while (P < numBlocks && P < (1u << 20)) P *= 2;
  const std::size_t L = 2 * P;
  std::vector<std::int32_t> head(L, -1), next(numBlocks, -1);
  std::vector<std::uint8_t> filter(4 * L, 0);
  for (std::size_t i = 0; i < numBlocks; ++i) {
    const Checksum::t c = narrow(sigs.weakChecksums[i]);
    const std::size_t h = c % L;
    next[i] = head[h];
    head[h] = static_cast<std::int32_t>(i);
    filter[(c >> 5) % (4 * L)] |= static_cast<std::uint8_t>(1u << (c >> 28));
  }
  Util::debug("rsynclog", [&] {
    Util::msg("%d hash table entries\n", L);
    std::size_t empty = 0, used = 0, collided = 0;
    for (std::size_t h = 0; h < L; ++h) {
      if (head[h] < 0) ++empty;
      else {
        ++used;
        if (next[static_cast<std::size_t>(head[h])] >= 0) ++collided;
      }
    }
    Util::msg("%d empty, %d used, %d collided\n", empty, used, collided);
  });
  const Checksum::Table table = Checksum::init(B);

  Queue q = makeQueue(static_cast<std::int64_t>(B));
  // The compression buffer of S bytes is a view onto a larger store of the
  // file read ahead: buffer index i is the file's byte vbase + i, and
  // moving the rest of the buffer to its front moves the view.  The bytes
  // looked at and the tokens made are exactly those of an S-byte buffer;
  // the bytes ahead of it let the pool work out the checksums of the
  // windows that a run of matching blocks will come to.
  WorkPool::Pool& pool = WorkPool::shared();
  const std::size_t C = std::max<std::size_t>(8u << 20, 8 * S);
  Bytearray store = Bytearray::create(C);
  std::int64_t storeBase = 0;  // the file offset of store[0]
  std::size_t storeLen = 0;    // bytes of the file in the store
  std::int64_t vbase = -static_cast<std::int64_t>(S);
  std::uint8_t* buf = nullptr;
  const std::size_t maxAhead = 4 * static_cast<std::size_t>(pool.size());
  // Windows at these file offsets are being summed on the pool; retired
  // ones were given up but may still be reading the store.
  std::map<std::int64_t, Lwt::Promise<WindowSums>> ahead;
  std::vector<Lwt::Promise<WindowSums>> retired;
  std::int64_t aheadNext = 0;  // the next window of the run being summed
  std::size_t run = 0;         // fresh windows matched in a row
  Checksum::t checksum = 0;
  std::uint8_t outgoingByte = 32;
  std::size_t offset = S, toBeSent = S, length = S;
  std::int64_t bytesRead = 0;
  std::int64_t hitHit = 0, hitMiss = 0, missMiss = 0;
  bool rolled = false;
  const std::int64_t limit = std::max<std::int64_t>(newLength, 0);
  std::optional<std::string> freshMd5;

  for (;;) {
    // a, b: make sure a whole window lies in the buffer.
    if (offset + B > length) {
      if (length == S) {
        if (offset > toBeSent) {
          Lwt::Promise<Lwt::Unit> sent = queueToken(
              q, progress, transmit,
              Literal{store, static_cast<std::size_t>(vbase - storeBase) + toBeSent, offset - toBeSent});
          co_await sent;
        }
        Util::debug("rsynctoken", [] { Util::msg("updating the compression buffer\n"); });
        const std::size_t kept = length - offset;
        vbase += static_cast<std::int64_t>(offset);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(S - kept), limit - bytesRead));
        const std::int64_t need = vbase + static_cast<std::int64_t>(kept + want);
        std::int64_t storeEnd = storeBase + static_cast<std::int64_t>(storeLen);
        if (need > storeEnd) {
          if (need > storeBase + static_cast<std::int64_t>(C)) {
            // The store's front is moved over: nothing may be reading it.
            for (auto& [at, p] : ahead) retired.push_back(p);
            ahead.clear();
            for (std::size_t i = 0; i < retired.size(); ++i) {
              Lwt::Promise<WindowSums> p = retired[i];
              co_await p;
            }
            retired.clear();
            const std::size_t from = static_cast<std::size_t>(vbase - storeBase);
            std::memmove(store.data(), store.data() + from, storeLen - from);
            storeLen -= from;
            storeBase = vbase;
          }
          const std::size_t room = static_cast<std::size_t>(
              std::min<std::int64_t>(static_cast<std::int64_t>(C - storeLen), limit - storeEnd));
          storeLen += reallyRead(*in, store, storeLen, room);
          storeEnd = storeBase + static_cast<std::int64_t>(storeLen);
        }
        const std::size_t got =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want),
                                                             std::max<std::int64_t>(0, storeEnd - vbase - static_cast<std::int64_t>(kept))));
        bytesRead += static_cast<std::int64_t>(got);
        buf = store.data() + (vbase - storeBase);
        offset = 0;
        toBeSent = 0;
        length = kept + got;
        Util::debug("rsynctoken", [&] { Util::msg("new length = %d bytes\n", length); });
        continue;
      }
      if (length > toBeSent) {
        Lwt::Promise<Lwt::Unit> sent = queueToken(
            q, progress, transmit,
            Literal{store, static_cast<std::size_t>(vbase - storeBase) + toBeSent, length - toBeSent});
        co_await sent;
      }
      Lwt::Promise<Lwt::Unit> end = queueToken(q, progress, transmit, Eof{});
      co_await end;
      break;
    }
    bool candidate;
    freshMd5.reset();
    if (!rolled) {
      // A fresh window: its sums come from the pool, which works on the
      // windows a run of matches would reach next while this one is looked
      // at.  A run that breaks leaves the rest unused.
      const std::int64_t at = vbase + static_cast<std::int64_t>(offset);
      auto it = ahead.find(at);
      if (it == ahead.end()) {
        run = 0;
        aheadNext = at;
      }
      for (auto stale = ahead.begin(); stale != ahead.end() && stale->first < at;) {
        retired.push_back(stale->second);
        stale = ahead.erase(stale);
      }
      std::erase_if(retired, [](const Lwt::Promise<WindowSums>& p) { return !p.is_pending(); });
      const std::size_t depth = std::min<std::size_t>(maxAhead, std::size_t{1} << std::min<std::size_t>(run, 16));
      const std::int64_t storeEnd = storeBase + static_cast<std::int64_t>(storeLen);
      while (aheadNext <= at + static_cast<std::int64_t>(depth * B) &&
             aheadNext + static_cast<std::int64_t>(B) <= storeEnd) {
        const std::uint8_t* w = store.data() + (aheadNext - storeBase);
        ahead.emplace(aheadNext, pool.submit<WindowSums>([store, w, B]() {
          const std::string_view window(reinterpret_cast<const char*>(w), B);
          return WindowSums{Checksum::substring(window, 0, B), Digest::string(window)};
        }));
        aheadNext += static_cast<std::int64_t>(B);
      }
      it = ahead.find(at);
      Lwt::Promise<WindowSums> mine = it->second;
      ahead.erase(it);
      WindowSums sums = co_await mine;
      checksum = sums.weak;
      freshMd5 = std::move(sums.md5);
      outgoingByte = buf[offset];
      candidate = true;
    } else {
      // c, e: roll byte by byte while the filter rejects the window.
      for (;;) {
        checksum = Checksum::roll(table, checksum, outgoingByte, buf[offset + B - 1]);
        outgoingByte = buf[offset];
        candidate = (filter[(checksum >> 5) % (4 * L)] >> (checksum >> 28)) & 1;
        if (candidate || offset + 1 + B > length) break;
        ++offset;
      }
    }
    // d: the bucket, then the strong checksum, computed once per window.
    std::int64_t hit = -1;
    if (candidate) {
      std::int32_t e = head[checksum % L];
      if (e < 0) {
        ++missMiss;
      } else {
        std::string md5;
        for (; e >= 0; e = next[static_cast<std::size_t>(e)]) {
          const std::size_t i = static_cast<std::size_t>(e);
          if (narrow(sigs.weakChecksums[i]) != checksum) continue;
          if (md5.empty())
            md5 = freshMd5 ? *freshMd5 : Digest::string(std::string_view(reinterpret_cast<const char*>(buf) + offset, B));
          if (i * k + k > sigs.strongChecksums.size())
            throw Util::Transient(Util::sprintf(
                "Internal error during rsync transfer, please report: k:%d/%d pos:%d csSize:%d dim:%d", i,
                numBlocks, i * k, k, sigs.strongChecksums.size()));
          if (std::memcmp(md5.data(), sigs.strongChecksums.data() + i * k, k) == 0) {
            hit = e;
            break;
          }
        }
        if (hit >= 0) ++hitHit;
        else ++hitMiss;
      }
    }
    if (hit < 0) {
      // e: a miss.
      ++offset;
      rolled = true;
      continue;
    }
    // f: a hit.
    if (!rolled) ++run;
    if (offset > toBeSent) {
      Lwt::Promise<Lwt::Unit> sent = queueToken(
          q, progress, transmit,
          Literal{store, static_cast<std::size_t>(vbase - storeBase) + toBeSent, offset - toBeSent});
      co_await sent;
    }
    toBeSent = offset + B;
    Lwt::Promise<Lwt::Unit> queued =
        queueToken(q, progress, transmit, Block{static_cast<std::uint32_t>(hit)});
    co_await queued;
    // Block runs take a few bytes for megabytes of file: without this the
    // queue would fill only at the end, and the receiver would copy the
    // whole file after the search instead of during it.
    Lwt::Promise<Lwt::Unit> early = flushQueue(q, progress, transmit, q->progress >= earlyFlush);
    co_await early;
    offset += B;
    rolled = false;
  }
  for (auto& [at, p] : ahead) retired.push_back(p);
  for (std::size_t i = 0; i < retired.size(); ++i) {
    Lwt::Promise<WindowSums> p = retired[i];
    co_await p;
  }
  Lwt::Promise<Lwt::Unit> flushed = flushQueue(q, progress, transmit, true);
  co_await flushed;
  Util::debug("rsynclog", [&] {
    const std::int64_t rate = hitHit == 0 ? 0 : 100 * hitHit / (hitHit + hitMiss);
    Util::msg("hit-hit = %d, hit-miss = %d, miss-miss = %d, hit rate = %d%%\n", hitHit, hitMiss, missMiss, rate);
  });
  Trace::showTimer(timer);
}

bool rsyncDecompress(std::int64_t blockSize, System::in_channel& old, System::out_channel& out,
                     const ProgressFn& progress, const TransferInstruction& ti) {
  if (blockSize < 1 || blockSize > maxBlockSize)
    throw Util::Transient(Util::sprintf("Transfer.rsyncDecompress: invalid block size %d", blockSize));
  std::int64_t done = 0;
  std::string buf(readBufferSize, '\0');
  const bool complete = applyPiece(ti, true, [&](const Parsed& t) {
    if (t.kind == 'E') return;
    if (t.kind == 'S') {
      Util::debug("rsynctoken", [&] { Util::msg("decompressing string (%d bytes)\n", t.length); });
      out.output(reinterpret_cast<const char*>(ti.array.data()) + t.dataPos, t.length);
      done += t.length;
      return;
    }
    Util::debug("rsynctoken", [&] {
      Util::msg("decompressing %d block(s) (sequence %d->%d)\n", t.count, t.index, t.index + t.count - 1);
    });
    old.seek(static_cast<std::int64_t>(t.index) * blockSize);
    std::int64_t left = static_cast<std::int64_t>(t.count) * blockSize;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, readBufferSize));
      const std::size_t got = old.input(buf.data(), want);
      // Writing made-up bytes would only be caught later by the fingerprint.
      if (got == 0)
        throw Util::Transient(Util::sprintf(
            "The old version of the file ended inside block %d during an rsync transfer", t.index));
      out.output(buf.data(), got);
      left -= static_cast<std::int64_t>(got);
    }
    done += static_cast<std::int64_t>(t.count) * blockSize;
  });
  progress(done);
  return complete;
}

}  // namespace Transfer
