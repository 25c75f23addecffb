// SPDX-License-Identifier: MIT
// The iTXt length repair filter (see filter.h).
//
// Input is read and output written through the buffered streams, headers
// and iTXt chunks one byte at a time; the rest of other chunks streams
// straight through in spans.  An iTXt chunk is
// held whole, in file layout, in a buffer that grows by doubling as the
// chunk needs it, up to the limit the caller gives; its length is then
// searched byte by byte:
//
//   header  ->  other chunk:  copy header, data and CRC
//           ->  iTXt longer than the limit:  copy it the same way
//           ->  iTXt:  read data and CRC into the buffer, then, while the CRC
//                      does not match, move the first CRC byte into the data
//                      and read one more byte; write the chunk with the
//                      length found, or as read when the search gave up
//
// The run ends after IEND or at the end of input.  Only bytes actually read
// are ever written.

#include "filter.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace lencure {
namespace {

constexpr std::uint32_t ITXT = 0x69545874;  // "iTXt"
constexpr std::uint32_t IEND = 0x49454E44;  // "IEND"

// Header (length and type) and CRC around the data of a chunk.
constexpr std::size_t FRAME = 12;
// The buffer's first size; it doubles from here as a chunk needs.
constexpr std::size_t FIRST_CAPACITY = 1024;

// Everything one run owns.  `buffer` is released by filter_end alone.
struct filter_state {
  std::FILE *in;
  std::FILE *out;
  filter_result result;
  bool input_ended;        // a read has returned no byte
  unsigned char *buffer;   // the current iTXt chunk in file layout, or null
  std::size_t capacity;    // bytes allocated at `buffer`
  std::size_t limit;       // most bytes `buffer` may grow to
};

void filter_init(filter_state *s, std::FILE *in, std::FILE *out, std::size_t limit) {
  s->in = in;
  s->out = out;
  s->result.read_error = 0;
  s->result.write_error = 0;
  s->input_ended = false;
  s->buffer = nullptr;
  s->capacity = 0;
  s->limit = limit < 16 ? 16 : limit;
}

filter_result filter_end(filter_state *s) {
  std::free(s->buffer);
  s->buffer = nullptr;
  s->capacity = 0;
  return s->result;
}

int errno_or_eio() { return errno != 0 ? errno : EIO; }

// True when the buffer holds at least `size` bytes, growing it if need be;
// false when `size` is beyond the limit or memory ran out (the buffer is
// then unchanged).
bool reserve(filter_state *s, std::size_t size) {
  if (size <= s->capacity) return true;
  if (size > s->limit) return false;
  std::size_t capacity = s->capacity != 0 ? s->capacity : std::min(FIRST_CAPACITY, s->limit);
  while (capacity < size) capacity = capacity > s->limit / 2 ? s->limit : capacity * 2;
  void *grown = std::realloc(s->buffer, capacity);
  if (grown == nullptr) return false;
  s->buffer = static_cast<unsigned char *>(grown);
  s->capacity = capacity;
  return true;
}

// The next input byte, or -1 at the end of input or on a read error.  Once
// the output has failed nothing more can be delivered, so input is treated as
// ended from then on and the run winds down at once.
int read_byte(filter_state *s) {
  if (s->result.write_error != 0) {
    s->input_ended = true;
    return -1;
  }
  errno = 0;
  int c = std::getc(s->in);
  if (c == EOF) {
    if (std::ferror(s->in) && s->result.read_error == 0) s->result.read_error = errno_or_eio();
    s->input_ended = true;
    return -1;
  }
  return c;
}

void write_byte(filter_state *s, int c) {
  errno = 0;
  if (std::putc(c, s->out) == EOF && s->result.write_error == 0)
    s->result.write_error = errno_or_eio();
}

void write_bytes(filter_state *s, const unsigned char *p, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) write_byte(s, p[i]);
}

