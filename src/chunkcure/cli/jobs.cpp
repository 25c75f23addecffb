// SPDX-License-Identifier: MIT
// A run whose files are shared among worker processes (-j N).
//
// Workers are processes, not threads: every file is checked by the same
// code as in a run with one worker, with its own records, its own streams,
// its own temporary output and signal handler, and its own memory, so a
// worker's results are those of one worker by construction.
//
// The parent walks the arguments twice.  The plan walk (options applied to
// a scratch record, nothing printed) makes one job per file name: its
// argument, the job before it that it must wait for, and whether the parent
// checks it itself.  Once it holds a full queue of jobs for every worker
// (or is complete), the workers are forked, and the plan goes on while they
// work; each walks the arguments as a run with one worker does, applying
// every option in order, and checks the files the parent assigns to it,
// which come in increasing order.  The parent's own walk, with the run's
// record, waits at each file until the file's output has been written out,
// in command-line order.
//
// State of one job, in the parent:
//   planned -> sent (to a worker; a worker holds at least two unfinished
//   jobs, so that it never waits for the parent between two files, and more
//   while they are small: QUEUE_MAX jobs or QUEUE_BYTES of input at most,
//   fewer near the end of the batch (queue_limit); no job is sent more than `window` jobs ahead of the one being written out,
//   nor while HELD_MAX bytes of output wait) -> done (its end frame came)
//   -> written out (its frames were written and its status bits added, only
//   after every job before it).
// A job waits, unsent, for the jobs before it that write a file it reads or
// writes, or that read a file it writes (a file known by device and inode,
// or by folder and name when it does not exist yet; reading a FIFO or a
// device counts as writing it): files are written, replaced and read in the
// order of one worker.  Jobs that only read one regular file run at once.
// A name in a folder that does not exist yet waits for the first job
// before it that makes that folder (a file of a folder searched with -r,
// whose output's folders are made as it starts), if there is one.  A job whose
// output is not a regular file (a device such as /dev/stdout, a FIFO) is
// checked by the parent itself, at its turn, since writing it may mix with
// what the parent writes out.
//
// What a worker's file writes on standard output and standard error goes
// to the parent as frames, in the order written, through the worker's
// socket: a job number (u32), a kind (u8: 1 standard output, 2 standard
// error, 0 the job's end), a length (u32) and that many bytes; an end
// frame's bytes are the job's status bits (u32).  A worker sends its frames
// in batches: at a job's end when its batch is large or has waited
// SEND_DELAY_NS, and always before it waits for an assignment.  The batch
// is built in memory shared with the parent, with the end of its last whole
// job and the bytes of it already sent: when a worker dies, the parent
// takes what its socket holds and then the rest of the batch up to the end
// of the last job it finished, so every file finished before a crash is
// written out as if its frames had been sent at once.  The parent
// writes the frames of the job being written out at once and keeps those of
// later jobs until their turn.  Assignments go the other way: a job number
// (u32) each, those given to one worker at once in one write.
//
// A usage error, a signal and a failing standard output behave as with one
// worker: the walk stops at the bad argument after every file before it is
// written out; a signal that ends the run reaches every worker, which
// removes its temporary file, and the parent waits for them before it ends;
// standard output is written by the parent alone, with the same buffering.
// A worker that dies (a crash) ends the run the same way after the files
// before its file are written out, and the parent then ends as it did.
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/jobs.h"
#include "cli/options.h"
#include "messages/messages.h"
#include "output/output.h"

