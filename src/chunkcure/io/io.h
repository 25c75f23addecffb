// SPDX-License-Identifier: MIT
// The byte layer: reads of the input counted and checked into the file's
// CRC register, re-reads of a chunk with its single-bit correction applied,
// writes to the output (a failure drops the output), and input positions.
#ifndef CHUNKCURE_IO_H
#define CHUNKCURE_IO_H

#include <cstdint>
#include <cstdio>

#include "records/records.h"

namespace chunkcure {

int read_byte(struct file *file);
unsigned int read_4(struct file *file, std::uint32_t *pu);
bool crc_read_many(struct file *file, std::uint32_t length);
int reread_byte(struct file *file);
// Re-reads up to n bytes; fewer only where a read failed, and the caller
// then meets that failure with reread_byte.
std::uint32_t reread_span(struct file *file, std::uint8_t *bytes, std::uint32_t n);
std::uint32_t reread_4(struct file *file);
void skip_12(struct file *file);
void write_byte(struct file *file, int b);
// Writes n bytes as write_byte does each: counted, and a failure drops the
// output.
void write_span(struct file *file, const std::uint8_t *bytes, std::uint32_t n);
void file_getpos(struct file *file, std::fpos_t *pos);
void file_setpos(struct file *file, const std::fpos_t *pos);
// getpos records the input's position, and its offset, as data_pos.
void getpos(struct file *file);
// An offset `delta` bytes from `at`, unless `at` is unknown.
inline std::uint64_t offset_from(std::uint64_t at, std::int64_t delta) {
  return at == NO_OFFSET ? NO_OFFSET : at + std::uint64_t(delta);
}
// The offset of the header of a chunk whose data start at `data_at`.
inline std::uint64_t header_offset(std::uint64_t data_at) {
  return offset_from(data_at, -std::int64_t(CHUNK_HEADER_BYTES));
}
// The input's byte offset now (NO_OFFSET if it cannot be told).
std::uint64_t input_offset(struct file *file);
// The input offset of byte `index` of the stream of the chunk record
// `chunk`: its data from the first byte, or with `idat` the data of the
// recorded chunks one after the other, each without its `prefix` bytes,
// the dropped repeat passed over; past the end, the end of the last data.
std::uint64_t stream_offset(const struct chunk *chunk, const struct IDAT *idat, std::uint64_t index);
// The input's position and single-bit correction, and the way back to them.
void mark_input(struct file *file, struct input_mark *mark);
void back_to_mark(struct file *file, const struct input_mark *mark);
void setpos(struct chunk *chunk);
// The file leaves the chunk it serves: the chunk record is released and its
// single-bit correction disarmed; leaving the IDAT stream (or a frame's)
// also releases the IDAT record and goes back among the chunks.
void leave_chunk(struct file *file);
void leave_idat(struct file *file);
// Passes from the end of an IDAT chunk's data over its CRC and the next
// header, and over the whole of a dropped repeat at `entry`, to the data of
// the IDAT chunk at `entry`; idat_gap is that distance.
long idat_gap(const struct IDAT *idat, const std::uint32_t *entry);
void skip_to_idat(struct file *file, struct IDAT *idat, const std::uint32_t *entry);

}  // namespace chunkcure

#endif
