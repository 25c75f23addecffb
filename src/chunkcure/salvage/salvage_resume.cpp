// SPDX-License-Identifier: MIT
// A new start inside a damaged chunk.
//
//   note     the second inflater stops at every block boundary (Z_BLOCK);
//            the bit of the header after it is kept.  The gathering
//            (salvage_recover.cpp) then reads the IDAT data from that
//            header on, so `rest` holds the start of the block the damage
//            lies in (s->block_bit).
//   check    from that header the data are decoded again, block by block,
//            up to the start found: the decoding is the true one up to the
//            first damaged bit, so it reads every true block header before
//            the damage.  A start it does not read as a header lies in the
//            damage or after it; one in the damage, from damaged bits,
//            does not decode validly over 16 KiB to the stream's end.
//
// Where inside a chunk whose CRC failed the damage lies is not known: the
// decoding over it goes on validly but out of step, and Huffman codes fall
// back into step by themselves, so nothing decoded from the chunk before a
// start checked this way is trusted.
#include "salvage/salvage_resume.h"

#include "salvage/resync.h"

namespace chunkcure {

namespace {

// Data after a start inside a damaged span for it to be trusted, at least.
constexpr std::size_t TRUST_AFTER = 16384;

// The decoding from s->block_bit: true when it reads a block header at
// bit `start`.
bool reads_header_at(struct salvage *s, std::uint64_t start, std::uint64_t *budget) {
  resync_input in = {s->rest, s->rest_size, s->block_bit, nullptr, 0};
  resync_output counted = {nullptr, nullptr, 0, ~std::size_t(0) >> 1, 0, 0, 0, false};
  resync_state state;
  resync_state_init(&state);
  state.pause = true;
  while (resync_inflate(&state, &in, &counted, budget) == RESYNC_BLOCK) {
    if (state.block_at == start) return true;
    if (state.block_at > start) return false;
  }
  return false;
}

}  // namespace

void salvage_note_block(struct salvage *s) {
  const int type = s->history.data_type;
  if ((type & 128) == 0 || (type & 64) != 0) return;
  s->block_seen = true;
  s->block_stream_bit = std::uint64_t(s->history.total_in) * 8 - unsigned(type & 7);
}

std::size_t salvage_spans_after(struct salvage *s, std::uint64_t start, std::uint64_t *budget) {
  std::size_t first = 0;
  while (first < s->damaged_count && s->damaged[first].to <= start) ++first;
  if (first == 0 && s->damaged_count > 0 && s->damaged[0].from <= start &&
      s->rest_size - start / 8 >= TRUST_AFTER && s->block_bit < start && !reads_header_at(s, start, budget))
    first = 1;
  return first;
}

}  // namespace chunkcure
