// SPDX-License-Identifier: MIT
// Animated PNG: the acTL, fcTL and fdAT chunks; and the trace of the colour
// chunks the same edition of PNG brought.  The record (records.h) is
// what the file's chunk stream has said of its animation so far; the
// operations are the checks that chunk processing, the repairs and the read
// callback make of it.
//
// A frame's image data (its fdAT chunks) is one zlib stream after each
// chunk's 4-byte sequence number.  It is recorded, checked and served as the
// IDAT stream is (the IDAT record's `prefix` is 4), except that it is never
// re-chunked, and its size and filter bytes are checked here, since libpng
// decodes only the default image.
#ifndef CHUNKCURE_ANIMATION_H
#define CHUNKCURE_ANIMATION_H

#include <cstdint>

#include "records/records.h"

namespace chunkcure {

// True for acTL, fcTL and fdAT.
bool animation_type(std::uint32_t type);
// A kept acTL or fcTL chunk, the chunk in use, is read and checked; the IEND
// chunk closes the checks.
void animation_chunk(struct file *file, std::uint32_t type);
// The first fdAT chunk of a frame is about to be recorded.
void frame_start(struct file *file);
// A frame's stream decoded: its size and the filter type of every row are
// checked against the frame's fcTL; the file stops when they do not fit.
void frame_check(struct file *file);
// The expected bytes of a frame's stream, or the largest value when no
// fcTL gave its size.
std::uint64_t frame_bytes(const struct file *file);
// A bad CRC of an animation chunk, `corrected` when a flipped data bit
// explains it: unless one flipped bit of the stored CRC does, the chunk's
// sequence number is in doubt.
void animation_bad_crc(struct file *file, std::uint32_t file_crc, bool corrected);
// At -vv, what a kept cICP, mDCV or cLLI chunk (the chunk in use) says.
void trace_colour_chunk(struct file *file, std::uint32_t type);
// The n bytes served next of an acTL, fcTL or fdAT chunk's data, from data
// byte `offset` of the output chunk: its sequence number (or frame count)
// is checked and, where that is certain, rewritten.
void sequence_span(struct file *file, struct chunk *chunk, std::uint8_t *bytes, std::uint32_t n,
                   std::uint32_t offset);

}  // namespace chunkcure

#endif
