// SPDX-License-Identifier: MIT
// zlib stream analysis: byte-by-byte inflation of one compressed stream with
// its two-byte header rewritten, the summary and error lines, and the search
// for the window size that decodes the stream.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include <libdeflate.h>

#include "zlib/zlib.h"
#include "io/io.h"
#include "messages/messages.h"

namespace chunkcure {

namespace {

const char *const flevel_names[4] = {"supfast", "stdfast", "default", "maximum"};

// zlib return codes from Z_VERSION_ERROR (-6) to Z_NEED_DICT (2).
const char *const rc_names[] = {"Z_VERSION_ERROR", "Z_BUF_ERROR",  "Z_MEM_ERROR",
                                "Z_DATA_ERROR",    "Z_STREAM_ERROR", "Z_ERRNO",
                                "Z_OK",            "Z_STREAM_END", "Z_NEED_DICT"};

const char TOO_FAR_BACK_MESSAGE[] = "invalid distance too far back";

// The fixed messages the check puts in place of inflate's own.
char truncated_message[] = "[truncated]";
const char extra_message[] = "extra compressed data after the end of the stream: dropped";
char too_far_back_message[] = "invalid distance too far back";

}  // namespace

static const char *zlib_flevel(struct zlib *zlib) { return flevel_names[(zlib->header[1] >> 6) & 3]; }

const char *zlib_rc(struct zlib *zlib) {
  if (zlib->rc < Z_VERSION_ERROR || zlib->rc > Z_NEED_DICT) return "Z_*INVALID_RC*";
  return rc_names[zlib->rc - Z_VERSION_ERROR];
}

// The input offset of byte `index` of the stream under check.
static std::uint64_t zlib_offset(const struct zlib *zlib, std::uint64_t index) {
  if (zlib->idat != nullptr) return stream_offset(zlib->chunk, zlib->idat, index);
  return stream_offset(zlib->chunk, nullptr, zlib->rewrite_offset + index);
}

static void zlib_message(struct zlib *zlib, bool unexpected) {
  char text[320];
  std::snprintf(text, sizeof text, "%szlib error: %" PRId32 " (%s) (%s)", unexpected ? "unexpected " : "",
                zlib->rc, zlib_rc(zlib), zlib->z.msg ? zlib->z.msg : "[no message]");
  json_note(NOTE_MESSAGE, GATE_ERRORS, zlib->chunk->chunk_type, nullptr, text);
  if (!gate_open(zlib->global, GATE_ERRORS)) return;
  emit_name(zlib->file->file_name, stderr);
  type_sep(stderr);
  type_name(zlib->chunk->chunk_type, stderr);
  std::fprintf(stderr, ": %s\n", text);
}

bool zlib_init(struct zlib *zlib, struct IDAT *idat, struct chunk *chunk, int window_bits,
              std::uint32_t offset) {
  clear(zlib);
  zlib->idat = idat;
  zlib->chunk = chunk;
  zlib->file = chunk->file;
  zlib->global = chunk->global;
  zlib->rewrite_offset = offset;
  zlib->window_bits = window_bits;
  zlib->z.next_in = nullptr;
  zlib->z.avail_in = 0;
  zlib->z.zalloc = nullptr;
  zlib->z.zfree = nullptr;
  zlib->z.opaque = nullptr;
  zlib->state = ZSTATE_UNINITIALIZED;
  uarb_set(&zlib->compressed_bytes, 0);
  uarb_set(&zlib->uncompressed_bytes, 0);
  zlib->file_bits = NO_WINDOW;
  zlib->ok_bits = NO_WINDOW;
  zlib->back_input = nullptr;
  zlib->back_window = nullptr;
  zlib->header_check_bad = false;
  zlib->bulk = false;
  zlib->own_check = false;
  zlib->check = 1;
  zlib->trailer = 0;
  zlib->tfb_in_bulk = false;
  zlib->stream_in = 0;
  zlib->agreed_in = 0;
  zlib->span_in = 0;
  zlib->bulk_until = 0;
  zlib->capture = nullptr;
  // Until the stream's own header bytes are fed the summary reads "supfast".
  zlib->header[0] = zlib->header[1] = 0;
  // Linked into the file at once, so that a stop releases it in file_end.
  zlib->file->zlib = zlib;

  zlib->rc = inflateInit2(&zlib->z, 0);
  if (zlib->rc != Z_OK) {
    zlib_message(zlib, true);
    return false;
  }
  zlib->state = ZSTATE_CMF;
  return true;
}

bool zlib_reset(struct zlib *zlib, int window_bits) {
  zlib->z.next_in = nullptr;
  zlib->z.avail_in = 0;
  zlib->z.next_out = nullptr;
  zlib->z.avail_out = 0;
  zlib->window_bits = window_bits;
  uarb_set(&zlib->compressed_bytes, 0);
  uarb_set(&zlib->uncompressed_bytes, 0);
  zlib->state = ZSTATE_CMF;
  zlib->rc = inflateReset2(&zlib->z, 0);
  if (zlib->rc != Z_OK) {
    zlib_message(zlib, true);
    return false;
  }
  return true;
}

namespace {

// The summary line of the check.  A stream that decoded shows the counts
// of its run at ok-bits, which the chunk record keeps; a failed one the
// counts of the run that failed.
void summary_line(struct zlib *zlib) {
  const struct chunk *chunk = zlib->chunk;
  std::FILE *out = report_stream(zlib->file->global);
  type_name(zlib->chunk->chunk_type, out);
  if (zlib->ok_bits < NO_WINDOW) {
    const char *reason;
    if (zlib->header_check_bad)
      reason = "CHK";
    else if (zlib->ok_bits > zlib->file_bits)
      reason = "TFB";
    else if (zlib->ok_bits == zlib->file_bits)
      reason = "OK ";
    else
      reason = "OPT";
    std::fprintf(out, " %s %s %" PRId32 " %" PRId32 " ", reason, zlib_flevel(zlib), zlib->file_bits,
                zlib->ok_bits);
    uarb_print(&chunk->compressed_bytes, out);
    std::putc(' ', out);
    uarb_print(&chunk->uncompressed_bytes, out);
  } else {
    std::fprintf(out, " SKP %s %" PRId32 " %s ", zlib_flevel(zlib), zlib->file_bits, zlib_rc(zlib));
    uarb_print(&zlib->compressed_bytes, out);
    std::putc(' ', out);
    if (zlib->z.msg != nullptr)
      emit_string(zlib->z.msg, out);
    else
      std::fputs("[no_message]", out);
  }
  std::putc(' ', out);
  emit_name(zlib->file->file_name, out);
  std::putc('\n', out);
}

}  // namespace

void zlib_end(struct zlib *zlib) {
  if (zlib->global->quiet == 0) summary_line(zlib);
  zlib_release(zlib);
}

void zlib_release(struct zlib *zlib) {
  if (zlib->state >= 0) {
    zlib->rc = inflateEnd(&zlib->z);
    if (zlib->rc != Z_OK) zlib_message(zlib, true);
  }
  std::free(zlib->back_window);
  std::free(zlib->back_input);
  if (zlib->file->zlib == zlib) zlib->file->zlib = nullptr;
  clear(zlib);
}

namespace {

// The zlib header as fed: the stored window replaced by the one under test,
// the check bits always made right.  Returns the byte to feed.
std::uint8_t header_byte(struct zlib *zlib, std::uint8_t b) {
  if (zlib->state == ZSTATE_CMF) {
    zlib->file_bits = (b >> 4) + 8;
    if (zlib->window_bits == 0)
      zlib->window_bits = zlib->file_bits;
    else if (zlib->window_bits != zlib->file_bits)
      b = zlib_cmf(b, zlib->window_bits);
    zlib->header[0] = b;
    zlib->state = ZSTATE_FLG;
  } else if (zlib->state == ZSTATE_FLG) {
    const std::uint8_t corrected = zlib_flg(zlib->header[0], b);
    if (corrected != b && zlib->window_bits == zlib->file_bits) zlib->header_check_bad = true;
    b = corrected;
    zlib->header[1] = b;
    zlib->state = ZSTATE_DATA;
  }
  return b;
}

// Feeds one byte with one byte of output space at a time, so that the end
// of the stream falls on the exact byte and inflate tests every
// back-reference against the window; adds the bytes produced to the count
// and returns the result with *used set to the bytes consumed (0 or 1).
zlib_result feed_one_byte(struct zlib *zlib, std::uint8_t b, std::uint32_t *used) {
  zlib_result endrc = ZLIB_OK;
  std::uint8_t scratch;
  zlib->z.next_in = &b;
  zlib->z.avail_in = 1;
  zlib->z.next_out = &scratch;
  zlib->z.avail_out = 0;
  std::uint32_t out_bytes = 0;
  int flush = Z_NO_FLUSH;

  for (;;) {
    zlib->rc = inflate(&zlib->z, flush);
    out_bytes -= zlib->z.avail_out;
    bool more_output = false;
    switch (zlib->rc) {
      case Z_OK:
        more_output = true;
        break;
      case Z_BUF_ERROR:
        if (zlib->z.avail_out == 0) {
          more_output = true;
        } else if (zlib->z.avail_in != 0) {
          zlib_message(zlib, true);
          endrc = ZLIB_FATAL;
        }
        break;
      case Z_STREAM_END:
        zlib->state = ZSTATE_DONE;
        endrc = ZLIB_STREAM_END;
        break;
      case Z_DATA_ERROR:
        if (zlib->z.msg != nullptr && std::strcmp(zlib->z.msg, TOO_FAR_BACK_MESSAGE) == 0) {
          endrc = ZLIB_TOO_FAR_BACK;
          break;
        }
        [[fallthrough]];
      default:
        zlib_message(zlib, false);
        endrc = ZLIB_FATAL;
        break;
    }
    if (!more_output) break;
    flush = Z_SYNC_FLUSH;
    zlib->z.next_out = &scratch;
    zlib->z.avail_out = 1;
    ++out_bytes;
  }

  uarb_add32(&zlib->uncompressed_bytes, out_bytes);
  *used = 1 - zlib->z.avail_in;
  return endrc;
}

// Feeds a span of bytes in bulk, the output thrown away.  The end of the
// stream, the bytes consumed and the bytes produced are exact on a stream
// that decodes; a back-reference beyond the window is only found when it
// also reaches beyond the output of the same inflate call, so a
// too-far-back result holds for the one-byte run too, while a decoded
// stream is only certain with the largest window.  Anything else comes back
// as ZLIB_UNDECIDED, with no message given.
zlib_result feed_span(struct zlib *zlib, std::uint8_t *bytes, std::uint32_t n, std::uint32_t *used) {
  std::uint8_t discard[WINDOW_MAX_BYTES];
  // A smaller output space for a smaller window finds a too-far-back
  // reference sooner; it changes no result.
  std::uint32_t out_space = zlib->window_bits >= 12 && zlib->window_bits <= MAX_WBITS
                                ? std::uint32_t(1) << zlib->window_bits
                                : 4096;
  zlib->z.next_in = bytes;
  zlib->z.avail_in = n;
  zlib_result endrc = ZLIB_OK;
  for (;;) {
    zlib->z.next_out = discard;
    zlib->z.avail_out = out_space;
    zlib->rc = inflate(&zlib->z, Z_NO_FLUSH);
    const std::uint32_t produced = out_space - zlib->z.avail_out;
    uarb_add32(&zlib->uncompressed_bytes, produced);
    if (zlib->own_check) zlib->check = libdeflate_adler32(zlib->check, discard, produced);
    if (zlib->capture != nullptr) stored_put(zlib->capture, discard, produced);
    if (zlib->rc == Z_OK || zlib->rc == Z_BUF_ERROR) {
      if (zlib->z.avail_in == 0 && zlib->z.avail_out != 0) break;  // span used up
      if (zlib->rc == Z_OK) continue;
      endrc = ZLIB_UNDECIDED;
    } else if (zlib->rc == Z_STREAM_END) {
      zlib->state = ZSTATE_DONE;
      endrc = ZLIB_STREAM_END;
    } else if (zlib->rc == Z_DATA_ERROR && zlib->z.msg != nullptr &&
               std::strcmp(zlib->z.msg, TOO_FAR_BACK_MESSAGE) == 0 && zlib->window_bits < MAX_WBITS) {
      endrc = ZLIB_TOO_FAR_BACK;
    } else {
      endrc = ZLIB_UNDECIDED;
    }
    break;
  }
  *used = n - zlib->z.avail_in;
  return endrc;
}

// The deflate data of the stream under check, read again from the start of
// the run along the same chunks, handed to inflateBack five bytes at a time.
struct window_input {
  struct zlib *zlib;
  IDAT_cursor chunk;  // IDAT stream: the chunk being read
  std::uint32_t left;  // bytes of the current chunk not yet read
  std::uint32_t skip;  // zlib header bytes still to pass over
  std::uint32_t at, have;
  std::uint64_t give_left;  // deflate bytes still to give
  bool limited;             // the data given stopped at give_left
  std::uint8_t span[32768];
};

// Gives the next bytes, at most five, or 0 when the data end or a read or
// seek fails (the one-byte run then meets the failure itself).
unsigned window_in(void *desc, z_const unsigned char **bytes) {
  window_input *w = static_cast<window_input *>(desc);
  for (;;) {
    if (w->at < w->have) {
      if (w->give_left == 0) {
        w->limited = true;
        return 0;
      }
      std::uint32_t n = w->have - w->at < 5 ? w->have - w->at : 5;
      if (n > w->give_left) n = std::uint32_t(w->give_left);
      *bytes = w->span + w->at;
      w->at += n;
      w->give_left -= n;
      return n;
    }
    struct IDAT *idat = w->zlib->idat;
    while (w->left == 0) {
      if (idat == nullptr || !IDAT_next(idat, &w->chunk)) return 0;
      if (std::fseek(w->zlib->file->in, idat_gap(idat, &IDAT_at(w->chunk)), SEEK_CUR) != 0)
        return 0;
      w->left = IDAT_at(w->chunk);
      if (w->left > 0) w->skip += idat->prefix;  // a frame chunk's sequence number
    }
    std::uint32_t want = w->left < sizeof w->span ? w->left : std::uint32_t(sizeof w->span);
    w->have = reread_span(w->zlib->file, w->span, want);
    if (w->have == 0) return 0;
    w->left -= w->have;
    w->at = w->skip < w->have ? w->skip : w->have;
    w->skip -= w->at;
  }
}

int window_out(void *, unsigned char *, unsigned) { return 0; }

// Back to the first byte of the stream, with the file's single-bit
// correction armed as it was there.
void back_to_run_start(struct zlib *zlib) { back_to_mark(zlib->file, &zlib->run_start); }

// Whether inflate fed one byte at a time with one byte of output space
// would find a back-reference beyond the window of the current run, on a
// stream that the bulk run has decoded to its end, or within the first
// `limit` deflate bytes (after the zlib header) of one it has decoded that
// far: 1 none, 0 one, -1 not known.  inflateBack tests every
// back-reference against the bytes its window holds when its fast loop,
// which wants six input bytes at hand, is never entered.  The input
// position is kept.
int window_holds(struct zlib *zlib, std::uint64_t limit = ~std::uint64_t(0)) {
  if (zlib->window_bits < MIN_WINDOW_BITS || zlib->window_bits > MAX_WBITS) return -1;
  // The blocks live in the record, which releases them if a stop comes.
  struct input_mark here;
  mark_input(zlib->file, &here);
  back_to_run_start(zlib);
  window_input *w = static_cast<window_input *>(std::malloc(sizeof(window_input)));
  zlib->back_input = w;
  std::uint8_t *window = static_cast<std::uint8_t *>(std::malloc(std::size_t(1) << zlib->window_bits));
  zlib->back_window = window;
  int holds = -1;
  z_stream back;
  std::memset(&back, 0, sizeof back);
  if (w != nullptr && window != nullptr && inflateBackInit(&back, zlib->window_bits, window) == Z_OK) {
    w->zlib = zlib;
    if (zlib->idat == nullptr) {
      w->left = zlib->chunk->chunk_length - zlib->rewrite_offset;
    } else {
      w->chunk = IDAT_first(zlib->idat);
      w->left = w->chunk.block->count > 0 ? IDAT_at(w->chunk) : 0;
    }
    // The zlib header, after a frame's first sequence number.
    w->skip = 2 + (zlib->idat != nullptr && w->left > 0 ? zlib->idat->prefix : 0);
    w->at = w->have = 0;
    w->give_left = limit;
    w->limited = false;
    back.next_in = nullptr;
    int rc = inflateBack(&back, window_in, w, window_out, nullptr);
    if (rc == Z_STREAM_END ? !w->limited : rc == Z_BUF_ERROR && w->limited)
      holds = 1;
    else if (rc == Z_DATA_ERROR && back.msg != nullptr &&
             std::strcmp(back.msg, TOO_FAR_BACK_MESSAGE) == 0)
      holds = 0;
    inflateBackEnd(&back);
  }
  std::free(window);
  std::free(w);
  zlib->back_window = nullptr;
  zlib->back_input = nullptr;
  back_to_mark(zlib->file, &here);
  return holds;
}

// Feeds up to nbytes of the input in spans (the zlib header rewritten as it
// passes) until the stream ends or fails; *in_bytes counts the bytes inflate
// consumed.  A bulk run notes at each span's start whether the one-byte run
// stands the same there; a run that decides feeds spans only up to
// bulk_until.  A decoded stream then has its window confirmed.
zlib_result advance_bulk(struct zlib *zlib, std::uint32_t nbytes, std::uint32_t *in_bytes) {
  zlib_result endrc = ZLIB_OK;
  std::uint8_t span[32768];
  while (*in_bytes < nbytes && endrc == ZLIB_OK) {
    std::uint32_t want = nbytes - *in_bytes;
    if (want > sizeof span) want = sizeof span;
    if (zlib->bulk) {
      zlib->span_in = zlib->stream_in;
      if (zlib->window_bits == MAX_WBITS || max_window_bits(&zlib->uncompressed_bytes) <= zlib->window_bits)
        zlib->agreed_in = zlib->stream_in;
    } else if (zlib->bulk_until - zlib->stream_in < want) {
      want = std::uint32_t(zlib->bulk_until - zlib->stream_in);
      if (want == 0) break;
    }
    std::uint32_t got = reread_span(zlib->file, span, want);
    for (std::uint32_t i = 0; i < got && zlib->state < ZSTATE_DATA; ++i)
      span[i] = header_byte(zlib, span[i]);
    std::uint32_t used;
    endrc = feed_span(zlib, span, got, &used);
    for (std::uint32_t i = used > 4 ? used - 4 : 0; i < used; ++i)
      zlib->trailer = zlib->trailer << 8 | span[i];
    *in_bytes += used;
    zlib->stream_in += used;
    // A span cut short: the byte that failed stops the file, unless the
    // stream ended before it.
    if (got < want && endrc == ZLIB_OK) (void)reread_byte(zlib->file);
  }
  // A stream whose stored Adler-32 differs is left to the one-byte run,
  // which meets inflate's own "incorrect data check" there.
  if (endrc == ZLIB_STREAM_END && zlib->own_check && zlib->trailer != zlib->check)
    endrc = ZLIB_UNDECIDED;
  // Below the largest window a decoded stream needs the window confirmed,
  // unless the window covers all it inflates to: then every reference the
  // window misses reaches before the start, which bulk finds too.
  if (endrc == ZLIB_STREAM_END && zlib->bulk && zlib->window_bits < MAX_WBITS &&
      max_window_bits(&zlib->uncompressed_bytes) > zlib->window_bits) {
    int holds = window_holds(zlib);
    endrc = holds > 0 ? ZLIB_STREAM_END : holds == 0 ? ZLIB_TOO_FAR_BACK : ZLIB_UNDECIDED;
  }
  return endrc;
}

// The same one byte at a time: the reference path, and the run that decides
// what a bulk run left undecided.
zlib_result advance_bytes(struct zlib *zlib, std::uint32_t nbytes, std::uint32_t *in_bytes) {
  zlib_result endrc = ZLIB_OK;
  while (*in_bytes < nbytes && endrc == ZLIB_OK) {
    std::uint8_t b = header_byte(zlib, std::uint8_t(reread_byte(zlib->file)));
    std::uint32_t used;
    endrc = feed_one_byte(zlib, b, &used);
    *in_bytes += used;
    zlib->stream_in += used;
    ++zlib->global->one_byte_fed;
  }
  return endrc;
}

// A run at a smaller window than any before it decoded the stream: the
// chunk record takes its counts and the header bytes to write, and the
// bytes after the stream's end in this span are extra.
void record_decoded(struct zlib *zlib, std::uint32_t nbytes, std::uint32_t in_bytes) {
  struct chunk *chunk = zlib->chunk;
  uarb_copy(&chunk->uncompressed_bytes, &zlib->uncompressed_bytes);
  uarb_copy(&chunk->compressed_bytes, &zlib->compressed_bytes);
  chunk->rewrite_bytes[0] = zlib->header[0];
  chunk->rewrite_bytes[1] = zlib->header[1];
  if (zlib->window_bits != zlib->file_bits || zlib->header_check_bad) {
    chunk->rewrite_offset = zlib->rewrite_offset;
    chunk->rewrite_count = 2;
  } else {
    chunk->rewrite_offset = 0;
    chunk->rewrite_count = 0;
  }
  if (in_bytes < nbytes) {
    repair_note(chunk->file, REPAIR_EXTRA_DATA, chunk->chunk_type, zlib_offset(zlib, zlib->stream_in),
                extra_message);
    zlib->file->status_code |= DATA_DROPPED;
  }
  zlib->extra_bytes = nbytes - in_bytes;
  zlib->ok_bits = zlib->window_bits;
}

}  // namespace

static zlib_result zlib_advance(struct zlib *zlib, std::uint32_t nbytes) {
  std::uint32_t in_bytes = 0;
  zlib_result endrc = ZLIB_OK;
  if (zlib->bulk || zlib->stream_in < zlib->bulk_until) endrc = advance_bulk(zlib, nbytes, &in_bytes);
  if (!zlib->bulk && endrc == ZLIB_OK && in_bytes < nbytes)
    endrc = advance_bytes(zlib, nbytes, &in_bytes);
  // in_bytes already leaves out a byte that an error left unconsumed.
  uarb_add32(&zlib->compressed_bytes, in_bytes);
  zlib->z.next_in = nullptr;
  zlib->z.next_out = nullptr;
  if (endrc == ZLIB_STREAM_END && zlib->window_bits < zlib->ok_bits)
    record_decoded(zlib, nbytes, in_bytes);
  return endrc;
}

namespace {

// One pass over the stream with zlib_advance: a chunk's stream, or the IDAT
// stream across its chunks.  A stream whose data run out gives ZLIB_OK.
zlib_result run_stream(struct zlib *zlib) {
  zlib->extra_bytes = 0;
  zlib->stream_in = 0;
  zlib->agreed_in = 0;
  zlib->span_in = 0;

  struct IDAT *idat = zlib->idat;
  if (idat != nullptr) {
    IDAT_cursor at = IDAT_first(idat);
    if (at.block->count == 0) return ZLIB_OK;
    bool first = true;
    do {
      if (!first) skip_to_idat(zlib->file, idat, &IDAT_at(at));
      first = false;
      // A frame chunk's sequence number is re-read, not fed, so that the
      // single-bit correction counts every data byte.
      std::uint32_t stream_bytes = IDAT_at(at);
      if (stream_bytes > 0 && idat->prefix > 0) {
        for (std::uint32_t k = 0; k < idat->prefix; ++k) (void)reread_byte(zlib->file);
        stream_bytes -= idat->prefix;
      }
      zlib_result rc = zlib_advance(zlib, stream_bytes);
      if (rc == ZLIB_OK) continue;
      if (rc != ZLIB_STREAM_END) return rc;

      // Later chunks holding data are extra, as are the bytes after the
      // stream's end in this one: the copy leaves them out.  Empty chunks
      // after the end stay, as the copy keeps every empty chunk.
      IDAT_cursor later = at;
      if (zlib->capture != nullptr)
        zlib->capture->ends_last = zlib->extra_bytes == 0 && !IDAT_next(idat, &later);
      later = at;
      bool extra = false;
      while (!extra && IDAT_next(idat, &later)) extra = IDAT_at(later) != 0;
      if (extra || zlib->extra_bytes > 0) {
        if (zlib->extra_bytes == 0)
          repair_note(zlib->file, REPAIR_EXTRA_DATA, zlib->chunk->chunk_type, zlib_offset(zlib, zlib->stream_in),
                      extra_message);
        zlib->file->status_code |= DATA_DROPPED;
        IDAT_at(at) -= zlib->extra_bytes;
        at.block->count = at.index + 1;
        idat->idat_list_tail = at.block;
      }
      return ZLIB_STREAM_END;
    } while (IDAT_next(idat, &at));
    return ZLIB_OK;
  }

  struct chunk *chunk = zlib->chunk;
  zlib_result rc = zlib_advance(zlib, chunk->chunk_length - zlib->rewrite_offset);
  chunk->chunk_length -= zlib->extra_bytes;
  return rc;
}


// Back to the stream's first byte for another run at `window_bits`, the
// counts at zero.  False when inflate cannot be reset (its message given).
bool rerun(struct zlib *zlib, std::int32_t window_bits) {
  back_to_run_start(zlib);
  return zlib_reset(zlib, window_bits);
}

// The run that decides: in bulk up to bulk_until, then one byte at a time.
zlib_result decisive_run(struct zlib *zlib) {
  // A run one byte at a time keeps no output.
  if (zlib->capture != nullptr) stored_drop(zlib->capture);
  zlib->capture = nullptr;
  zlib->tfb_in_bulk = false;
  zlib_result rc = run_stream(zlib);
  zlib->bulk_until = 0;
  return rc;
}

// For the IDAT stream's first run, at the window its header states: the
// bytes that inflate takes without error, as the analysis run ahead of the
// decode found them when it failed (taken once), or 0: not known.
std::uint64_t accepted_ahead(struct zlib *zlib) {
  struct ahead *a = zlib->file->ahead;
  if (a == nullptr || a->accepted == 0 || zlib->idat == nullptr || zlib->idat != zlib->file->idat ||
      zlib->window_bits != 0)
    return 0;
  const std::uint64_t accepted = a->accepted;
  a->accepted = 0;
  ++zlib->global->ahead_accepted;
  return accepted;
}

}  // namespace

zlib_result zlib_run(struct zlib *zlib) {
  if (!zlib->global->reference) {
    // First in bulk; where its result may differ from the one-byte run's,
    // the run is made again from the start, in bulk as far as the two runs
    // agree and from there one byte at a time.  The bulk run has then given
    // no message and changed nothing outside the record.
    mark_input(zlib->file, &zlib->run_start);
    const std::int32_t window_bits = zlib->window_bits;
    // A stream the analysis ahead of the decode found failing: that run was
    // the bulk run, and it says how far the two runs agree.  Should a span
    // fail before that place, the runs are made as usual.
    const std::uint64_t accepted = accepted_ahead(zlib);
    if (accepted > 0) {
      zlib->bulk_until = accepted;
      const zlib_result rc = decisive_run(zlib);
      if (rc != ZLIB_UNDECIDED) return rc;
      if (!rerun(zlib, window_bits)) return ZLIB_FATAL;
    }
    zlib->bulk = true;
    // The bulk run's Adler-32 is summed by libdeflate, several times
    // faster; inflateReset2 turns inflate's own back on for the next run.
    zlib->own_check = inflateValidate(&zlib->z, 0) == Z_OK;
    zlib->check = 1;
    zlib->trailer = 0;
    zlib_result rc = run_stream(zlib);
    zlib->bulk = false;
    zlib->own_check = false;
    // The stored copy holds the bytes of a stream that ended in bulk.
    if (zlib->capture != nullptr) {
      if (rc == ZLIB_STREAM_END) {
        zlib->capture->adler = zlib->trailer;
        zlib->capture->header[0] = zlib->header[0];
        zlib->capture->header[1] = zlib->header[1];
      } else {
        stored_drop(zlib->capture);
      }
      zlib->capture = nullptr;
    }
    if (rc == ZLIB_OK) rc = ZLIB_UNDECIDED;  // the counts of a cut stream
    zlib->tfb_in_bulk = rc == ZLIB_TOO_FAR_BACK;
    if (rc != ZLIB_UNDECIDED) return rc;

    zlib->bulk_until = zlib->agreed_in;
    // Below 15 bits the bulk run may have taken a reference beyond the
    // window: a pass of inflateBack up to the start of its last span says
    // whether it did, and if not the two runs agree there too.
    if (zlib->window_bits < MAX_WBITS && zlib->span_in > zlib->agreed_in + WINDOW_MAX_BYTES &&
        window_holds(zlib, zlib->span_in - 2) > 0)
      zlib->bulk_until = zlib->span_in;
    if (!rerun(zlib, window_bits)) return ZLIB_FATAL;
  }
  return decisive_run(zlib);
}

int max_window_bits(const counter *size) {
  if (size->ndigits > 1) return MAX_WBITS;
  std::uint32_t d = size->ndigits > 0 ? size->digits[0] : 0;
  int bits = MIN_WINDOW_BITS;
  while (bits < MAX_WBITS && d > (1U << bits)) ++bits;
  return bits;
}

namespace {

// An SKP line shows the counts, code and message of the run that failed.
// When that run found a too-far-back reference in bulk, where the counts
// stop later than one byte at a time, it is made again one byte at a time
// (it fails again, at the same or an earlier byte).  A search only fails
// too-far-back at 15 bits, which bulk never decides, so this is a guard.
void exact_last_run(struct zlib *zlib, const struct input_mark *start) {
  if (!zlib->tfb_in_bulk || !zlib_reset(zlib, zlib->window_bits)) return;
  back_to_mark(zlib->file, start);
  zlib->tfb_in_bulk = false;
  (void)run_stream(zlib);
}

// The search for the smallest window that decodes the stream, between
// min_bits and max_bits, each run from the stream's first byte with the
// chunk's correction armed as it was there.  False when a run fails: the
// record is then ended, its message given.
bool search_window(struct zlib *zlib, const struct input_mark *start, int min_bits, int max_bits) {
  struct file *file = zlib->file;
  while (min_bits < max_bits || max_bits < zlib->ok_bits) {
    int test_bits = (min_bits + max_bits) / 2;
    if (!zlib_reset(zlib, test_bits)) {
      zlib_end(zlib);
      return false;
    }
    back_to_mark(file, start);
    switch (zlib_run(zlib)) {
      case ZLIB_TOO_FAR_BACK:
        min_bits = test_bits + 1;
        if (min_bits > max_bits) {
          exact_last_run(zlib, start);
          if (zlib->z.msg == nullptr) zlib->z.msg = too_far_back_message;
          zlib_message(zlib, false);
          zlib_end(zlib);
          return false;
        }
        break;
      case ZLIB_STREAM_END:
        max_bits = test_bits;
        break;
      case ZLIB_OK:
      case ZLIB_FATAL:
      case ZLIB_UNDECIDED:
        zlib_end(zlib);
        return false;
    }
  }
  return true;
}

}  // namespace

void zlib_report_ahead(struct file *file, const struct ahead *a) {
  file->alloc(file, ALLOC_ZLIB);
  struct zlib *zlib = file->zlib;
  clear(zlib);
  zlib->idat = file->idat;
  zlib->chunk = file->chunk;
  zlib->file = file;
  zlib->global = file->global;
  zlib->state = ZSTATE_UNINITIALIZED;  // no inflate of its own to end
  zlib->back_input = nullptr;
  zlib->back_window = nullptr;
  zlib->z.msg = nullptr;
  zlib->header[0] = a->header[0];
  zlib->header[1] = a->header[1];
  zlib->header_check_bad = false;
  zlib->file_bits = zlib->window_bits = zlib->ok_bits = MAX_WBITS;
  file->zlib = zlib;
  // As record_decoded leaves a run at the stated window: nothing to rewrite.
  struct chunk *chunk = file->chunk;
  uarb_copy(&chunk->uncompressed_bytes, &a->uncompressed_bytes);
  uarb_copy(&chunk->compressed_bytes, &a->compressed_bytes);
  chunk->rewrite_bytes[0] = a->header[0];
  chunk->rewrite_bytes[1] = a->header[1];
  chunk->rewrite_offset = 0;
  chunk->rewrite_count = 0;
  zlib_end(zlib);
}

// The copy's zlib header states the window the search found.
static void window_rewritten(struct zlib *zlib) {
  char text[128];
  std::snprintf(text, sizeof text,
                "the zlib header states a window of %" PRId32 " bits, the stream needs %" PRId32 "; %" PRId32
                " written",
                zlib->file_bits, zlib->ok_bits, zlib->ok_bits);
  repair_note(zlib->file, REPAIR_WINDOW, zlib->chunk->chunk_type, zlib_offset(zlib, 0), text);
}

bool zlib_check(struct file *file, std::uint32_t offset) {
  // Every run re-reads the stream with the chunk's correction where it was.
  struct input_mark start;
  mark_input(file, &start);
  // The record lives beside the chunk and IDAT records, so that a stop in
  // the middle of a run cannot lose inflate's state.
  file->alloc(file, ALLOC_ZLIB);
  struct zlib *zlib = file->zlib;

  if (!zlib_init(zlib, file->idat, file->chunk, 0, offset)) {
    zlib_end(zlib);
    return false;
  }
  // Only the first run, at the window the header states, fills a stored
  // copy.
  if (file->stored != nullptr && file->stored->state == STORED_CAPTURING && zlib->idat != nullptr)
    zlib->capture = file->stored;

  int min_bits = MIN_WINDOW_BITS, max_bits = MAX_WBITS;  // the search's range
  switch (zlib_run(zlib)) {
    case ZLIB_TOO_FAR_BACK:
      file->status_code |= TOO_FAR_BACK;
      min_bits = zlib->window_bits + 1;
      max_bits = MAX_WBITS;
      break;

    case ZLIB_OK:  // the data ran out before the stream ended
      zlib->z.msg = truncated_message;
      zlib_message(zlib, false);
      zlib_end(zlib);
      return false;

    case ZLIB_STREAM_END:
      if (!zlib->global->optimize && zlib->window_bits == zlib->file_bits &&
          !zlib->header_check_bad) {
        zlib_end(zlib);
        return true;
      }
      max_bits = max_window_bits(&zlib->uncompressed_bytes);
      if (zlib->ok_bits < max_bits) max_bits = zlib->ok_bits;
      min_bits = MIN_WINDOW_BITS;
      if (zlib->header_check_bad)
        repair_note(zlib->file, REPAIR_ZLIB_CHECK, zlib->chunk->chunk_type, zlib_offset(zlib, 1),
                    "the zlib header check bits were wrong; corrected");
      break;

    case ZLIB_FATAL:
    case ZLIB_UNDECIDED:
      zlib_end(zlib);
      return false;
  }

  if (!search_window(zlib, &start, min_bits, max_bits)) return false;
  // A header whose check bits were wrong stops a reader: the file needed
  // its zlib header repaired.
  if (zlib->header_check_bad) file->status_code |= TOO_FAR_BACK;
  if (zlib->ok_bits != zlib->file_bits) window_rewritten(zlib);
  zlib_end(zlib);
  return true;
}

}  // namespace chunkcure
