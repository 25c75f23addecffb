// Chunk stream engine: repairs that run only once something is wrong.
//
//   check_length     a chunk with a bad CRC keeps its length only when the
//                    chunk after it proves it, or a bounded search finds no
//                    better end
//   ihdr_length_proven  an IHDR length field other than 13 is damage when
//                    the CRC after 13 data bytes matches
//   make_up_end, drop_cut_chunk  a file that ends after its image data gets
//                    an IEND chunk after its last whole chunk
//   find_bit_fix     a bad CRC that one flipped bit explains: the CRC
//                    syndrome names the bit, and the byte layer flips it
//                    back whenever the chunk's data are re-read
#include <sys/stat.h>

#include <cstdio>

#include "chunkcure.h"

namespace {

// Bytes left in a regular input file from the current position; the largest
// value when the input is no regular file, so that everything fits.
std::uint64_t bytes_left(struct file *file) {
  struct stat st;
  off_t at = ftello(file->in);
  if (at < 0 || fstat(fileno(file->in), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < at)
    return ~std::uint64_t(0);
  return std::uint64_t(st.st_size - at);
}

// What the searches of chunks with a bad CRC may read in all, per file:
// twice the file and a little more, so that they stay linear in its size.
std::uint64_t search_budget(struct file *file) {
  struct stat st;
  if (fstat(fileno(file->in), &st) != 0 || !S_ISREG(st.st_mode)) return std::uint64_t(1) << 26;
  return 2 * std::uint64_t(st.st_size) + 65536;
}

// Restores what a look that found nothing left behind: the end of the input
// it may have met is not the file's.
struct look_back {
  std::fpos_t pos;
  std::uint32_t status_code;
  int read_errno;
};

void look_start(struct file *file, struct look_back *back) {
  file_getpos(file, &back->pos);
  back->status_code = file->status_code;
  back->read_errno = file->read_errno;
}

void look_end(struct file *file, const struct look_back *back) {
  file_setpos(file, &back->pos);
  file->status_code = back->status_code;
  file->read_errno = back->read_errno;
}

// True when the chunk whose header has just been read has its stored CRC
// right at its stated length.  Leaves the input anywhere.
bool chunk_proves(struct file *file, std::uint32_t length, std::uint32_t type) {
  if (!chunk_fits(file, length)) return false;
  const std::uint32_t saved = file->crc;
  file->crc = crc_init_4(type);
  std::uint32_t stored;
  bool proven = crc_read_many(file, length) && read_4(file, &stored) == 4 && ~file->crc == stored;
  file->crc = saved;
  return proven;
}

// The inverse of one zero-byte step of the CRC register: the top bytes of
// the table entries are all different, so the top byte names the entry.
std::uint32_t crc_byte_back(std::uint32_t r) {
  static const auto entry_of_top = [] {
    struct { std::uint8_t v[256]; } inv{};
    for (unsigned int b = 0; b < 256; ++b) inv.v[crc_table[b] >> 24] = std::uint8_t(b);
    return inv;
  }();
  unsigned int b = entry_of_top.v[r >> 24];
  return ((r ^ crc_table[b]) << 8) | b;
}

void fix_message(struct file *file, const char *format, unsigned long a, unsigned long b) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b);
  type_message(file, file->type, text);
}

}  // namespace

int chunk_fits(struct file *file, std::uint32_t length) {
  return bytes_left(file) >= std::uint64_t(length) + 4 ? 1 : 0;
}

int check_length(struct file *file, std::uint32_t file_crc, std::uint32_t next_length,
                 std::uint32_t next_type) {
  struct look_back back;
  look_start(file, &back);
  const std::uint32_t length = file->length, crc = file->crc;

  // An end in front of the stated one whose CRC matches is the real end:
  // a length too long can land the look-ahead on a later chunk, which then
  // proves itself.  Only then may the next chunk prove the stated length;
  // failing that, the search goes on past it within the file's budget.
  struct chunk_found found;
  bool search = length > 0 && search_end(file, SEARCH_RETURNS, length - 1, &found) == SEARCH_FOUND;
  if (!search) {
    file_setpos(file, &back.pos);
    if (!chunk_proves(file, next_length, next_type)) {
      if (file->sync_budget == SYNC_BUDGET_UNSET) file->sync_budget = search_budget(file);
      search = search_end(file, SEARCH_BUDGETED, PNG_MAX_LENGTH, &found) == SEARCH_FOUND;
    }
  }
  if (search) {
    file->status_code |= LENGTH_ERROR;
    sync_trace(file);
    return found_end(file, &found);
  }
  look_end(file, &back);
  file->length = length;
  file->crc = crc;
  file->read_count = 8 + length + 4;
  return process_chunk(file, file_crc, next_length, next_type);
}

