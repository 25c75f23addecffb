// Chunk stream engine: the chunk reader with its resynchronisation, the
// decision on each chunk, and IDAT tracking and re-chunking.
#include "chunkcure.h"

// ---------------------------------------------------------------------------
// Chunk reader.

int chunk_type_valid(std::uint32_t c) {
  // Bytes 1, 2 and 4 may be either case, byte 3 must be upper case: clear
  // bit 0x20 where it is free, then every byte must lie in 0x41..0x5a.
  c &= 0xdfdfffdfU;
  // A byte is below 0x41 when adding 0x3f does not reach bit 0x80 from a
  // value below 0x80, above 0x5a when adding 0x25 does.
  std::uint32_t high = c & 0x80808080U;
  std::uint32_t low7 = c & 0x7f7f7f7fU;
  std::uint32_t ge_41 = (low7 + 0x3f3f3f3fU) & 0x80808080U;
  std::uint32_t gt_5a = (low7 + 0x25252525U) & 0x80808080U;
  return ((ge_41 & ~gt_5a & ~high) == 0x80808080U) ? 1 : 0;
}

std::uint32_t get32(const std::uint8_t *buffer, unsigned int offset) {
  std::uint32_t v = 0;
  for (unsigned int i = 0; i < 4; ++i) v = (v << 8) | buffer[(offset + i) & 7];
  return v;
}

void read_chunk(struct file *file) {
  int ready;
  do {
    std::uint32_t length = file->length;
    std::uint32_t type = file->type;

    if (type == 0) stop(file, UNEXPECTED_CODE, "read beyond IEND");
    // Each pass starts at the chunk's data, its header behind it.  Counting
    // afresh keeps a long run of dropped chunks from taking the count round
    // 2^32, where it would look like the start of the file to the callback.
    file->read_count = 8;
    if (file->global->verbose >= 3) {
      std::fputs("   ", stderr);
      type_name(type, stderr);
      std::fprintf(stderr, " %lu\n", static_cast<unsigned long>(length));
    }

    file->crc = crc_init_4(type);
    std::uint32_t file_crc, next_length, next_type;
    if (crc_read_many(file, length) && read_4(file, &file_crc) == 4) {
      if (type == png_IEND) {
        ready = process_chunk(file, file_crc, 0, 0);
        continue;
      }
      if (read_4(file, &next_length) == 4 && next_length <= PNG_MAX_LENGTH &&
          read_4(file, &next_type) == 4 && chunk_type_valid(next_type)) {
        file->read_count -= 8;
        ready = process_chunk(file, file_crc, next_length, next_type);
        continue;
      }
    }
    ready = sync_stream(file);
  } while (!ready);
}

int sync_stream(struct file *file) {
  file->status_code |= LENGTH_ERROR;
  if (file->global->verbose >= 1) {
    std::fputs(" SYNC ", stderr);
    type_name(file->type, stderr);
    std::putc('\n', stderr);
  }

  file_setpos(file, &file->data_pos);
  file->read_count = 8;

  std::uint32_t window;
  if (read_4(file, &window) < 4) stop_read(file, "damaged PNG stream");

  std::uint32_t crc = crc_init_4(file->type);
  std::uint32_t found = 0;
  std::uint8_t ring[8];
  unsigned int filled = 0, used = 0;

  for (;;) {
    if (~crc == window) {
      if (file->type == png_IEND) {
        file->length = found;
        file->crc = crc;
        return process_chunk(file, window, 0, 0);
      }
      while (filled < used + 8) {
        int ch = read_byte(file);
        if (ch == -1) stop_read(file, "damaged PNG stream");
        ring[filled++ & 7] = std::uint8_t(ch);
      }
      // Keep the counters small; their difference is what matters.
      filled -= used & ~7U;
      used &= 7U;
      std::uint32_t next_length = get32(ring, used);
      if (next_length < PNG_MAX_LENGTH) {
        std::uint32_t next_type = get32(ring, used + 4);
        if (chunk_type_valid(next_type)) {
          file->read_count -= 8;
          file->length = found;
          // The stored CRC matched the chunk as found: leave the register
          // over that data so that the chunk counts as a length error only.
          file->crc = crc;
          return process_chunk(file, window, next_length, next_type);
        }
      }
    }

    int ch;
    if (used < filled) {
      ch = ring[used++ & 7];
    } else {
      ch = read_byte(file);
      if (ch == -1) stop_read(file, "damaged PNG stream");
    }
    crc = crc_one_byte(crc, int(window >> 24));
    window = (window << 8) + std::uint32_t(ch);
    if (++found > PNG_MAX_LENGTH) stop_read(file, "damaged PNG stream");
  }
}

// ---------------------------------------------------------------------------
// Chunk processing and stripping.

