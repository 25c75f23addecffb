// SPDX-License-Identifier: MIT
// Chunk stream engine: the chunk reader with its resynchronisation, the
// decision on each chunk, and IDAT tracking and re-chunking.
#include <cinttypes>

#include "chunks/chunks.h"
#include "animation/animation.h"
#include "io/io.h"
#include "messages/messages.h"
#include "repair/repair.h"
#include "textmode/textmode.h"
#include "zlib/zlib.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// Chunk reader.

namespace {
bool found_end(struct file *file, const struct chunk_found *found);
}  // namespace
// The search for the end of the chunk being read; `idat_data_read` says that
// its data were all there, as for an IDAT chunk cut inside its CRC.
static bool sync_stream(struct file *file, bool idat_data_read);
static bool process_chunk(struct file *file, std::uint32_t file_crc, std::uint32_t next_length,
                          std::uint32_t next_type);
static bool process_zTXt_iCCP(struct file *file);
static bool process_iTXt(struct file *file);

// The reader believes a chunk's length when the chunk's stored CRC matches
// and a plausible header follows it.  The other outcomes:
//
//   the CRC does not match, a plausible header follows
//       -> check_length: the length stands if the next chunk proves it, or
//          else when a bounded search finds the real end; failing both it
//          stands as read
//   the CRC matches, the next length is impossible but its type plausible
//       -> the length stands: the next chunk's read finds its own end
//   the CRC matches, the file ends inside the next header, the image data
//   are read or being read -> an IEND chunk is made up (make_up_end)
//   the file ends inside the stored CRC of an IDAT chunk, and no other end
//       is found -> the chunk is taken and an IEND made up (cut_in_crc)
//   anything else -> sync_stream, the search that stops the file when it
//       finds no end (or, after the image data, makes up the end)
void read_chunk(struct file *file) {
  bool ready;
  do {
    std::uint32_t length = file->length;
    std::uint32_t type = file->type;

    if (type == 0) stop(file, UNEXPECTED_CODE, "read beyond IEND");
    // Each pass starts at the chunk's data, its header behind it.  Counting
    // afresh keeps a long run of dropped chunks from taking the count round
    // 2^32, where it would look like the start of the file to the callback.
    file->read_count = CHUNK_HEADER_BYTES;
    if (file->global->verbose >= 3) {
      std::fputs("   ", stderr);
      type_name(type, stderr);
      std::fprintf(stderr, " %" PRIu32 "\n", length);
    }

    file->crc = crc_init_4(type);
    if (file->end_missing) {  // the made-up IEND: nothing to read
      ready = process_chunk(file, ~file->crc, 0, 0);
      continue;
    }
    std::uint32_t file_crc, next_length, next_type;
    const bool data_read = crc_read_many(file, length);
    const unsigned int crc_bytes = data_read ? read_4(file, &file_crc) : 0;
    if (crc_bytes == 4) {
      if (type == png_IEND) {
        ready = process_chunk(file, file_crc, 0, 0);
        continue;
      }
      const bool crc_ok = ~file->crc == file_crc;
      if (read_4(file, &next_length) == 4 && (next_length <= PNG_MAX_LENGTH || crc_ok) &&
          read_4(file, &next_type) == 4 && chunk_type_valid(next_type)) {
        file->read_count -= CHUNK_HEADER_BYTES;
        struct chunk_found found;
        ready = !crc_ok && check_length(file, next_length, next_type, &found)
                    ? found_end(file, &found)
                    : process_chunk(file, file_crc, next_length, next_type);
        continue;
      }
      if (crc_ok && end_may_be_missing(file, type)) {
        make_up_end(file);
        ready = process_chunk(file, file_crc, 0, png_IEND);
        continue;
      }
    }
    ready = sync_stream(file, data_read && type == png_IDAT);
  } while (!ready);
}