int input_ended(struct file *file) {
  return std::feof(file->in) && file->read_errno == 0 ? 1 : 0;
}

int end_may_be_missing(struct file *file, std::uint32_t type) {
  return input_ended(file) && (file->idat_ended || type == png_IDAT) ? 1 : 0;
}

int make_up_end(struct file *file, std::uint32_t file_crc) {
  file->end_missing = 1;
  type_message(file, png_IEND, "missing: the file ends after its last whole chunk; IEND added");
  return process_chunk(file, file_crc, 0, png_IEND);
}

int drop_cut_chunk(struct file *file) {
  type_message(file, file->type,
               file->type == png_IEND ? "cut short by the end of the file; written whole"
                                      : "cut short by the end of the file: dropped; IEND added");
  file->type = png_IEND;
  file->length = 0;
  file->end_missing = 1;
  getpos(file);
  return 0;
}

int ihdr_length_proven(struct file *file) {
  struct look_back back;
  look_start(file, &back);
  bool proven = chunk_proves(file, 13, png_IHDR);
  look_end(file, &back);
  if (!proven) return 0;
  file->status_code |= LENGTH_ERROR;
  file->length = 13;
  sync_trace(file);
  return 1;
}

int crc_flip_search(std::uint32_t syndrome, std::uint32_t length, struct bit_fix *fix) {
  if ((syndrome & (syndrome - 1)) == 0) {  // one bit of the stored CRC
    unsigned int bit = 0;
    while ((syndrome >> bit) != 1) ++bit;
    fix->offset = bit;
    return FLIP_STORED;
  }
  // Flipping bit k of the byte m bytes from the end of type and data changes
  // the CRC by m zero-byte steps applied to 1 << k; stepping the syndrome
  // back byte by byte finds every such position in one pass.
  const std::uint64_t n = std::uint64_t(length) + 4;
  std::uint32_t s = syndrome;
  std::uint64_t where = 0;
  int hits = 0;
  for (std::uint64_t m = 1; m <= n; ++m) {
    s = crc_byte_back(s);
    if (s <= 0x80 && (s & (s - 1)) == 0) {
      if (++hits == 1) {
        where = n - m;
        fix->mask = std::uint8_t(s);
      }
    }
  }
  if (hits == 0) return FLIP_NONE;
  if (hits > 1) return FLIP_SEVERAL;
  if (where < 4) return FLIP_TYPE;
  fix->offset = std::uint32_t(where - 4);
  return FLIP_DATA;
}

struct bit_fix find_bit_fix(struct file *file, std::uint32_t file_crc) {
  struct bit_fix fix;
  fix.offset = 0;
  fix.mask = 0;
  switch (crc_flip_search(~file->crc ^ file_crc, file->length, &fix)) {
    case FLIP_DATA: {
      unsigned long bit = 0;
      while ((fix.mask >> bit) != 1) ++bit;
      fix_message(file, "bad CRC: bit %lu of data byte %lu was flipped; corrected", bit,
                  fix.offset);
      return fix;
    }
    case FLIP_STORED:
      fix_message(file, "bad CRC: bit %lu of the stored CRC was flipped; corrected", fix.offset, 0);
      break;
    case FLIP_SEVERAL:
      type_message(file, file->type, "bad CRC: more than one flipped bit fits; none corrected");
      break;
    default:
      type_message(file, file->type, "bad CRC");
      break;
  }
  fix.mask = 0;
  return fix;
}

void attach_bit_fix(struct file *file, const struct bit_fix *fix) {
  struct chunk *chunk = file->chunk;
  if (chunk->chunk_type != png_IDAT) {
    chunk->patch_offset = fix->offset;
    chunk->patch_mask = fix->mask;
    return;
  }
  // In the IDAT stream the byte counts from the stream's start: after the
  // chunks recorded so far.  One correction per stream.
  if (chunk->patch_mask != 0) return;
  std::uint64_t at = fix->offset;
  for (struct IDAT_list *list = file->idat->idat_list_start; list != nullptr;
       list = list == file->idat->idat_list_tail ? nullptr : list->next)
    for (unsigned int i = 0; i < list->count; ++i) at += IDAT_lengths(list)[i];
  if (at > 0xffffffffU) return;
  chunk->patch_offset = std::uint32_t(at);
  chunk->patch_mask = fix->mask;
}
