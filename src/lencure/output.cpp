// SPDX-License-Identifier: MIT
// lencure's named output (see output.h).
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace lencure {
namespace {

// The temporary file in use, for the signal handler; changed only with the
// signals blocked.
const char *volatile active_temp = nullptr;

// The signals whose default action ends the program, save SIGKILL and those
// of a fault of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS), and SIGPIPE, which the program ignores so that a closed
// pipe is reported as a write error; the real-time ones are added below.
const int end_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGALRM,   SIGTERM, SIGUSR1,
                           SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
                           SIGPOLL,
#endif
#ifdef SIGPWR
                           SIGPWR,
#endif
#ifdef SIGSTKFLT
                           SIGSTKFLT,
#endif
};

void end_signal_set(sigset_t *set) {
  sigemptyset(set);
  for (int sig : end_signals) sigaddset(set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(set, sig);
}

void on_end_signal(int sig) {
  const char *temp = active_temp;
  if (temp != nullptr) (void)unlink(temp);
  // The handler was reset to the default action on entry: the signal,
  // blocked until this returns, then ends the program as it would have.
  (void)raise(sig);
}

void block_signals(sigset_t *old) {
  sigset_t set;
  end_signal_set(&set);
  (void)sigprocmask(SIG_BLOCK, &set, old);
}

void restore_signals(const sigset_t *old) { (void)sigprocmask(SIG_SETMASK, old, nullptr); }

// Room kept beside a target's name for its temporary file's: the dot in
// front, ".XXXXXX" after it, and the terminating NUL, with some to spare.
constexpr std::size_t TEMP_NAME_ROOM = 16;
// The symbolic links followed from one name at most, as the system's own
// path lookup follows (ELOOP beyond).
constexpr int SYMLINK_DEPTH_MAX = 40;

// Follows symbolic links from `name` into `target`, which may not exist yet;
// false (errno set) when a link cannot be read or the name does not fit.
bool resolve(const char *name, char *target, std::size_t size) {
  if (std::strlen(name) >= size - TEMP_NAME_ROOM) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(target, name);
  for (int depth = 0; depth < SYMLINK_DEPTH_MAX; ++depth) {
    struct stat st;
    if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char link[PATH_MAX];
    const ssize_t n = readlink(target, link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    const char *slash = std::strrchr(target, '/');
    const std::size_t dir = link[0] == '/' || slash == nullptr ? 0 : std::size_t(slash - target) + 1;
    if (dir + std::size_t(n) >= size - TEMP_NAME_ROOM) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(target + dir, link, std::size_t(n) + 1);
  }
  errno = ELOOP;
  return false;
}

}  // namespace

void install_signal_handlers() {
  sigset_t set;
  end_signal_set(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    // A signal ignored when the program started stays ignored.
    if (sigismember(&set, sig) != 1 || (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN))
      continue;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_end_signal;
    sa.sa_mask = set;
    sa.sa_flags = int(SA_RESETHAND);
    (void)sigaction(sig, &sa, nullptr);
  }
}

int output_open(struct output *out, const char *name) {
  out->stream = nullptr;
  out->temp = false;
  struct stat st;
  const bool exists = stat(name, &st) == 0;
  errno = 0;
  if (exists && !S_ISREG(st.st_mode)) {  // a device or a FIFO: written directly
    out->stream = std::fopen(name, "wb");
    return out->stream != nullptr ? 0 : (errno != 0 ? errno : EIO);
  }
  if (!resolve(name, out->target, sizeof out->target)) return errno != 0 ? errno : EIO;
  const char *slash = std::strrchr(out->target, '/');
  const std::size_t dir = slash == nullptr ? 0 : std::size_t(slash - out->target) + 1;
  std::memcpy(out->temp_name, out->target, dir);
  std::snprintf(out->temp_name + dir, sizeof out->temp_name - dir, ".%s.XXXXXX", out->target + dir);
  sigset_t old;
  block_signals(&old);
  errno = 0;
  const int fd = mkostemp(out->temp_name, O_CLOEXEC);
  const int err = errno;
  if (fd >= 0) active_temp = out->temp_name;
  restore_signals(&old);
  if (fd < 0) return err != 0 ? err : EIO;
  out->temp = true;
  // The mode of the file replaced, or of a new file: not mkostemp's 0600.
  mode_t mask = umask(0);
  (void)umask(mask);
  (void)fchmod(fd, exists ? st.st_mode & 07777 : 0666 & ~mask);
  out->stream = fdopen(fd, "wb");
  if (out->stream == nullptr) {
    const int open_err = errno != 0 ? errno : EIO;
    (void)close(fd);
    (void)output_close(out, false);
    return open_err;
  }
  return 0;
}

int output_close(struct output *out, bool keep) {
  int err = 0;
  if (out->stream != nullptr) {
    errno = 0;
    if (std::fflush(out->stream) != 0 || std::ferror(out->stream)) err = errno != 0 ? errno : EIO;
    // The copy's data reach the disk before its name does.
    errno = 0;
    if (err == 0 && keep && out->temp && fdatasync(fileno(out->stream)) != 0) err = errno != 0 ? errno : EIO;
    errno = 0;
    if (std::fclose(out->stream) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    out->stream = nullptr;
  }
  if (!out->temp) return err;
  sigset_t old;
  block_signals(&old);
  errno = 0;
  if (keep && err == 0 && std::rename(out->temp_name, out->target) != 0) err = errno != 0 ? errno : EIO;
  if (!keep || err != 0) (void)unlink(out->temp_name);
  active_temp = nullptr;
  restore_signals(&old);
  out->temp = false;
  return err;
}

}  // namespace lencure
