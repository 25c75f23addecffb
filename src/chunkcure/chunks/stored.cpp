// SPDX-License-Identifier: MIT
// Which IDAT streams libpng is served as a stored copy of the bytes their
// analysis inflated (struct stored in records.h, its buffer in
// zlib/stored.cpp, its serving in serve/callback.cpp), and the making of
// the chunk that holds it.
#include "chunks/chunks.h"
#include "zlib/zlib.h"

namespace chunkcure {

namespace {

// True when nothing so far rules a stored copy out: the stream is the
// image's, nothing in it or before it was repaired or is to be changed, no
// option changes or traces its serving, libpng would be served it at once
// (not by the analysis thread, nor again after a restart), the input is
// held in memory, and a copy goes to a file that is only kept whole.
bool may_store(const struct file *file) {
  const struct global *global = file->global;
  if (!global->stored || global->reference || global->verbose > 0 || global->optimize ||
      global->idat_max != 0)
    return false;
  const struct IDAT *idat = file->idat;
  const struct chunk *chunk = file->chunk;
  if (chunk->chunk_type != png_IDAT || idat->prefix != 0 || idat->repeat != nullptr ||
      chunk->patch_mask != 0 || file->patch_mask != 0)
    return false;
  if (file->status_code != 0 || file->end_missing || file->ahead != nullptr || file->settle != nullptr)
    return false;
  if (file->memory.bytes == nullptr) return false;
  return file->out == nullptr || file->out_temp || file->out_stdout;
}

// True when every row of the image starts with a filter type libpng
// decodes (0 to 4), so that libpng stops on no row of it.
bool filters_valid(const struct file *file, const struct stored *s) {
  const std::uint64_t bits = pixel_bits(file);
  const bool interlaced = file->interlace_method == 1;
  std::uint64_t at = 0;
  for (unsigned int pass = 0; pass < (interlaced ? 7U : 1U); ++pass) {
    const std::uint32_t columns = interlaced ? adam7_columns(file->width, pass) : file->width;
    const std::uint32_t rows = interlaced ? adam7_rows(file->height, pass) : file->height;
    if (columns == 0) continue;
    const std::uint64_t row = (columns * bits + 7) / 8 + 1;
    for (std::uint32_t y = 0; y < rows; ++y, at += row) {
      if (at >= s->image || s->bytes[stored_offset(at)] > 4) return false;
    }
  }
  return at == s->image;
}

// The IDAT data bytes of the input's chunks.
std::uint64_t input_data_bytes(const struct IDAT *idat) {
  std::uint64_t sum = 0;
  IDAT_cursor c = IDAT_first(idat);
  for (bool more = c.block->count > 0; more; more = IDAT_next(idat, &c)) sum += IDAT_at(c);
  return sum;
}

// The chunk around the image bytes: its header, the zlib header, each
// block's header, the Adler-32 and the CRC.
void frame_chunk(struct stored *s) {
  const std::uint32_t length = std::uint32_t(s->size - CHUNK_FRAME_BYTES);
  put_be32(s->bytes, length);
  put_be32(s->bytes + 4, png_IDAT);
  s->bytes[CHUNK_HEADER_BYTES] = s->header[0];
  s->bytes[CHUNK_HEADER_BYTES + 1] = s->header[1];
  std::uint64_t start = 0;
  do {
    std::uint64_t n = s->image - start;
    const bool last = n <= STORED_BLOCK_MAX;
    if (!last) n = STORED_BLOCK_MAX;
    std::uint8_t *h = s->bytes + stored_offset(start) - STORED_BLOCK_HEADER;
    h[0] = last ? 1 : 0;  // BFINAL, BTYPE 00: stored
    h[1] = std::uint8_t(n);
    h[2] = std::uint8_t(n >> 8);
    h[3] = std::uint8_t(~n);
    h[4] = std::uint8_t(~n >> 8);
    start += n;
  } while (start < s->image);
  put_be32(s->bytes + s->size - CHUNK_CRC_BYTES - 4, s->adler);
  const std::uint32_t crc = crc_span(crc_init_4(png_IDAT), s->bytes + CHUNK_HEADER_BYTES, length);
  put_be32(s->bytes + s->size - CHUNK_CRC_BYTES, ~crc);
}

}  // namespace

void stored_begin(struct file *file) {
  // One stored copy a file, of its first IDAT stream.
  if (file->stored != nullptr || !may_store(file)) return;
  const std::uint64_t image = uarb_value(&file->image_bytes);
  if (image > STORED_MAX) return;
  file->alloc(file, ALLOC_STORED);
  stored_init(file->stored, image);
}

void stored_make(struct file *file) {
  struct stored *s = file->stored;
  if (s == nullptr || s->state != STORED_CAPTURING) return;
  const struct chunk *chunk = file->chunk;
  // The stream as the analysis found it: decoded in bulk to exactly the
  // image's bytes, ending with the last chunk's data, nothing rewritten;
  // no chunk of the input longer than the stored one (libpng judges each
  // chunk's length as it comes); every row's filter byte valid.
  const bool sound = s->filled == s->image && s->ends_last && file->status_code == 0 &&
                     chunk->rewrite_count == 0 && chunk->rewrite_offset == 0 &&
                     uarb_value(&chunk->uncompressed_bytes) == s->image &&
                     input_data_bytes(file->idat) <= s->size - CHUNK_FRAME_BYTES && filters_valid(file, s);
  if (!sound) {
    stored_drop(s);
    return;
  }
  frame_chunk(s);
  s->state = STORED_READY;
}

}  // namespace chunkcure
