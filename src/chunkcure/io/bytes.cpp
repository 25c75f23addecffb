// SPDX-License-Identifier: MIT
// The byte layer: reads, re-reads and writes of the file's streams, counted
// and checked, and the input positions.
#include <cerrno>
#include <cstdlib>

#include "io/io.h"
#include "messages/messages.h"
#include "output/output.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// Byte layer.  Bytes go through the C library's buffered streams, one at a
// time or in spans (fread, fwrite) with the same counting and the same
// failures at the same byte; going back to earlier data is done by
// repositioning the input.  The program has one thread, so the streams are
// used without their locks.

// errno is cleared right before each library call whose failure is recorded,
// so that a recorded value always comes from the call that failed.  The end
// of the input is not itself a fault here: the caller that cannot go on
// stops with stop_read, which then marks the file TRUNCATED.  A read that
// fails stops the file at once as a read failure with its errno: it says
// nothing about the file's bytes, so no search or repair may take it for
// damage.
int read_byte(struct file *file) {
  int ch;
  for (;;) {
    errno = 0;
    ch = getc_unlocked(file->in);
    if (ch >= 0 && ch <= 255) {
      ++file->read_count;
      return ch;
    }
    if (ch != EOF) {
      file->status_code |= UNEXPECTED_ERROR;
      file->read_errno = ERANGE;
      emit_error(file, UNEXPECTED_CODE, "file read");
      break;
    }
    if (std::ferror(file->in)) {
      if (errno == EINTR) {
        std::clearerr(file->in);
        continue;
      }
      read_failed(file, errno);
    } else if (std::feof(file->in)) {
      file->read_errno = 0;  // the end is not a failure of the system
    } else {
      file->read_errno = EDOM;
    }
    break;
  }
  return -1;
}

unsigned int read_4(struct file *file, std::uint32_t *pu) {
  std::uint32_t val = 0;
  unsigned int i = 0;
  while (i < 4) {
    int ch = read_byte(file);
    if (ch == -1) return i;
    val = (val << 8) + std::uint32_t(ch);
    ++i;
  }
  *pu = val;
  return i;
}

bool crc_read_many(struct file *file, std::uint32_t length) {
  if (length == 0) return true;
  std::uint32_t crc = file->crc;
  if (file->global->reference) {
    do {
      int ch = read_byte(file);
      if (ch == -1) return false;
      crc = crc_one_byte(crc, ch);
    } while (--length > 0);
    file->crc = crc;
    return true;
  }

  // Whole spans while they come; where one falls short, read_byte takes the
  // next byte, so that interruptions, errors and the end of the file are
  // met exactly as one byte at a time.
  std::uint8_t span[16384];
  while (length > 0) {
    std::size_t want = length < sizeof span ? length : sizeof span;
    errno = 0;
    std::size_t got = fread_unlocked(span, 1, want, file->in);
    file->read_count += std::uint32_t(got);
    crc = crc_span(crc, span, std::uint32_t(got));
    length -= std::uint32_t(got);
    if (got < want) {
      if (std::ferror(file->in) && errno == EINTR) {
        std::clearerr(file->in);
        continue;
      }
      int ch = read_byte(file);
      if (ch == -1) return false;
      crc = crc_one_byte(crc, ch);
      --length;
    }
  }
  file->crc = crc;
  return true;
}

// A single-bit correction, when one is armed, flips its bit back in the
// re-read byte it counts down to, once per arming.
int reread_byte(struct file *file) {
  errno = 0;
  int ch = getc_unlocked(file->in);
  if (ch < 0 || ch > 255) {
    if (std::ferror(file->in)) read_failed(file, errno);
    stop(file, UNEXPECTED_CODE, "reread");
  }
  if (file->patch_mask != 0 && file->patch_left-- == 0) {
    ch ^= file->patch_mask;
    file->patch_mask = 0;
  }
  return ch;
}

std::uint32_t reread_span(struct file *file, std::uint8_t *bytes, std::uint32_t n) {
  // A failure is recorded by the reread_byte that meets it after this.
  const std::uint32_t got = std::uint32_t(fread_unlocked(bytes, 1, n, file->in));
  if (file->patch_mask != 0) {
    if (file->patch_left < got) {
      bytes[file->patch_left] = std::uint8_t(bytes[file->patch_left] ^ file->patch_mask);
      file->patch_mask = 0;
    } else {
      file->patch_left -= got;
    }
  }
  return got;
}

std::uint32_t reread_4(struct file *file) {
  std::uint32_t val = 0;
  for (int i = 0; i < 4; ++i) val = (val << 8) + std::uint32_t(reread_byte(file));
  return val;
}

