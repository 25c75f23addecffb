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
// The data length of the next output IDAT chunk, or RECHUNK_END when the
// stream has been served.
constexpr std::uint32_t RECHUNK_END = ~std::uint32_t(0);
std::uint32_t rechunk_length(struct IDAT *idat);
// The IHDR's fields checked (a stop names the first that is wrong) and the
// bytes the image data must inflate to set in `image_bytes`.
void calc_image_size(struct file *file);

}  // namespace chunkcure

#endif
