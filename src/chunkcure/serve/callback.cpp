// SPDX-License-Identifier: MIT
// Chunk stream engine: the read callback that serves libpng the repaired
// chunk stream and writes every byte served to the output.
//
// Serving state: the file's `serve_phase` and `serve_offset`, the bytes of
// that phase already served.  A phase ends when the next byte is asked for,
// so each step below happens at the request that needs it:
//
//   SERVE_START      nothing read: the signature is read and checked
//   SERVE_SIGNATURE  8 signature bytes; then the first chunk header (IHDR)
//                    is read and checked                  -> SERVE_NEXT
//   SERVE_NEXT       no chunk in use: read_chunk gives one -> SERVE_HEADER
//   SERVE_HEADER     8 bytes, length and type; the CRC starts and the input
//                    goes to the chunk's data             -> SERVE_DATA
//   SERVE_DATA       the chunk's data as served, re-read in spans (one byte
//                    at a time on the reference path)     -> SERVE_CRC
//   SERVE_CRC        4 bytes; with the last one either the next output IDAT
//                    chunk starts (-> SERVE_HEADER) or the chunk, or the whole
//                    IDAT stream, is finished             (-> SERVE_NEXT)
//   SERVE_STORED     after the first IDAT chunk header, when the stream has a
//                    stored copy (struct stored): libpng gets the copy's
//                    bytes, nothing is written; its last byte first writes
//                    the input's stream from SERVE_DATA on, as served, up to
//                    its end                              (-> SERVE_NEXT)
//
// `write_count` counts the bytes of the chunk being served as written.
#include <cinttypes>
#include <cstring>

#include "serve/serve.h"
#include "chunks/chunks.h"
#include "animation/animation.h"
#include "io/io.h"
#include "messages/messages.h"
#include "repair/repair.h"
#include "textmode/textmode.h"
#include "zlib/zlib.h"

