// SPDX-License-Identifier: MIT
// A new start inside a chunk whose CRC failed: where the deflate block the
// damage lies in began is followed while the data before the damage are
// decoded, so that the decoding from there can show whether a start found
// inside the damaged chunk lies before the damage or after it.
#ifndef CHUNKCURE_SALVAGE_RESUME_H
#define CHUNKCURE_SALVAGE_RESUME_H

#include "salvage/salvage.h"

namespace chunkcure {

// After each call of the second inflater (Z_BLOCK): notes the stream bit
// of the block header it stopped at, if it stopped at one.
void salvage_note_block(struct salvage *s);

// The index of the first damaged span that the decoding from bit `start`
// of `rest` must treat as damaged.  A start found by the search inside the
// first damaged span is trusted from there on when the decoding from the
// block header before the span (s->block_bit) does not read a block header
// at that bit, and 16 KiB of data or more follow it: that decoding is the
// true one up to the damage, so a start before the damage is one it reads
// as well; a start inside the damage comes from damaged bits and does not
// decode validly that far to the end of the stream.  Work from *budget.
std::size_t salvage_spans_after(struct salvage *s, std::uint64_t start, std::uint64_t *budget);

}  // namespace chunkcure

#endif