std::uint32_t get_be32(const unsigned char *p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
         (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

void put_be32(unsigned char *p, std::uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// Copies `count` bytes from input to output, stopping at the end of input,
// in spans: what was read is written, as byte by byte, until the input ends
// or the output fails.  The count is 64-bit so that no chunk length wraps it.
void copy_bytes(filter_state *s, std::uint64_t count) {
  unsigned char span[16384];
  while (count > 0) {
    if (s->result.write_error != 0) {
      s->input_ended = true;
      return;
    }
    std::size_t want = count < sizeof span ? std::size_t(count) : sizeof span;
    std::size_t got = std::fread(span, 1, want, s->in);
    errno = 0;
    if (got > 0 && std::fwrite(span, 1, got, s->out) != got && s->result.write_error == 0)
      s->result.write_error = errno_or_eio();
    count -= got;
    if (got < want) {
      // The end of the input or a read error, which read_byte records; an
      // interrupted read goes on.
      int c = read_byte(s);
      if (c < 0) return;
      write_byte(s, c);
      --count;
    }
  }
}

// Handles the iTXt chunk whose 8 header bytes are in `header`.  Returns
// false when the input ended inside the chunk.
//
// `filled` counts the buffer positions that hold bytes read for this chunk;
// when no length matches, exactly those go out, with the stored length.
bool repair_itxt(filter_state *s, const unsigned char header[8]) {
  std::uint32_t length = get_be32(header);
  // Data lengths from here on do not fit the buffer with header and CRC.
  const std::size_t bound = s->limit - FRAME;

  if (length >= bound || !reserve(s, std::size_t(length) + FRAME)) {
    write_bytes(s, header, 8);
    copy_bytes(s, std::uint64_t(length) + 4);
    return !s->input_ended;
  }

  for (int i = 0; i < 8; ++i) s->buffer[i] = header[i];
  std::size_t filled = 8;
  for (std::size_t i = 0; i < std::size_t(length) + 4; ++i) {
    int c = read_byte(s);
    if (c < 0) {
      write_bytes(s, s->buffer, filled);
      return false;
    }
    s->buffer[filled++] = (unsigned char)c;
  }

  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, s->buffer + 4, uInt(length) + 4);

  // Each step moves the first CRC byte into the data and reads one more byte
  // into the last CRC position, so the CRC grows by exactly one byte.
  while (get_be32(s->buffer + length + 8) != std::uint32_t(crc)) {
    if (length + 1 >= bound || !reserve(s, std::size_t(length) + 1 + FRAME)) {
      // No match within the buffer: pass the chunk through and go on with the
      // next header at the current input position.
      write_bytes(s, s->buffer, filled);
      return true;
    }
    int c = read_byte(s);
    if (c < 0) {
      write_bytes(s, s->buffer, filled);
      return false;
    }
    ++length;
    s->buffer[length + 11] = (unsigned char)c;
    ++filled;
    crc = crc32(crc, s->buffer + length + 7, 1);
  }

  put_be32(s->buffer, length);
  write_bytes(s, s->buffer, std::size_t(length) + FRAME);
  return true;
}

void run(filter_state *s) {
  // The signature is copied as it stands.
  copy_bytes(s, 8);
  if (s->input_ended) return;

  for (;;) {
    // A partial header at the end of input is dropped.
    unsigned char header[8];
    for (unsigned char &b : header) {
      int c = read_byte(s);
      if (c < 0) return;
      b = (unsigned char)c;
    }
    std::uint32_t type = get_be32(header + 4);

    if (type == ITXT) {
      if (!repair_itxt(s, header)) return;
    } else {
      write_bytes(s, header, 8);
      copy_bytes(s, std::uint64_t(get_be32(header)) + 4);
    }
    if (s->input_ended || type == IEND) return;
  }
}

}  // namespace

filter_result filter(std::FILE *in, std::FILE *out, std::size_t itxt_limit) {
  filter_state s;
  filter_init(&s, in, out, itxt_limit);
  run(&s);
  errno = 0;
  if (std::fflush(out) == EOF && s.result.write_error == 0) s.result.write_error = errno_or_eio();
  if (std::ferror(in) && s.result.read_error == 0) s.result.read_error = EIO;
  if (std::ferror(out) && s.result.write_error == 0) s.result.write_error = EIO;
  return filter_end(&s);
}

}  // namespace lencure
