// SPDX-License-Identifier: MIT
// Salvage: a new copy of a file whose image data cannot be decoded to the
// end, written with libpng's writer from what still decodes.
//
// The exact read (read_png) keeps a file's bytes.  When it stops, and
// --salvage is in force with an output, salvage_file reads the input again
// on its own, through libpng's progressive reader, and writes a new image
// into the same output:
//
//   walk_input  the chunk stream of the input, one chunk at a time.  IHDR,
//               PLTE and an intact tRNS go to the reader; intact ancillary
//               chunks that are safe to keep are noted for the copy; IDAT
//               data go to the reader block by block as they are read, with
//               the zlib header made to state the largest window and right
//               check bits.  Damage before the image data is passed over to
//               the next IDAT chunk whose CRC matches (resync_idat).  The
//               walk ends at the end of the input, at a chunk header that
//               cannot be right, at the first chunk after the IDAT run, when
//               libpng refuses the data, or as soon as every row has decoded.
//   on_info     at the first IDAT header: start_copy rewinds the output and
//               writes the image header, palette, transparency and the noted
//               chunks.  A walk that ends before any IDAT header starts the
//               copy afterwards, when the header chunks got through.
//   on_row      each row the reader decodes goes to the writer two rows
//               later.  The progressive reader decodes every row whose data
//               it has been given, so a cut loses no row that could still be
//               decoded; where libpng refuses the data, the two rows held
//               back, decoded from bytes just before that point, are dropped.
//   walk_tail   past the image data, up to IEND: the intact text chunks there
//               are noted too.
//   finish      every row not kept is written as a fill row (transparent
//               where the image has alpha or tRNS, otherwise black), then the
//               text chunks, IEND, and the SLV line.
//
// Memory: one input block, one fill row, two held rows, and libpng's row
// buffers and zlib state on each side.  Interlaced images are read and
// written pass by pass as the rows of the reduced images, so they too need
// no more than a few rows.
//
// A libpng error on either side jumps back to salvage_run's phase: from the
// reader it ends the decoding (SALVAGE_JUMP_READ, in decode_input), from the
// writer it ends the salvage (SALVAGE_JUMP_WRITE, in write_copy), as does a
// failure of this code (SALVAGE_JUMP_FAIL).
// Every resource is held in the salvage record and released by salvage_end.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "salvage/salvage.h"
#include "chunks/chunks.h"
#include "io/io.h"
#include "messages/messages.h"
#include "output/output.h"
#include "salvage/salvage_recover.h"

