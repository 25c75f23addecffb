// SPDX-License-Identifier: MIT
// The file's streams: the input, and the output, written to a temporary file
// renamed over its name only when the copy is complete; the signals that end
// the run remove that temporary file; a failed write drops the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "output/output.h"
#include "messages/messages.h"

namespace chunkcure {

namespace {

// The output.  A regular file, or a name where nothing exists yet, is
// written to a new temporary file beside the file it will replace, and
// renamed over it only when the input was read to its end without an ERR
// line; so an existing file stays exactly as it was unless a complete copy
// replaces it.  Anything else (a device, a FIFO, a terminal) is written
// directly.
//
// The temporary file in use, for the signal handler; changed only with the
// signals blocked.
const char *volatile active_temp = nullptr;

// The signals whose default action ends the process, save those that
// report a fault of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS: a core dump and the sanitizers need them as they
// are) and SIGKILL, which cannot be caught; the real-time signals, which end
// the process too, are added where they are used.
const int end_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM, SIGUSR1,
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

// For a signal handler that ends the run: sends `sig` to every worker and
// waits for each to end, so that each has removed its temporary file first.
// Async-signal-safe; does nothing in a worker or a run without workers.
void end_workers(int sig);

// Every signal that ends the run: the list above and the real-time ones.
void end_signal_set(sigset_t *set) {
  sigemptyset(set);
  for (int sig : end_signals) sigaddset(set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(set, sig);
}

void on_end_signal(int sig) {
  const char *temp = active_temp;
  if (temp != nullptr) (void)unlink(temp);
  end_workers(sig);
  // The handler was reset to the default action on entry: the signal,
  // blocked until this returns, then ends the program as it would have.
  (void)raise(sig);
}

void block_end_signals(sigset_t *old) {
  sigset_t set;
  end_signal_set(&set);
  (void)sigprocmask(SIG_BLOCK, &set, old);
}

void restore_signals(const sigset_t *old) { (void)sigprocmask(SIG_SETMASK, old, nullptr); }

// A new file without a name in $TMPDIR (or /tmp), open for reading and
// writing: removed when it is closed, or when the run ends in any way.  The
// signals are blocked while it has a name.  Null, errno set, on failure.
std::FILE *nameless_file() {
  const char *dir = std::getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  char name[OUT_PATH_SIZE];
  if (std::snprintf(name, sizeof name, "%s/chunkcure.XXXXXX", dir) >= int(sizeof name)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  sigset_t old;
  block_end_signals(&old);
  errno = 0;
  int fd = mkostemp(name, O_CLOEXEC);
  int err = errno;
  if (fd >= 0) (void)unlink(name);
  restore_signals(&old);
  if (fd < 0) {
    errno = err != 0 ? err : EIO;
    return nullptr;
  }
  std::FILE *f = fdopen(fd, "w+b");
  if (f == nullptr) {
    err = errno;
    (void)close(fd);
    errno = err != 0 ? err : EIO;
  }
  return f;
}

// Copies what remains of `from` to `to`; false, errno set, when a read or
// a write failed.
bool copy_stream(std::FILE *from, std::FILE *to) {
  std::uint8_t block[16384];
  for (;;) {
    errno = 0;
    std::size_t n = std::fread(block, 1, sizeof block, from);
    if (n > 0 && std::fwrite(block, 1, n, to) != n) return false;
    if (n < sizeof block) return !std::ferror(from);
  }
}

// Standard input, spooled to a nameless file: the reader repositions its
// input, which a pipe cannot do.  A terminal is refused (ENOTTY stands for
// it), as nobody types a PNG file.
std::FILE *spool_stdin() {
  if (isatty(STDIN_FILENO)) {
    errno = ENOTTY;
    return nullptr;
  }
  std::FILE *f = nameless_file();
  if (f == nullptr) return nullptr;
  int err = 0;
  if (!copy_stream(stdin, f) || std::fflush(f) != 0) err = errno != 0 ? errno : EIO;
  if (err == 0 && std::fseek(f, 0, SEEK_SET) != 0) err = errno != 0 ? errno : EIO;
  if (err != 0) {
    (void)std::fclose(f);
    errno = err;
    return nullptr;
  }
  return f;
}

// True when the stat results name the same file.
bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the output name is the opened input file or any other file
// named as an input on the command line (through the same name, a hard link
// or a symbolic link).  Replacing it would destroy an input, or one not yet
// read.
bool output_is_input(struct file *file, const char *out_name) {
  struct stat in_st, out_st;
  if (stat(out_name, &out_st) != 0) return false;
  if (fstat(input_fd(file), &in_st) == 0 && same_file(in_st, out_st)) return true;
  return names_an_input(file->global, out_name);
}

// Writes the first `dir_len` bytes of `dir`, then `text`, to `to`, which has
// room for `size` bytes (`dir` may be `to` itself); false (errno
// ENAMETOOLONG) when they do not fit.
bool copy_name(char *to, std::size_t size, const char *dir, std::size_t dir_len,
               const char *text) {
  std::size_t len = std::strlen(text);
  if (dir_len + len >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memmove(to, dir, dir_len);
  std::memcpy(to + dir_len, text, len + 1);
  return true;
}

// The length of the folder part of `path`, its last '/' included.
std::size_t dir_length(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? 0 : std::size_t(slash - path) + 1;
}

// Room kept beside a target's name for its temporary file's: the dot in
// front, ".XXXXXX" after it, and the terminating NUL, with some to spare.
constexpr std::size_t TEMP_NAME_ROOM = 16;

}  // namespace

bool follow_links(char *path, std::size_t room) {
  for (int depth = 0; depth < SYMLINK_DEPTH_MAX; ++depth) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char link[OUT_PATH_SIZE];
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    if (link[0] == '/') {
      if (!copy_name(path, room, "", 0, link)) return false;
    } else if (!copy_name(path, room, path, dir_length(path), link)) {
      return false;
    }
  }
  errno = ELOOP;
  return false;
}

namespace {

// Follows symbolic links from `name` to the file that writing through the
// name would write, into file->target_name; it may not exist yet.  Leaves
// room for the temporary file's name beside it.
bool resolve_target(struct file *file, const char *name) {
  char *target = file->target_name;
  const std::size_t room = OUT_PATH_SIZE - TEMP_NAME_ROOM;
  return copy_name(target, room, "", 0, name) && follow_links(target, room);
}

// The mode a new file gets: read and write for all, less the umask.
mode_t new_file_mode() {
  mode_t mask = umask(0);
  (void)umask(mask);
  return 0666 & ~mask;
}

void discard_temp(struct file *file) {
  sigset_t old;
  block_end_signals(&old);
  (void)unlink(file->temp_name);
  active_temp = nullptr;
  restore_signals(&old);
  file->out_temp = false;
}

// "<file>: <what><output>: <why>", both names escaped.
void output_note(struct file *file, const char *what, const char *why) {
  emit_name(file->file_name, stderr);
  std::fprintf(stderr, ": %s", what);
  emit_name(file->out_name, stderr);
  std::fprintf(stderr, ": %s\n", why);
}

void output_refused(struct file *file, int err) {
  file->out_problem = "the output could not be created";
  file->write_errno = err;
  file->status_code |= WRITE_ERROR;
  output_note(file, "cannot create the output ", std::strerror(err));
}

// The copy for standard output: written whole into a nameless file first,
// so that a pipe never gets half a copy.
void open_stdout_copy(struct file *file) {
  if (isatty(STDOUT_FILENO)) {
    name_note("-", "standard output is a terminal: no copy is written to it");
    file->out_problem = "standard output is a terminal";
    file->status_code |= WRITE_ERROR;
    return;
  }
  errno = 0;
  file->out = nameless_file();
  if (file->out == nullptr) output_refused(file, errno != 0 ? errno : EIO);
  file->out_stdout = file->out != nullptr;
}

// The temporary file beside the target of `out_name`, with the mode of the
// file it replaces (`replaced`, when `exists`) or of a new file.
void open_temp_output(struct file *file, const char *out_name, bool exists,
                      const struct stat *replaced) {
  errno = 0;
  if (!resolve_target(file, out_name)) {
    output_refused(file, errno != 0 ? errno : EIO);
    return;
  }
  const char *target = file->target_name;
  std::size_t dir_len = dir_length(target);
  std::memcpy(file->temp_name, target, dir_len);
  file->temp_name[dir_len] = '.';
  (void)copy_name(file->temp_name + dir_len + 1, OUT_PATH_SIZE - dir_len - 1, "", 0,
                  target + dir_len);
  std::strcat(file->temp_name, ".XXXXXX");

  sigset_t old;
  block_end_signals(&old);
  errno = 0;
  int fd = mkostemp(file->temp_name, O_CLOEXEC);
  int err = errno;
  if (fd >= 0) active_temp = file->temp_name;
  restore_signals(&old);
  if (fd < 0) {
    output_refused(file, err != 0 ? err : EIO);
    return;
  }
  file->out_temp = true;
  // The mode of the file replaced, or of a new file: not mkostemp's 0600.
  (void)fchmod(fd, exists ? replaced->st_mode & 07777 : new_file_mode());
  errno = 0;
  file->out = fdopen(fd, "wb");
  if (file->out == nullptr) {
    err = errno;
    (void)close(fd);
    discard_temp(file);
    output_refused(file, err != 0 ? err : EIO);
  }
}

// Creates the output stream, or reports why there is none; the input is
// read either way.
void open_output(struct file *file) {
  const char *out_name = file->out_name;
  if (std::strcmp(out_name, "-") == 0) {
    open_stdout_copy(file);
    return;
  }
  if (output_is_input(file, out_name)) {
    name_note(out_name, "output file is the input file");
    file->out_problem = "the output file is an input file";
    file->status_code |= WRITE_ERROR;
    return;
  }

  if (out_name[0] == '\0') {
    output_refused(file, ENOENT);  // as opening the empty name fails
    return;
  }
  struct stat st;
  bool exists = stat(out_name, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    errno = 0;
    file->out = std::fopen(out_name, "wb");
    if (file->out == nullptr) output_refused(file, errno != 0 ? errno : EIO);
    return;
  }
  open_temp_output(file, out_name, exists, &st);
}

// The first of the steps that end the output stream `out` to fail: its
// writes, the flush, the sync of a complete temporary file, the sending of a
// complete copy for standard output, the close; null when none did, else
// its name with its errno in *err.  The stream is closed either way.
const char *close_output(struct file *file, std::FILE *out, bool complete, int *err) {
  const char *what = nullptr;
  if (std::ferror(out)) {
    what = "output write";
    *err = file->write_errno;
  }
  errno = 0;
  if (std::fflush(out) != 0 && what == nullptr) {
    what = "output flush";
    *err = errno;
  }
  // The copy's data reach the disk before its name does, so that a power
  // loss cannot leave an empty or partial file under the output's name.
  errno = 0;
  if (file->out_temp && complete && what == nullptr && fdatasync(fileno(out)) != 0) {
    what = "output sync";
    *err = errno;
  }
  // A copy for standard output is complete: now it is sent.
  if (file->out_stdout && complete && what == nullptr) {
    errno = 0;
    if (std::fseek(out, 0, SEEK_SET) != 0 || !copy_stream(out, stdout) || std::fflush(stdout) != 0) {
      what = "output write";
      *err = errno;
    }
  }
  errno = 0;
  if (std::fclose(out) != 0 && what == nullptr) {
    what = "output close";
    *err = errno;
  }
  return what;
}

// Renames the closed temporary file over its target; false, with the
// errno in *err, when that fails.
bool replace_target(struct file *file, int *err) {
  sigset_t old;
  block_end_signals(&old);
  errno = 0;
  bool renamed = std::rename(file->temp_name, file->target_name) == 0;
  if (renamed) {
    active_temp = nullptr;
    file->out_temp = false;
  } else {
    *err = errno;
  }
  restore_signals(&old);
  return renamed;
}

// Flushes and closes the output; a complete temporary file replaces its
// target, an incomplete one is removed.  Every failure is reported as a
// write failure of the file.
void finish_output(struct file *file) {
  std::FILE *out = file->out;
  if (out == nullptr) return;
  file->out = nullptr;
  const bool complete = file->read_complete;
  int err = 0;
  const char *what = close_output(file, out, complete, &err);
  if (file->out_stdout) {
    file->out_stdout = false;
    if (!complete) return;
  } else if (file->out_temp) {
    if (complete && what == nullptr && !replace_target(file, &err)) what = "output rename";
    if (file->out_temp) discard_temp(file);
    // An incomplete copy was never going to be kept: its faults are moot.
    if (!complete) return;
  }
  file->out_done = complete && what == nullptr;
  if (what != nullptr) {
    file->write_errno = err != 0 ? err : EIO;
    output_failed(file, what);
  }
}

}  // namespace

// The run's workers.
volatile pid_t worker_pids[JOBS_MAX];
volatile sig_atomic_t worker_total = 0;

namespace {

void end_workers(int sig) {
  const int total = worker_total;
  for (int i = 0; i < total; ++i) {
    const pid_t pid = worker_pids[i];
    if (pid > 0) (void)kill(pid, sig);
  }
  for (int i = 0; i < total; ++i) {
    const pid_t pid = worker_pids[i];
    if (pid > 0)
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
}

}  // namespace

void install_signal_handlers() {
  sigset_t set;
  end_signal_set(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    // A signal ignored when the run started stays ignored.
    if (sigismember(&set, sig) != 1 || (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN))
      continue;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_end_signal;
    sa.sa_mask = set;
    sa.sa_flags = int(SA_RESETHAND);
    (void)sigaction(sig, &sa, nullptr);
  }
}

void output_failed(struct file *file, const char *what) {
  if (file->settle != nullptr) file->settle(file);
  file->out_problem = what;
  file->status_code |= WRITE_ERROR;
  emit_error(file, WRITE_CODE, what);
  err_line(file, WRITE_CODE, what);
  if (file->out != nullptr) {
    (void)std::fclose(file->out);
    file->out = nullptr;
  }
  file->out_stdout = false;
  if (file->out_temp) discard_temp(file);
}

namespace {

// Scrubs the file record.  Its two path buffers, most of its size, are
// strings, each written whole before it is read: the builds that hunt for
// fields used before they are set (debug, sanitizer and fuzz builds,
// CHUNKCURE_SCRUB) fill them with one byte that is never NUL, so that a read
// before the write finds no end; the others empty them.
void scrub_file(struct file *file) {
  char *const base = reinterpret_cast<char *>(file);
  const std::size_t names = offsetof(struct file, target_name);
  const std::size_t after = offsetof(struct file, temp_name) + sizeof file->temp_name;
  static_assert(offsetof(struct file, temp_name) == names + sizeof file->target_name,
                "the path buffers are side by side");
  clear(base, names);
  clear(base + after, sizeof *file - after);
#ifdef CHUNKCURE_SCRUB
  unsigned char fill;
  clear(&fill, 1);
  std::memset(base + names, fill | 0x80, after - names);
#else
  file->target_name[0] = '\0';
  file->temp_name[0] = '\0';
#endif
}

}  // namespace

namespace {

// Every field of a file record that nothing has read yet.
void file_fields(struct file *file, struct global *global, const char *file_name,
                 const char *out_name, void *alloc_ptr, void (*alloc)(struct file *, alloc_kind)) {
  scrub_file(file);
  file->global = global;
  file->file_name = file_name;
  file->out_name = out_name;
  file->status_code = 0;
  file->read_errno = 0;
  file->write_errno = 0;
  file->in = nullptr;
  file->in_fd = -1;
  file->memory.bytes = nullptr;
  file->out = nullptr;
  file->out_temp = false;
  file->out_stdout = false;
  file->out_done = false;
  file->out_problem = nullptr;
  file->read_complete = false;
  file->idat_ended = false;
  file->stop_code = 0;
  file->data_offset = NO_OFFSET;
  file->read_count = 0;
  file->state = STATE_SIGNATURE;
  file->serve_phase = SERVE_START;
  file->serve_offset = 0;
  file->chunk = nullptr;
  file->idat = nullptr;
  file->zlib = nullptr;
  file->alloc_ptr = alloc_ptr;
  file->alloc = alloc;
  // No chunk header has been read yet: an ERR line names "HEAD".
  file->type = 0;
  file->end_missing = false;
  file->sync_budget = SYNC_BUDGET_UNSET;
  file->patch_left = 0;
  file->patch_mask = 0;
  animation_init(&file->animation);
  file->ahead = nullptr;
  file->settle = nullptr;
  file->stored = nullptr;
}

}  // namespace

int file_init(struct file *file, struct global *global, const char *file_name,
              const char *out_name, void *alloc_ptr, void (*alloc)(struct file *, alloc_kind)) {
  file_fields(file, global, file_name, out_name, alloc_ptr, alloc);
  file->in = std::strcmp(file_name, "-") == 0 ? spool_stdin() : input_open(file, file_name);
  if (file->in == nullptr) {
    file->read_errno = errno;
    if (errno == EISDIR)
      name_note(file_name, "is a directory (use -r)");
    else if (errno == ENOTTY && std::strcmp(file_name, "-") == 0)
      name_note(file_name, "standard input is a terminal");
    else
      errno_note(file_name, errno);
    // Every file named gets a line: this one cannot be read at all.
    err_line(file, READ_CODE, "cannot open input");
    file->status_code |= UNREADABLE;
    return UNREADABLE;
  }

  if (out_name != nullptr) {
    open_output(file);
    if (file->out == nullptr) return WRITE_ERROR;
  }
  return 0;
}

std::uint32_t file_end(struct file *file) {
  finish_output(file);
  std::uint32_t rc = file->status_code;
  json_file_status(file->global, rc, file->read_complete, file->out_done, file->out_problem,
                   file->out_done ? 0 : file->write_errno);
  input_close(file);
  file->global->status_code |= rc;
  scrub_file(file);
  return rc;
}

}  // namespace chunkcure
