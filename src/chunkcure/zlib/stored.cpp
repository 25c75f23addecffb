// SPDX-License-Identifier: MIT
// The stored copy of a sound IDAT stream (struct stored, records.h): its
// buffer, and the bytes the analysis inflates put in place among the stored
// block headers.
//
// Layout of `bytes`: the chunk header (8), the zlib header (2), then block
// k's header (5) and up to STORED_BLOCK_MAX image bytes for each block, the
// Adler-32 (4) and the CRC (4).
#include <cstdlib>
#include <cstring>

#include "zlib/zlib.h"

namespace chunkcure {

// Stored blocks that hold `image` bytes (at least one, for an empty stream).
static std::uint64_t stored_blocks(std::uint64_t image) {
  return image == 0 ? 1 : (image + STORED_BLOCK_MAX - 1) / STORED_BLOCK_MAX;
}

std::size_t stored_offset(std::uint64_t index) {
  const std::uint64_t block = index / STORED_BLOCK_MAX;
  return std::size_t(CHUNK_HEADER_BYTES + 2 + (block + 1) * STORED_BLOCK_HEADER + index);
}

// Bytes of the buffer for an image of `image` filtered bytes.
static std::size_t stored_size(std::uint64_t image) {
  return std::size_t(CHUNK_HEADER_BYTES + 2 + stored_blocks(image) * STORED_BLOCK_HEADER + image + 4 +
                     CHUNK_CRC_BYTES);
}

void stored_init(struct stored *s, std::uint64_t image) {
  clear(s);
  s->state = STORED_DROPPED;
  s->bytes = nullptr;
  s->size = 0;
  s->image = image;
  s->filled = 0;
  s->ends_last = false;
  s->adler = 0;
  s->header[0] = s->header[1] = 0;
  s->served = 0;
  s->adler_unchecked = false;
  if (image > STORED_MAX) return;
  s->size = stored_size(image);
  s->bytes = static_cast<std::uint8_t *>(std::malloc(s->size));
  if (s->bytes != nullptr) s->state = STORED_CAPTURING;
}

void stored_put(struct stored *s, const std::uint8_t *bytes, std::uint32_t n) {
  if (s->state != STORED_CAPTURING) return;
  if (n > s->image - s->filled) {
    stored_drop(s);  // more than the image holds: served as it is
    return;
  }
  while (n > 0) {
    // Up to the end of the block the next byte falls in.
    const std::uint32_t in_block = std::uint32_t(s->filled % STORED_BLOCK_MAX);
    std::uint32_t part = STORED_BLOCK_MAX - in_block;
    if (part > n) part = n;
    std::memcpy(s->bytes + stored_offset(s->filled), bytes, part);
    s->filled += part;
    bytes += part;
    n -= part;
  }
}

void stored_drop(struct stored *s) {
  std::free(s->bytes);
  s->bytes = nullptr;
  s->state = STORED_DROPPED;
}

void stored_end(struct stored *s) {
  std::free(s->bytes);
  clear(s);
  s->bytes = nullptr;
  s->state = STORED_DROPPED;
}

}  // namespace chunkcure