namespace chunkcure {

// Passes complete among the first `rows` rows of an image (1 or 0 for a
// non-interlaced one), and the rows of all its passes.
static int salvage_passes(std::uint32_t width, std::uint32_t height, bool interlaced,
                          std::uint32_t rows);
static std::uint32_t salvage_rows(std::uint32_t width, std::uint32_t height, bool interlaced);

void salvage_message(struct salvage *s, const char *what, const char *detail) {
  file_note(s->file, GATE_ERRORS, "salvage: ", what, detail);
}

namespace {

enum salvage_jump : int { SALVAGE_JUMP_READ = 1, SALVAGE_JUMP_WRITE = 2, SALVAGE_JUMP_FAIL = 3 };

// The SLV line's words for SALVAGE_END_*.
const char *const end_words[] = {"all", "eof", "chunk", "data"};


// Ancillary chunks a salvaged copy keeps when they are intact: their meaning
// does not depend on the pixels the fill replaces.  tIME (the copy is a new
// image), hIST (it counts pixels) and every unknown chunk are left out.
// After the image data PNG allows only the text chunks among them.
struct kept_row {
  std::uint32_t type;
  bool after_idat;
};
constexpr kept_row kept_types[] = {
    {type_code("bKGD"), false}, {type_code("cHRM"), false},
    {type_code("cICP"), false}, {type_code("cLLI"), false},
    {type_code("eXIf"), false}, {type_code("gAMA"), false},
    {type_code("iCCP"), false}, {type_code("iTXt"), true},
    {type_code("mDCV"), false}, {type_code("oFFs"), false},
    {type_code("pCAL"), false}, {type_code("pHYs"), false},
    {type_code("sBIT"), false}, {type_code("sCAL"), false},
    {type_code("sPLT"), false}, {type_code("sRGB"), false},
    {type_code("sTER"), false}, {type_code("tEXt"), true},
    {type_code("zTXt"), true},
};

// Largest data of the chunks handed to the reader before the image data.
std::uint32_t fed_limit(std::uint32_t type) {
  if (type == png_IHDR) return 13;
  if (type == png_PLTE) return 3 * 256;
  return 256;  // tRNS
}

bool kept_type(std::uint32_t type, salvage_place place) {
  for (const kept_row &row : kept_types)
    if (row.type == type) return place != SALVAGE_AFTER_IDAT || row.after_idat;
  return false;
}

// Ends the salvage from inside libpng's frames or this code's.
[[noreturn]] void salvage_fail(struct salvage *s, const char *what) {
  salvage_message(s, "no copy: ", what);
  std::longjmp(s->jmpbuf, SALVAGE_JUMP_FAIL);
}

struct salvage *from_png(png_const_structrp png_ptr) {
  return static_cast<struct salvage *>(png_get_error_ptr(png_ptr));
}

// libpng's error functions: the message is kept (libpng may have built it in
// the frame being left), then control jumps back to the phase of
// salvage_run under way.
[[noreturn]] void read_error(png_structp png_ptr, png_const_charp message) {
  struct salvage *s = from_png(png_ptr);
  std::snprintf(s->message, sizeof s->message, "%s", message);
  std::longjmp(s->jmpbuf, SALVAGE_JUMP_READ);
}

[[noreturn]] void write_error(png_structp png_ptr, png_const_charp message) {
  struct salvage *s = from_png(png_ptr);
  salvage_message(s, "no copy: libpng error: ", message);
  std::longjmp(s->jmpbuf, SALVAGE_JUMP_WRITE);
}

void warning(png_structp png_ptr, png_const_charp message) {
  struct salvage *s = from_png(png_ptr);
  log_warning(s->file, message);
}

bool rows_done(const struct salvage *s) {
  return s->writing && s->rows_decoded >= s->rows_total;
}

// The reader's warnings: in the image data, with rows still to come, libpng
// warns where the data broke (a zlib data error, a stream that ended early)
// and would go on without decoding another row, so the decoding ends there.
void read_warning(png_structp png_ptr, png_const_charp message) {
  struct salvage *s = from_png(png_ptr);
  warning(png_ptr, message);
  if (s->writing && !rows_done(s)) read_error(png_ptr, message);
}

// The copy's bytes go to the file's output stream.
void write_data(png_structp png_ptr, png_bytep data, std::size_t length) {
  struct salvage *s = static_cast<struct salvage *>(png_get_io_ptr(png_ptr));
  errno = 0;
  if (std::fwrite(data, 1, length, s->file->out) != length) {
    s->file->write_errno = errno != 0 ? errno : EIO;
    output_failed(s->file, "output write");
    png_error(png_ptr, "write failure");
  }
}

void flush_data(png_structp) {}

// Hands bytes to the progressive reader, which decodes what it can of them.
void feed(struct salvage *s, std::uint8_t *data, std::size_t length) {
  png_process_data(s->read_ptr, s->read_info, data, length);
}


// A read of the input failed: no copy is made from what was read, which
// says nothing of what the file holds.  The ERR line names the failure.
[[noreturn]] void input_failed(struct salvage *s, int err) {
  struct file *file = s->file;
  file->read_errno = err != 0 ? err : EIO;
  salvage_message(s, "no copy: a read of the input failed: ", std::strerror(file->read_errno));
  err_line(file, READ_CODE, "input read");
  std::longjmp(s->jmpbuf, SALVAGE_JUMP_FAIL);
}

// Ends the salvage when a read of the input has failed since the walk began,
// also in reads made by other parts than read_in.
void check_input(struct salvage *s) {
  if (std::ferror(s->file->in)) input_failed(s, 0);
}

// Reads up to `length` bytes; returns the count read, fewer only at the end
// of the input.
std::size_t read_in(struct salvage *s, std::uint8_t *to, std::size_t length) {
  errno = 0;
  const std::size_t got = std::fread(to, 1, length, s->file->in);
  if (got < length && std::ferror(s->file->in)) input_failed(s, errno);
  return got;
}

// ---------------------------------------------------------------------------
// The copy.

// Copies the noted ancillary chunks met at `place` (SALVAGE_BEFORE_PLTE,
// SALVAGE_AFTER_PLTE, SALVAGE_AFTER_IDAT) into the copy, re-read from the
// input.
void copy_kept(struct salvage *s, salvage_place place) {
  std::FILE *in = s->file->in;
  std::fpos_t here;
  if (std::fgetpos(in, &here) != 0) salvage_fail(s, "cannot reposition the input");
  std::uint8_t buffer[1024];
  for (unsigned int i = 0; i < s->keep_count; ++i) {
    const struct salvage_keep *k = &s->keep[i];
    if (k->place != place) continue;
    if (std::fsetpos(in, &k->data_pos) != 0) salvage_fail(s, "cannot reposition the input");
    std::uint8_t name[5];
    put_be32(name, k->type);
    name[4] = 0;
    png_write_chunk_start(s->write_ptr, name, k->length);
    for (std::uint32_t left = k->length; left > 0;) {
      std::size_t n = left < sizeof buffer ? left : sizeof buffer;
      if (read_in(s, buffer, n) != n) salvage_fail(s, "the input changed while it was read");
      png_write_chunk_data(s->write_ptr, buffer, n);
      left -= std::uint32_t(n);
    }
    png_write_chunk_end(s->write_ptr);
  }
  if (std::fsetpos(in, &here) != 0) salvage_fail(s, "cannot reposition the input");
}

// The palette index that fills: the most transparent entry, or, when every
// entry is opaque, the darkest.
int fill_index(struct salvage *s) {
  png_colorp palette = nullptr;
  int entries = 0;
  png_get_PLTE(s->read_ptr, s->read_info, &palette, &entries);
  png_bytep alpha = nullptr;
  int alphas = 0;
  png_color_16p colour = nullptr;
  if (png_get_tRNS(s->read_ptr, s->read_info, &alpha, &alphas, &colour) == 0) alphas = 0;
  int best = 0;
  for (int i = 1; i < alphas; ++i)
    if (alpha[i] < alpha[best]) best = i;
  if (alphas > 0 && alpha[best] < 255) return best;
  long darkest = 0x7fffffffL;
  for (int i = 0; i < entries; ++i) {
    long luma = 299L * palette[i].red + 587L * palette[i].green + 114L * palette[i].blue;
    if (luma < darkest) {
      darkest = luma;
      best = i;
    }
  }
  return best;
}

// Builds the fill row: transparent where the image has alpha or tRNS,
// otherwise black.
void make_fill(struct salvage *s, std::size_t rowbytes, std::uint32_t width) {
  s->fill = static_cast<png_bytep>(std::malloc(rowbytes));
  if (s->fill == nullptr) salvage_fail(s, "OOM allocating the fill row");
  int depth = png_get_bit_depth(s->read_ptr, s->read_info);
  int colour_type = png_get_color_type(s->read_ptr, s->read_info);
  int channels = png_get_channels(s->read_ptr, s->read_info);

  // The pixel's samples, 16 bits each.
  unsigned int samples[4] = {0, 0, 0, 0};
  png_bytep alpha;
  int alphas;
  png_color_16p colour;
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    samples[0] = unsigned(fill_index(s));
  } else if ((colour_type & PNG_COLOR_MASK_ALPHA) == 0 &&
             png_get_tRNS(s->read_ptr, s->read_info, &alpha, &alphas, &colour) != 0) {
    if (colour_type == PNG_COLOR_TYPE_GRAY) {
      samples[0] = colour->gray;
    } else {
      samples[0] = colour->red;
      samples[1] = colour->green;
      samples[2] = colour->blue;
    }
  }