void skip_12(struct file *file) {
  errno = 0;
  if (std::fseek(file->in, CHUNK_FRAME_BYTES, SEEK_CUR) != 0) {
    file->read_errno = errno != 0 ? errno : EIO;
    stop(file, UNEXPECTED_CODE, "reskip");
  }
}

void write_byte(struct file *file, int b) {
  if (file->out != nullptr) {
    errno = 0;
    if (putc_unlocked(b, file->out) != b) {
      file->write_errno = errno != 0 ? errno : EIO;
      output_failed(file, "output write");
    }
  }
  ++file->write_count;
}

void write_span(struct file *file, const std::uint8_t *bytes, std::uint32_t n) {
  if (file->out != nullptr) {
    errno = 0;
    if (fwrite_unlocked(bytes, 1, n, file->out) != n) {
      file->write_errno = errno != 0 ? errno : EIO;
      output_failed(file, "output write");
    }
  }
  file->write_count += n;
}

void file_getpos(struct file *file, std::fpos_t *pos) {
  errno = 0;
  if (std::fgetpos(file->in, pos)) {
    file->read_errno = errno != 0 ? errno : EIO;
    errno_note(file->file_name, errno);
    stop(file, READ_CODE, "fgetpos");
  }
}

void file_setpos(struct file *file, const std::fpos_t *pos) {
  errno = 0;
  if (std::fsetpos(file->in, pos)) {
    file->read_errno = errno != 0 ? errno : EIO;
    errno_note(file->file_name, errno);
    stop(file, READ_CODE, "fsetpos");
  }
}

void getpos(struct file *file) {
  file_getpos(file, &file->data_pos);
  file->data_offset = input_offset(file);
}

std::uint64_t input_offset(struct file *file) {
  const off_t at = ftello(file->in);
  return at < 0 ? NO_OFFSET : std::uint64_t(at);
}

std::uint64_t stream_offset(const struct chunk *chunk, const struct IDAT *idat, std::uint64_t index) {
  if (chunk->data_offset == NO_OFFSET) return NO_OFFSET;
  if (idat == nullptr) return chunk->data_offset + index;
  std::uint64_t at = chunk->data_offset;
  IDAT_cursor c = IDAT_first(idat);
  for (bool more = c.block->count > 0, first = true; more; more = IDAT_next(idat, &c), first = false) {
    const std::uint32_t length = IDAT_at(c);
    if (!first) at += std::uint64_t(idat_gap(idat, &IDAT_at(c)));
    const std::uint32_t stream_bytes = length > idat->prefix ? length - idat->prefix : 0;
    if (index < stream_bytes) return at + idat->prefix + index;
    index -= stream_bytes;
    at += length;
  }
  return at;
}

void leave_chunk(struct file *file) {
  chunk_end(&file->chunk);
  file->patch_mask = 0;
}

void leave_idat(struct file *file) {
  IDAT_end(&file->idat);
  leave_chunk(file);
  file->state = STATE_CHUNKS;
}

void mark_input(struct file *file, struct input_mark *mark) {
  file_getpos(file, &mark->pos);
  mark->patch_mask = file->patch_mask;
  mark->patch_left = file->patch_left;
}

void back_to_mark(struct file *file, const struct input_mark *mark) {
  file_setpos(file, &mark->pos);
  file->patch_mask = mark->patch_mask;
  file->patch_left = mark->patch_left;
}

// Back to the chunk's first data byte, with its correction armed afresh.
void setpos(struct chunk *chunk) {
  chunk->file->read_count = CHUNK_HEADER_BYTES;
  file_setpos(chunk->file, &chunk->chunk_data_pos);
  chunk->file->patch_mask = chunk->patch_mask;
  chunk->file->patch_left = chunk->patch_offset;
}

// ---------------------------------------------------------------------------
// The IDAT chunks of the stream, passed over to the next one's data.

long idat_gap(const struct IDAT *idat, const std::uint32_t *entry) {
  return entry == idat->repeat ? CHUNK_FRAME_BYTES + long(idat->repeat_length) : CHUNK_FRAME_BYTES;
}

void skip_to_idat(struct file *file, struct IDAT *idat, const std::uint32_t *entry) {
  errno = 0;
  if (std::fseek(file->in, idat_gap(idat, entry), SEEK_CUR) != 0) {
    file->read_errno = errno != 0 ? errno : EIO;
    stop(file, UNEXPECTED_CODE, "reskip");
  }
}


}  // namespace chunkcure
