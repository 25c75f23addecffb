// SPDX-License-Identifier: MIT
// The chunk reader: each chunk read and its length judged (asking the
// repairs where it is wrong), the decision on each chunk, IDAT tracking and
// re-chunking, and the IHDR's image size.
#ifndef CHUNKCURE_CHUNKS_H
#define CHUNKCURE_CHUNKS_H

#include <cstdint>

#include "records/records.h"

namespace chunkcure {

void read_chunk(struct file *file);
bool skip_chunk_type(const struct global *global, std::uint32_t type);
bool process_IDAT(struct file *file);
// The recorded stream checked (a stop when it fails) and its inflated size
// judged: the image's bytes for IDAT, the frame's for fdAT.
void check_stream(struct file *file);
// After the IDAT stream's check: a copy chunked anew is noted, and the
// stream must inflate to at least the image's bytes (more is a message,
// fewer stop the file).
void idat_checked(struct file *file);
// The checked stream set up to be served from its first chunk.
void serve_stream(struct file *file);

// The analysis of a sound IDAT stream on a second thread (ahead.cpp; the
// states are in records.h).
// At the first byte served: whether this file may use it; the bytes served
// before the image data are then kept.
void ahead_begin(struct file *file);
// Keeps n bytes just served, while the bytes are kept.
void ahead_keep(struct file *file, const std::uint8_t *bytes, std::size_t n);
// At the stream's check (the input at its first byte): true when the
// thread was started, the records kept and file->settle set, so that the
// stream is served at once; false when the check is to run now.
bool idat_ahead(struct file *file);
// After the jump of a restart: the records put back as they were kept and
// the copy cut back to its length then; libpng is next served the kept
// bytes again, then the stream checked (ahead_resume).
void ahead_rewind(struct file *file);
// At the kept bytes' end after a restart: the stream checked as without the
// thread and set up to be served.
void ahead_resume(struct file *file);
// The data length of the next output IDAT chunk, or RECHUNK_END when the
// stream has been served.
constexpr std::uint32_t RECHUNK_END = ~std::uint32_t(0);
std::uint32_t rechunk_length(struct IDAT *idat);
// The IHDR's fields checked (a stop names the first that is wrong) and the
// bytes the image data must inflate to set in `image_bytes`.
void calc_image_size(struct file *file);
// Bits of one pixel of the file's IHDR (0 for a colour type PNG lacks).
unsigned int pixel_bits(const struct file *file);

// The stored copy of a sound IDAT stream (stored.cpp; struct stored in
// records.h).  Before the stream's check: a copy is set up for the
// analysis to fill when nothing so far rules it out.  After the check: the
// copy made ready when the stream is sound and every filter byte valid,
// else dropped.
void stored_begin(struct file *file);
void stored_make(struct file *file);

}  // namespace chunkcure

#endif