namespace {

bool ancillary(std::uint32_t type) { return (type & 0x20000000U) != 0; }
bool safe_to_copy(std::uint32_t type) { return (type & 0x20U) != 0; }

// Ancillary chunks with a strip level of their own.
struct strip_row {
  std::uint32_t type;
  unsigned int level;  // dropped from this level on; above SKIP_ALL: never
};
const strip_row strip_table[] = {
    {CHUNK_TYPE('s', 'B', 'I', 'T'), SKIP_ALL + 1},
    {CHUNK_TYPE('t', 'R', 'N', 'S'), SKIP_ALL + 1},
    {CHUNK_TYPE('g', 'A', 'M', 'A'), SKIP_ALL},
    {CHUNK_TYPE('s', 'R', 'G', 'B'), SKIP_ALL},
    {CHUNK_TYPE('c', 'H', 'R', 'M'), SKIP_COLOR},
    {CHUNK_TYPE('i', 'C', 'C', 'P'), SKIP_COLOR},
    {CHUNK_TYPE('b', 'K', 'G', 'D'), SKIP_TRANSFORM},
    {CHUNK_TYPE('f', 'R', 'A', 'c'), SKIP_UNUSED},
    {CHUNK_TYPE('g', 'I', 'F', 'g'), SKIP_UNUSED},
    {CHUNK_TYPE('g', 'I', 'F', 't'), SKIP_UNUSED},
    {CHUNK_TYPE('g', 'I', 'F', 'x'), SKIP_UNUSED},
    {CHUNK_TYPE('h', 'I', 'S', 'T'), SKIP_UNUSED},
    {CHUNK_TYPE('i', 'T', 'X', 't'), SKIP_UNUSED},
    {CHUNK_TYPE('o', 'F', 'F', 's'), SKIP_UNUSED},
    {CHUNK_TYPE('p', 'C', 'A', 'L'), SKIP_UNUSED},
    {CHUNK_TYPE('p', 'H', 'Y', 's'), SKIP_UNUSED},
    {CHUNK_TYPE('s', 'C', 'A', 'L'), SKIP_UNUSED},
    {CHUNK_TYPE('s', 'P', 'L', 'T'), SKIP_UNUSED},
    {CHUNK_TYPE('s', 'T', 'E', 'R'), SKIP_UNUSED},
    {CHUNK_TYPE('t', 'E', 'X', 't'), SKIP_UNUSED},
    {CHUNK_TYPE('t', 'I', 'M', 'E'), SKIP_UNUSED},
    {CHUNK_TYPE('z', 'T', 'X', 't'), SKIP_UNUSED},
};

}  // namespace

int skip_chunk_type(const struct global *global, std::uint32_t type) {
  if (!ancillary(type)) return 0;
  unsigned int level = safe_to_copy(type) ? SKIP_UNUSED : SKIP_UNSAFE;
  for (const strip_row &row : strip_table)
    if (row.type == type) level = row.level;
  return global->skip >= level ? 1 : 0;
}

int process_chunk(struct file *file, std::uint32_t file_crc, std::uint32_t next_length,
                  std::uint32_t next_type) {
  const std::uint32_t type = file->type;
  struct global *global = file->global;

  if (global->verbose >= 2) {
    std::fputs("  ", stderr);
    type_name(type, stderr);
    std::fprintf(stderr, " %lu 0x%.8x 0x%.8x\n", static_cast<unsigned long>(file->length),
                 ~file->crc, file_crc);
  }

  bool drop = false;
  if (~file->crc != file_crc) {
    file->status_code |= CRC_ERROR;
    if (global->skip == SKIP_BAD_CRC) {
      if (!ancillary(type)) stop(file, READ_CODE, "bad CRC in critical chunk");
      type_message(file, type, "skipped: bad CRC");
      drop = true;
    } else {
      type_message(file, type, "bad CRC");
    }
  }

  // libpng reads an IDAT chunk after the image data, with another chunk
  // between, only to warn of it: it holds nothing the image can use.
  if (!drop && type == png_IDAT && file->idat_ended) {
    if (global->warnings) type_note(file, type, "after the image data: dropped");
    drop = true;
  }

  if (drop || skip_chunk_type(global, type)) {
    file->length = next_length;
    file->type = next_type;
    getpos(file);
    return 0;
  }

  if (type != png_IDAT)
    file->alloc(file, 0);
  else if (file->idat == nullptr)
    file->alloc(file, 1);
  else
    file->chunk->chunk_length = file->length;

  file->length = next_length;
  file->type = next_type;
  getpos(file);

  struct chunk *chunk = file->chunk;
  chunk->rewrite_count = 0;
  chunk->rewrite_offset = 0;

  switch (type) {
    case png_IDAT:
      return process_IDAT(file);

    case png_IHDR:
      if (chunk->chunk_length != 13) stop_invalid(file, "IHDR length");
      setpos(chunk);
      file->width = reread_4(file);
      file->height = reread_4(file);
      file->bit_depth = std::uint8_t(reread_byte(file));
      file->color_type = std::uint8_t(reread_byte(file));
      file->compression_method = std::uint8_t(reread_byte(file));
      file->filter_method = std::uint8_t(reread_byte(file));
      file->interlace_method = std::uint8_t(reread_byte(file));
      calc_image_size(file);
      return 1;

    case png_zTXt:
    case png_iCCP:
      if (process_zTXt_iCCP(file)) return 1;
      break;

    case png_iTXt:
      if (process_iTXt(file)) return 1;
      break;

    default:
      return 1;
  }

  // The compressed stream failed its check: drop the chunk and go back to
  // the next chunk's data, since the check moved the input.  A reader that
  // decodes the chunk fails on it, so the copy differs from the input in
  // more than its repairs: the file counts as damaged.
  file->status_code |= TOO_FAR_BACK;
  chunk_end(&file->chunk);
  file_setpos(file, &file->data_pos);
  return 0;
}

