// SPDX-License-Identifier: MIT
// Fault injection for the end-to-end tests, loaded with LD_PRELOAD.  With
// CC_FAIL_RENAME=<errno>, rename fails with that errno; with
// CC_FAIL_CLOSE=<errno>, fclose of a stream open for writing (other than the
// standard streams) closes it and then reports that errno; with
// CC_FAIL_READ=<offset>:<errno>, every read of a regular file open only for
// reading fails with that errno from that offset on, as a bad sector would
// (bytes already in a stream's buffer still come through), whether the
// program reads the descriptor (also at an offset, pread) or a stream over
// it; with
// CC_CRASH_OPEN=<name>, opening a file of that name for reading ends the
// process with SIGSEGV, as a crash would.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int injected(const char *variable) {
  const char *value = std::getenv(variable);
  return value == nullptr ? 0 : std::atoi(value);
}

}  // namespace

extern "C" int rename(const char *from, const char *to) {
  if (int err = injected("CC_FAIL_RENAME")) {
    errno = err;
    return -1;
  }
  static auto next = real<int (*)(const char *, const char *)>("rename");
  return next(from, to);
}

extern "C" int fclose(std::FILE *stream) {
  static auto next = real<int (*)(std::FILE *)>("fclose");
  int err = injected("CC_FAIL_CLOSE");
  bool writing = false;
  if (err != 0 && stream != stdout && stream != stderr) {
    int flags = fcntl(fileno(stream), F_GETFL);
    writing = flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
  }
  int rc = next(stream);
  if (!writing) return rc;
  errno = err;
  return EOF;
}

namespace {

struct read_fault {
  long long at;
  int err;
};

// The fault CC_FAIL_READ asks for; false when there is none.
bool read_fault_set(read_fault *f) {
  const char *value = std::getenv("CC_FAIL_READ");
  if (value == nullptr) return false;
  const char *colon = std::strchr(value, ':');
  if (colon == nullptr) return false;
  f->at = std::atoll(value);
  f->err = std::atoi(colon + 1);
  return f->err != 0;
}

// Where the next byte read from `stream` lies in its file, when the stream
// reads a regular file open only for reading; -1 otherwise.
long long read_position(std::FILE *stream) {
  const int fd = fileno(stream);
  struct stat st;
  const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_ACCMODE) != O_RDONLY || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  const off_t kernel = lseek(fd, 0, SEEK_CUR);
  if (kernel < 0) return -1;
  return static_cast<long long>(kernel) - (stream->_IO_read_end - stream->_IO_read_ptr);
}

// How many of `want` bytes may still be read before the fault; -1 for all.
long long readable(std::FILE *stream, long long want, read_fault *f) {
  if (!read_fault_set(f)) return -1;
  const long long at = read_position(stream);
  if (at < 0 || at + want <= f->at) return -1;
  return at >= f->at ? 0 : f->at - at;
}

int fail_read(std::FILE *stream, const read_fault &f) {
  stream->_flags |= _IO_ERR_SEEN;
  errno = f.err;
  return EOF;
}

template <typename F>
std::size_t faulty_fread(F next, void *to, std::size_t size, std::size_t n, std::FILE *stream) {
  read_fault f;
  const long long left = size == 0 ? -1 : readable(stream, static_cast<long long>(size * n), &f);
  if (left < 0) return next(to, size, n, stream);
  const std::size_t whole = static_cast<std::size_t>(left) / size;
  const std::size_t got = whole > 0 ? next(to, size, whole, stream) : 0;
  (void)fail_read(stream, f);
  return got;
}

template <typename F>
int faulty_getc(F next, std::FILE *stream) {
  read_fault f;
  if (readable(stream, 1, &f) == 0) return fail_read(stream, f);
  return next(stream);
}

}  // namespace

extern "C" std::size_t fread(void *to, std::size_t size, std::size_t n, std::FILE *stream) {
  static auto next = real<std::size_t (*)(void *, std::size_t, std::size_t, std::FILE *)>("fread");
  return faulty_fread(next, to, size, n, stream);
}

extern "C" std::size_t fread_unlocked(void *to, std::size_t size, std::size_t n, std::FILE *stream) {
  static auto next = real<std::size_t (*)(void *, std::size_t, std::size_t, std::FILE *)>("fread_unlocked");
  return faulty_fread(next, to, size, n, stream);
}

// getc_unlocked, inline, reads the buffer and calls __uflow when it is empty.
extern "C" int __uflow(std::FILE *stream) {
  static auto next = real<int (*)(std::FILE *)>("__uflow");
  return faulty_getc(next, stream);
}

extern "C" int getc(std::FILE *stream) {
  static auto next = real<int (*)(std::FILE *)>("getc");
  return faulty_getc(next, stream);
}

extern "C" int fgetc(std::FILE *stream) {
  static auto next = real<int (*)(std::FILE *)>("fgetc");
  return faulty_getc(next, stream);
}

extern "C" int _IO_getc(std::FILE *stream) {
  static auto next = real<int (*)(std::FILE *)>("_IO_getc");
  return faulty_getc(next, stream);
}

#undef getc_unlocked
extern "C" int getc_unlocked(std::FILE *stream) {
  static auto next = real<int (*)(std::FILE *)>("getc_unlocked");
  return faulty_getc(next, stream);
}

extern "C" ssize_t read(int fd, void *to, std::size_t count) {
  static auto next = real<ssize_t (*)(int, void *, std::size_t)>("read");
  read_fault f;
  struct stat st;
  const int flags = read_fault_set(&f) ? fcntl(fd, F_GETFL) : -1;
  if (flags != -1 && (flags & O_ACCMODE) == O_RDONLY && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && static_cast<long long>(at) >= f.at) {
      errno = f.err;
      return -1;
    }
    if (at >= 0 && static_cast<long long>(at) + static_cast<long long>(count) > f.at)
      count = static_cast<std::size_t>(f.at - static_cast<long long>(at));
  }
  return next(fd, to, count);
}

// A read at a given offset meets the same bad sector.
namespace {
template <typename F>
ssize_t faulty_pread(F next, int fd, void *to, std::size_t count, off_t at) {
  read_fault f;
  struct stat st;
  const int flags = read_fault_set(&f) ? fcntl(fd, F_GETFL) : -1;
  if (flags != -1 && (flags & O_ACCMODE) == O_RDONLY && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<long long>(at) >= f.at) {
      errno = f.err;
      return -1;
    }
    if (static_cast<long long>(at) + static_cast<long long>(count) > f.at)
      count = static_cast<std::size_t>(f.at - static_cast<long long>(at));
  }
  return next(fd, to, count, at);
}
}  // namespace

extern "C" ssize_t pread(int fd, void *to, std::size_t count, off_t at) {
  static auto next = real<ssize_t (*)(int, void *, std::size_t, off_t)>("pread");
  return faulty_pread(next, fd, to, count, at);
}

extern "C" ssize_t pread64(int fd, void *to, std::size_t count, off_t at) {
  static auto next = real<ssize_t (*)(int, void *, std::size_t, off_t)>("pread64");
  return faulty_pread(next, fd, to, count, at);
}

extern "C" int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  const char *crash = std::getenv("CC_CRASH_OPEN");
  if (crash != nullptr && (flags & O_ACCMODE) == O_RDONLY && std::strcmp(path, crash) == 0) {
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
  static auto next = real<int (*)(const char *, int, ...)>("open");
  return next(path, flags, mode);
}
