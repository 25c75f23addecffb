// SPDX-License-Identifier: MIT
// The iTXt length repair filter: copies a PNG stream and corrects the length
// field of every iTXt chunk.  The corrected length is the smallest one, not
// below the stored length, at which the four bytes after the data equal the
// CRC-32 of the chunk type and data.  Every other chunk is copied unchanged,
// and the copy ends after IEND.
#ifndef LENCURE_FILTER_H
#define LENCURE_FILTER_H

#include <cstddef>
#include <cstdio>

namespace lencure {

// The most bytes an iTXt chunk may take in the filter's buffer, header and
// CRC included.  A longer iTXt chunk is streamed through unchanged, like any
// other chunk; a length search that reaches the limit gives up and passes
// the chunk on as it was stored, and the bytes after its stored length are
// read again as the chunks that follow.  The searches of a run read at most
// the limit plus twice the input in all, so that no input makes them slow.
constexpr std::size_t ITXT_LIMIT = std::size_t(8) << 20;

// What a run found in its input: bits of filter_result::findings.  They are
// the program's exit status bits for them.
enum finding : unsigned int {
  FOUND_REPAIRED = 0x04,   // an iTXt chunk's length was corrected
  FOUND_CUT = 0x08,        // the input ends before IEND: inside a chunk, or with no IEND
  FOUND_NOT_PNG = 0x10,    // the input does not start with a PNG signature (or is empty)
  FOUND_UNMATCHED = 0x20   // an iTXt chunk's CRC matched at no length: copied as stored
};

// How a run went: the errno of the first failed read of `in` and of the
// first failed write or flush of `out`, 0 when that stream stayed sound (EIO
// when the C library set no errno); what it found, with the input offset of
// the first iTXt chunk whose CRC matched at no length.
struct filter_result {
  int read_error;
  int write_error;
  unsigned int findings;
  unsigned long long unmatched_at;
};

// Filters `in` to `out`, byte by byte through the buffered streams, and
// flushes `out` at the end; neither stream is closed.  `itxt_limit` (at
// least 16) bounds the buffer as ITXT_LIMIT does for the program.
filter_result filter(std::FILE *in, std::FILE *out, std::size_t itxt_limit = ITXT_LIMIT);

}  // namespace lencure

#endif