namespace {

// Walks the data of the chunk in use from its first byte, counting the bytes
// taken (`offset`) and those left (`remaining`).
struct data_walk {
  struct file *file;
  std::uint32_t remaining;
  std::uint32_t offset;

  explicit data_walk(struct file *f) : file(f), remaining(f->chunk->chunk_length), offset(0) {
    setpos(f->chunk);
  }
  int next() {
    --remaining;
    ++offset;
    return reread_byte(file);
  }
  // Takes bytes up to and including a zero byte while at least `min` bytes
  // are left before each; true when the zero was found.
  bool field(std::uint32_t min) {
    while (remaining >= min)
      if (next() == 0) return true;
    return false;
  }
};

}  // namespace

int process_zTXt_iCCP(struct file *file) {
  // Keyword, zero byte, compression method, zlib stream: the zero must leave
  // at least the method byte and 7 bytes of stream after it.
  data_walk data(file);
  if (data.field(9)) {
    (void)data.next();  // compression method
    return zlib_check(file, data.offset);
  }
  chunk_message(file->chunk, "too short");
  return 0;
}

int process_iTXt(struct file *file) {
  // Keyword, zero, compression flag, compression method, language tag, zero,
  // translated keyword, zero, text.
  data_walk data(file);
  if (data.field(5)) {
    if (data.next() == 0) return 1;  // the text is not compressed
    (void)data.next();               // compression method
    if (data.field(9) && data.field(8))
      return zlib_check(file, data.offset);
  }
  log_error(file, INVALID_CODE, "iTXt chunk length");
  return 0;
}

// ---------------------------------------------------------------------------
// IDAT tracking and re-chunking.

int process_IDAT(struct file *file) {
  struct IDAT *idat = file->idat;
  struct chunk *chunk = file->chunk;
  struct IDAT_list *tail = idat->idat_list_tail;

  if (tail->count == tail->capacity) {
    tail = IDAT_list_extend(tail);
    if (tail == nullptr) stop(file, READ_CODE, "out of memory");
    tail->count = 0;
    idat->idat_list_tail = tail;
  }
  IDAT_lengths(tail)[tail->count++] = chunk->chunk_length;

  if (file->type == png_IDAT) return 0;  // another IDAT chunk follows

  setpos(chunk);
  if (!zlib_check(file, 0)) stop(file, ZLIB_CODE, "could not uncompress IDAT");

  int cmp = uarb_cmp(file->image_bytes, file->image_digits, chunk->uncompressed_bytes,
                     chunk->uncompressed_digits);
  if (cmp < 0)
    type_message(file, png_IDAT, "extra uncompressed data");
  else if (cmp > 0)
    stop(file, LIBPNG_CODE, "IDAT: uncompressed data too small");

  setpos(chunk);
  idat->idat_cur = idat->idat_list_start;
  idat->idat_length = IDAT_lengths(idat->idat_cur)[0];
  idat->idat_count = 0;
  idat->idat_index = 0;
  chunk->chunk_length = rechunk_length(idat);
  file->state = STATE_IDAT;
  file->idat_ended = 1;
  return 1;
}

std::uint32_t rechunk_length(struct IDAT *idat) {
  const std::uint32_t max = idat->global->idat_max;
  struct IDAT_list *cur = idat->idat_cur;
  unsigned int count = idat->idat_count;

  if (max == 0) {
    // Keep the input chunking.  Empty input chunks give no output chunk: the
    // next output chunk is the next input chunk that holds data (the list
    // always ends with one, as it is cut where the stream ends).
    if (idat->idat_index == 0 && idat->idat_length > 0) return idat->idat_length;
    for (;;) {
      if (++count >= cur->count) {
        if (cur == idat->idat_list_tail) return 0;
        cur = cur->next;
        count = 0;
        if (cur->count == 0) return 0;
      }
      std::uint32_t length = IDAT_lengths(cur)[count];
      if (length > 0) return length;
    }
  }

  std::uint32_t remaining = idat->idat_length - idat->idat_index;
  if (max <= remaining) return max;
  for (;;) {
    if (++count >= cur->count) {
      if (cur == idat->idat_list_tail) return remaining;
      cur = cur->next;
      count = 0;
      if (cur->count == 0) return remaining;
    }
    remaining += IDAT_lengths(cur)[count];
    if (remaining >= max) return max;
  }
}
