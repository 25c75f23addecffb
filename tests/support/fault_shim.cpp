// SPDX-License-Identifier: MIT
// Fault injection for the end-to-end tests, loaded with LD_PRELOAD.  With
// CC_FAIL_RENAME=<errno>, rename fails with that errno; with
// CC_FAIL_CLOSE=<errno>, fclose of a stream open for writing (other than the
// standard streams) closes it and then reports that errno; with
// CC_CRASH_OPEN=<name>, opening a file of that name for reading ends the
// process with SIGSEGV, as a crash would.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <cstdlib>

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
