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
//                      length found, or as stored when the search gave up:
//                      the bytes it read past the stored chunk are then
//                      read again (`pending`) as the chunks after it
//
// The run ends after IEND or at the end of input.  Only bytes actually read
// are ever written.  What the run finds (a length corrected, a cut, no PNG
// signature, a CRC that matches at no length) goes into the result.

#include "filter.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace lencure {
namespace {

constexpr std::uint32_t ITXT = 0x69545874;  // "iTXt"
constexpr std::uint32_t IEND = 0x49454E44;  // "IEND"

// Header (length and type) before the data of a chunk, and the whole frame
// with the CRC after them.
constexpr std::size_t HEADER = 8;
constexpr std::size_t FRAME = HEADER + 4;
// The buffer's first size; it doubles from here as a chunk needs.
constexpr std::size_t FIRST_CAPACITY = 1024;

// Everything one run owns.  `buffer` and `pending` are released by
// filter_end alone.
struct filter_state {
  std::FILE *in;
  std::FILE *out;
  filter_result result;
  bool input_ended;        // a read has returned no byte
  unsigned char *buffer;   // the current iTXt chunk in file layout, or null
  std::size_t capacity;    // bytes allocated at `buffer`
  std::size_t limit;       // most bytes `buffer` may grow to
  unsigned char *pending;  // bytes read once, to be read again first, or null
  std::size_t pending_size;
  std::size_t pending_at;  // the next of them
  std::uint64_t offset;    // input offset of the next byte read
  std::uint64_t budget;    // length search steps left: the limit, and two per
                           // byte taken from the input
};

void filter_init(filter_state *s, std::FILE *in, std::FILE *out, std::size_t limit) {
  s->in = in;
  s->out = out;
  s->result.read_error = 0;
  s->result.write_error = 0;
  s->result.findings = 0;
  s->result.unmatched_at = 0;
  s->input_ended = false;
  s->buffer = nullptr;
  s->capacity = 0;
  s->limit = limit < 16 ? 16 : limit;
  s->pending = nullptr;
  s->pending_size = 0;
  s->pending_at = 0;
  s->offset = 0;
  s->budget = s->limit;
}

filter_result filter_end(filter_state *s) {
  std::free(s->buffer);
  s->buffer = nullptr;
  s->capacity = 0;
  std::free(s->pending);
  s->pending = nullptr;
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

// Bytes taken from the input: they count for the offset and the budget.
void taken(filter_state *s, std::size_t n) {
  s->offset += n;
  s->budget += 2 * std::uint64_t(n);
}

// The next input byte, or -1 at the end of input or on a read error.  Once
// the output has failed nothing more can be delivered, so input is treated as
// ended from then on and the run winds down at once.
int read_byte(filter_state *s) {
  if (s->result.write_error != 0) {
    s->input_ended = true;
    return -1;
  }
  if (s->pending_at < s->pending_size) {
    ++s->offset;
    return s->pending[s->pending_at++];
  }
  errno = 0;
  int c = std::getc(s->in);
  if (c == EOF) {
    if (std::ferror(s->in) && s->result.read_error == 0) s->result.read_error = errno_or_eio();
    s->input_ended = true;
    return -1;
  }
  ++s->offset;
  s->budget += 2;
  return c;
}

// Puts `n` bytes back in front of what is still to be read.  False when
// memory ran out (the bytes are then lost to the run, which is ended).
bool push_back(filter_state *s, const unsigned char *bytes, std::size_t n) {
  if (n == 0) return true;
  const std::size_t rest = s->pending_size - s->pending_at;
  unsigned char *joined = static_cast<unsigned char *>(std::malloc(n + rest));
  if (joined == nullptr) return false;
  std::memcpy(joined, bytes, n);
  if (rest > 0) std::memcpy(joined + n, s->pending + s->pending_at, rest);
  std::free(s->pending);
  s->pending = joined;
  s->pending_size = n + rest;
  s->pending_at = 0;
  s->offset -= n;
  s->input_ended = false;
  return true;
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
  while (count > 0 && s->pending_at < s->pending_size && s->result.write_error == 0) {
    const std::size_t rest = s->pending_size - s->pending_at;
    const std::size_t n = count < rest ? std::size_t(count) : rest;
    write_bytes(s, s->pending + s->pending_at, n);
    s->pending_at += n;
    s->offset += n;
    count -= n;
  }
  unsigned char span[16384];
  while (count > 0) {
    if (s->result.write_error != 0) {
      s->input_ended = true;
      return;
    }
    std::size_t want = count < sizeof span ? std::size_t(count) : sizeof span;
    std::size_t got = std::fread(span, 1, want, s->in);
    taken(s, got);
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

// No length matches the CRC of the iTXt chunk in the buffer, stored with
// `length` data bytes, of which `filled` buffer bytes were read: the chunk
// goes out as stored, and what was read past it is read again.
void pass_as_stored(filter_state *s, std::uint32_t length, std::size_t filled) {
  const std::size_t stored = std::size_t(length) + FRAME;
  if ((s->result.findings & FOUND_UNMATCHED) == 0) s->result.unmatched_at = s->offset - filled;
  s->result.findings |= FOUND_UNMATCHED;
  write_bytes(s, s->buffer, stored);
  if (!push_back(s, s->buffer + stored, filled - stored)) {
    write_bytes(s, s->buffer + stored, filled - stored);
    s->input_ended = true;
  }
}

// Handles the iTXt chunk whose 8 header bytes are in `header`.  Returns
// false when the input ended inside the chunk.
//
// `filled` counts the buffer positions that hold bytes read for this chunk.
bool repair_itxt(filter_state *s, const unsigned char header[HEADER]) {
  std::uint32_t length = get_be32(header);
  const std::uint32_t stored_length = length;
  // Data lengths from here on do not fit the buffer with header and CRC.
  const std::size_t bound = s->limit - FRAME;

  if (length >= bound || !reserve(s, std::size_t(length) + FRAME)) {
    write_bytes(s, header, HEADER);
    copy_bytes(s, std::uint64_t(length) + 4);
    return !s->input_ended;
  }

  for (std::size_t i = 0; i < HEADER; ++i) s->buffer[i] = header[i];
  std::size_t filled = HEADER;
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
  while (get_be32(s->buffer + length + HEADER) != std::uint32_t(crc)) {
    int c = -1;
    if (length + 1 < bound && s->budget > 0 && reserve(s, std::size_t(length) + 1 + FRAME))
      c = read_byte(s);
    if (c < 0) {
      // No match within the buffer, the budget or the input.
      if (s->result.read_error != 0 || s->result.write_error != 0) {
        write_bytes(s, s->buffer, filled);
        return false;
      }
      pass_as_stored(s, stored_length, filled);
      return !s->input_ended;
    }
    --s->budget;
    ++length;
    s->buffer[length + 11] = (unsigned char)c;
    ++filled;
    crc = crc32(crc, s->buffer + length + 7, 1);
  }

  if (length != stored_length) s->result.findings |= FOUND_REPAIRED;
  put_be32(s->buffer, length);
  write_bytes(s, s->buffer, std::size_t(length) + FRAME);
  return true;
}

void run(filter_state *s) {
  // The signature is copied as it stands.
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  unsigned char first[8];
  std::size_t got = 0;
  for (int c; got < sizeof first && (c = read_byte(s)) >= 0; ++got) first[got] = (unsigned char)c;
  write_bytes(s, first, got);
  if (got < sizeof first || std::memcmp(first, signature, sizeof first) != 0)
    s->result.findings |= FOUND_NOT_PNG;
  if (s->input_ended) return;

  for (;;) {
    // A partial header at the end of input is dropped; an input that ends
    // here, IEND not met, is cut.
    unsigned char header[HEADER];
    for (unsigned char &b : header) {
      int c = read_byte(s);
      if (c < 0) {
        s->result.findings |= FOUND_CUT;
        return;
      }
      b = (unsigned char)c;
    }
    std::uint32_t type = get_be32(header + 4);

    if (type == ITXT) {
      if (!repair_itxt(s, header)) {
        s->result.findings |= FOUND_CUT;
        return;
      }
    } else {
      write_bytes(s, header, HEADER);
      copy_bytes(s, std::uint64_t(get_be32(header)) + 4);
    }
    if (type == IEND && !s->input_ended) return;
    if (s->input_ended) {
      s->result.findings |= FOUND_CUT;
      return;
    }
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