namespace chunkcure {

namespace {

constexpr std::uint32_t SIGNATURE_1 = be32(PNG_SIGNATURE);      // 0x89 "PNG"
constexpr std::uint32_t SIGNATURE_2 = be32(PNG_SIGNATURE + 4);  // CR LF ^Z LF

// Reads the signature, or the first chunk header, from the input.  Until a
// first chunk header is accepted no chunk type is known: an ERR line then
// names HEAD.
void read_header(struct file *file) {
  if (read_4(file, &file->length) == 4) read_4(file, &file->type);
  if (file->read_count < 8) {
    file->type = 0;
    stop_read(file, "not a PNG (too short)");
  }

  if (file->state == STATE_SIGNATURE) {
    std::uint32_t second = file->type;
    file->type = 0;
    if (file->length == SIGNATURE_1 && ascii_converted(second)) {
      if (!undo_text_mode(file, second)) stop(file, LIBPNG_CODE, "PNG file corrupted by ASCII conversion");
      file->read_count = 0;  // the restored file's signature comes next
      read_header(file);
      return;
    }
    if (file->length != SIGNATURE_1 || second != SIGNATURE_2)
      stop(file, LIBPNG_CODE, "not a PNG (signature)");
    // No chunk is known while the signature is served: a failure to write
    // it names HEAD.
    file->type = 0;
    file->write_count = 0;
  } else {
    if (file->type != png_IHDR || (file->length != IHDR_LENGTH && !ihdr_length_proven(file))) {
      file->type = 0;
      stop(file, LIBPNG_CODE, "not a PNG (IHDR)");
    }
    getpos(file);
  }
}

// Byte `index` (0 first) of two big-endian words.
int word_byte(std::uint32_t first, std::uint32_t second, std::uint32_t index) {
  std::uint32_t word = index < 4 ? first : second;
  return int((word >> (24 - 8 * (index & 3))) & 0xff);
}

// In the IDAT stream: moves to the input chunk the next data byte comes
// from, passing over used-up and empty input chunks; returns how many bytes
// are left in it (at least one).
std::uint32_t next_idat_span(struct file *file) {
  struct IDAT *idat = file->idat;
  while (idat->idat_index >= idat->idat_length) {
    if (!IDAT_next(idat, &idat->idat_cur)) stop(file, UNEXPECTED_CODE, "read beyond end of IDAT");
    idat->idat_index = 0;
    idat->idat_length = IDAT_at(idat->idat_cur);
    skip_to_idat(file, idat, &IDAT_at(idat->idat_cur));
  }
  return idat->idat_length - idat->idat_index;
}

// Puts the recorded zlib header bytes in place in the n data bytes served
// next: the first of them lies `rewrite_offset` bytes ahead, and the count
// runs on across output IDAT chunks.
void rewrite_span(struct chunk *chunk, std::uint8_t *bytes, std::uint32_t n) {
  if (chunk->rewrite_count <= 0) return;
  if (chunk->rewrite_offset >= n) {
    chunk->rewrite_offset -= n;
    return;
  }
  std::uint32_t i = chunk->rewrite_offset;
  chunk->rewrite_offset = 0;
  for (; i < n && chunk->rewrite_count > 0; ++i) {
    bytes[i] = chunk->rewrite_bytes[0];
    chunk->rewrite_bytes[0] = chunk->rewrite_bytes[1];
    --chunk->rewrite_count;
  }
}

// The n data bytes re-read into `bytes` as they are to be served: the zlib
// header rewritten, and an animation chunk's sequence number (or frame
// count) checked and put right.
void edit_span(struct file *file, struct chunk *chunk, std::uint8_t *bytes, std::uint32_t n) {
  rewrite_span(chunk, bytes, n);
  if (file->serve_offset < SEQUENCE_BYTES && animation_type(chunk->chunk_type))
    sequence_span(file, chunk, bytes, n, file->serve_offset);
}

// Serves up to n (at least one) data bytes into `bytes`, re-read from the
// input, rewritten, added to the CRC and written; returns how many.
std::uint32_t serve_data(struct file *file, struct chunk *chunk, std::uint8_t *bytes,
                         std::uint32_t n) {
  if (file->global->reference) n = 1;
  if (file->state == STATE_IDAT) {
    // A stream served ahead of its analysis: the result is taken as soon
    // as it is in.
    if (file->settle != nullptr && ahead_finished(file->ahead)) file->settle(file);
    std::uint32_t left = next_idat_span(file);
    if (n > left) n = left;
    file->idat->idat_index += n;
  }
  if (n == 1) {
    bytes[0] = std::uint8_t(reread_byte(file));
    edit_span(file, chunk, bytes, 1);
    chunk->out_crc = crc_one_byte(chunk->out_crc, bytes[0]);
    write_byte(file, bytes[0]);
    return 1;
  }
  std::uint32_t got = reread_span(file, bytes, n);
  edit_span(file, chunk, bytes, got);
  chunk->out_crc = crc_span(chunk->out_crc, bytes, got);
  write_span(file, bytes, got);
  // A span cut short ends here: the bytes before the failure are served and
  // written, and the byte that failed stops the file as it would alone.
  if (got < n) (void)reread_byte(file);
  return got;
}

// After the last CRC byte of a served chunk: either the next output IDAT
// chunk follows (true), or the chunk (or the whole IDAT stream) is finished.
bool end_of_chunk(struct file *file, struct chunk *chunk, std::uint32_t length,
                  std::uint32_t type) {
  if (file->global->verbose >= 3) {
    std::fputs("   ", stderr);
    type_name(type, stderr);
    std::fprintf(stderr, " %" PRIu32 " 0x%.8" PRIx32 "\n", length, ~chunk->out_crc);
  }

  if (file->state == STATE_IDAT) {
    std::uint32_t next = rechunk_length(file->idat);
    if (next != RECHUNK_END) {
      chunk->chunk_length = next;
      return true;
    }
  }

  // The stream has been served: its analysis is taken before anything
  // after it.
  if (file->settle != nullptr) file->settle(file);
  if (chunk->rewrite_count > 0 || chunk->rewrite_offset != 0)
    stop(file, UNEXPECTED_CODE, "pending rewrite");
  file->read_count = CHUNK_HEADER_BYTES;
  file_setpos(file, &file->data_pos);
  if (file->idat != nullptr)
    leave_idat(file);
  else
    leave_chunk(file);
  return false;
}

void enter(struct file *file, serve_phase_code phase) {
  file->serve_phase = phase;
  file->serve_offset = 0;
}

// Serves byte b of a phase that serves its bytes one at a time; returns 1.
std::size_t serve_byte(struct file *file, png_bytep buffer, int b) {
  *buffer = png_byte(b);
  write_byte(file, b);
  ++file->serve_offset;
  return 1;
}

// After the signature: reads the first chunk header, before which no chunk
// type is known.
void after_signature(struct file *file) {
  file->read_count = 0;
  file->type = 0;
  file->state = STATE_CHUNKS;
  read_header(file);
  enter(file, SERVE_NEXT);
}

// After a chunk header: the CRC starts and the input goes to its data.
void after_header(struct file *file, struct chunk *chunk) {
  chunk->out_crc = crc_init_4(chunk->chunk_type);
  if (file->state != STATE_IDAT && chunk->chunk_length > 0) setpos(chunk);
  enter(file, SERVE_DATA);
}

// Serves up to `count` (at least one) data bytes of the chunk, or moves on
// to its CRC (returns 0) when all are served.
std::size_t serve_data_phase(struct file *file, struct chunk *chunk, png_bytep buffer,
                             std::size_t count) {
  std::uint32_t left = chunk->chunk_length - file->serve_offset;
  if (left == 0) {
    enter(file, SERVE_CRC);
    return 0;
  }
  if (left > count) left = std::uint32_t(count);
  std::uint32_t n = serve_data(file, chunk, buffer, left);
  file->serve_offset += n;
  return n;
}

// Serves the next CRC byte; the last one ends the chunk first, and either
// the next output IDAT chunk's header or the next chunk follows.
std::size_t serve_crc(struct file *file, struct chunk *chunk, png_bytep buffer) {
  const std::uint32_t at = file->serve_offset;
  int b = int((~chunk->out_crc >> (24 - 8 * at)) & 0xff);
  if (at < 3) return serve_byte(file, buffer, b);
  bool more = end_of_chunk(file, chunk, chunk->chunk_length, chunk->chunk_type);
  *buffer = png_byte(b);
  write_byte(file, b);
  if (more) file->write_count = 0;
  enter(file, more ? SERVE_HEADER : SERVE_NEXT);
  return 1;
}

std::size_t serve_step(struct file *file, png_bytep buffer, std::size_t count);

// The IDAT stream's stored copy is ready, to be served from its first
// chunk header on.
bool stored_ready(const struct file *file) {
  return file->stored != nullptr && file->stored->state == STORED_READY && file->state == STATE_IDAT;
}

// Serves header byte `at` of the stream's first chunk: libpng gets the
// stored chunk's, the copy the input's (b).
std::size_t serve_stored_header(struct file *file, png_bytep buffer, std::uint32_t at, int b) {
  *buffer = file->stored->bytes[at];
  write_byte(file, b);
  ++file->serve_offset;
  return 1;
}

// The input's stream served, and so written, from the first data byte of
// its first chunk to its end, libpng given none of it.
void write_input_stream(struct file *file) {
  std::uint8_t scratch[8192];
  enter(file, SERVE_DATA);
  while (file->serve_phase != SERVE_NEXT) (void)serve_step(file, scratch, sizeof scratch);
}

// Serves up to `count` (at least one) bytes of the stored chunk; before its
// last byte the input's stream is written.
std::size_t serve_stored(struct file *file, png_bytep buffer, std::size_t count) {
  struct stored *s = file->stored;
  const std::size_t left = s->size - s->served;
  if (left > 1) {
    const std::size_t n = left - 1 < count ? left - 1 : count;
    std::memcpy(buffer, s->bytes + s->served, n);
    s->served += n;
    return n;
  }
  const std::uint8_t last = s->bytes[s->size - 1];
  stored_drop(s);
  write_input_stream(file);
  *buffer = last;
  return 1;
}

// One step of the serving state (see the map above): serves bytes into
// `buffer` (at most `count`, at least one) and returns how many, or moves
// to the next phase and returns 0.
std::size_t serve_step(struct file *file, png_bytep buffer, std::size_t count) {
  struct chunk *chunk = file->chunk;
  const std::uint32_t at = file->serve_offset;
  switch (file->serve_phase) {
    case SERVE_START:
      ahead_begin(file);
      read_header(file);
      enter(file, SERVE_SIGNATURE);
      return 0;
    case SERVE_SIGNATURE:
      if (at < PNG_SIGNATURE_BYTES) return serve_byte(file, buffer, PNG_SIGNATURE[at]);
      after_signature(file);
      return 0;
    case SERVE_NEXT:
      if (file->ahead != nullptr && file->ahead->resume) {
        file->ahead->resume = false;
        ahead_resume(file);
      } else {
        read_chunk(file);
      }
      file->write_count = 0;
      enter(file, SERVE_HEADER);
      return 0;
    case SERVE_HEADER:
      if (at < CHUNK_HEADER_BYTES) {
        const int b = word_byte(chunk->chunk_length, chunk->chunk_type, at);
        if (stored_ready(file)) return serve_stored_header(file, buffer, at, b);
        return serve_byte(file, buffer, b);
      }
      after_header(file, chunk);
      if (stored_ready(file)) {
        file->stored->state = STORED_SERVING;
        file->stored->served = CHUNK_HEADER_BYTES;
        file->serve_phase = SERVE_STORED;
        ++file->global->stored_runs;
      }
      return 0;
    case SERVE_DATA:
      return serve_data_phase(file, chunk, buffer, count);
    case SERVE_CRC:
      return serve_crc(file, chunk, buffer);
    case SERVE_STORED:
      return serve_stored(file, buffer, count);
  }
  stop(file, UNEXPECTED_CODE, "unknown serving phase");
}

// After a restart: the bytes libpng was served before the IDAT stream,
// again; the count of them given.  Once they are used up libpng goes on
// with the stream.
std::size_t replay(struct ahead *a, png_bytep buffer, std::size_t count) {
  std::size_t n = a->kept_size - a->replay_at;
  if (n > count) n = count;
  if (n > 0) std::memcpy(buffer, a->kept + a->replay_at, n);
  a->replay_at += n;
  // Until the next request, libpng may still warn of what it was given.
  if (n < count) a->replaying = false;
  return n;
}

// While libpng is served a stored copy (from its first chunk header on,
// before libpng sets up its inflate, to its last byte), libpng's inflate
// does not sum the bytes: the copy's Adler-32 is that of the same bytes,
// as the analysis checked it.  Nothing else is inflated meanwhile.
void adler_check_for(png_structp png_ptr, struct file *file) {
  struct stored *s = file->stored;
  const bool unchecked = stored_ready(file) || s->state == STORED_SERVING;
  if (unchecked == s->adler_unchecked) return;
#if defined(PNG_SET_OPTION_SUPPORTED) && defined(PNG_IGNORE_ADLER32)
  (void)png_set_option(png_ptr, PNG_IGNORE_ADLER32, unchecked ? PNG_OPTION_ON : PNG_OPTION_OFF);
#else
  (void)png_ptr;
#endif
  s->adler_unchecked = unchecked;
}

}  // namespace

struct file *get_control(png_const_structrp png_ptr) {
  return static_cast<struct file *>(png_get_error_ptr(png_ptr));
}

void read_callback(png_structp png_ptr, png_bytep buffer, std::size_t count) {
  struct file *file = get_control(png_ptr);
  if (count == 0) stop(file, UNEXPECTED_CODE, "read callback for 0 bytes");
  if (file->ahead != nullptr && file->ahead->replaying) {
    const std::size_t n = replay(file->ahead, buffer, count);
    buffer += n;
    count -= n;
  }
  while (count > 0) {
    std::size_t n = serve_step(file, buffer, count);
    // Kept while the stream's analysis may yet run ahead of the decode.
    if (file->ahead != nullptr) ahead_keep(file, buffer, n);
    buffer += n;
    count -= n;
  }
  if (file->stored != nullptr) adler_check_for(png_ptr, file);
}

}  // namespace chunkcure