namespace {

// Takes the chunk as the search found it.
bool found_end(struct file *file, const struct chunk_found *found) {
  if (file->type != png_IEND) file->read_count -= CHUNK_HEADER_BYTES;
  if (found->length != file->length) length_corrected(file, found->length, chunk_start(file));
  file->length = found->length;
  // The stored CRC matched the chunk as found: leave the register over that
  // data so that the chunk counts as a length error only.
  file->crc = found->crc;
  return process_chunk(file, found->window, found->next_length, found->next_type);
}

}  // namespace

// A length counts as wrong only where the search finds the chunk's end at
// another length: a file cut short has its data missing, not a length wrong.
static bool sync_stream(struct file *file, bool idat_data_read) {
  sync_trace(file);

  struct chunk_found found;
  switch (search_end(file, SEARCH_STOPS, PNG_MAX_LENGTH, &found)) {
    case SEARCH_FOUND:
      return found_end(file, &found);
    case SEARCH_HEADER_CUT:
      if (end_may_be_missing(file, file->type)) {
        if (found.length != file->length) length_corrected(file, found.length, chunk_start(file));
        file->length = found.length;
        file->crc = found.crc;
        make_up_end(file);
        return process_chunk(file, found.window, 0, png_IEND);
      }
      break;
    case SEARCH_INPUT_ENDED:
      // A frame whose chunks are being recorded cannot lose one.
      if (file->idat_ended && file->idat == nullptr && input_ended(file)) return drop_cut_chunk(file);
      if (idat_data_read && input_ended(file)) {
        cut_in_crc(file);
        return process_chunk(file, ~file->crc, 0, png_IEND);
      }
      break;
  }
  stop_read(file, "damaged PNG stream");
}

// ---------------------------------------------------------------------------
// Chunk processing and stripping.

namespace {

// Ancillary chunks with a strip level of their own.
struct strip_row {
  std::uint32_t type;
  unsigned int level;  // dropped from this level on; above SKIP_ALL: never
};
const strip_row strip_table[] = {
    {type_code("sBIT"), SKIP_ALL + 1},
    {type_code("tRNS"), SKIP_ALL + 1},
    // The frames of an animation are image data: no level drops them, and
    // re-chunking IDAT changes nothing they refer to.
    {type_code("acTL"), SKIP_ALL + 1},
    {type_code("fcTL"), SKIP_ALL + 1},
    {type_code("fdAT"), SKIP_ALL + 1},
    {type_code("gAMA"), SKIP_ALL},
    {type_code("sRGB"), SKIP_ALL},
    {type_code("cHRM"), SKIP_COLOR},
    {type_code("iCCP"), SKIP_COLOR},
    // How the pixel values are shown: coding-independent code points, the
    // mastering display's colour volume and the content light levels.
    {type_code("cICP"), SKIP_COLOR},
    {type_code("mDCV"), SKIP_COLOR},
    {type_code("cLLI"), SKIP_COLOR},
    {type_code("bKGD"), SKIP_TRANSFORM},
    {type_code("eXIf"), SKIP_UNUSED},
    {type_code("fRAc"), SKIP_UNUSED},
    {type_code("gIFg"), SKIP_UNUSED},
    {type_code("gIFt"), SKIP_UNUSED},
    {type_code("gIFx"), SKIP_UNUSED},
    {type_code("hIST"), SKIP_UNUSED},
    {type_code("iTXt"), SKIP_UNUSED},
    {type_code("oFFs"), SKIP_UNUSED},
    {type_code("pCAL"), SKIP_UNUSED},
    {type_code("pHYs"), SKIP_UNUSED},
    {type_code("sCAL"), SKIP_UNUSED},
    {type_code("sPLT"), SKIP_UNUSED},
    {type_code("sTER"), SKIP_UNUSED},
    {type_code("tEXt"), SKIP_UNUSED},
    {type_code("tIME"), SKIP_UNUSED},
    {type_code("zTXt"), SKIP_UNUSED},
};

}  // namespace

bool skip_chunk_type(const struct global *global, std::uint32_t type) {
  if (!ancillary(type)) return false;
  unsigned int level = safe_to_copy(type) ? SKIP_UNUSED : SKIP_UNSAFE;
  for (const strip_row &row : strip_table)
    if (row.type == type) level = row.level;
  return global->skip >= level;
}

