// lencure: copies a PNG file from standard input to standard output and
// corrects the length field of every iTXt chunk.  The corrected length is the
// smallest one, not below the stored length, at which the four bytes after
// the data equal the CRC-32 of the chunk type and data.  Every other chunk is
// copied unchanged.
//
// Input is read and output written through the buffered standard streams,
// headers one byte at a time and the data of chunks other than iTXt in spans
// that stream straight through; an iTXt chunk is held whole in one fixed
// buffer while its length is searched.
//
// Exit status 0 and no messages, unless reading standard input or writing
// standard output failed: then one line on standard error and status 1.

#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The whole iTXt chunk in file layout: length (0-3), type (4-7), data, CRC.
// A chunk of data length L ends at position L + 11.
constexpr std::size_t BUFFER_SIZE = 500000;
// Data lengths from here on no longer fit in the buffer with header and CRC.
constexpr std::uint32_t LENGTH_BOUND = BUFFER_SIZE - 12;

constexpr std::uint32_t ITXT = 0x69545874;  // "iTXt"
constexpr std::uint32_t IEND = 0x49454E44;  // "IEND"

unsigned char buffer[BUFFER_SIZE];

// errno of the first failed read or write, 0 while the stream is sound.
int read_errno = 0;
int write_errno = 0;

// True once a read has returned no byte; the run ends after the current chunk.
bool input_ended = false;

// The next input byte, or -1 at the end of input or on a read error.  Once
// the output has failed nothing more can be delivered, so input is treated as
// ended from then on and the run winds down at once.
int read_byte() {
  if (write_errno != 0) {
    input_ended = true;
    return -1;
  }
  int c = std::getc(stdin);
  if (c == EOF) {
    if (std::ferror(stdin) && read_errno == 0) read_errno = errno != 0 ? errno : EIO;
    input_ended = true;
    return -1;
  }
  return c;
}

void write_byte(int c) {
  if (std::putc(c, stdout) == EOF && write_errno == 0) write_errno = errno != 0 ? errno : EIO;
}

void write_buffer(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) write_byte(buffer[i]);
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

// Handles the iTXt chunk whose header is in buffer positions 0-7.  Returns
// false when the run must end here.
//
// Only bytes actually read for this chunk are ever written: `filled` counts
// the buffer positions that hold them.  When no length matches, the chunk
// goes out as read, with its stored length field.
bool repair_itxt(std::uint32_t length) {
  // A chunk that cannot fit in the buffer ends the output before its header.
  if (length >= LENGTH_BOUND) return false;

  std::size_t filled = 8;
  for (std::size_t i = 0; i < std::size_t(length) + 4; ++i) {
    int c = read_byte();
    if (c < 0) {
      write_buffer(filled);
      return false;
    }
    buffer[filled++] = (unsigned char)c;
  }

  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, buffer + 4, uInt(length) + 4);

  // Each step moves the first CRC byte into the data and reads one more byte
  // into the last CRC position, so the CRC grows by exactly one byte.
  while (get_be32(buffer + length + 8) != std::uint32_t(crc)) {
    if (length + 1 >= LENGTH_BOUND) {
      // No match within the buffer: pass the chunk through and go on with the
      // next header at the current input position.
      write_buffer(filled);
      return true;
    }
    int c = read_byte();
    if (c < 0) {
      write_buffer(filled);
      return false;
    }
    ++length;
    buffer[length + 11] = (unsigned char)c;
    ++filled;
    crc = crc32(crc, buffer + length + 7, 1);
  }

  put_be32(buffer, length);
  write_buffer(std::size_t(length) + 12);
  return true;
}

// Copies the data and CRC of a chunk other than iTXt, whose header has
// already been written, in spans through the buffer (no iTXt chunk is held
// there now): what was read is written, as byte by byte, until the input
// ends or the output fails.  The count is 64-bit so that no length wraps it.
void copy_chunk(std::uint32_t length) {
  for (std::uint64_t left = std::uint64_t(length) + 4; left > 0;) {
    if (write_errno != 0) {
      input_ended = true;
      return;
    }
    std::size_t want = left < BUFFER_SIZE ? std::size_t(left) : BUFFER_SIZE;
    std::size_t got = std::fread(buffer, 1, want, stdin);
    if (got > 0 && std::fwrite(buffer, 1, got, stdout) != got && write_errno == 0)
      write_errno = errno != 0 ? errno : EIO;
    left -= got;
    if (got < want) {
      // The end of the input or a read error, which read_byte records; an
      // interrupted read goes on.
      int c = read_byte();
      if (c < 0) return;
      write_byte(c);
      --left;
    }
  }
}

void filter() {
  // The signature is copied as it stands.
  for (int i = 0; i < 8; ++i) {
    int c = read_byte();
    if (c < 0) return;
    write_byte(c);
  }

  for (;;) {
    // A partial header at the end of input is dropped.
    for (std::size_t i = 0; i < 8; ++i) {
      int c = read_byte();
      if (c < 0) return;
      buffer[i] = (unsigned char)c;
    }
    std::uint32_t length = get_be32(buffer);
    std::uint32_t type = get_be32(buffer + 4);

    if (type == ITXT) {
      if (!repair_itxt(length)) return;
    } else {
      write_buffer(8);
      copy_chunk(length);
    }
    if (input_ended || type == IEND) return;
  }
}

void report(const char *what, int error) {
  std::fprintf(stderr, "lencure: %s error: %s\n", what, std::strerror(error));
}

}  // namespace

int main() {
  // A closed pipe on standard output is reported as a write error rather
  // than ending the program silently.
  std::signal(SIGPIPE, SIG_IGN);

  filter();

  if (std::fflush(stdout) == EOF && write_errno == 0) write_errno = errno != 0 ? errno : EIO;

  int status = 0;
  if (std::ferror(stdin)) {
    report("read", read_errno != 0 ? read_errno : EIO);
    status = 1;
  }
  if (std::ferror(stdout) || write_errno != 0) {
    report("write", write_errno != 0 ? write_errno : EIO);
    status = 1;
  }
  return status;
}
