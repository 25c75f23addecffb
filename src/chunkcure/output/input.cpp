// SPDX-License-Identifier: MIT
// The input stream of a file.  A regular file of at most INPUT_MEMORY_MAX
// bytes (the global record's input_memory_max) is read whole with one read and then served from memory through a
// stream of its own, so that going back to earlier data (the re-reads of
// every chunk) costs no system call; any other input is a plain buffered
// stream over its descriptor.  Both behave alike at every byte: a position
// past the end may be set and reads there find the end, and a read that
// fails while the file is read whole leaves the plain stream to meet the
// failure at its own byte.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output/output.h"

namespace chunkcure {

namespace {

ssize_t memory_read(void *cookie, char *to, std::size_t size) {
  struct memory_input *m = static_cast<struct memory_input *>(cookie);
  if (m->at >= off64_t(m->size)) return 0;
  const std::size_t left = m->size - std::size_t(m->at);
  const std::size_t n = size < left ? size : left;
  std::memcpy(to, m->bytes + m->at, n);
  m->at += off64_t(n);
  return ssize_t(n);
}

int memory_seek(void *cookie, off64_t *offset, int whence) {
  struct memory_input *m = static_cast<struct memory_input *>(cookie);
  off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : off64_t(m->size);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
    errno = EINVAL;
    return -1;
  }
  // As lseek: any position that is not negative, also past the end.
  if (*offset < -base) {
    errno = EINVAL;
    return -1;
  }
  m->at = base + *offset;
  *offset = m->at;
  return 0;
}

// The bytes are freed with the file record's other streams (input_close).
int memory_close(void *) { return 0; }

// Reads the whole regular file at fd, of `size` bytes by fstat, into
// file->memory; false when it is larger than the run's bound
// (input_memory_max) or has grown, or a read fails, or memory runs out (the
// plain stream then reads it).
bool read_whole(struct file *file, int fd, off_t size) {
  // The reference path (global->reference) reads through the plain stream,
  // so that comparing the two paths compares these two streams as well.
  if (file->global->reference || size < 0 || std::uint64_t(size) > file->global->input_memory_max)
    return false;
  // One byte more than fstat says, to see a file that has grown.
  const std::size_t room = std::size_t(size) + 1;
  std::uint8_t *bytes = static_cast<std::uint8_t *>(std::malloc(room));
  if (bytes == nullptr) return false;
  std::size_t got = 0;
  while (got < room) {
    ssize_t n = read(fd, bytes + got, room - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) break;
      std::free(bytes);
      return false;
    }
    got += std::size_t(n);
  }
  if (got == room) {  // it grew while being read
    std::free(bytes);
    return false;
  }
  file->memory.bytes = bytes;
  file->memory.size = got;
  file->memory.at = 0;
  return true;
}

}  // namespace

std::FILE *input_open(struct file *file, const char *name) {
  file->in_fd = -1;
  file->memory.bytes = nullptr;
  file->memory.size = 0;
  file->memory.at = 0;
  // A FIFO without a writer would make a plain open wait for ever, so the
  // open does not wait; reads then wait as usual (a FIFO that nobody writes
  // to reads as empty).  A folder opens but cannot be read: it is refused
  // with EISDIR.
  errno = 0;
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  int err = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    err = errno != 0 ? errno : EIO;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (S_ISREG(st.st_mode) && read_whole(file, fd, st.st_size)) {
    cookie_io_functions_t io;
    std::memset(&io, 0, sizeof io);
    io.read = memory_read;
    io.seek = memory_seek;
    io.close = memory_close;
    std::FILE *in = fopencookie(&file->memory, "rb", io);
    if (in != nullptr) {
      file->in_fd = fd;  // kept for fstat
      return in;
    }
    std::free(file->memory.bytes);
    file->memory.bytes = nullptr;
    err = errno != 0 ? errno : ENOMEM;
  } else {
    // Reads of a regular file never wait, so only others need blocking
    // reads back; one read whole that failed is read again from the start.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ||
        (S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_SET) != 0))
      err = errno != 0 ? errno : EIO;
  }
  std::FILE *in = err == 0 ? fdopen(fd, "rb") : nullptr;
  if (in == nullptr) {
    if (err == 0) err = errno != 0 ? errno : EIO;
    close(fd);
    errno = err;
  }
  return in;
}

int input_fd(const struct file *file) {
  const int fd = fileno(file->in);
  return fd >= 0 ? fd : file->in_fd;
}

void input_close(struct file *file) {
  if (file->in != nullptr) (void)std::fclose(file->in);
  file->in = nullptr;
  if (file->in_fd >= 0) (void)close(file->in_fd);
  file->in_fd = -1;
  std::free(file->memory.bytes);
  file->memory.bytes = nullptr;
}

}  // namespace chunkcure
