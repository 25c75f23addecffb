// SPDX-License-Identifier: MIT
// Chunk stream engine: repairs that run only once something is wrong.
//
//   check_length     a chunk with a bad CRC keeps its length only when no
//                    end lies in front of the stated one and the chunk after
//                    it proves it, or a search past it within the file's
//                    budget finds no end
//   ihdr_length_proven  an IHDR length field other than 13 is damage when
//                    the CRC after 13 data bytes matches
//   make_up_end, drop_cut_chunk  a file that ends after its image data gets
//                    an IEND chunk after its last whole chunk
//   find_bit_fix     a bad CRC that one flipped bit explains: the CRC
//                    syndrome names the bit, and the byte layer flips it
//                    back whenever the chunk's data are re-read
//   note_idat, drop_repeated_idat  an IDAT chunk that repeats the one before
//                    it and breaks the stream is dropped
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "repair/repair.h"
#include "animation/animation.h"
#include "io/io.h"
#include "messages/messages.h"
#include "output/output.h"
#include "zlib/zlib.h"

namespace chunkcure {

namespace {

// Bytes left in a regular input file from the current position; the largest
// value when the input is no regular file, so that everything fits.
std::uint64_t bytes_left(struct file *file) {
  struct stat st;
  off_t at = ftello(file->in);
  if (at < 0 || fstat(input_fd(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < at)
    return ~std::uint64_t(0);
  return std::uint64_t(st.st_size - at);
}

// What the searches of chunks with a bad CRC may read in all, per file:
// twice the file and a little more, so that they stay linear in its size.
// The budget of an input whose size is not known (64 MiB), and what a
// sized one gets beyond twice its size.
constexpr std::uint64_t SEARCH_BUDGET_UNSIZED = std::uint64_t(1) << 26;
constexpr std::uint64_t SEARCH_BUDGET_EXTRA = 65536;
std::uint64_t search_budget(struct file *file) {
  struct stat st;
  if (fstat(input_fd(file), &st) != 0 || !S_ISREG(st.st_mode)) return SEARCH_BUDGET_UNSIZED;
  return 2 * std::uint64_t(st.st_size) + SEARCH_BUDGET_EXTRA;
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

// True when the chunk's data and CRC, `length` + 4 bytes, fit in the input
// left.
static bool chunk_fits(struct file *file, std::uint32_t length) {
  return bytes_left(file) >= std::uint64_t(length) + 4;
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
struct top_entries {
  std::uint8_t v[256];
};
const top_entries entry_of_top = [] {
  top_entries inv{};
  for (unsigned int b = 0; b < 256; ++b) inv.v[crc_table[b] >> 24] = std::uint8_t(b);
  return inv;
}();

std::uint32_t crc_byte_back(std::uint32_t r) {
  unsigned int b = entry_of_top.v[r >> 24];
  return ((r ^ crc_table[b]) << 8) | b;
}

__attribute__((format(printf, 4, 5))) void fix_message(struct file *file, repair_kind kind, std::uint64_t offset,
                                                       const char *format, ...) {
  char text[128];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  repair_note(file, kind, file->type, offset, text);
}


}  // namespace

namespace {

// The search for a chunk's end: its input, and the ring of the bytes read
// ahead after a CRC match, which the search takes again before the input.
struct end_search {
  struct file *file;
  search_mode mode;
  std::uint8_t ring[CHUNK_HEADER_BYTES];
  unsigned int filled, used;  // bytes put in the ring and taken from it
};

// Takes one byte from the input; -1 at its end, or when a budgeted search
// has used up the budget.
int search_take(end_search *s) {
  if (s->mode == SEARCH_BUDGETED) {
    if (s->file->sync_budget == 0) return -1;
    --s->file->sync_budget;
  }
  return read_byte(s->file);
}

// The next byte of the search: from the ring, or else from the input.
int search_next(end_search *s) {
  if (s->used < s->filled) return s->ring[s->used++ & 7];
  return search_take(s);
}

// After a CRC match: reads the chunk header after it into the ring, and
// true when the search accepts it (recorded in *found).  *cut when the
// input ended before it.
bool header_after_match(end_search *s, struct chunk_found *found, bool *cut) {
  while (s->filled < s->used + CHUNK_HEADER_BYTES) {
    int ch = search_take(s);
    if (ch == -1) {
      *cut = true;
      return false;
    }
    s->ring[s->filled++ & 7] = std::uint8_t(ch);
  }
  // Keep the counters small; their difference is what matters.
  s->filled -= s->used & ~7U;
  s->used &= 7U;
  std::uint32_t next_length = get32(s->ring, s->used);
  std::uint32_t next_type = get32(s->ring, s->used + 4);
  if (next_length < PNG_MAX_LENGTH && chunk_type_valid(next_type) &&
      (s->mode == SEARCH_STOPS || chunk_fits(s->file, next_length))) {
    found->next_length = next_length;
    found->next_type = next_type;
    return true;
  }
  return false;
}

}  // namespace

search_result search_end(struct file *file, search_mode mode, std::uint32_t limit, struct chunk_found *found) {
  file_setpos(file, &file->data_pos);
  file->read_count = CHUNK_HEADER_BYTES;
  end_search s;
  s.file = file;
  s.mode = mode;
  s.filled = s.used = 0;

  std::uint32_t window = 0;
  for (unsigned int i = 0; i < CHUNK_CRC_BYTES; ++i) {
    int ch = search_take(&s);
    if (ch == -1) return SEARCH_INPUT_ENDED;
    window = (window << 8) + std::uint32_t(ch);
  }

  std::uint32_t crc = crc_init_4(file->type);
  std::uint32_t length = 0;
  for (;;) {
    if (~crc == window) {
      found->length = length;
      found->crc = crc;
      found->window = window;
      found->next_length = found->next_type = 0;
      if (file->type == png_IEND) return SEARCH_FOUND;
      bool cut = false;
      if (header_after_match(&s, found, &cut)) return SEARCH_FOUND;
      if (cut) return SEARCH_HEADER_CUT;
    }

    int ch = search_next(&s);
    if (ch == -1) return SEARCH_INPUT_ENDED;
    crc = crc_one_byte(crc, int(window >> 24));
    window = (window << 8) + std::uint32_t(ch);
    if (++length > limit) {
      if (mode != SEARCH_STOPS) return SEARCH_INPUT_ENDED;
      stop_read(file, "damaged PNG stream");
    }
  }
}

void sync_trace(struct file *file) {
  if (file->global->verbose >= 1) {
    std::fputs(" SYNC ", stderr);
    type_name(file->type, stderr);
    std::putc('\n', stderr);
  }
}

bool check_length(struct file *file, std::uint32_t next_length, std::uint32_t next_type,
                  struct chunk_found *found) {
  struct look_back back;
  look_start(file, &back);
  const std::uint32_t length = file->length, crc = file->crc;

  // An end in front of the stated one whose CRC matches is the real end:
  // a length too long can land the look-ahead on a later chunk, which then
  // proves itself.  Only then may the next chunk prove the stated length;
  // failing that, the search goes on past it within the file's budget.
  bool search = length > 0 && search_end(file, SEARCH_RETURNS, length - 1, found) == SEARCH_FOUND;
  if (!search) {
    file_setpos(file, &back.pos);
    if (!chunk_proves(file, next_length, next_type)) {
      if (file->sync_budget == SYNC_BUDGET_UNSET) file->sync_budget = search_budget(file);
      search = search_end(file, SEARCH_BUDGETED, PNG_MAX_LENGTH, found) == SEARCH_FOUND;
    }
  }
  // A search that found the end never met the end of the input, and what
  // the proof met is no end of the file's.
  file->status_code = back.status_code;
  file->read_errno = back.read_errno;
  if (search) {
    sync_trace(file);
    return true;
  }
  look_end(file, &back);
  file->length = length;
  file->crc = crc;
  file->read_count = CHUNK_HEADER_BYTES + length + CHUNK_CRC_BYTES;
  return false;
}

bool input_ended(struct file *file) {
  return std::feof(file->in) && file->read_errno == 0;
}

bool end_may_be_missing(struct file *file, std::uint32_t type) {
  return input_ended(file) && (file->idat_ended || type == png_IDAT);
}

std::uint64_t chunk_start(const struct file *file) { return header_offset(file->data_offset); }

// The input offset of the stored CRC of the chunk being read, at its length
// now.
static std::uint64_t crc_start(const struct file *file) {
  return offset_from(file->data_offset, file->length);
}

void make_up_end(struct file *file) {
  file->status_code |= TRUNCATED;
  file->end_missing = true;
  repair_note(file, REPAIR_END_ADDED, png_IEND, offset_from(crc_start(file), CHUNK_CRC_BYTES),
              "missing: the file ends after its last whole chunk; IEND added");
}

void cut_in_crc(struct file *file) {
  file->status_code |= TRUNCATED;
  file->end_missing = true;
  repair_note(file, REPAIR_CUT_IN_CRC, file->type, crc_start(file),
              "the file ends inside its CRC: the CRC computed afresh; IEND added");
}

void length_corrected(struct file *file, std::uint32_t length, std::uint64_t chunk_at) {
  file->status_code |= LENGTH_ERROR;
  fix_message(file, REPAIR_LENGTH, chunk_at,
              "length %" PRIu32 " was wrong: the data end after %" PRIu32 " bytes; corrected", file->length,
              length);
}

bool drop_cut_chunk(struct file *file) {
  repair_note(file, REPAIR_CUT_CHUNK, file->type, chunk_start(file),
              file->type == png_IEND ? "cut short by the end of the file; written whole"
                                     : "cut short by the end of the file: dropped; IEND added");
  file->status_code |= TRUNCATED;
  file->type = png_IEND;
  file->length = 0;
  file->end_missing = true;
  getpos(file);
  return false;
}

bool ihdr_length_proven(struct file *file) {
  struct look_back back;
  look_start(file, &back);
  const std::uint64_t chunk_at = header_offset(input_offset(file));
  bool proven = chunk_proves(file, 13, png_IHDR);
  look_end(file, &back);
  if (!proven) return false;
  length_corrected(file, 13, chunk_at);
  file->length = 13;
  sync_trace(file);
  return true;
}

flip_place crc_flip_search(std::uint32_t syndrome, std::uint32_t length, struct bit_fix *fix) {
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
      std::uint32_t bit = 0;
      while ((fix.mask >> bit) != 1) ++bit;
      fix_message(file, REPAIR_DATA_BIT, offset_from(file->data_offset, fix.offset),
                  "bad CRC: bit %" PRIu32 " of data byte %" PRIu32 " was flipped; corrected", bit, fix.offset);
      return fix;
    }
    case FLIP_STORED:
      // Bit 0 is the lowest of the big-endian CRC: in its last byte.
      fix_message(file, REPAIR_CRC_BIT, offset_from(crc_start(file), 3 - fix.offset / 8),
                  "bad CRC: bit %" PRIu32 " of the stored CRC was flipped; corrected", fix.offset);
      break;
    case FLIP_SEVERAL:
      repair_note(file, REPAIR_CRC, file->type, crc_start(file),
                  "bad CRC: more than one flipped bit fits; none corrected");
      break;
    case FLIP_NONE:
    case FLIP_TYPE:
      repair_note(file, REPAIR_CRC, file->type, crc_start(file), "bad CRC");
      break;
  }
  fix.mask = 0;
  return fix;
}

void attach_bit_fix(struct file *file, const struct bit_fix *fix) {
  struct chunk *chunk = file->chunk;
  if (file->idat == nullptr) {
    chunk->patch_offset = fix->offset;
    chunk->patch_mask = fix->mask;
    return;
  }
  // In the IDAT stream, or a frame's, the byte counts from the first
  // chunk's data: after the chunks recorded so far.  One correction per stream.
  if (chunk->patch_mask != 0) return;
  std::uint64_t at = fix->offset;
  IDAT_cursor c = IDAT_first(file->idat);
  for (bool more = c.block->count > 0; more; more = IDAT_next(file->idat, &c)) at += IDAT_at(c);
  if (at > 0xffffffffU) return;
  chunk->patch_offset = std::uint32_t(at);
  chunk->patch_mask = fix->mask;
}

// ---------------------------------------------------------------------------
// A repeated IDAT chunk.

namespace {

// True when the `length` bytes at the two positions are the same; leaves
// the input where it was.
bool same_data(struct file *file, const std::fpos_t *a, const std::fpos_t *b, std::uint32_t length) {
  std::fpos_t back, at_a = *a, at_b = *b;
  file_getpos(file, &back);
  std::uint8_t block_a[256], block_b[256];
  bool same = true;
  while (same && length > 0) {
    const std::uint32_t n = length < sizeof block_a ? length : std::uint32_t(sizeof block_a);
    file_setpos(file, &at_a);
    for (std::uint32_t i = 0; i < n; ++i) block_a[i] = std::uint8_t(reread_byte(file));
    file_getpos(file, &at_a);
    file_setpos(file, &at_b);
    for (std::uint32_t i = 0; i < n; ++i) block_b[i] = std::uint8_t(reread_byte(file));
    file_getpos(file, &at_b);
    for (std::uint32_t i = 0; i < n && same; ++i) same = block_a[i] == block_b[i];
    length -= n;
  }
  file_setpos(file, &back);
  return same;
}

// The image size in bytes, or the largest value when it does not fit.
std::uint64_t image_size(const struct file *file) {
  return uarb_value(&file->image_bytes);
}

// Inflates the whole recorded IDAT stream from the input's position (its
// first byte), with the largest window and right check bits, and says
// whether it ends and gives at least the image's bytes.  The z_stream lives
// in the IDAT record, so that a stop on the way cannot lose it.
bool stream_decodes(struct file *file) {
  struct IDAT *idat = file->idat;
  z_stream *z = &idat->trial;
  z->zalloc = nullptr;
  z->zfree = nullptr;
  z->opaque = nullptr;
  z->next_in = nullptr;
  z->avail_in = 0;
  if (inflateInit2(z, MAX_WBITS) != Z_OK) return true;  // no judgement: keep it
  idat->trial_live = true;

  std::uint8_t in[4096], out[16384];
  std::uint64_t at = 0;
  unsigned int cmf = 0;
  int rc = Z_OK;
  bool first = true;
  IDAT_cursor c = IDAT_first(idat);
  for (bool more = c.block->count > 0; more && rc == Z_OK; more = IDAT_next(idat, &c)) {
    std::uint32_t *entry = &IDAT_at(c);
    if (!first) skip_to_idat(file, idat, entry);
    first = false;
    if (*entry == 0) continue;
    for (std::uint32_t k = 0; k < idat->prefix; ++k) (void)reread_byte(file);
    for (std::uint32_t left = *entry - idat->prefix; left > 0 && rc == Z_OK;) {
      const std::uint32_t n = left < sizeof in ? left : std::uint32_t(sizeof in);
      for (std::uint32_t k = 0; k < n; ++k, ++at) {
        unsigned int b = unsigned(reread_byte(file));
        if (at == 0) b = cmf = zlib_cmf(std::uint8_t(b), MAX_WBITS);
        if (at == 1) b = zlib_flg(std::uint8_t(cmf), std::uint8_t(b));
        in[k] = std::uint8_t(b);
      }
      left -= n;
      z->next_in = in;
      z->avail_in = n;
      do {
        z->next_out = out;
        z->avail_out = sizeof out;
        rc = inflate(z, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR && z->avail_in == 0) rc = Z_OK;
      } while (rc == Z_OK && (z->avail_in > 0 || z->avail_out == 0));
    }
  }
  const std::uint64_t wanted = idat->prefix != 0 ? frame_bytes(file) : image_size(file);
  const bool decodes = rc == Z_STREAM_END && 
                       (std::uint64_t(z->total_out) >= wanted || (idat->prefix != 0 && !file->animation.frame_known));
  (void)inflateEnd(z);
  idat->trial_live = false;
  return decodes;
}

}  // namespace

void note_idat(struct file *file, std::uint32_t file_crc) {
  struct IDAT *idat = file->idat;
  const bool crc_ok = ~file->crc == file_crc;
  const bool repeats = idat->prev_valid && crc_ok && file->length > 0 &&
                       file->length == idat->prev_length && file_crc == idat->prev_crc &&
                       idat->repeat_count <= REPEATS_MAX &&
                       same_data(file, &idat->prev_pos, &file->data_pos, file->length);
  // In a run of equal chunks, dropping any one of them gives the same
  // stream: the run counts once.
  if (repeats && !idat->prev_repeats) {
    if (idat->repeat_count < REPEATS_MAX)
      idat->repeat_next = true;
    else
      idat->repeat_count = REPEATS_MAX + 1;
  }
  idat->prev_repeats = repeats;
  idat->prev_valid = crc_ok;
  idat->prev_pos = file->data_pos;
  idat->prev_length = file->length;
  idat->prev_crc = file_crc;
}

void drop_repeated_idat(struct file *file) {
  // A repeat is dropped when the stream fails with every chunk and decodes
  // without that repeat and with no other one.
  struct IDAT *idat = file->idat;
  struct chunk *chunk = file->chunk;
  std::uint32_t *dropped = nullptr;
  std::uint32_t dropped_length = 0;
  if (idat->repeat_count <= REPEATS_MAX && !stream_decodes(file)) {
    unsigned int fits = 0;
    for (unsigned int i = 0; i < idat->repeat_count && fits < 2; ++i) {
      idat->repeat = idat->repeats[i];
      idat->repeat_length = *idat->repeat;
      *idat->repeat = 0;
      setpos(chunk);
      if (stream_decodes(file) && ++fits == 1) {
        dropped = idat->repeat;
        dropped_length = idat->repeat_length;
      }
      *idat->repeat = idat->repeat_length;
      idat->repeat = nullptr;
    }
    if (fits != 1) dropped = nullptr;
  }
  if (dropped != nullptr) {
    // Its data, where the chunks before it (none dropped yet) lead.
    std::uint64_t at = chunk->data_offset;
    IDAT_cursor c = IDAT_first(idat);
    for (bool more = true; more && &IDAT_at(c) != dropped; more = IDAT_next(idat, &c))
      at = offset_from(at, std::int64_t(IDAT_at(c)) + CHUNK_FRAME_BYTES);
    idat->repeat = dropped;
    idat->repeat_length = dropped_length;
    *dropped = 0;
    file->status_code |= DATA_DROPPED;
    repair_note(file, REPAIR_REPEATED_IDAT, png_IDAT, header_offset(at),
                "a repeat of the IDAT chunk before it: dropped");
  }
  setpos(chunk);
}

// ---------------------------------------------------------------------------
// Data after IEND.

void note_after_end(struct file *file) {
  std::fpos_t back;
  file_getpos(file, &back);
  const off_t at = ftello(file->in);
  std::uint8_t head[8];
  errno = 0;
  std::uint64_t after = fread_unlocked(head, 1, sizeof head, file->in);
  const bool second_png = after == sizeof head && std::memcmp(head, PNG_SIGNATURE, sizeof head) == 0;
  if (after > 0) {
    // The rest is counted without being read where the file's size says it.
    struct stat st;
    if (at >= 0 && fstat(input_fd(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= at) {
      after = std::uint64_t(st.st_size - at);
    } else {
      std::uint8_t span[4096];
      std::size_t got;
      while ((got = fread_unlocked(span, 1, sizeof span, file->in)) > 0) after += got;
    }
  }
  if (std::ferror(file->in)) read_failed(file, errno);
  file_setpos(file, &back);
  if (after == 0) return;
  file->status_code |= TAIL_DROPPED;
  char text[160];
  std::snprintf(text, sizeof text, "%" PRIu64 " bytes after it at offset %" PRIu64 "%s: dropped", after,
                std::uint64_t(at), second_png ? ", beginning with a PNG signature (a second image)" : "");
  repair_note(file, REPAIR_AFTER_END, png_IEND, at >= 0 ? std::uint64_t(at) : NO_OFFSET, text);
}

}  // namespace chunkcure
