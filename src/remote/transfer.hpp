// Transfer: file contents as a stream of tokens, sent whole (generic
// transmission) or against the target's old version (the rsync method).
//
// Tokens, byte by byte (integers unsigned, little-endian):
//   'S' length (2 bytes, 1..65497) data   literal bytes
//   'B' index (3 bytes) count (1 byte)    blocks index .. index + count - 1
//                                         of the target's old file
//   'E'                                   end of file; nothing follows
// The sender gathers tokens in a 65,500-byte queue and hands each filled
// queue to a transmit function as one TransferInstruction; no token is
// ever split between two of them.  The receiver applies each piece as it
// arrives.
//
// The receiving side trusts nothing in a piece: a piece whose bounds, token
// bytes or lengths are not well formed, or that is longer than a sender's
// queue (queueSize), raises Util::Transient ("Corrupt file transfer data:
// ...") before anything of it is written.  Checking a piece stores nothing.
// Channel errors and failures of the transmit promise pass through
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "lwt/lwt.hpp"
#include "support/bytearray.hpp"
#include "support/codec.hpp"
#include "system/system.hpp"

namespace Transfer {

// Bytes offset .. offset + length - 1 of the array, a whole number of
// tokens.  The sender always produces offset 0 and length 1 .. 65,500.
using TransferInstruction = Bytearray::Slice;

// Passes a piece on; the queue's buffer is reused as soon as the promise
// resolves, so the bytes must be copied or written by then.
using TransmitFn = std::function<Lwt::Promise<Lwt::Unit>(TransferInstruction)>;
// Told how many bytes of the file the piece just handled stood for.
using ProgressFn = std::function<void(std::int64_t)>;

constexpr std::size_t queueSize = 65500;
constexpr std::size_t maxLiteral = queueSize - 3;  // 65,497

// ------------------------------------------------------------ integer fields

// Writes v at a[pos] in 1, 2 or 3 little-endian bytes.  A value outside
// the field, or a position outside the array, is Util::Fatal (an internal
// error: the queue never asks for one).
void encodeInt1(const Bytearray& a, std::size_t pos, std::uint32_t v);
void encodeInt2(const Bytearray& a, std::size_t pos, std::uint32_t v);
void encodeInt3(const Bytearray& a, std::size_t pos, std::uint32_t v);
// The field at a[pos]; the caller has checked that it lies inside.
std::uint32_t decodeInt1(const Bytearray& a, std::size_t pos);
std::uint32_t decodeInt2(const Bytearray& a, std::size_t pos);
std::uint32_t decodeInt3(const Bytearray& a, std::size_t pos);

// ------------------------------------------------------------ the token queue

struct Literal {        // bytes offset .. offset + length - 1 of data
  Bytearray data;       // kept unchanged until queueToken resolves
  std::size_t offset = 0;
  std::size_t length = 0;
};
struct Block {
  std::uint32_t index = 0;  // below 2^24
};
struct Eof {};
using Token = std::variant<Literal, Block, Eof>;

struct TokenQueue {
  struct Nothing {};
  struct LiteralRun {  // the last token is 'S' with this length
    std::size_t length;
  };
  struct BlockRun {  // the last token is 'B'; this index would continue it
    std::uint32_t next;
  };
  Bytearray data;  // exactly queueSize bytes, allocated once
  std::variant<Nothing, LiteralRun, BlockRun> previous;
  std::size_t pos = 0;
  std::int64_t progress = 0;  // file bytes the queued tokens stand for
  std::int64_t blockSize = 0;
};
using Queue = std::shared_ptr<TokenQueue>;

// An empty queue for blocks of the given size (0: generic transmission).
Queue makeQueue(std::int64_t blockSize);

// Adds one token, merging literal data into the last 'S' token and blocks
// into the last run (up to 255) where it can; flushes first when the token
// does not fit.  Empty literal data is ignored.  Start the next call only
// after this promise resolved.
Lwt::Promise<Lwt::Unit> queueToken(Queue q, ProgressFn progress, TransmitFn transmit, Token token);

// When cond holds and the queue is not empty: transmits (data, 0, pos),
// then reports progress and empties the queue.  Otherwise resolves at once.
Lwt::Promise<Lwt::Unit> flushQueue(Queue q, ProgressFn progress, TransmitFn transmit, bool cond);

// ------------------------------------------------------------ generic transmission

// Reads until length bytes are in buf[offset ..] or the input ends; the
// count returned is short only at the end of input.  InvalidArgument
// "Transfer.reallyRead" when the range is not inside buf.
std::size_t reallyRead(System::in_channel& in, const Bytearray& buf, std::size_t offset, std::size_t length);

// Sends up to length bytes of the file as literal data, then the end token.
Lwt::Promise<Lwt::Unit> send(System::in_chan in, std::int64_t length, ProgressFn progress, TransmitFn transmit);

// Writes the literal data of one piece; true once the end token is reached
// (nothing after it is looked at), false when more pieces are expected.
// A block run is not valid here.
bool receive(System::out_channel& out, const ProgressFn& progress, const TransferInstruction& ti);

// ------------------------------------------------------------ the rsync method

// Signatures of the old file's full blocks, made on the target.  Block i is
// bytes i * blockSize .. (i + 1) * blockSize - 1 of the old file; its weak
// checksum (31 bits, bit 31 repeating bit 30) is weakChecksums[i] and its
// strong checksum is strongChecksums[i * checksumSize ..] (a prefix of MD5).
struct RsyncSignatures {
  std::int32_t blockSize = 0;
  std::int32_t numBlocks = 0;
  std::int32_t checksumSize = 0;
  std::vector<std::int32_t> weakChecksums;
  std::string strongChecksums;
};
ZINTRA_CODEC_FIELDS(RsyncSignatures, blockSize, numBlocks, checksumSize, weakChecksums, strongChecksums)

// Whether a file of this size is worth the rsync method (more than 700 bytes).
bool aboveRsyncThreshold(std::int64_t size);

struct Sizes {
  std::int64_t blockSize;
  std::int64_t blockCount;
  int checksumSize;
};
// Block size, block count and strong checksum size for these lengths.
Sizes sizes(std::int64_t newLength, std::int64_t oldLength);

// Bytes the signatures of the old file take: count * (k + 4).
std::int64_t memoryFootprint(std::int64_t newLength, std::int64_t oldLength);

// What preprocessing made of the old file.
struct Preprocessed {
  RsyncSignatures signatures;
  std::int64_t blockSize = 0;
};

// Reads the old file from its start and signs its full blocks.  The
// channel belongs to the operation until the promise settles: it is read,
// and the blocks signed, on the work pool, the next chunk read while the
// ones before it are signed.  Channel errors fail the promise unchanged.
Lwt::Promise<Preprocessed> rsyncPreprocess(System::in_chan old, std::int64_t newLength, std::int64_t oldLength);

// Encodes at most newLength bytes of the new file as tokens against the
// signatures and resolves after the last flush.  Signatures that do not
// hold together (they come from the peer) fail with Util::Transient before
// anything is read or sent.
Lwt::Promise<Lwt::Unit> rsyncCompress(RsyncSignatures sigs, System::in_chan in, std::int64_t newLength,
                                      ProgressFn progress, TransmitFn transmit);

// Applies one piece: literal data is written, block runs are copied from
// the old file (blockSize being the one preprocessing returned).  True once
// the end token is seen.  A run reaching past the end of the old file is
// Util::Transient: the old file changed or the stream is corrupt.
bool rsyncDecompress(std::int64_t blockSize, System::in_channel& old, System::out_channel& out,
                     const ProgressFn& progress, const TransferInstruction& ti);

}  // namespace Transfer