// With -vv: the chunk's type, length, and computed and stored CRC.
static void trace_chunk(struct file *file, std::uint32_t file_crc) {
  if (file->global->verbose < 2) return;
  std::fputs("  ", stderr);
  type_name(file->type, stderr);
  std::fprintf(stderr, " %" PRIu32 " 0x%.8" PRIx32 " 0x%.8" PRIx32 "\n", file->length, ~file->crc,
               file_crc);
}

// The verdict on the chunk just read from its CRC, and on an IDAT chunk
// after the image data: true when it is dropped.  A wrong CRC is looked at
// for a single flipped bit (in *fix, mask 0 when none), or, with
// --strip=crc, drops an ancillary chunk and stops at any other.
static bool drop_chunk(struct file *file, std::uint32_t file_crc, struct bit_fix *fix) {
  const std::uint32_t type = file->type;
  fix->mask = 0;
  if (~file->crc != file_crc) {
    file->status_code |= CRC_ERROR;
    if (file->global->skip == SKIP_BAD_CRC) {
      if (!ancillary(type)) stop(file, READ_CODE, "bad CRC in critical chunk");
      // Dropping a frame's chunk would lose the animation without a word.
      if (animation_type(type)) stop(file, READ_CODE, "bad CRC in animation chunk");
      repair_note(file, REPAIR_CRC_DROPPED, type, chunk_start(file), "skipped: bad CRC");
      return true;
    }
    *fix = find_bit_fix(file, file_crc);
    if (animation_type(type)) animation_bad_crc(file, file_crc, fix->mask != 0);
  }

  // libpng reads an IDAT chunk after the image data, with another chunk
  // between, only to warn of it: it holds nothing the image can use.  The
  // copy then lacks a chunk of the input.
  if (type == png_IDAT && file->idat_ended) {
    file->status_code |= DATA_DROPPED;
    repair_note(file, REPAIR_LATE_IDAT, type, chunk_start(file), "after the image data: dropped");
    return true;
  }
  return false;
}

// Gives the chunk its record: a stream chunk (IDAT, a frame's fdAT) the
// stream's, which the first chunk of a stream sets up.
static void take_chunk(struct file *file, std::uint32_t type, bool stream) {
  if (!stream) {
    file->alloc(file, ALLOC_CHUNK);
  } else if (file->idat == nullptr) {
    if (type == png_fdAT) frame_start(file);
    file->alloc(file, ALLOC_IDAT);
  } else {
    file->chunk->chunk_length = file->length;
  }
}

// Reads the image header's fields from the IHDR chunk in use.
static void read_IHDR(struct file *file, struct chunk *chunk) {
  if (chunk->chunk_length != IHDR_LENGTH) stop_invalid(file, "IHDR length");
  setpos(chunk);
  file->width = reread_4(file);
  file->height = reread_4(file);
  file->bit_depth = std::uint8_t(reread_byte(file));
  file->color_type = std::uint8_t(reread_byte(file));
  file->compression_method = std::uint8_t(reread_byte(file));
  file->filter_method = std::uint8_t(reread_byte(file));
  file->interlace_method = std::uint8_t(reread_byte(file));
  calc_image_size(file);
}

// The compressed stream of the chunk in use failed its check: drops the
// chunk and goes back to the next chunk's data, since the check moved the
// input; returns false.  A reader that decodes the chunk fails on it, so the
// copy differs from the input in more than its repairs: the file counts as
// damaged.
static bool drop_failed_stream(struct file *file) {
  file->status_code |= TOO_FAR_BACK;
  repair_note(file, REPAIR_UNDECODABLE, file->chunk->chunk_type, header_offset(file->chunk->data_offset),
              "its compressed data fail their check; dropped");
  leave_chunk(file);
  file_setpos(file, &file->data_pos);
  return false;
}

