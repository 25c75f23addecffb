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
void getpos(struct file *file);
// The input's position and single-bit correction, and the way back to them.
void mark_input(struct file *file, struct input_mark *mark);
void back_to_mark(struct file *file, const struct input_mark *mark);
void setpos(struct chunk *chunk);
// Passes from the end of an IDAT chunk's data over its CRC and the next
// header, and over the whole of a dropped repeat at `entry`, to the data of
// the IDAT chunk at `entry`; idat_gap is that distance.
long idat_gap(const struct IDAT *idat, const std::uint32_t *entry);
void skip_to_idat(struct file *file, struct IDAT *idat, const std::uint32_t *entry);

}  // namespace chunkcure

#endif
