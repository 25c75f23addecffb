// SPDX-License-Identifier: MIT
// The salvage's rows after damage inside the image data: the IDAT data past
// the damage are gathered, decoded again from where deflate can start anew,
// and the rows that come back exactly are written in place of fill.
#ifndef CHUNKCURE_SALVAGE_RECOVER_H
#define CHUNKCURE_SALVAGE_RECOVER_H

#include "salvage/salvage.h"

namespace chunkcure {

// Writes every row of the copy after those written so far: the rows decoded
// again exactly after the damage at s->resync_at, and fill for the others; counts
// them in rows_recovered and rows_filled.  Called from the writer's frame
// (a writer error jumps through it); a failure of its own allocations only
// leaves more rows filled.  s->prior holds the row written last.
void salvage_recover(struct salvage *s);

// Follows the IDAT data handed to the reader (`n` bytes of the stream as
// served), keeping the last 32 KiB of the filtered bytes they give.
void salvage_track(struct salvage *s, const std::uint8_t *data, std::size_t n);

// Frees what the two functions above allocated.
void salvage_recover_end(struct salvage *s);

// Writes the fill row as the next row of the copy.  Fill is compressed like
// every other row, so a header that claims far more rows than the input
// holds would cost minutes of it: the rows not decoded may have the file's
// bound of fill (a base and a share per input byte), and past it the
// salvage fails with a message (a jump back to write_copy in salvage_run).
void salvage_write_fill(struct salvage *s);

// One line on standard error with --errors: "<file>: salvage: <what><detail>".
void salvage_message(struct salvage *s, const char *what, const char *detail);

}  // namespace chunkcure

#endif
