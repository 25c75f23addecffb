// SPDX-License-Identifier: MIT
// Animated PNG: the structure of acTL, fcTL and fdAT chunks, every frame's
// stream checked as the default image's is, and sequence numbers and the
// frame count put right in the copy where that is certain.
//
//   animation_chunk  acTL: before the image data, once; its frame count is
//                    compared with the fcTL chunks the file holds, counted
//                    ahead over the chunk headers.  fcTL: a frame inside the
//                    image (the default image's own, before IDAT, the whole
//                    image).  IEND: the count and the last frame's data.
//   frame_start      an fdAT run belongs to an fcTL after the image data
//   frame_check      a frame's stream inflates to exactly its rows, each
//                    starting with a filter type 0 to 4
//   sequence_span    as the chunks are served: sequence numbers from 0, one
//                    more for every fcTL and fdAT in file order
//
// Every finding is a line under --errors and the status bit SEQUENCE_ERROR;
// a frame whose stream does not fit its fcTL stops the file, as an IDAT
// stream that does not fit the image does.
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "animation/animation.h"
#include "io/io.h"
#include "messages/messages.h"
#include "output/output.h"

namespace chunkcure {

static_assert(png_acTL == type_code("acTL") && png_fcTL == type_code("fcTL") && png_fdAT == type_code("fdAT") &&
              png_cICP == type_code("cICP") && png_mDCV == type_code("mDCV") && png_cLLI == type_code("cLLI"));

namespace {

// Where a finding was put right in the copy: its kind of repair and its
// input offset (a repair's line says what was wrong and, after its last
// "; ", what was done); FOUND for a finding the copy keeps.
struct repair_site {
  repair_kind kind;
  std::uint64_t offset;
};
constexpr const repair_site *FOUND = nullptr;

// One finding: a line naming the chunk, and the status bit.
void finding(struct file *file, std::uint32_t type, const char *what, const repair_site *fixed = FOUND) {
  file->status_code |= SEQUENCE_ERROR;
  if (fixed != FOUND)
    repair_note(file, fixed->kind, type, fixed->offset, what);
  else
    type_message(file, type, what);
}

// The same with numbers filled into the format.
__attribute__((format(printf, 4, 5))) void finding_n(struct file *file, std::uint32_t type,
                                                     const repair_site *fixed, const char *format, ...) {
  char text[160];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  finding(file, type, text, fixed);
}

// Reads the data of the chunk in use, at most `size` bytes; returns the
// chunk's length.
std::uint32_t read_data(struct file *file, std::uint8_t *data, std::uint32_t size) {
  struct chunk *chunk = file->chunk;
  setpos(chunk);
  const std::uint32_t n = chunk->chunk_length < size ? chunk->chunk_length : size;
  for (std::uint32_t i = 0; i < n; ++i) data[i] = std::uint8_t(reread_byte(file));
  return chunk->chunk_length;
}

// The fcTL chunks from the input's position to IEND, counted over the chunk
// headers, the look-ahead header first; -1 when the chunk stream cannot be
// followed to IEND that way (a length that leads to no chunk header), so
// that no count is certain.  The input goes back where it was.
long count_frames_ahead(struct file *file) {
  // The headers are read with pread, which leaves the stream's buffer and
  // position alone: a seek of the stream would refill its buffer at every
  // chunk.
  std::fpos_t back;
  file_getpos(file, &back);
  file_setpos(file, &file->data_pos);
  off_t at = ftello(file->in);
  file_setpos(file, &back);
  const int fd = input_fd(file);
  std::uint32_t length = file->length, type = file->type;
  long count = 0;
  // Bounded by the file: every step moves on by at least 12 bytes.
  for (;;) {
    if (type == png_fcTL) ++count;
    if (type == png_IEND) return count;
    std::uint8_t header[CHUNK_HEADER_BYTES];
    if (at < 0 || length > PNG_MAX_LENGTH) return -1;
    at += off_t(length) + CHUNK_CRC_BYTES;
    if (pread(fd, header, sizeof header, at) != ssize_t(sizeof header)) return -1;
    at += off_t(sizeof header);
    length = be32(header);
    type = be32(header + 4);
    if (!chunk_type_valid(type)) return -1;
  }
}

void check_actl(struct file *file, struct animation *a) {
  std::uint8_t data[8];
  const std::uint32_t length = read_data(file, data, sizeof data);
  if (length != 8) {
    finding_n(file, png_acTL, FOUND, "length %" PRIu32 ", not 8: no animation", length);
  } else if (file->idat_ended) {
    finding(file, png_acTL, "after the image data: no animation");
  } else if (a->actl_seen) {
    finding(file, png_acTL, "a second acTL: ignored");
  } else {
    a->actl_seen = true;
    a->actl_offset = file->chunk->data_offset;
    a->frames_stated = be32(data);
    a->frames_served = a->frames_stated;
    // The chunks ahead say how many frames there are; the copy states
    // that count when the file can be followed to its end and this acTL's
    // own bytes are sound.
    const long found = a->crc_doubt ? -1 : count_frames_ahead(file);
    if (found > 0 && std::uint32_t(found) != a->frames_stated) {
      a->frames_served = std::uint32_t(found);
      a->count_fix = true;
    }
    if (file->global->verbose >= 2)
      std::fprintf(stderr, "    frames %" PRIu32 " plays %" PRIu32 "\n", a->frames_stated, be32(data + 4));
  }
}

void check_fctl(struct file *file, struct animation *a) {
  std::uint8_t d[26];
  const std::uint32_t length = read_data(file, d, sizeof d);
  ++a->fctl_count;
  if (a->frame_open) finding(file, png_fcTL, "the frame before it has no fdAT chunks");
  const bool after_image = file->idat_ended;
  a->frame_open = after_image && a->actl_seen;
  a->frame_known = false;
  if (!a->actl_seen) finding(file, png_fcTL, "no acTL before it");
  if (length != 26) {
    finding_n(file, png_fcTL, FOUND, "length %" PRIu32 ", not 26", length);
    return;
  }
  const std::uint32_t w = be32(d + 4), h = be32(d + 8), x = be32(d + 12), y = be32(d + 16);
  if (file->global->verbose >= 2)
    std::fprintf(stderr, "    frame %" PRIu32 ": %" PRIu32 "x%" PRIu32 " at %" PRIu32 ",%" PRIu32 "\n",
                 a->fctl_count - 1, w, h, x, y);
  if (w == 0 || h == 0 || std::uint64_t(x) + w > file->width || std::uint64_t(y) + h > file->height) {
    finding_n(file, png_fcTL, FOUND, "frame %" PRIu32 "x%" PRIu32 " at x %" PRIu32 " outside the image", w, h, x);
    return;
  }
  if (!after_image && (a->fctl_count > 1 || w != file->width || h != file->height || x != 0 || y != 0))
    finding(file, png_fcTL, "before the image data, not the whole image once");
  if (d[24] > 2) finding(file, png_fcTL, "dispose operation above 2");
  if (d[25] > 1) finding(file, png_fcTL, "blend operation above 1");
  a->frame_known = true;
  a->frame_width = w;
  a->frame_height = h;
}

void check_end(struct file *file, struct animation *a) {
  if (!a->actl_seen) return;
  if (a->frame_open) finding(file, png_fcTL, "the last frame has no fdAT chunks");
  a->frame_open = false;
  const repair_site count_fixed = {REPAIR_FRAME_COUNT, a->actl_offset};
  if (a->fctl_count != a->frames_stated)
    finding_n(file, png_acTL, a->frames_served == a->fctl_count ? &count_fixed : FOUND,
              "%" PRIu32 " frames stated, %" PRIu32 " fcTL chunks found; the copy states %" PRIu32,
              a->frames_stated, a->fctl_count, a->frames_served);
}

// Samples per pixel of each colour type (the header was validated).
unsigned int pixel_bits(const struct file *file) {
  static const unsigned char samples[7] = {1, 0, 3, 1, 2, 0, 4};
  return unsigned(file->bit_depth) * samples[file->color_type % 7];
}

// The rows of a frame's stream, pass by pass: where the next filter byte is.
struct row_walk {
  std::uint32_t width, height;
  unsigned int pixel_bits;
  bool interlaced;
  int pass;                 // the pass of the rows below; 7 when none is left
  std::uint64_t row_bytes;  // of a row of the pass, filter byte included
  std::uint32_t rows_left;  // rows of the pass not yet begun
  std::uint64_t in_row;     // bytes of the current row still to come
};

// Steps to the next pass that has pixels; false when none is left.
bool next_pass(struct row_walk *r) {
  while (++r->pass < (r->interlaced ? 7 : 1)) {
    std::uint32_t columns = r->width, rows = r->height;
    if (r->interlaced) {
      columns = adam7_columns(r->width, unsigned(r->pass));
      rows = adam7_rows(r->height, unsigned(r->pass));
    }
    if (columns == 0 || rows == 0) continue;
    r->row_bytes = (std::uint64_t(columns) * r->pixel_bits + 7) / 8 + 1;
    r->rows_left = rows;
    return true;
  }
  return false;
}

// Walks n inflated bytes; false at a filter byte above 4.  Bytes past the
// last row are extra data, reported already.
bool walk_rows(struct row_walk *r, const std::uint8_t *out, std::uint32_t n) {
  std::uint32_t i = 0;
  while (i < n) {
    if (r->in_row == 0) {
      if (r->rows_left == 0 && !next_pass(r)) return true;
      if (out[i] > 4) return false;
      r->in_row = r->row_bytes;
      --r->rows_left;
    }
    std::uint64_t take = r->in_row < n - i ? r->in_row : n - i;
    i += std::uint32_t(take);
    r->in_row -= take;
  }
  return true;
}

// Inflates the frame's stream from its first chunk, the zlib header as
// the check left it to be served, and walks its rows.  The z_stream is the
// IDAT record's trial stream, so that a stop on the way cannot lose it.
// False at a bad filter byte.
bool filter_bytes_fit(struct file *file) {
  struct IDAT *idat = file->idat;
  struct chunk *chunk = file->chunk;
  z_stream *z = &idat->trial;
  z->zalloc = nullptr;
  z->zfree = nullptr;
  z->opaque = nullptr;
  z->next_in = nullptr;
  z->avail_in = 0;
  if (inflateInit2(z, MAX_WBITS) != Z_OK) return true;  // no judgement
  idat->trial_live = true;

  struct row_walk r;
  r.width = file->animation.frame_width;
  r.height = file->animation.frame_height;
  r.pixel_bits = pixel_bits(file);
  r.interlaced = file->interlace_method == 1;
  r.pass = -1;
  r.row_bytes = 0;
  r.rows_left = 0;
  r.in_row = 0;

  std::uint8_t in[16384], out[32768];
  bool fits = true;
  int rc = Z_OK;
  std::uint64_t at = 0;  // stream bytes taken
  setpos(chunk);
  IDAT_cursor c = IDAT_first(idat);
  bool first = true;
  for (bool more = c.block->count > 0; more && rc == Z_OK && fits; more = IDAT_next(idat, &c)) {
    std::uint32_t *entry = &IDAT_at(c);
    if (!first) skip_to_idat(file, idat, entry);
    first = false;
    if (*entry == 0) continue;
    for (std::uint32_t k = 0; k < idat->prefix; ++k) (void)reread_byte(file);
    for (std::uint32_t left = *entry - idat->prefix; left > 0 && rc == Z_OK && fits;) {
      const std::uint32_t want = left < sizeof in ? left : std::uint32_t(sizeof in);
      const std::uint32_t got = reread_span(file, in, want);
      if (got < want) (void)reread_byte(file);  // stops the file at the failure
      for (std::uint32_t k = 0; k < got && at < 2; ++k, ++at)
        if (chunk->rewrite_count == 2) in[k] = chunk->rewrite_bytes[at];
      left -= got;
      z->next_in = in;
      z->avail_in = got;
      do {
        z->next_out = out;
        z->avail_out = sizeof out;
        rc = inflate(z, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR && z->avail_in == 0) rc = Z_OK;
        fits = walk_rows(&r, out, std::uint32_t(sizeof out - z->avail_out));
      } while (rc == Z_OK && fits && (z->avail_in > 0 || z->avail_out == 0));
    }
  }
  (void)inflateEnd(z);
  idat->trial_live = false;
  return fits;
}

// ---------------------------------------------------------------------------
// The colour chunks of the third edition of PNG, for the trace.

// Ten-thousandths of a candela per square metre, as cLLI and mDCV store
// luminances.
void print_luminance(const char *name, std::uint32_t v) {
  std::fprintf(stderr, " %s %" PRIu32 ".%04" PRIu32, name, v / 10000, v % 10000);
}

}  // namespace

void trace_colour_chunk(struct file *file, std::uint32_t type) {
  if (file->global->verbose < 2) return;
  std::uint8_t d[24];
  const std::uint32_t want = type == png_cICP ? 4 : type == png_cLLI ? 8 : 24;
  const std::uint32_t length = read_data(file, d, sizeof d);
  if (length != want) {
    std::fprintf(stderr, "    length %" PRIu32 ", not %" PRIu32 "\n", length, want);
    return;
  }
  std::fputs("   ", stderr);
  if (type == png_cICP) {
    std::fprintf(stderr, " primaries %u transfer %u matrix %u full-range %u\n", d[0], d[1], d[2], d[3]);
    return;
  }
  if (type == png_cLLI) {
    print_luminance("max-content", be32(d));
    print_luminance("max-frame-average", be32(d + 4));
  } else {
    print_luminance("max-luminance", be32(d + 16));
    print_luminance("min-luminance", be32(d + 20));
  }
  std::fputs(" cd/m2\n", stderr);
}

bool animation_type(std::uint32_t type) {
  return type == png_acTL || type == png_fcTL || type == png_fdAT;
}

void animation_chunk(struct file *file, std::uint32_t type) {
  struct animation *a = &file->animation;
  if (type == png_acTL)
    check_actl(file, a);
  else if (type == png_fcTL)
    check_fctl(file, a);
  else if (type == png_fdAT)
    finding(file, png_fdAT, "no acTL before it: not checked");
  else
    check_end(file, a);
}

void frame_start(struct file *file) {
  struct animation *a = &file->animation;
  if (!file->idat_ended) {
    finding(file, png_fdAT, "before the image data");
    a->frame_known = false;
  } else if (!a->frame_open) {
    finding(file, png_fdAT, "no fcTL before it");
    a->frame_known = false;
  }
  a->frame_open = false;
}

std::uint64_t frame_bytes(const struct file *file) {
  const struct animation *a = &file->animation;
  if (!a->frame_known) return ~std::uint64_t(0);
  const unsigned int bits = pixel_bits(file);
  std::uint64_t total = 0;
  for (unsigned int pass = 0; pass < (file->interlace_method == 1 ? 7U : 1U); ++pass) {
    std::uint32_t columns = a->frame_width, rows = a->frame_height;
    if (file->interlace_method == 1) {
      columns = adam7_columns(a->frame_width, pass);
      rows = adam7_rows(a->frame_height, pass);
    }
    if (columns == 0 || rows == 0) continue;
    const std::uint64_t row = (std::uint64_t(columns) * bits + 7) / 8 + 1;
    if (row > (~std::uint64_t(0) - total) / rows) return ~std::uint64_t(0);
    total += row * rows;
  }
  return total;
}

void frame_check(struct file *file) {
  if (!file->animation.frame_known) return;
  const std::uint64_t inflated = uarb_value(&file->chunk->uncompressed_bytes);
  const std::uint64_t expected = frame_bytes(file);
  if (inflated < expected) stop(file, LIBPNG_CODE, "fdAT: uncompressed data too small");
  if (inflated > expected) type_message(file, png_fdAT, "extra uncompressed data");
  if (!filter_bytes_fit(file)) stop(file, LIBPNG_CODE, "fdAT: bad adaptive filter value");
}

void animation_bad_crc(struct file *file, std::uint32_t file_crc, bool corrected) {
  const std::uint32_t syndrome = ~file->crc ^ file_crc;
  // One flipped bit of the stored CRC leaves the data as written.
  if (!corrected && (syndrome & (syndrome - 1)) != 0) file->animation.crc_doubt = true;
}

void sequence_span(struct file *file, struct chunk *chunk, std::uint8_t *bytes, std::uint32_t n,
                   std::uint32_t offset) {
  struct animation *a = &file->animation;
  const bool actl = chunk->chunk_type == png_acTL;
  if (actl && !a->count_fix) return;
  // Every fcTL and fdAT counts, but only an animation's are numbered.
  const bool numbered = actl || (a->actl_seen && !a->crc_doubt);
  for (std::uint32_t i = 0; i < n && offset + i < SEQUENCE_BYTES; ++i) {
    const std::uint32_t k = offset + i;
    if (k == 0) a->serve_stored = 0;
    a->serve_stored = a->serve_stored << 8 | bytes[i];
    const std::uint32_t want = actl ? a->frames_served : a->serve_next;
    if (numbered) bytes[i] = std::uint8_t(want >> (24 - 8 * k));
    if (k < SEQUENCE_BYTES - 1) continue;
    if (actl) {
      a->count_fix = false;
    } else {
      if (a->actl_seen && a->serve_stored != a->serve_next) {
        // The span was just re-read: the input stands after its n bytes,
        // and the number began `offset` bytes before the span.
        const repair_site renumbered = {REPAIR_SEQUENCE, offset_from(input_offset(file), -std::int64_t(n + offset))};
        finding_n(file, chunk->chunk_type, a->crc_doubt ? FOUND : &renumbered,
                  a->crc_doubt ? "sequence number %" PRIu32 ", expected %" PRIu32 "; kept (a bad CRC)"
                               : "sequence number %" PRIu32 ", expected %" PRIu32 "; renumbered",
                  a->serve_stored, a->serve_next);
      }
      ++a->serve_next;
    }
  }
}

}  // namespace chunkcure