namespace chunkcure {

namespace {

// Unfinished jobs a worker holds: one being checked and at least one
// waiting, so that it never waits for the parent between two files; more,
// up to QUEUE_MAX, while their inputs come to less than QUEUE_BYTES, so
// that small files cost the parent one hand-off per batch rather than per
// file, and large ones still go to whichever worker is free first.
constexpr int QUEUE_MIN = 2;
constexpr int QUEUE_MAX = 32;
constexpr std::uint64_t QUEUE_BYTES = 1 << 20;
// Output bytes the parent holds for jobs whose turn has not come, beyond
// which it sends no more jobs until the turn moves on.
constexpr std::size_t HELD_MAX = std::size_t(32) << 20;
// The first room of a job's held output, doubled as it grows: a small
// file's lines fit, and the window's many slots share pages rather than
// taking one each (a page per slot was a page fault per slot, in the
// parent, which every worker waits for).
constexpr std::size_t HELD_FIRST = 256;
// Jobs planned between two hand-offs to the workers while the plan is made:
// a few hundred microseconds of planning, far less than the full queues
// the workers start with, so that the plan keeps ahead of them rather than
// handing out a job at a time.
constexpr int PLAN_STEP = 128;
// The workers are started once the plan holds this many jobs per worker
// (or is complete): each has a full queue at once, and the rest of the
// plan is made while they work.
constexpr int PLAN_AHEAD = QUEUE_MAX;
// Bytes of lines written out that the parent gathers for one write.
constexpr std::size_t OUT_BATCH = 65536;
// Bytes of one output frame at most; longer writes go as several.
constexpr std::size_t FRAME_MAX = 65536;
constexpr std::size_t FRAME_HEAD = 9;
enum frame_kind : std::uint8_t { FRAME_END = 0, FRAME_STDOUT = 1, FRAME_STDERR = 2 };

void block_signals(sigset_t *old) {
  sigset_t all;
  sigfillset(&all);
  (void)sigprocmask(SIG_BLOCK, &all, old);
}

void restore_signals(const sigset_t *old) { (void)sigprocmask(SIG_SETMASK, old, nullptr); }

// Sends all n bytes, or fails (the other side is gone).  No SIGPIPE.
bool send_all(int fd, const void *data, std::size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= std::size_t(k);
  }
  return true;
}

// Moves a descriptor above the standard ones, so that a run started with
// one of them closed never writes its frames there.
int above_standard(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  (void)close(fd);
  return moved;
}

// ---------------------------------------------------------------------------
// The worker.

// Frames wait in the worker's buffer and go to the parent in one write
// when this many bytes are waiting, at the end of a job that ends
// SEND_DELAY_NS or more after the first job end waiting, and before the
// worker waits for its next assignment: one wake-up of the parent per batch
// of small files, every large file's end told at once, and a bounded buffer
// for a long trace.
constexpr std::size_t SEND_BATCH = 65536;
constexpr std::int64_t SEND_DELAY_NS = 1000000;
// Assignments read ahead at most.
constexpr std::size_t ASSIGN_AHEAD = 64;

// The batch of frames a worker is building, in memory it shares with the
// parent.  The worker stores `ended` after the frames it covers and `sent`
// after each send, and empties both once the batch is sent: what the parent
// has not read from the socket when the worker dies is batch[sent, ended).
struct shared_batch {
  volatile std::size_t ended;  // the end of the last job end frame in `batch`
  volatile std::size_t sent;   // bytes of `batch` sent
  unsigned char batch[SEND_BATCH + FRAME_HEAD + FRAME_MAX];
};

struct worker_context {
  struct shared_batch *shared;
  int fd;                // the socket to the parent
  std::uint32_t job;     // the job being checked, for the frames
  std::uint32_t next;    // the next job assigned
  std::uint32_t visits;  // file names walked so far
  bool more;             // `next` holds an assignment
  std::size_t waiting;   // bytes of frames in `batch`
  std::int64_t first_end;  // when the first job end in `batch` was added, or -1
  std::size_t rx_at, rx_length;  // assignment bytes read, and taken of them
  unsigned char rx[4 * ASSIGN_AHEAD];
};

std::int64_t now_ns() {
  struct timespec t;
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Sends the frames waiting.  A parent that is gone takes nothing more; the
// worker ends with it.
void send_batch(struct worker_context *w) {
  struct shared_batch *b = w->shared;
  while (b->sent < w->waiting) {
    ssize_t k = send(w->fd, b->batch + b->sent, w->waiting - b->sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    b->sent = b->sent + std::size_t(k);
  }
  b->ended = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  b->sent = 0;
  w->waiting = 0;
  w->first_end = -1;
}

void add_frame(struct worker_context *w, frame_kind kind, const void *data, std::size_t n) {
  unsigned char *f = w->shared->batch + w->waiting;
  put_be32(f, w->job);
  f[4] = kind;
  put_be32(f + 5, std::uint32_t(n));
  std::memcpy(f + FRAME_HEAD, data, n);
  w->waiting += FRAME_HEAD + n;
  if (w->waiting >= SEND_BATCH) send_batch(w);
}

struct stream_cookie {
  struct worker_context *worker;
  frame_kind kind;
};

ssize_t frame_write(void *cookie, const char *data, std::size_t size) {
  const stream_cookie *c = static_cast<const stream_cookie *>(cookie);
  for (std::size_t done = 0; done < size;) {
    std::size_t n = size - done < FRAME_MAX ? size - done : FRAME_MAX;
    add_frame(c->worker, c->kind, data + done, n);
    done += n;
  }
  return ssize_t(size);
}

// Takes the next assignment into w->next (w->more false when the parent
// has closed the socket: the walk is over).  Assignments already sent are
// taken without waiting; before it waits, the worker sends its batch, so
// that the parent learns of every job it has finished.
// Sends what is left and ends the worker: its assignments are over.  Not
// exit: the parent's standard streams, copied at the fork, are not this
// process's to flush, and the worker's own were flushed at each job's end.
[[noreturn]] void end_worker(struct worker_context *w) {
  if (w->waiting > 0) send_batch(w);
  _exit(0);
}

void next_assignment(struct worker_context *w) {
  if (w->rx_length - w->rx_at < 4) {
    std::memmove(w->rx, w->rx + w->rx_at, w->rx_length - w->rx_at);
    w->rx_length -= w->rx_at;
    w->rx_at = 0;
    bool waited = false;
    while (w->rx_length < 4) {
      ssize_t k = recv(w->fd, w->rx + w->rx_length, sizeof w->rx - w->rx_length, waited ? 0 : MSG_DONTWAIT);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
        if (w->waiting > 0) send_batch(w);
        waited = true;
        continue;
      }
      if (k <= 0) {
        w->more = false;
        return;
      }
      w->rx_length += std::size_t(k);
    }
  }
  w->next = be32(w->rx + w->rx_at);
  w->rx_at += 4;
  w->more = true;
}

// The walk's visit in a worker: checks the file when it is the one
// assigned, then reports its end and takes the next assignment.
bool worker_visit(void *context, struct global *global, struct walk *walk, const char *name,
                  int at) {
  struct worker_context *w = static_cast<struct worker_context *>(context);
  const std::uint32_t job = w->visits++;
  if (!w->more || job != w->next) {
    const char *out;
    return output_name(global, walk, name, &out, true);
  }
  w->job = job;
  global->status_code = 0;
  const bool counted = check_file(nullptr, global, walk, name, at);
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  unsigned char status[4];
  put_be32(status, global->status_code);
  add_frame(w, FRAME_END, status, sizeof status);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  w->shared->ended = w->waiting;
  const std::int64_t now = now_ns();
  if (w->first_end < 0) w->first_end = now;
  if (w->waiting > 0 && now - w->first_end >= SEND_DELAY_NS) send_batch(w);
  next_assignment(w);
  if (!w->more) end_worker(w);
  return counted;
}

[[noreturn]] void worker_main(int fd, struct shared_batch *shared, pid_t parent, int argc, char **argv,
                              struct global *global) {
  // A parent that ends without ending its workers (SIGKILL) still ends
  // them, through their signal handler.
  (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(0);
  // Static: the batch is large, and a worker has one.
  static struct worker_context w;
  w.shared = shared;
  w.fd = fd;
  w.job = 0;
  w.visits = 0;
  w.waiting = 0;
  w.first_end = -1;
  w.rx_at = 0;
  w.rx_length = 0;
  next_assignment(&w);
  if (!w.more) end_worker(&w);
  stream_cookie out_cookie = {&w, FRAME_STDOUT};
  stream_cookie err_cookie = {&w, FRAME_STDERR};
  cookie_io_functions_t io;
  std::memset(&io, 0, sizeof io);
  io.write = frame_write;
  std::FILE *out = fopencookie(&out_cookie, "w", io);
  std::FILE *err = fopencookie(&err_cookie, "w", io);
  if (out == nullptr || err == nullptr) _exit(int(UNEXPECTED_ERROR));
  // The buffering of the streams they stand for: lines, and none (lines
  // too where standard error carries the summary lines).
  std::setvbuf(out, nullptr, _IOLBF, BUFSIZ);
  if (global->report_stderr)
    std::setvbuf(err, nullptr, _IOLBF, BUFSIZ);
  else
    std::setvbuf(err, nullptr, _IONBF, 0);
  stdout = out;
  stderr = err;
  struct walk walk;
  walk_init(&walk, argc, argv);
  arg_kind bad;
  (void)walk_arguments(argc, argv, global, &walk, worker_visit, &w, &bad);
  (void)std::fflush(out);
  end_worker(&w);
}

// ---------------------------------------------------------------------------
// The parent.

struct job {
  std::uint64_t bytes;  // the size of its input (QUEUE_BYTES when not known)
  int at;            // its argument
  int dep;           // the job that must be done before it is sent, or -1
  int barrier;       // every job up to this one must be written out first, or -1
  std::uint32_t status;
  bool counted;      // its output name could be formed
  bool parent_runs;  // checked by the parent itself
  bool done;
  bool crashed;      // its worker died before its end
  int worker;        // the worker that has it
};

// Frames of a job that came before its turn: kind, length and bytes each.
struct held {
  char *data;
  std::size_t length;
  std::size_t room;
};

struct worker {
  pid_t pid;
  int fd;  // -1 once its socket is closed
  struct shared_batch *shared;  // its batch, or null
  int held_jobs;
  std::uint64_t held_bytes;  // the sizes of their inputs
  int queue[QUEUE_MAX];  // its unfinished jobs, oldest first
  int unsent;            // of them, the last ones not yet sent to it
  int wait_status;
  unsigned char rx[FRAME_HEAD + FRAME_MAX];
  std::size_t rx_length;
};

// The last jobs that wrote and read a file, by a 64-bit key of the file.
struct key_slot {
  std::uint64_t key;  // 0: free
  int writer;         // or -1
  int reader;         // or -1
  int maker;          // for a missing folder: the first job that makes it, or -1
};

struct pool {
  struct job *jobs;
  int job_count;
  int job_room;
  struct key_slot *keys;
  std::size_t key_mask;
  std::size_t key_count;
  struct held *held;  // `window` slots, job % window
  int window;
  std::size_t held_total;  // bytes held in them
  char out[OUT_BATCH];     // bytes written out, waiting for one write
  std::size_t out_length;
  frame_kind out_kind;     // their stream
  bool planned;            // every job is planned
  bool closed;             // every job is sent: the workers' sockets are shut for writing
  struct worker *workers;
  int worker_count;
  int next_send;   // the first job not yet sent (or passed to the parent)
  int next_write;  // the first job not yet written out
  int visits;      // file names the parent's walk has reached
  struct global *global;
  // The workers to start, when the plan holds start_at jobs.
  int workers_wanted;
  int start_at;
  bool started;
  int argc;
  char **argv;
};

void pool_init(struct pool *p, struct global *global) {
  std::memset(p, 0, sizeof *p);
  p->global = global;
}

void flush_out(struct pool *p);

// Writes out what waits, ends every worker still running (closing its
// socket ends its walk) and frees everything the pool holds.
void pool_end(struct pool *p) {
  flush_out(p);
  for (int i = 0; i < p->worker_count; ++i) {
    struct worker *w = &p->workers[i];
    if (w->fd >= 0) (void)close(w->fd);
    w->fd = -1;
  }
  for (int i = 0; i < p->worker_count; ++i) {
    struct worker *w = &p->workers[i];
    if (w->pid <= 0) continue;
    sigset_t old;
    block_signals(&old);
    const pid_t pid = w->pid;
    worker_pids[i] = 0;
    w->pid = 0;
    restore_signals(&old);
    while (waitpid(pid, &w->wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  worker_total = 0;
  for (int i = 0; i < p->worker_count; ++i)
    if (p->workers[i].shared != nullptr) (void)munmap(p->workers[i].shared, sizeof(struct shared_batch));
  if (p->held != nullptr)
    for (int i = 0; i < p->window; ++i) std::free(p->held[i].data);
  std::free(p->held);
  std::free(p->workers);
  std::free(p->keys);
  std::free(p->jobs);
  std::memset(p, 0, sizeof *p);
}

[[noreturn]] void out_of_memory() {
  std::fputs("chunkcure: out of memory\n", stderr);
  std::exit(int(UNEXPECTED_ERROR));
}

void *grow(void *block, std::size_t count, std::size_t size) {
  if (count > SIZE_MAX / size) out_of_memory();
  void *p = std::realloc(block, count * size);
  if (p == nullptr) out_of_memory();
  return p;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

std::uint64_t text_hash(std::uint64_t h, const char *text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = mix(h, std::uint8_t(text[i]));
  return h;
}

std::uint64_t stat_key(std::uint64_t h, const struct stat &st) {
  return mix(mix(h, std::uint64_t(st.st_dev)), std::uint64_t(st.st_ino));
}

// For a path whose folder does not exist: a key of the first folder it
// needs that is missing (that folder's parent by device and inode, and its
// name), and in *rest a key of the whole path below that parent, without
// "." and empty parts, so that "a/./b" and "a//b" are "a/b".
std::uint64_t missing_folder(const char *path, std::uint64_t *rest) {
  struct stat parent;
  if (stat(path[0] == '/' ? "/" : ".", &parent) != 0) return 0;
  std::size_t start = 0;  // of the part after the last existing folder
  const std::size_t n = std::strlen(path);
  for (std::size_t i = 1; i < n; ++i) {
    if (path[i] != '/' || path[i - 1] == '/') continue;
    char dir[OUT_PATH_SIZE];
    if (i >= sizeof dir) return 0;
    std::memcpy(dir, path, i);
    dir[i] = '\0';
    struct stat st;
    if (stat(dir, &st) != 0) break;
    parent = st;
    start = i + 1;
  }
  std::uint64_t below = stat_key(5, parent);
  std::uint64_t folder = 0;
  for (std::size_t at = start; at < n;) {
    std::size_t end = at;
    while (end < n && path[end] != '/') ++end;
    const std::size_t len = end - at;
    if (len > 0 && !(len == 1 && path[at] == '.')) {
      below = text_hash(mix(below, '/'), path + at, len);
      if (folder == 0) folder = below | 1;
    }
    at = end + 1;
  }
  *rest = below | 1;
  return folder;
}

// A key of the file a name stands for: its device and inode when it
// exists, else its folder's and its last name (symbolic links followed, as
// the output's are), else its first missing folder's and the path below.
// Equal files give equal keys; unequal ones almost never do, and when they
// do two jobs only wait for each other.  `st` gets the stat result; *exists
// says whether it holds; *missing is the key of the first missing folder
// the name needs, or 0.
std::uint64_t file_key(const char *name, struct stat *st, bool *exists, std::uint64_t *missing) {
  *missing = 0;
  *exists = stat(name, st) == 0;
  if (*exists) return stat_key(1, *st) | 1;
  char path[OUT_PATH_SIZE];
  std::size_t len = std::strlen(name);
  if (len >= sizeof path) return text_hash(2, name, len) | 1;
  std::memcpy(path, name, len + 1);
  // A link that cannot be followed further leaves the last name reached.
  (void)follow_links(path, sizeof path);
  char *slash = std::strrchr(path, '/');
  const char *base = slash == nullptr ? path : slash + 1;
  struct stat dir;
  int found;
  if (slash == nullptr) {
    found = stat(".", &dir);
  } else if (slash == path) {
    found = stat("/", &dir);
  } else {
    *slash = '\0';
    found = stat(path, &dir);
    *slash = '/';
  }
  if (found == 0) return text_hash(stat_key(4, dir), base, std::strlen(base)) | 1;
  std::uint64_t rest = 0;
  *missing = missing_folder(path, &rest);
  return *missing != 0 ? rest : text_hash(3, name, len) | 1;
}

// The slot of `key`, made when it is new.
struct key_slot *key_find(struct pool *p, std::uint64_t key) {
  if (2 * (p->key_count + 1) > p->key_mask + 1) {
    const std::size_t old_size = p->keys == nullptr ? 0 : p->key_mask + 1;
    const std::size_t size = old_size == 0 ? 64 : old_size * 2;
    struct key_slot *old = p->keys;
    p->keys = static_cast<struct key_slot *>(std::calloc(size, sizeof *p->keys));
    if (p->keys == nullptr) out_of_memory();
    p->key_mask = size - 1;
    p->key_count = 0;
    for (std::size_t i = 0; i < old_size; ++i)
      if (old[i].key != 0) *key_find(p, old[i].key) = old[i];
    std::free(old);
  }
  for (std::size_t i = std::size_t(key) & p->key_mask;; i = (i + 1) & p->key_mask) {
    struct key_slot *s = &p->keys[i];
    if (s->key == key) return s;
    if (s->key == 0) {
      s->key = key;
      s->writer = s->reader = s->maker = -1;
      ++p->key_count;
      return s;
    }
  }
}

int later(int a, int b) { return a > b ? a : b; }

// Job `index` reads the file of `key`: it waits for the last writer.
void reads(struct pool *p, struct job *j, int index, std::uint64_t key) {
  struct key_slot *s = key_find(p, key);
  if (s->writer != index) j->dep = later(j->dep, s->writer);
  s->reader = later(s->reader, index);
}

// Job `index` writes the file of `key`: every job before it that wrote or
// read it must be through.
void writes(struct pool *p, struct job *j, int index, std::uint64_t key) {
  struct key_slot *s = key_find(p, key);
  if (s->writer != index) j->barrier = later(j->barrier, later(s->writer, s->reader));
  s->writer = index;
}

// Job `index` needs the missing folder of `key`: it waits until the first
// job before it that makes it is through.
void needs_folder(struct pool *p, struct job *j, int index, std::uint64_t key) {
  const int maker = key_find(p, key)->maker;
  if (maker >= 0 && maker < index) j->barrier = later(j->barrier, maker);
}

void pump_ready(struct pool *p);
void send_jobs(struct pool *p);
void start_workers(struct pool *p, int count, int argc, char **argv);

// Starts the workers, once.
void begin_workers(struct pool *p) {
  if (p->started) return;
  p->started = true;
  start_workers(p, p->workers_wanted, p->argc, p->argv);
}

// The plan walk's visit: one job per file name.
bool plan_visit(void *context, struct global *global, struct walk *walk, const char *name,
                int at) {
  struct pool *p = static_cast<struct pool *>(context);
  if (p->job_count == p->job_room) {
    p->job_room = p->job_room == 0 ? 64 : p->job_room * 2;
    p->jobs = static_cast<struct job *>(grow(p->jobs, std::size_t(p->job_room), sizeof *p->jobs));
  }
  const int index = p->job_count++;
  struct job *j = &p->jobs[index];
  std::memset(j, 0, sizeof *j);
  j->at = at;
  j->dep = -1;
  j->barrier = -1;
  j->worker = -1;
  const char *out;
  j->counted = output_name(global, walk, name, &out, true);
  if (!j->counted) return false;
  struct stat st;
  bool exists;
  std::uint64_t in_missing, out_missing;
  const std::uint64_t in_key = file_key(name, &st, &exists, &in_missing);
  j->bytes = exists && S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : QUEUE_BYTES;
  // Reading a FIFO, a device or standard input ("-") takes its bytes: that
  // counts as writing it.
  const bool takes = std::strcmp(name, "-") == 0 || (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
  // The output first, so that its earlier readers are still known.
  if (out != nullptr) {
    writes(p, j, index, file_key(out, &st, &exists, &out_missing));
    j->parent_runs = exists && !S_ISREG(st.st_mode);
    char *const *found;
    std::size_t n;
    if (out_missing != 0 && folder_files(at, &found, &n)) {
      struct key_slot *f = key_find(p, out_missing);
      if (f->maker < 0) f->maker = index;  // it makes the folders its output needs
    } else if (out_missing != 0) {
      needs_folder(p, j, index, out_missing);
    }
  }
  if (in_missing != 0) needs_folder(p, j, index, in_missing);
  if (takes)
    writes(p, j, index, in_key);
  else
    reads(p, j, index, in_key);
  // The workers start on the first jobs while the later ones are planned.
  if (!p->started && p->job_count >= p->start_at) begin_workers(p);
  if (p->started && p->job_count % PLAN_STEP == 0) pump_ready(p);
  return true;
}

// Worker w, just forked as pid with socket fd, joins the pool, idle.
void worker_joins(struct pool *p, struct worker *w, pid_t pid, int fd) {
  w->pid = pid;
  w->fd = fd;
  w->held_jobs = 0;
  w->unsent = 0;
  w->held_bytes = 0;
  w->wait_status = 0;
  w->rx_length = 0;
  p->worker_count = int(w - p->workers) + 1;
  // Each worker gets its first queue as soon as it is forked, not after
  // the last fork.  Only while the plan goes on: a complete plan may send
  // its last job here and close the sockets of the workers forked so far,
  // so it is shared out once all of them are there.
  if (!p->planned) send_jobs(p);
}

void start_workers(struct pool *p, int count, int argc, char **argv) {
  p->workers = static_cast<struct worker *>(grow(nullptr, std::size_t(count), sizeof *p->workers));
  p->window = 2 * QUEUE_MAX * count + 16;
  p->held = static_cast<struct held *>(std::calloc(std::size_t(p->window), sizeof *p->held));
  if (p->held == nullptr) out_of_memory();
  // Nothing the children copy may be written twice.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  const pid_t parent = getpid();
  for (int i = 0; i < count; ++i) {
    struct worker *w = &p->workers[i];
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) break;
    sv[0] = above_standard(sv[0]);
    sv[1] = above_standard(sv[1]);
    void *shared = sv[0] < 0 || sv[1] < 0 ? MAP_FAILED
                   : mmap(nullptr, sizeof(struct shared_batch), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      if (sv[0] >= 0) (void)close(sv[0]);
      if (sv[1] >= 0) (void)close(sv[1]);
      break;
    }
    w->shared = static_cast<struct shared_batch *>(shared);
    sigset_t old;
    block_signals(&old);
    const pid_t pid = fork();
    if (pid == 0) {
      worker_total = 0;
      restore_signals(&old);
      for (int k = 0; k < i; ++k) {
        (void)close(p->workers[k].fd);
        (void)munmap(p->workers[k].shared, sizeof(struct shared_batch));
      }
      (void)close(sv[0]);
      worker_main(sv[1], w->shared, parent, argc, argv, p->global);
    }
    if (pid > 0) {
      worker_pids[i] = pid;
      worker_total = i + 1;
    }
    restore_signals(&old);
    (void)close(sv[1]);
    if (pid < 0) {
      (void)close(sv[0]);
      (void)munmap(w->shared, sizeof(struct shared_batch));
      w->shared = nullptr;
      break;
    }
    worker_joins(p, w, pid, sv[0]);
  }
}

void hold(struct pool *p, int job, frame_kind kind, const unsigned char *data, std::size_t n) {
  struct held *h = &p->held[job % p->window];
  const std::size_t need = h->length + 5 + n;
  if (need > h->room) {
    std::size_t room = h->room == 0 ? HELD_FIRST : h->room;
    while (room < need) room *= 2;
    h->data = static_cast<char *>(grow(h->data, room, 1));
    h->room = room;
  }
  h->data[h->length] = char(kind);
  put_be32(reinterpret_cast<unsigned char *>(h->data + h->length + 1), std::uint32_t(n));
  std::memcpy(h->data + h->length + 5, data, n);
  p->held_total += need - h->length;
  h->length = need;
}

// Writes n bytes to `to` with as few system calls as it takes, after what
// the stream holds, so that lines stay whole whatever their number.  A
// failure is left to the stream: it is given the rest, meets the failure
// itself and keeps it for the end of the run, as a run with one worker does.
void write_whole(std::FILE *to, const char *data, std::size_t n) {
  if (std::fflush(to) == 0 && !std::ferror(to)) {
    const int fd = fileno(to);
    while (n > 0 && fd >= 0) {
      const ssize_t k = write(fd, data, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      data += k;
      n -= std::size_t(k);
    }
  }
  if (n > 0) (void)std::fwrite(data, 1, n, to);
}

// Writes out what waits for standard output or standard error.
void flush_out(struct pool *p) {
  if (p->out_length > 0) write_whole(p->out_kind == FRAME_STDOUT ? stdout : stderr, p->out, p->out_length);
  p->out_length = 0;
}

// The bytes of a frame whose turn has come go out with the frames after it
// for the same stream, in one write when the parent next waits (or the
// stream changes, or OUT_BATCH bytes wait): one system call for many lines.
void write_frame(struct pool *p, frame_kind kind, const void *data, std::size_t n) {
  if (p->out_length > 0 && (kind != p->out_kind || p->out_length + n > OUT_BATCH)) flush_out(p);
  if (n > OUT_BATCH) {
    write_whole(kind == FRAME_STDOUT ? stdout : stderr, static_cast<const char *>(data), n);
    return;
  }
  std::memcpy(p->out + p->out_length, data, n);
  p->out_length += n;
  p->out_kind = kind;
}

// Ends the run as the worker of a crashed job ended, once every job before
// it has been written out.
[[noreturn]] void end_as_crashed(struct pool *p, const struct job *j) {
  const struct worker *dead = &p->workers[j->worker];
  const int status = dead->wait_status;  // the pool, and `dead` with it, is freed below
  for (int i = 0; i < p->worker_count; ++i)
    if (&p->workers[i] != dead && p->workers[i].pid > 0) (void)kill(p->workers[i].pid, SIGTERM);
  pool_end(p);
  (void)std::fflush(stdout);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    (void)std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)raise(sig);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : int(UNEXPECTED_ERROR));
}

// The job being written out is through: the next one's turn comes, and the
// frames it has sent so far are written.
void next_turn(struct pool *p) {
  ++p->next_write;
  if (p->next_write >= p->job_count) return;
  struct held *h = &p->held[p->next_write % p->window];
  for (std::size_t at = 0; at < h->length;) {
    const frame_kind kind = frame_kind(h->data[at]);
    const std::size_t n = be32(reinterpret_cast<unsigned char *>(h->data + at + 1));
    write_frame(p, kind, h->data + at + 5, n);
    at += 5 + n;
  }
  p->held_total -= h->length;
  h->length = 0;
}

// Writes out the jobs whose turn has come and that are done, adding their
// status bits.  Stops at a job the parent checks itself.
void write_out(struct pool *p) {
  while (p->next_write < p->job_count) {
    struct job *j = &p->jobs[p->next_write];
    if (j->parent_runs || !j->done) return;
    if (j->crashed) end_as_crashed(p, j);
    p->global->status_code |= j->status;
    next_turn(p);
  }
}

void worker_ended(struct pool *p, struct worker *w, bool sound);

// The jobs a worker may hold: QUEUE_MAX, and once the plan is complete no
// more than half its share of the jobs left to send, so that near the end
// the last jobs go to whichever worker is free first and the workers
// finish together, not one of them alone with a full queue.
int queue_limit(const struct pool *p) {
  if (!p->planned || p->worker_count == 0) return QUEUE_MAX;
  const int share = (p->job_count - p->next_send) / (2 * p->worker_count);
  return share < QUEUE_MIN ? QUEUE_MIN : share > QUEUE_MAX ? QUEUE_MAX : share;
}

// Whether worker w may take a job of `bytes` more, holding at most `limit`.
bool has_room(const struct worker *w, std::uint64_t bytes, int limit) {
  if (w->fd < 0 || w->held_jobs >= limit) return false;
  return w->held_jobs < QUEUE_MIN || w->held_bytes + bytes <= QUEUE_BYTES;
}

// Sends each worker the jobs given to it since the last send, in one write:
// one wake-up of a waiting worker for a batch of small files.  A worker
// that cannot take them has died: it ends as a worker that died holding
// them.
void send_assignments(struct pool *p) {
  for (int i = 0; i < p->worker_count; ++i) {
    struct worker *w = &p->workers[i];
    if (w->unsent == 0) continue;
    unsigned char b[4 * QUEUE_MAX];
    for (int k = 0; k < w->unsent; ++k)
      put_be32(b + 4 * k, std::uint32_t(w->queue[w->held_jobs - w->unsent + k]));
    const std::size_t n = 4 * std::size_t(w->unsent);
    w->unsent = 0;
    if (w->fd >= 0 && !send_all(w->fd, b, n)) worker_ended(p, w, true);
  }
}

// Gives jobs to workers while they are allowed: in order, within the
// window, after the job each waits for, to the worker with room that holds
// the least input; then sends them.
void send_jobs(struct pool *p) {
  while (p->next_send < p->job_count && p->next_send < p->next_write + p->window &&
         p->held_total < HELD_MAX) {
    struct job *j = &p->jobs[p->next_send];
    if (j->parent_runs) {
      ++p->next_send;
      continue;
    }
    if ((j->dep >= 0 && !p->jobs[j->dep].done) || j->barrier >= p->next_write) break;
    struct worker *best = nullptr;
    const int limit = queue_limit(p);
    for (int i = 0; i < p->worker_count; ++i) {
      struct worker *w = &p->workers[i];
      if (has_room(w, j->bytes, limit) && (best == nullptr || w->held_bytes < best->held_bytes)) best = w;
    }
    if (best == nullptr) break;
    j->worker = int(best - p->workers);
    best->queue[best->held_jobs++] = p->next_send;
    ++best->unsent;
    best->held_bytes += j->bytes;
    ++p->next_send;
  }
  send_assignments(p);
  // Nothing more to send: each worker ends once it has done its jobs.
  if (p->planned && p->next_send == p->job_count && !p->closed) {
    p->closed = true;
    for (int i = 0; i < p->worker_count; ++i)
      if (p->workers[i].fd >= 0) (void)shutdown(p->workers[i].fd, SHUT_WR);
  }
}

// One frame from worker w.
void take_frame(struct pool *p, struct worker *w, std::uint32_t job, frame_kind kind,
                const unsigned char *data, std::size_t n) {
  if (job >= std::uint32_t(p->job_count) || w->held_jobs == 0 || w->queue[0] != int(job)) return;
  struct job *j = &p->jobs[job];
  if (kind == FRAME_END) {
    j->status = n == 4 ? be32(data) : std::uint32_t(UNEXPECTED_ERROR);
    j->done = true;
    for (int k = 1; k < w->held_jobs; ++k) w->queue[k - 1] = w->queue[k];
    --w->held_jobs;
    w->held_bytes -= j->bytes;
  } else if (int(job) == p->next_write) {
    write_frame(p, kind, data, n);
  } else {
    hold(p, int(job), kind, data, n);
  }
}

bool take_frames(struct pool *p, struct worker *w);

// Adds n bytes of frames from worker w to those it sent; false when they
// hold a frame longer than any worker sends.
bool take_bytes(struct pool *p, struct worker *w, const unsigned char *data, std::size_t n) {
  while (n > 0) {
    const std::size_t k = n < sizeof w->rx - w->rx_length ? n : sizeof w->rx - w->rx_length;
    std::memcpy(w->rx + w->rx_length, data, k);
    w->rx_length += k;
    data += k;
    n -= k;
    if (!take_frames(p, w)) return false;
  }
  return true;
}

// A worker's socket ended, or failed: it died.  What it sent is taken to
// the end of its socket, then what it had not yet sent of the jobs it
// finished (unless `sound` is false: its frames were not ours).  Its oldest
// job left ends the run at its turn; those after it were never started.
void worker_ended(struct pool *p, struct worker *w, bool sound) {
  while (sound) {
    ssize_t k = read(w->fd, w->rx + w->rx_length, sizeof w->rx - w->rx_length);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    w->rx_length += std::size_t(k);
    sound = take_frames(p, w);
  }
  (void)close(w->fd);
  w->fd = -1;
  sigset_t old;
  block_signals(&old);
  const pid_t pid = w->pid;
  worker_pids[w - p->workers] = 0;
  w->pid = 0;
  restore_signals(&old);
  while (waitpid(pid, &w->wait_status, 0) < 0 && errno == EINTR) {
  }
  const std::size_t sent = w->shared->sent, ended = w->shared->ended;
  if (sound && sent < ended && ended <= sizeof w->shared->batch)
    (void)take_bytes(p, w, w->shared->batch + sent, ended - sent);
  if (w->held_jobs > 0) {
    struct job *j = &p->jobs[w->queue[0]];
    j->done = true;
    j->crashed = true;
    w->held_jobs = QUEUE_MAX;  // nothing more is sent to it
  }
}

// Takes the whole frames at the start of w->rx and keeps the rest; false
// at a frame longer than any worker sends.
bool take_frames(struct pool *p, struct worker *w) {
  std::size_t at = 0;
  bool sound = true;
  while (w->rx_length - at >= FRAME_HEAD) {
    const unsigned char *f = w->rx + at;
    const std::size_t n = be32(f + 5);
    if (n > FRAME_MAX) {
      sound = false;
      break;
    }
    if (w->rx_length - at < FRAME_HEAD + n) break;
    take_frame(p, w, be32(f), frame_kind(f[4]), f + FRAME_HEAD, n);
    at += FRAME_HEAD + n;
  }
  std::memmove(w->rx, w->rx + at, w->rx_length - at);
  w->rx_length -= at;
  return sound;
}

void read_worker(struct pool *p, struct worker *w) {
  ssize_t k = read(w->fd, w->rx + w->rx_length, sizeof w->rx - w->rx_length);
  if (k < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (k <= 0) {
    worker_ended(p, w, true);
    return;
  }
  w->rx_length += std::size_t(k);
  // A frame too long was never sent: the worker is not one of ours.
  if (!take_frames(p, w)) worker_ended(p, w, false);
}

// Sends, reads and writes out until job `until` is the one to be written
// out next (`until` = job_count: until all are).
// Reads what the workers have sent, waiting up to `timeout` ms (-1: until
// one has sent something); false when no worker is left.
bool take_from_workers(struct pool *p, int timeout) {
  struct pollfd fds[JOBS_MAX];
  int owner[JOBS_MAX];
  int n = 0;
  for (int i = 0; i < p->worker_count; ++i) {
    if (p->workers[i].fd < 0) continue;
    fds[n].fd = p->workers[i].fd;
    fds[n].events = POLLIN;
    fds[n].revents = 0;
    owner[n++] = i;
  }
  if (n == 0) return false;
  if (timeout != 0) flush_out(p);
  if (poll(fds, nfds_t(n), timeout) <= 0) return true;  // EINTR, or nothing yet
  for (int k = 0; k < n; ++k)
    if (fds[k].revents != 0) read_worker(p, &p->workers[owner[k]]);
  return true;
}

// Sends what may be sent, takes what has come and writes out what may be,
// without waiting.
void pump_ready(struct pool *p) {
  send_jobs(p);
  (void)take_from_workers(p, 0);
  send_jobs(p);
  write_out(p);
  flush_out(p);
}

void pump(struct pool *p, int until) {
  for (;;) {
    send_jobs(p);
    write_out(p);
    if (p->next_write >= until) {
      flush_out(p);
      return;
    }
    if (!take_from_workers(p, -1)) {
      flush_out(p);
      // Every worker is gone and a job is left that none will do.
      std::fputs("chunkcure: every worker ended early\n", stderr);
      pool_end(p);
      std::exit(int(UNEXPECTED_ERROR));
    }
  }
}

// The parent's walk: at each file, waits until the files before it, and
// then the file itself, are written out; the parent checks its own jobs
// here, at their turn.
bool parent_visit(void *context, struct global *global, struct walk *walk, const char *name,
                  int at) {
  struct pool *p = static_cast<struct pool *>(context);
  const int index = p->visits++;
  struct job *j = &p->jobs[index];
  if (!j->parent_runs) {
    pump(p, index + 1);
    return j->counted;
  }
  pump(p, index);
  const bool counted = check_file(nullptr, global, walk, name, at);
  j->done = true;
  next_turn(p);
  return counted;
}

// The count of free threads for the analysis of large streams, shared by
// the workers (global.ahead_slots): one per online CPU that no worker
// takes, so that a run of N workers on M CPUs runs at most M threads of
// work at once, and one worker per CPU runs none.  Null when no shared
// memory can be had (no thread is then started).
int *shared_slots(unsigned int workers) {
  void *m = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  int *slots = static_cast<int *>(m);
  const unsigned int cpus = online_cpus();
  *slots = cpus > workers ? int(cpus - workers) : 0;
  return slots;
}

// The shared count gone, once every worker has ended: the run's own is
// back.
void end_slots(struct global *global, int *slots, int *before) {
  global->ahead_slots = before;
  if (slots != nullptr) (void)munmap(slots, sizeof(int));
}

}  // namespace

unsigned int online_cpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : n > long(JOBS_MAX) ? JOBS_MAX : unsigned(n);
}

int run_jobs(int argc, char **argv, struct global *global, struct walk *walk, unsigned int jobs,
             bool copies, arg_kind *bad) {
  // No more workers than files named (standard input aside).
  const unsigned int wanted = jobs == 0 ? online_cpus() : jobs;
  const unsigned int workers = unsigned(global->input_count) < wanted ? unsigned(global->input_count) : wanted;
  if (workers <= 1) return walk_arguments(argc, argv, global, walk, check_file, nullptr, bad);
  // Made once here, the input set is every worker's.  A run that writes
  // no copy never looks at it.
  if (copies) input_set_make(global);
  int *const one_worker_slots = global->ahead_slots;
  int none = 0;
  int *const slots = shared_slots(workers);
  global->ahead_slots = slots != nullptr ? slots : &none;
  struct pool p;
  pool_init(&p, global);
  p.workers_wanted = int(workers);
  p.start_at = PLAN_AHEAD * int(workers);
  p.argc = argc;
  p.argv = argv;
  // The plan, which starts the workers and hands the first jobs out as it
  // goes.
  {
    struct global scratch;
    struct walk plan;
    global_init(&scratch);
    walk_init(&plan, argc, argv);
    arg_kind plan_bad;
    (void)walk_arguments(argc, argv, &scratch, &plan, plan_visit, &p, &plan_bad);
    (void)global_end(&scratch);
  }
  p.planned = true;
  begin_workers(&p);
  if (p.worker_count == 0) {
    pool_end(&p);
    end_slots(global, slots, one_worker_slots);
    return walk_arguments(argc, argv, global, walk, check_file, nullptr, bad);
  }
  const int bad_at = walk_arguments(argc, argv, global, walk, parent_visit, &p, bad);
  pool_end(&p);
  end_slots(global, slots, one_worker_slots);
  return bad_at;
}

}  // namespace chunkcure
