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
// The search for the end of the chunk being read; `idat_data_read` says that
// its data were all there, as for an IDAT chunk cut inside its CRC.
bool sync_stream(struct file *file, bool idat_data_read);
bool process_chunk(struct file *file, std::uint32_t file_crc,
                  std::uint32_t next_length, std::uint32_t next_type);
bool skip_chunk_type(const struct global *global, std::uint32_t type);
bool process_zTXt_iCCP(struct file *file);
bool process_iTXt(struct file *file);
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
