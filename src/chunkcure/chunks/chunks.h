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
bool sync_stream(struct file *file);
bool process_chunk(struct file *file, std::uint32_t file_crc,
                  std::uint32_t next_length, std::uint32_t next_type);
bool skip_chunk_type(const struct global *global, std::uint32_t type);
bool process_zTXt_iCCP(struct file *file);
bool process_iTXt(struct file *file);
bool process_IDAT(struct file *file);
std::uint32_t rechunk_length(struct IDAT *idat);
bool calc_image_size(struct file *file);

}  // namespace chunkcure

#endif