  if (depth < 8) {
    unsigned int byte = 0;
    for (int bit = 0; bit < 8; bit += depth) byte = (byte << depth) | (samples[0] & ((1U << depth) - 1));
    std::memset(s->fill, int(byte & 0xff), rowbytes);
    return;
  }
  std::uint8_t pixel[8];
  int size = 0;
  for (int c = 0; c < channels; ++c) {
    if (depth == 16) pixel[size++] = std::uint8_t(samples[c] >> 8);
    pixel[size++] = std::uint8_t(samples[c]);
  }
  for (std::uint32_t x = 0; x < width; ++x)
    std::memcpy(s->fill + std::size_t(x) * std::size_t(size), pixel, std::size_t(size));
}

// Writes the oldest row held back.
void write_held(struct salvage *s) {
  const png_bytep row = s->held + std::size_t(s->held_first) * s->row_bytes;
  png_write_row(s->write_ptr, row);
  std::memcpy(s->prior, row, s->row_bytes);
  s->held_first = (s->held_first + 1) % SALVAGE_HOLD_ROWS;
  --s->held_count;
  if (!s->unverified || s->rows_kept < s->verified_rows)
    ++s->rows_kept;
  else
    ++s->rows_filled;
}

// Starts the copy: the output is rewound and emptied, then the image header,
// palette, transparency and the noted chunks are written.
void start_copy(struct salvage *s) {
  struct file *file = s->file;
  png_uint_32 width, height;
  int depth, colour_type, interlace, compression, filter;
  png_get_IHDR(s->read_ptr, s->read_info, &width, &height, &depth, &colour_type, &interlace,
               &compression, &filter);

  // Row size and whole size, checked before use: the width is below 2^31
  // and a pixel at most 64 bits, so the row size fits in 64 bits.
  int channels = png_get_channels(s->read_ptr, s->read_info);
  std::uint64_t bits = std::uint64_t(width) * std::uint64_t(channels * depth);
  std::uint64_t rowbytes = (bits + 7) / 8;
  if (height == 0 || rowbytes + 1 > s->global->salvage_limit / height)
    salvage_fail(s, "the image is too large to salvage");

  errno = 0;
  if (std::fflush(file->out) != 0 || ftruncate(fileno(file->out), 0) != 0) {
    salvage_fail(s, "the output cannot be rewritten");
  }
  std::rewind(file->out);

  s->write_ptr = png_create_write_struct(PNG_LIBPNG_VER_STRING, s, write_error, warning);
  if (s->write_ptr == nullptr) salvage_fail(s, "OOM allocating png_struct");
  s->write_info = png_create_info_struct(s->write_ptr);
  if (s->write_info == nullptr) png_error(s->write_ptr, "OOM allocating info structure");
  png_set_write_fn(s->write_ptr, s, write_data, flush_data);
  // Rows are copied as they decode, palette indices beyond the palette
  // included, as the exact read keeps them.
  png_set_check_for_invalid_index(s->write_ptr, 0);
  png_set_IHDR(s->write_ptr, s->write_info, width, height, depth, colour_type, interlace,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_colorp palette;
  int entries;
  if (png_get_PLTE(s->read_ptr, s->read_info, &palette, &entries) != 0)
    png_set_PLTE(s->write_ptr, s->write_info, palette, entries);
  png_bytep alpha;
  int alphas;
  png_color_16p colour;
  if (png_get_tRNS(s->read_ptr, s->read_info, &alpha, &alphas, &colour) != 0)
    png_set_tRNS(s->write_ptr, s->write_info, alpha, alphas, colour);

  png_write_info_before_PLTE(s->write_ptr, s->write_info);
  copy_kept(s, SALVAGE_BEFORE_PLTE);
  png_write_info(s->write_ptr, s->write_info);
  copy_kept(s, SALVAGE_AFTER_PLTE);

  make_fill(s, std::size_t(rowbytes), width);
  s->row_bytes = std::size_t(rowbytes);
  s->held = static_cast<png_bytep>(std::malloc(s->row_bytes * SALVAGE_HOLD_ROWS));
  s->prior = static_cast<png_bytep>(std::malloc(s->row_bytes));
  if (s->held == nullptr || s->prior == nullptr) salvage_fail(s, "OOM allocating the rows held back");
  s->rows_total = salvage_rows(width, height, interlace != PNG_INTERLACE_NONE);
  s->writing = true;
}

// The filtered bytes of the rows after the first `kept` (of every pass
// when interlaced): what the fill rows cost to compress.
std::uint64_t fill_bytes(struct salvage *s, std::uint32_t kept) {
  const std::uint32_t width = png_get_image_width(s->read_ptr, s->read_info);
  const std::uint32_t height = png_get_image_height(s->read_ptr, s->read_info);
  const std::uint64_t pixel_bits = std::uint64_t(png_get_channels(s->read_ptr, s->read_info)) *
                                   png_get_bit_depth(s->read_ptr, s->read_info);
  const bool interlaced = png_get_interlace_type(s->read_ptr, s->read_info) != PNG_INTERLACE_NONE;
  std::uint64_t bytes = 0;
  for (unsigned int pass = 0; pass < (interlaced ? 7U : 1U); ++pass) {
    const std::uint32_t cols = interlaced ? adam7_columns(width, pass) : width;
    std::uint32_t rows = interlaced ? adam7_rows(height, pass) : height;
    if (cols == 0) continue;
    const std::uint32_t skipped = kept < rows ? kept : rows;
    kept -= skipped;
    rows -= skipped;
    bytes += std::uint64_t(rows) * ((cols * pixel_bits + 7) / 8 + 1);
  }
  return bytes;
}

}  // namespace

void salvage_write_fill(struct salvage *s) {
  const std::uint32_t next = s->rows_kept + s->rows_recovered + s->rows_filled;
  if (!s->fill_bounded) {
    struct stat st;
    const std::uint64_t size =
        fstat(input_fd(s->file), &st) == 0 && st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
    const std::uint64_t bound = s->global->fill_base + size * s->global->fill_per_byte;
    if (!s->fill_started) {
      s->fill_started = true;
      s->fill_left = bound;
    }
    const std::uint64_t rest = fill_bytes(s, next);
    const std::uint64_t row = rest - fill_bytes(s, next + 1);
    if (rest <= s->fill_left) {
      s->fill_bounded = true;  // every row left fits
    } else if (row > s->fill_left) {
      char what[160];
      std::snprintf(what, sizeof what,
                    "the rows not decoded need more than the %" PRIu64 " bytes of fill a file of %" PRIu64
                    " bytes may have",
                    bound, size);
      salvage_fail(s, what);
    } else {
      s->fill_left -= row;
    }
  }
  png_write_row(s->write_ptr, s->fill);
}

namespace {

// Writes the fill rows, the text chunks after the image data, IEND and the
// end of the output.
void finish(struct salvage *s) {
  // Where libpng refused the data, the rows held back are left out, but for
  // those decoded before a chunk whose CRC did not match.
  const bool refused = s->end == SALVAGE_END_DATA;
  while (s->held_count > 0 && (!refused || (s->unverified && s->rows_kept < s->verified_rows)))
    write_held(s);
  s->held_count = 0;
  if (s->unverified) s->end = SALVAGE_END_CHUNK;
  salvage_recover(s);
  for (; s->rows_kept + s->rows_recovered + s->rows_filled < s->rows_total; ++s->rows_filled)
    salvage_write_fill(s);
  copy_kept(s, SALVAGE_AFTER_IDAT);
  png_write_end(s->write_ptr, nullptr);
  // Flushed here, so that a full disk fails the salvage before its SLV line.
  errno = 0;
  if (std::fflush(s->file->out) != 0) {
    s->file->write_errno = errno != 0 ? errno : EIO;
    output_failed(s->file, "output flush");
    salvage_fail(s, "write failure");
  }
}

// libpng's progressive callbacks.
void on_info(png_structp png_ptr, png_infop) {
  struct salvage *s = from_png(png_ptr);
  png_start_read_image(png_ptr);
  start_copy(s);
}

// Each decoded row is held back until SALVAGE_HOLD_ROWS later rows have
// decoded too.  libpng notices damage inside the data only some bytes after
// it, mostly at the filter byte of the row after the damaged one, so when it
// refuses the data the last rows it decoded are left out.
void on_row(png_structp png_ptr, png_bytep row, png_uint_32, int) {
  struct salvage *s = from_png(png_ptr);
  if (row == nullptr || rows_done(s)) return;
  if (s->held_count == SALVAGE_HOLD_ROWS) write_held(s);
  unsigned int slot = (s->held_first + s->held_count) % SALVAGE_HOLD_ROWS;
  std::memcpy(s->held + std::size_t(slot) * s->row_bytes, row, s->row_bytes);
  ++s->held_count;
  ++s->rows_decoded;
}

// ---------------------------------------------------------------------------
// The walk over the input.

// The zlib header of the IDAT stream is made to state a 32 KiB window (a
// stream made with a smaller one decodes with it too) with right check bits.
void fix_zlib_header(struct salvage *s, std::uint8_t *data, std::size_t length) {
  for (std::size_t i = 0; i < length && s->compressed + i < 2; ++i) {
    if (s->compressed + i == 0) {
      if ((data[i] & 0x0f) == 8) data[i] = zlib_cmf(data[i], MAX_WBITS);
      s->cmf = data[i];
    } else {
      data[i] = zlib_flg(s->cmf, data[i]);
    }
  }
}

// The CRC register over the type of the chunk whose header is in the record.
std::uint32_t header_crc(const struct salvage *s) { return crc_init_4(be32(s->header + 4)); }

// Reads the data and the stored CRC of the chunk whose header is in the
// record, from its data on.
enum chunk_state : int { CHUNK_INTACT, CHUNK_DAMAGED, CHUNK_CUT };
chunk_state read_chunk_data(struct salvage *s, std::uint32_t length) {
  std::uint32_t crc = header_crc(s);
  for (std::uint32_t left = length; left > 0;) {
    std::size_t want = left < SALVAGE_BLOCK ? left : SALVAGE_BLOCK;
    std::size_t got = read_in(s, s->block, want);
    crc = crc_span(crc, s->block, std::uint32_t(got));
    if (got < want) return CHUNK_CUT;
    left -= std::uint32_t(want);
  }
  std::uint8_t stored[4];
  if (read_in(s, stored, 4) != 4) return CHUNK_CUT;
  return be32(stored) == ~crc ? CHUNK_INTACT : CHUNK_DAMAGED;
}

// Notes an ancillary chunk, whose header is in the record and whose data
// the input stands at, for the copy when it is intact and safe to keep.
// Returns false when the input ends in it.
bool note_chunk(struct salvage *s, std::uint32_t length, std::uint32_t type, salvage_place place) {
  std::fpos_t data_pos;
  if (std::fgetpos(s->file->in, &data_pos) != 0) return false;
  const int read = read_chunk_data(s, length);
  if (read == CHUNK_CUT) return false;
  if (type == png_acTL && place != SALVAGE_AFTER_IDAT) s->file->animation.actl_seen = true;  // the copy is not animated
  if (read == CHUNK_INTACT && ancillary(type) && kept_type(type, place) &&
      !skip_chunk_type(s->global, type) && s->keep_count < SALVAGE_KEEP_MAX) {
    struct salvage_keep *k = &s->keep[s->keep_count++];
    k->data_pos = data_pos;
    k->length = length;
    k->type = type;
    k->place = place;
  }
  return true;
}

// Hands one IDAT chunk, whose header (read at file offset `at`) is in the
// record, to the reader.  Its CRC is checked first: a chunk whose CRC does
// not match is not handed over, so every row decoded comes from data read
// whole and checked, or from a chunk the file ends in; the rows after it are
// decoded again from the data that follow (salvage_recover).  Returns false
// when the walk ends in it.
bool walk_idat(struct salvage *s, std::uint32_t length, off_t at) {
  s->idat_at = at;
  if (s->first_idat_at < 0) s->first_idat_at = at;
  std::fpos_t data_pos;
  if (std::fgetpos(s->file->in, &data_pos) != 0) salvage_fail(s, "cannot reposition the input");
  const chunk_state state = read_chunk_data(s, length);
  if (std::fsetpos(s->file->in, &data_pos) != 0) salvage_fail(s, "cannot reposition the input");
  if (state == CHUNK_DAMAGED && !s->global->salvage_approximate) {
    s->tail = SALVAGE_TAIL_IN_CHUNK;
    s->unread = std::uint64_t(length) + 4;
    s->resync_at = at;
    s->end = SALVAGE_END_CHUNK;
    return false;
  }
  if (state == CHUNK_DAMAGED && !s->unverified) {
    s->unverified = true;
    s->verified_rows = s->rows_decoded;
    s->verified_compressed = s->compressed;
    s->resync_at = at;
  }
  // Rows from a chunk the file ends in are not said to be all.
  const salvage_end_reason done = state == CHUNK_INTACT ? SALVAGE_END_ALL : SALVAGE_END_EOF;
  s->tail = SALVAGE_TAIL_IN_CHUNK;
  s->unread = std::uint64_t(length) + 4;
  feed(s, s->header, 8);
  std::uint32_t served_crc = header_crc(s);  // over the bytes as served
  for (std::uint32_t left = length; left > 0;) {
    if (rows_done(s)) {
      s->end = done;
      return false;
    }
    std::size_t want = left < SALVAGE_BLOCK ? left : SALVAGE_BLOCK;
    std::size_t got = read_in(s, s->block, want);
    s->unread -= got;
    fix_zlib_header(s, s->block, got);
    served_crc = crc_span(served_crc, s->block, std::uint32_t(got));
    s->compressed += got;
    if (got > 0) {
      if (!s->unverified) salvage_track(s, s->block, got);
      feed(s, s->block, got);
    }
    if (got < want) {
      s->end = SALVAGE_END_EOF;
      return false;
    }
    left -= std::uint32_t(want);
  }
  std::uint8_t crc[4];
  bool whole = read_in(s, crc, 4) == 4;
  s->tail = SALVAGE_TAIL_AT_CHUNK;
  put_be32(crc, ~served_crc);
  feed(s, crc, 4);
  if (!whole) {
    s->end = SALVAGE_END_EOF;
    return false;
  }
  return true;
}

// Handles a chunk before the image data, whose header is in the record.
// Returns false when the walk ends in it.
bool walk_header_chunk(struct salvage *s, std::uint32_t length, std::uint32_t type) {
  const bool fed = type == png_IHDR || type == png_PLTE || type == png_tRNS;
  if (type == png_IEND || (fed && length > fed_limit(type))) {
    s->end = SALVAGE_END_CHUNK;
    return false;
  }
  if (!fed) {
    if (note_chunk(s, length, type, s->plte_seen ? SALVAGE_AFTER_PLTE : SALVAGE_BEFORE_PLTE))
      return true;
    s->end = SALVAGE_END_EOF;
    return false;
  }

  // IHDR and PLTE are used even with a wrong CRC, as the exact read uses
  // them; tRNS, like every ancillary chunk, only when intact.
  std::uint8_t stored[4];
  if (read_in(s, s->block, length) != length || read_in(s, stored, 4) != 4) {
    s->end = SALVAGE_END_EOF;
    return false;
  }
  const std::uint32_t crc = ~crc_span(header_crc(s), s->block, length);
  if (type == png_tRNS && be32(stored) != crc) return true;
  put_be32(stored, crc);
  feed(s, s->header, 8);
  if (length > 0) feed(s, s->block, length);
  feed(s, stored, 4);
  if (type == png_PLTE) s->plte_seen = true;
  return true;
}

// Before the image data, after a chunk header that cannot be right or a
// chunk that runs past the end of the file: looks for the first IDAT chunk
// from input offset `from` on whose stored CRC matches its data, and leaves
// the input at its data with its header in the record.  Each candidate is
// read once, and few are tried, so a file full of the letters IDAT costs
// no more than a few passes over it.
bool resync_idat(struct salvage *s, off_t from) {
  std::FILE *in = s->file->in;
  if (fseeko(in, from, SEEK_SET) != 0) return false;
  std::uint8_t ring[8];
  unsigned int seen = 0;
  for (int candidates = 0; candidates < SALVAGE_RESYNC_TRIES;) {
    errno = 0;
    int c = std::getc(in);
    if (c == EOF && std::ferror(in)) input_failed(s, errno);
    if (c == EOF) return false;
    ring[seen++ & 7] = std::uint8_t(c);
    if (seen < 8) continue;
    for (unsigned int i = 0; i < 8; ++i) s->header[i] = ring[(seen + i) & 7];
    const std::uint32_t length = be32(s->header);
    if (be32(s->header + 4) != png_IDAT || length > PNG_MAX_LENGTH) continue;
    ++candidates;
    const off_t after = ftello(in);
    const bool intact = read_chunk_data(s, length) == CHUNK_INTACT;
    if (after < 0 || fseeko(in, after, SEEK_SET) != 0) return false;
    if (intact) {
      salvage_message(s, "chunks before the image data are damaged: ",
                      "decoding from the next intact IDAT chunk");
      return true;
    }
  }
  return false;
}

// After resync_idat: true when the IDAT chunk found begins with a zlib
// header, and so is likely the first.  Else whatever IDAT data were passed
// over are lost, and the rows are left to salvage_recover, which decodes
// the data from that chunk on again where deflate can start anew.
bool starts_stream(struct salvage *s) {
  std::FILE *in = s->file->in;
  const off_t data_at = ftello(in);
  std::uint8_t zlib[2];
  const bool read = data_at >= 8 && read_in(s, zlib, 2) == 2;
  if (data_at < 8 || fseeko(in, data_at, SEEK_SET) != 0) return false;
  if (read && zlib_header_valid(zlib[0], zlib[1])) return true;
  s->resync_at = data_at - 8;
  s->end = SALVAGE_END_CHUNK;
  return false;
}

// Reads the input again from its start and hands its signature to the
// reader; false when the input ends first.
bool read_signature(struct salvage *s) {
  std::FILE *in = s->file->in;
  std::clearerr(in);
  errno = 0;
  if (std::fseek(in, 0, SEEK_SET) != 0) {
    // A pipe, for one: the salvage reads the file a second time.
    char text[120];
    std::snprintf(text, sizeof text, "the input cannot be read again from its start (%s)",
                  std::strerror(errno != 0 ? errno : EIO));
    salvage_fail(s, text);
  }
  if (read_in(s, s->header, 8) != 8) return false;
  if (std::memcmp(s->header, PNG_SIGNATURE, 8) != 0)
    salvage_fail(s, text_mode_signature(s->header) ? "the signature shows a text-mode transfer that could not be undone"
                                                   : "the file does not start with a PNG signature");
  feed(s, s->header, 8);
  return true;
}

// Walks the input from its start, handing the reader what it decodes.
void walk_input(struct salvage *s) {
  std::FILE *in = s->file->in;
  s->end = SALVAGE_END_EOF;
  s->tail = SALVAGE_TAIL_LOST;
  if (!read_signature(s)) return;

  bool first = true, in_idat = false;
  for (;;) {
    if (rows_done(s)) {
      s->end = SALVAGE_END_ALL;
      return;
    }
    const off_t header_at = ftello(in);
    if (read_in(s, s->header, 8) != 8) {
      s->end = SALVAGE_END_EOF;
      return;
    }
    std::uint32_t length = be32(s->header), type = be32(s->header + 4);
    const bool valid = length <= PNG_MAX_LENGTH && chunk_type_valid(type);
    off_t idat_at = header_at;
    if (!valid && !first && !in_idat && header_at >= 0 && resync_idat(s, header_at + 1)) {
      if (!starts_stream(s)) return;
      length = be32(s->header);
      type = png_IDAT;
      idat_at = ftello(in) - 8;
    } else if (!valid || (first && type != png_IHDR) || (in_idat && type != png_IDAT)) {
      // A sound chunk that ends the IDAT run is the first of those after it;
      // the IDAT data may go on after a damaged one.
      s->tail = valid && in_idat ? SALVAGE_TAIL_PENDING : SALVAGE_TAIL_LOST;
      s->end = SALVAGE_END_CHUNK;
      if (in_idat) s->resync_at = header_at;
      return;
    }
    first = false;
    if (type == png_IDAT) {
      in_idat = true;
      if (!walk_idat(s, length, idat_at)) return;
    } else if (!walk_header_chunk(s, length, type)) {
      // A chunk that runs past the end may have a wrong length.
      if (s->end != SALVAGE_END_EOF || type == png_IHDR || header_at < 0 ||
          !resync_idat(s, header_at + 1) || !starts_stream(s))
        return;
      in_idat = true;
      s->end = SALVAGE_END_EOF;
      if (!walk_idat(s, be32(s->header), ftello(in) - 8)) return;
    }
  }
}

// After the decoding: walks on over the chunks after the image data up to
// IEND, noting the intact text chunks among them for the copy.
void walk_tail(struct salvage *s) {
  std::FILE *in = s->file->in;
  if (s->tail == SALVAGE_TAIL_LOST) return;
  if (s->tail == SALVAGE_TAIL_IN_CHUNK && fseeko(in, off_t(s->unread), SEEK_CUR) != 0) return;
  bool pending = s->tail == SALVAGE_TAIL_PENDING;
  s->tail = SALVAGE_TAIL_LOST;
  for (;;) {
    if (!pending && read_in(s, s->header, 8) != 8) return;
    pending = false;
    std::uint32_t length = be32(s->header), type = be32(s->header + 4);
    if (length > PNG_MAX_LENGTH || !chunk_type_valid(type) || type == png_IEND) return;
    if (ancillary(type)) {
      if (!note_chunk(s, length, type, SALVAGE_AFTER_IDAT)) return;
    } else if (fseeko(in, off_t(length) + 4, SEEK_CUR) != 0) {
      return;
    }
  }
}

// True when the reader has taken the image header, and the palette that a
// palette image needs, without an error.
bool header_ready(struct salvage *s) {
  if (png_get_image_width(s->read_ptr, s->read_info) == 0) return false;
  return png_get_color_type(s->read_ptr, s->read_info) != PNG_COLOR_TYPE_PALETTE ||
         png_get_valid(s->read_ptr, s->read_info, PNG_INFO_PLTE) != 0;
}

// The SLV summary line, and the RCV line: rows kept, recovered and filled,
// the places where decoding started again, and the bytes decoded again
// whose value was lost.
void report(struct salvage *s) {
  if (s->global->quiet >= 2) return;
  std::FILE *out = report_stream(s->global);
  png_uint_32 width = png_get_image_width(s->read_ptr, s->read_info);
  png_uint_32 height = png_get_image_height(s->read_ptr, s->read_info);
  bool interlaced = png_get_interlace_type(s->read_ptr, s->read_info) != PNG_INTERLACE_NONE;
  type_name(png_IDAT, out);
  std::fprintf(out, " SLV %s %" PRIu32 " %" PRIu32 " %d %" PRIu64 " ", end_words[s->end], s->rows_kept,
              s->rows_total, salvage_passes(width, height, interlaced, s->rows_kept),
              s->unverified ? s->verified_compressed : s->compressed);
  emit_name(s->file->file_name, out);
  std::putc('\n', out);
  type_name(png_IDAT, out);
  std::fprintf(out, " RCV %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu64 " ", s->rows_kept,
              s->rows_recovered, s->rows_filled, s->resync_points, s->unknown_bytes);
  emit_name(s->file->file_name, out);
  std::putc('\n', out);
}

}  // namespace

static std::uint32_t salvage_rows(std::uint32_t width, std::uint32_t height, bool interlaced) {
  if (!interlaced) return height;
  std::uint32_t rows = 0;
  for (unsigned int pass = 0; pass < 7; ++pass)
    if (adam7_columns(width, pass) != 0) rows += adam7_rows(height, pass);
  return rows;
}

static int salvage_passes(std::uint32_t width, std::uint32_t height, bool interlaced,
                          std::uint32_t rows) {
  if (!interlaced) return rows >= height ? 1 : 0;
  int passes = 0;
  for (unsigned int pass = 0; pass < 7; ++pass) {
    std::uint32_t n = adam7_columns(width, pass) != 0 ? adam7_rows(height, pass) : 0;
    if (rows < n) break;
    rows -= n;
    ++passes;
  }
  return passes;
}

void salvage_init(struct salvage *s, struct file *file) {
  clear(s);
  s->file = file;
  s->global = file->global;
  s->read_ptr = nullptr;
  s->read_info = nullptr;
  s->write_ptr = nullptr;
  s->write_info = nullptr;
  s->fill = nullptr;
  s->compressed = 0;
  s->unverified = false;
  s->verified_rows = 0;
  s->verified_compressed = 0;
  s->rows_total = 0;
  s->rows_kept = 0;
  s->rows_decoded = 0;
  s->held = nullptr;
  s->held_first = 0;
  s->held_count = 0;
  s->row_bytes = 0;
  s->rows_filled = 0;
  s->fill_left = 0;
  s->fill_started = false;
  s->fill_bounded = false;
  s->end = SALVAGE_END_EOF;
  s->writing = false;
  s->plte_seen = false;
  s->idat_at = -1;
  s->prior = nullptr;
  salvage_recover_init(s);
  s->keep_count = 0;
  s->tail = SALVAGE_TAIL_LOST;
  s->unread = 0;
  s->cmf = 0;
  s->message[0] = '\0';
}

void salvage_end(struct salvage *s) {
  if (s->read_ptr != nullptr) png_destroy_read_struct(&s->read_ptr, &s->read_info, nullptr);
  if (s->write_ptr != nullptr) png_destroy_write_struct(&s->write_ptr, &s->write_info);
  std::free(s->fill);
  std::free(s->held);
  std::free(s->prior);
  salvage_recover_end(s);
  clear(s);
}

namespace {

// Decodes the input through the reader, from inside the frame a reader
// error jumps back to: such an error ends the decoding where it stands.
// False when no copy can be made.
bool decode_input(struct salvage *s) {
  switch (setjmp(s->jmpbuf)) {
    case 0:
      s->read_info = png_create_info_struct(s->read_ptr);
      if (s->read_info == nullptr) salvage_fail(s, "OOM allocating info structure");
      png_set_progressive_read_fn(s->read_ptr, s, on_info, on_row, nullptr);
      walk_input(s);
      check_input(s);
      return true;
    case SALVAGE_JUMP_READ:
      s->end = SALVAGE_END_DATA;
      if (!s->unverified) s->resync_at = s->idat_at;
      if (!s->writing) {
        salvage_message(s, "no copy: libpng error: ", s->message);
        return false;
      }
      salvage_message(s, "decoding ended: ", s->message);
      return true;
    default:
      return false;
  }
}

// Writes the rest of the copy, from inside the frame a writer error jumps
// back to: only the writer can fail from here on.  False when it failed.
bool write_copy(struct salvage *s) {
  if (setjmp(s->jmpbuf) != 0) return false;
  if (!s->writing) {
    if (!header_ready(s)) salvage_fail(s, "the image header did not survive");
    start_copy(s);
  }
  walk_tail(s);
  check_input(s);
  finish(s);
  return true;
}

}  // namespace

bool salvage_run(struct salvage *s) {
  if (s->global->verbose >= 1) std::fputs(" SALVAGE\n", stderr);
  s->read_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, read_error, read_warning);
  if (s->read_ptr == nullptr) {
    salvage_message(s, "no copy: ", "OOM allocating png_struct");
    return false;
  }
  if (!decode_input(s) || !write_copy(s)) return false;
  report(s);
  // The copy is written as a still image: the animation is not kept.
  if (s->file->animation.actl_seen)
    type_note(s->file, png_acTL, "not salvaged: the copy is the default image alone, without its animation");
  s->file->status_code |= SALVAGED;
  s->file->read_complete = true;  // the output keeps the copy
  return true;
}

bool salvage_file(struct file *file) {
  const std::uint32_t status = file->status_code;
  if ((status & UNREADABLE) == 0) return false;
  // A read that failed says nothing of the file's bytes: nothing is salvaged.
  // (An input that cannot be positioned is told by the salvage itself.)
  const bool read_failure =
      file->stop_code == READ_CODE && file->read_errno != 0 && file->read_errno != ESPIPE;
  if (!file->global->salvage) {
    // The image data cannot be decoded to their end.
    const bool in_image = file->type == png_IDAT ||
                          (file->chunk != nullptr && file->chunk->chunk_type == png_IDAT);
    if (in_image && !read_failure)
      type_message(file, png_IDAT, "the image data cannot be decoded to their end: "
                                   "--salvage writes a copy of the rows before the damage");
    return false;
  }
  if (file->out == nullptr || (status & WRITE_ERROR) != 0) return false;
  struct salvage salvage;
  salvage_init(&salvage, file);
  bool rc = false;
  if (read_failure)
    salvage_message(&salvage, "no copy: a read of the input failed: ", std::strerror(file->read_errno));
  else
    rc = salvage_run(&salvage);
  salvage_end(&salvage);
  return rc;
}

}  // namespace chunkcure