// The checks of the chunk in use by its type; false when it is not served.
static bool check_chunk(struct file *file, std::uint32_t type, bool stream) {
  switch (type) {
    case png_IDAT:
      return process_IDAT(file);
    case png_fdAT:
      if (stream) return process_IDAT(file);
      [[fallthrough]];
    case png_acTL:
    case png_fcTL:
    case png_IEND:
      animation_chunk(file, type);
      return true;
    case png_cICP:
    case png_mDCV:
    case png_cLLI:
      trace_colour_chunk(file, type);
      return true;
    case png_IHDR:
      read_IHDR(file, file->chunk);
      return true;
    case png_zTXt:
    case png_iCCP:
      return process_zTXt_iCCP(file) || drop_failed_stream(file);
    case png_iTXt:
      return process_iTXt(file) || drop_failed_stream(file);
    default:
      return true;
  }
}

static bool process_chunk(struct file *file, std::uint32_t file_crc, std::uint32_t next_length,
                          std::uint32_t next_type) {
  const std::uint32_t type = file->type;
  trace_chunk(file, file_crc);
  struct bit_fix fix;
  const bool drop = drop_chunk(file, file_crc, &fix);
  if (type == png_IEND && !file->end_missing) note_after_end(file);

  const bool stripped = !drop && skip_chunk_type(file->global, type);
  if (stripped) repair_note(file, REPAIR_STRIPPED, type, chunk_start(file), "a chunk --strip leaves out; dropped");
  if (drop || stripped) {
    file->length = next_length;
    file->type = next_type;
    getpos(file);
    return false;
  }

  // The image data, and each frame's of an animation: streams across
  // consecutive chunks.  Without an acTL the fdAT chunks are no frames a
  // reader shows: they are served as they are.
  const bool frame = type == png_fdAT && file->animation.actl_seen;
  const bool stream = type == png_IDAT || frame;
  if (frame && file->length < SEQUENCE_BYTES) stop_invalid(file, "fdAT length");
  take_chunk(file, type, stream);

  if (stream) note_idat(file, file_crc);
  file->length = next_length;
  file->type = next_type;
  getpos(file);

  struct chunk *chunk = file->chunk;
  chunk->rewrite_count = 0;
  chunk->rewrite_offset = 0;
  if (fix.mask != 0) attach_bit_fix(file, &fix);
  return check_chunk(file, type, stream);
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

static bool process_zTXt_iCCP(struct file *file) {
  // Keyword, zero byte, compression method, zlib stream: the zero must leave
  // at least the method byte and 7 bytes of stream after it.
  data_walk data(file);
  if (data.field(9)) {
    (void)data.next();  // compression method
    return zlib_check(file, data.offset);
  }
  chunk_message(file->chunk, "too short");
  return false;
}

static bool process_iTXt(struct file *file) {
  // Keyword, zero, compression flag, compression method, language tag, zero,
  // translated keyword, zero, text.
  data_walk data(file);
  if (data.field(5)) {
    if (data.next() == 0) return true;  // the text is not compressed
    (void)data.next();               // compression method
    if (data.field(9) && data.field(8))
      return zlib_check(file, data.offset);
  }
  log_error(file, INVALID_CODE, "iTXt chunk length");
  return false;
}

// ---------------------------------------------------------------------------
// IDAT tracking and re-chunking.

// True when the recorded chunks are those that chunks of `max` bytes make:
// all full but the last, which holds at least one byte.
static bool chunked_as(const struct IDAT *idat, std::uint32_t max) {
  IDAT_cursor c = IDAT_first(idat);
  for (bool more = c.block->count > 0; more;) {
    const std::uint32_t length = IDAT_at(c);
    more = IDAT_next(idat, &c);
    if (length == 0 || length > max || (more && length != max)) return false;
  }
  return true;
}

// The IDAT stream is written in chunks of --max bytes: when its chunks were
// others, the copy's chunking differs from the input's.
static void note_rechunk(struct file *file) {
  const std::uint32_t max = file->global->idat_max;
  if (max == 0 || chunked_as(file->idat, max)) return;
  char text[128];
  std::snprintf(text, sizeof text, "IDAT chunks of other sizes than --max=%" PRIu32
                "; the stream written in chunks of %" PRIu32 " bytes", max, max);
  repair_note(file, REPAIR_RECHUNKED, png_IDAT, header_offset(file->chunk->data_offset), text);
}

bool process_IDAT(struct file *file) {
  struct IDAT *idat = file->idat;
  struct chunk *chunk = file->chunk;
  struct IDAT_list *tail = idat->idat_list_tail;

  if (tail->count == tail->capacity) {
    tail = IDAT_list_extend(tail);
    if (tail == nullptr) stop(file, READ_CODE, "out of memory");
    tail->count = 0;
    idat->idat_list_tail = tail;
  }
  tail->lengths[tail->count++] = chunk->chunk_length;
  if (idat->repeat_next) {
    idat->repeat_next = false;
    idat->repeats[idat->repeat_count++] = &tail->lengths[tail->count - 1];
  }

  if (file->type == chunk->chunk_type) return false;  // another chunk of the stream follows

  setpos(chunk);
  if (idat->repeat_count > 0) drop_repeated_idat(file);
  // A sound stream may be served while a second thread checks it.
  if (!idat_ahead(file)) check_stream(file);
  serve_stream(file);
  return true;
}

void check_stream(struct file *file) {
  struct IDAT *idat = file->idat;
  struct chunk *chunk = file->chunk;
  // A frame's stream starts after the first chunk's sequence number.
  const bool frame = chunk->chunk_type == png_fdAT;
  if (!frame) stored_begin(file);
  if (!zlib_check(file, idat->prefix))
    stop(file, ZLIB_CODE, frame ? "could not uncompress fdAT" : "could not uncompress IDAT");
  // The header bytes are served as consecutive data bytes: they must not
  // straddle a sequence number.
  if (frame && chunk->rewrite_count > 0 && IDAT_at(IDAT_first(idat)) < SEQUENCE_BYTES + 2)
    stop(file, ZLIB_CODE, "fdAT: zlib header split across chunks");

  if (frame) {
    frame_check(file);
  } else {
    idat_checked(file);
    stored_make(file);
  }
}

void idat_checked(struct file *file) {
  note_rechunk(file);
  int cmp = uarb_cmp(&file->image_bytes, &file->chunk->uncompressed_bytes);
  if (cmp < 0)
    type_message(file, png_IDAT, "extra uncompressed data");
  else if (cmp > 0)
    stop(file, LIBPNG_CODE, "IDAT: uncompressed data too small");
}

void serve_stream(struct file *file) {
  struct IDAT *idat = file->idat;
  struct chunk *chunk = file->chunk;
  setpos(chunk);
  idat->idat_cur = IDAT_first(idat);
  idat->idat_length = IDAT_at(idat->idat_cur);
  idat->idat_index = 0;
  idat->out_cur.block = nullptr;
  chunk->chunk_length = rechunk_length(idat);
  file->state = STATE_IDAT;
  if (chunk->chunk_type != png_fdAT) file->idat_ended = true;
}

std::uint32_t rechunk_length(struct IDAT *idat) {
  // A frame's chunks keep their sizes: each carries its own sequence number.
  const std::uint32_t max = idat->prefix == 0 ? idat->global->idat_max : 0;
  IDAT_cursor at = idat->idat_cur;

  if (max == 0) {
    // Keep the input chunking, empty chunks too: output chunk k is input
    // chunk k, passing over a dropped repeat.  `out_cur` is the input chunk
    // served last, unset before the first.
    IDAT_cursor *out = &idat->out_cur;
    bool more = out->block == nullptr ? (*out = IDAT_first(idat), out->block->count > 0)
                                      : IDAT_next(idat, out);
    while (more && &IDAT_at(*out) == idat->repeat) more = IDAT_next(idat, out);
    if (!more) return RECHUNK_END;
    return IDAT_at(*out);
  }

  std::uint32_t remaining = idat->idat_length - idat->idat_index;
  if (max <= remaining) return max;
  while (IDAT_next(idat, &at)) {
    remaining += IDAT_at(at);
    if (remaining >= max) return max;
  }
  return remaining > 0 ? remaining : RECHUNK_END;
}

}  // namespace chunkcure
