// SPDX-License-Identifier: MIT
// Decoding deflate data again after damage: a raw-deflate decoder that can
// start at any bit with the window before it unknown, and the search for the
// bit where decoding can start again.
//
// zlib cannot start a stream at an arbitrary bit, nor go on when a
// back-reference reaches into history it never saw, so the part of a damaged
// stream after the damage is decoded here.  Every output byte is either known
// (its value decoded from the data) or unknown (copied, directly or through
// other copies, from the lost window before the start).
//
// The functions depend only on their arguments: no I/O, no allocation.
#ifndef CHUNKCURE_RESYNC_H
#define CHUNKCURE_RESYNC_H

#include <cstddef>
#include <cstdint>

namespace chunkcure {

// Output decoded at once into the caller's buffers, at most; a trial is
// accepted once it has produced this much without an invalid code.
constexpr std::size_t RESYNC_ACCEPT = 32768;
// The deflate window: history further back is never referred to.
constexpr std::size_t RESYNC_WINDOW = 32768;
// Longest single copy; output buffers need this much room past their limit.
constexpr std::size_t RESYNC_SLACK = 258;

// How a decoding ended.
enum resync_result : int {
  RESYNC_END = 0,      // the final block ended; `bit` is just after it
  RESYNC_CUT = 1,      // the data ended inside a block
  RESYNC_INVALID = 2,  // an invalid block header or code, or a reference before the start
                       // of known history
  RESYNC_FULL = 3,     // the output reached its limit (the block goes on)
  RESYNC_BUDGET = 4,   // the work budget ran out
  RESYNC_BLOCK = 5     // a block header was read, with `pause` set: decoding resumes in it
};

// A stretch of the compressed data, in bits, that may be damaged.
struct resync_span {
  std::uint64_t from, to;
};

// The compressed data and the bit the decoder stands at (bit 0 is the low
// bit of data[0], as deflate packs them).  Bytes decoded from a code that
// reaches into one of the `suspect` spans (sorted, not overlapping) are
// given as unknown, and so are all after them up to the first stored or
// dynamic block header wholly after the span: decoding over damage can go
// on validly but out of step, and only a block header whose check held
// shows that it is back in step.
struct resync_input {
  const std::uint8_t *data;
  std::size_t size;
  std::uint64_t bit;
  const struct resync_span *suspect;
  std::size_t suspect_count;
};

// The decoded bytes: value[i] is meaningful only where known[i] is 1.
// `length` grows up to `limit` (the buffers hold limit + RESYNC_SLACK).
// `slide` > 0 lets the output run past `limit`: the oldest `slide` bytes are
// then dropped (counted in `dropped`), keeping at least a window behind.
// `history_known`: the decoding began at the start of the stream, so a
// reference before the first byte is invalid rather than unknown.
struct resync_output {
  std::uint8_t *value;
  std::uint8_t *known;
  std::size_t length;
  std::size_t limit;
  std::size_t slide;
  std::uint64_t dropped;
  std::uint64_t unknown;  // unknown bytes produced
  bool history_known;
};

// The state of one decoding that can be resumed: the block being decoded
// (its kind, and for a stored block the bytes left; for a Huffman block its
// codes) and whether it is the final one.
//
// A code set: canonical counts and symbols, and a table indexed by the next
// RESYNC_FAST_BITS bits of the data giving the symbol and length of every
// code that short (0: a longer code, or none).
constexpr unsigned int RESYNC_FAST_BITS = 9;
struct resync_huffman {
  std::uint16_t count[16];    // codes of each length
  std::uint16_t symbol[320];  // symbols ordered by code
  std::uint16_t fast[1U << RESYNC_FAST_BITS];  // symbol << 4 | length
};
enum resync_block : int { RESYNC_HEADER = 0, RESYNC_STORED = 1, RESYNC_CODES = 2 };
// `span`: the suspect span met next, or being decoded over when `suspect`.
// `memo`: set by the search for its trials only.
// `in_step`: the output count (dropped bytes included) from which decoding
// has been in step since the last suspect span: the length of what was
// decoded over damage is not known, so only the bytes from here on keep
// their distance from the end of the stream.
// `fixed`: the block uses the fixed codes (shared, not held in the state).
struct resync_state {
  resync_block block;
  bool final;
  bool fixed;
  std::uint32_t stored_left;
  struct resync_huffman lencode, distcode;
  std::size_t span;
  bool suspect;
  std::uint64_t in_step;
  struct resync_memo *memo;  // the search's record of failed trials, or null
  bool pause;                // return RESYNC_BLOCK after each block header
  std::uint64_t block_at;    // the bit the block header read last began at
};

// Sets the state to expect a block header.
void resync_state_init(struct resync_state *state);

// Decodes from in->bit on, block after block, into `out`, until one of the
// ends above; one unit of `budget` is spent per code or stored byte and the
// decoding ends with RESYNC_BUDGET when none is left.  On return in->bit
// stands where the decoding stopped (after the last whole code).
resync_result resync_inflate(struct resync_state *state, struct resync_input *in,
                             struct resync_output *out, std::uint64_t *budget);

// The rows the decoded bytes must fit: `stride` is one plus the bytes of a
// row (every `stride`-th byte is a filter type, 0 to 4); 0 when the rows are
// of several sizes (an interlaced image) and only the placement checks them.
// `scratch` has room for `stride` flags.
struct resync_rows {
  std::size_t stride;
  std::uint8_t *scratch;
};

// True when some alignment of the `length` bytes of `out` puts a filter type
// of 0 to 4 at every row start whose byte is known.
bool resync_rows_fit(const struct resync_output *out, const struct resync_rows *rows);

// Finds the first bit from in->bit on where a block header starts a
// decoding that runs validly for RESYNC_ACCEPT bytes, or to the end of the
// final block with exactly `tail` bytes of the data left after it (the
// zlib check value), with the bytes fitting `rows`.  Each bit position is
// tried once and its trial stops at the first invalid code.  On success
// in->bit is the start found, and true is returned; `trial` is scratch
// output of RESYNC_ACCEPT + RESYNC_SLACK bytes.  False when the data end
// first, or when the budget runs out (then *budget is 0).
bool resync_find(struct resync_input *in, std::size_t tail, const struct resync_rows *rows,
                 struct resync_output *trial, struct resync_state *state, std::uint64_t *budget);

// Decoding again inside the block the damage lies in, with its own codes.
// (The salvage does not use it: where the damage hides the header of a new
// block, the codes before it decode the new block nearly in step when the
// two blocks' codes are alike, and the trunk then runs on to the end with
// wrong bytes; nothing in the data tells that case apart.)
// Huffman codes synchronise themselves: decodings begun at different bits
// of the same block soon stand at the same code and then decode alike.
// Starting from each bit of `from` to `to` in turn, with the codes of
// `codes` (a Huffman block, as decoding stood in it before the damage),
// resync_merge decodes until the decoding reaches a code that the decoding
// from `to` (the trunk) also starts at.  The true decoding begins at some
// code start in that range when the damage ends before `to` minus the
// longest code, so once every decoding has joined the trunk, the trunk is
// the true decoding from the last bit where one joined it.  True (with
// *join that bit) when every start joins the trunk within
// RESYNC_MERGE_MARGIN bits after `to` (decodings that meet an invalid code
// first are not true ones and are left out; one that ends its block first
// may be, and fails the check), and the trunk decodes on to the end of the
// final block with exactly `tail` bytes of the data left.  `map` is
// scratch of two bitmaps of resync_merge_map(from, to) bytes.  Work: at
// most one code for each bit of the range, plus the trunk to the end, each
// from *budget.
// `in->suspect`: damage after the range; the trunk must then reach it
// validly after RESYNC_TRUNK_NEAR bytes instead of the end (the caller's
// decoding over that damage must still reach the end).  A trunk that fails
// is begun again at the next bit, up to RESYNC_TRUNK_TRIES times.
constexpr std::uint64_t RESYNC_MERGE_MARGIN = 1 << 16;
constexpr std::size_t RESYNC_TRUNK_NEAR = 4096;
constexpr std::uint64_t RESYNC_TRUNK_TRIES = 64;
std::size_t resync_merge_map(std::uint64_t from, std::uint64_t to);
bool resync_merge(const struct resync_input *in, const struct resync_state *codes, std::uint64_t from,
                  std::uint64_t to, std::size_t tail, std::uint8_t *map, std::uint64_t *join,
                  std::uint64_t *budget);

// True when the decoding ended at the end of the final block with exactly
// `tail` bytes of data left after the byte it ends in.
bool resync_ends_stream(const struct resync_input *in, std::size_t tail);

}  // namespace chunkcure

#endif
