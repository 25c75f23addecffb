// SPDX-License-Identifier: MIT
// Decoding again inside the deflate block that damage lies in, with that
// block's own codes: where the block began is followed while the data
// before the damage are decoded, and after the damage the decoding takes
// up the codes again where every decoding begun in the damaged stretch has
// fallen into step with one that runs on to the end of the stream.
#ifndef CHUNKCURE_SALVAGE_RESUME_H
#define CHUNKCURE_SALVAGE_RESUME_H

#include "salvage/salvage.h"

namespace chunkcure {

// After each call of the second inflater (Z_BLOCK): notes the stream bit
// of the block header it stopped at, if it stopped at one.
void salvage_note_block(struct salvage *s);

// With the data gathered (`rest`, its damaged spans, and s->block_bit):
// true when decoding can start again inside the block that the first
// damaged span lies in, after that span.  Then *start is the bit, and
// s->resume the state (that block's codes) the decoding starts in; the
// decoding from there runs to the end of the final block with `tail` bytes
// after it.  Work comes from *budget; scratch is allocated and freed here.
bool salvage_resume(struct salvage *s, std::size_t tail, std::uint64_t *start, std::uint64_t *budget);

// A start found by the search inside the first damaged span is trusted
// from there on when the decoding from before the span does not read a
// block header at that bit, and 16 KiB of data or more follow it: the
// decoding from before is the true one up to the damage, so a start before
// the damage is one it reads as well; a start inside the damage comes from
// damaged bits and does not decode validly that far to the end of the
// stream.  Returns the index of the first damaged span that
// the decoding from `start` must still treat as damaged.
std::size_t salvage_spans_after(struct salvage *s, std::uint64_t start, std::uint64_t *budget);

// With the decoding stopped (in `state`, a Huffman block's codes) just
// before the damaged span s->damaged[k]: true when it can take up the
// block's codes after that span (and those joined to it) at the bit
// resync_merge finds; in->bit is then that bit, and state->in_step the
// output count there, from which the bytes keep their distance to the
// stream's end.  With `report` the bit is counted in s->resync_points and
// named.
bool salvage_take_up(struct salvage *s, std::size_t k, struct resync_state *state, struct resync_input *in,
                     struct resync_output *out, std::uint64_t *budget, bool report);

}  // namespace chunkcure

#endif
