// SPDX-License-Identifier: MIT
// The analysis of a sound IDAT stream on a second thread (struct ahead):
// the stream's chunks inflated in bulk, to the result of the check's first
// run at 15 bits, straight from the input held whole or from its
// descriptor, while the main thread serves the same chunks to libpng.  The thread never
// prints, never stops and never touches the file record: it leaves its
// result in the ahead record and sets `finished`.
//
//   ahead_init     the record holds nothing to release
//   ahead_start    the thread runs, holding one of the run's free threads
//                  (a->slots) until its run ends, on a CPU other than the
//                  caller's when it may use another, or false (nothing was
//                  started: no thread free, or none could start)
//   ahead_finished whether its result is in, without waiting
//   ahead_join     the thread has ended and its result is in
//   ahead_end_thread  the thread ended (told to stop if it runs), its
//                  inflate and buffer freed; the kept bytes stay
//   ahead_release  that, and the kept bytes freed: nothing left; safe at
//                  any time, twice too
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <libdeflate.h>

#include "zlib/zlib.h"

namespace chunkcure {

namespace {

// Input read at a time, and inflateBack's window.
constexpr std::size_t AHEAD_READ = std::size_t(256) << 10;
constexpr std::size_t AHEAD_OUT = 32768;
// Bytes inflate may have read past the one it failed at: its bit buffer
// holds a few; the place handed on lies this far before the failure.
constexpr std::uint64_t AHEAD_SHORT = 64;

// `n` bytes at `at`: from the input held whole, or read into the buffer.
const std::uint8_t *bytes_at(struct ahead *a, std::int64_t at, std::size_t n) {
  if (at < 0) return nullptr;
  if (a->memory != nullptr) {
    if (std::uint64_t(at) > a->memory_size || n > a->memory_size - std::size_t(at)) return nullptr;
    return a->memory + at;
  }
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = pread(a->fd, a->buffer + got, n - got, off_t(at) + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return nullptr;
    got += std::size_t(r);
  }
  return a->buffer;
}

// Whether the chunk header before the data at `at` is an IDAT chunk's of
// `length` bytes: the stream's chunks follow one another, each after the
// CRC of the one before.
bool header_fits(struct ahead *a, std::int64_t at, std::uint32_t length) {
  const std::uint8_t *h = bytes_at(a, at - 8, 8);
  return h != nullptr && be32(h) == length && be32(h + 4) == png_IDAT;
}

// inflateBack's input: the next bytes of the stream's chunks, at most
// AHEAD_READ, or 0 when the chunks are used up, a read fails, a chunk
// header is not the one listed, or the thread is to stop (`failed`).
unsigned next_input(void *desc, z_const unsigned char **bytes) {
  struct ahead *a = static_cast<struct ahead *>(desc);
  while (a->done == IDAT_at(a->cursor)) {
    const std::uint32_t length = IDAT_at(a->cursor);
    if (!IDAT_next(a->idat, &a->cursor)) return 0;
    a->passed += length;
    a->at += 12;
    a->done = 0;
    if (!header_fits(a, a->at, IDAT_at(a->cursor))) {
      a->failed = true;
      return 0;
    }
  }
  if (__atomic_load_n(&a->cancel, __ATOMIC_RELAXED) != 0) {
    a->failed = true;
    return 0;
  }
  const std::uint32_t left = IDAT_at(a->cursor) - a->done;
  const std::size_t n = left < AHEAD_READ ? left : AHEAD_READ;
  const std::uint8_t *span = bytes_at(a, a->at, n);
  if (span == nullptr) {
    a->failed = true;
    return 0;
  }
  a->at += std::int64_t(n);
  a->done += std::uint32_t(n);
  *bytes = const_cast<unsigned char *>(span);
  return unsigned(n);
}

// inflateBack's output, thrown away once counted and summed.
int take_output(void *desc, unsigned char *bytes, unsigned n) {
  struct ahead *a = static_cast<struct ahead *>(desc);
  uarb_add32(&a->uncompressed_bytes, n);
  a->adler = libdeflate_adler32(a->adler, bytes, n);
  return 0;
}

// The stream's Adler-32, the four bytes after its deflate data: true when
// they are there and match.
bool adler_matches(struct ahead *a) {
  std::uint32_t stored = 0;
  for (int k = 0; k < 4; ++k) {
    if (a->z.avail_in == 0) {
      z_const unsigned char *more = nullptr;
      a->z.avail_in = next_input(a, &more);
      a->z.next_in = more;
      if (a->z.avail_in == 0) return false;
    }
    stored = stored << 8 | *a->z.next_in++;
    --a->z.avail_in;
  }
  return stored == a->adler;
}

// After a run that failed inside the deflate data or its Adler-32 (not on
// a read failure or a stop): the stream's bytes, from the zlib header on,
// that inflate takes without error, a little short of the failure.
void note_accepted(struct ahead *a, int rc) {
  if (a->failed || (rc != Z_DATA_ERROR && rc != Z_BUF_ERROR && rc != Z_STREAM_END)) return;
  const std::uint64_t taken = a->passed + a->done - a->z.avail_in;
  a->accepted = taken > AHEAD_SHORT ? taken - AHEAD_SHORT : 0;
}

// The run: the zlib stream's deflate data inflated by inflateBack, into its
// window, which is the check's run at 15 bits in all it accepts, with the
// header (already found valid) passed over and the Adler-32 compared here.
// True when the stream ends with the last byte of a chunk and every chunk
// after that one is empty.
bool run(struct ahead *a) {
  std::memset(&a->z, 0, sizeof a->z);
  if (inflateBackInit(&a->z, MAX_WBITS, a->buffer + AHEAD_READ) != Z_OK) return false;
  a->z_live = true;
  uarb_set(&a->uncompressed_bytes, 0);
  a->adler = 1;
  a->failed = false;
  a->passed = 0;
  a->accepted = 0;
  a->cursor = IDAT_first(a->idat);
  if (a->cursor.block->count == 0 || IDAT_at(a->cursor) < 2) return false;
  a->at = a->first + 2;  // after the zlib header
  a->done = 2;
  a->z.next_in = nullptr;
  a->z.avail_in = 0;
  const int rc = inflateBack(&a->z, next_input, a, take_output, a);
  if (rc != Z_STREAM_END || !adler_matches(a)) {
    note_accepted(a, rc);
    return false;
  }
  if (a->z.avail_in != 0 || a->done != IDAT_at(a->cursor)) return false;
  // The bytes inflated: every chunk's up to this one, whose last byte ends
  // the stream; only empty chunks may follow it.
  uarb_set(&a->compressed_bytes, 0);
  for (IDAT_cursor c = IDAT_first(a->idat);; (void)IDAT_next(a->idat, &c)) {
    uarb_add32(&a->compressed_bytes, IDAT_at(c));
    if (c.block == a->cursor.block && c.index == a->cursor.index) break;
  }
  while (IDAT_next(a->idat, &a->cursor)) {
    a->at += 12;
    if (IDAT_at(a->cursor) != 0 || !header_fits(a, a->at, 0)) return false;
  }
  return !a->failed;
}

// One of the run's free threads taken (false: none is free), or given
// back.  No limit without a count.
bool take_slot(int *slots) {
  if (slots == nullptr) return true;
  int left = __atomic_load_n(slots, __ATOMIC_RELAXED);
  while (left > 0)
    if (__atomic_compare_exchange_n(slots, &left, left - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return true;
  return false;
}

void give_slot(int *slots) {
  if (slots != nullptr) (void)__atomic_add_fetch(slots, 1, __ATOMIC_ACQ_REL);
}

void *thread_main(void *arg) {
  struct ahead *a = static_cast<struct ahead *>(arg);
  int *slots = a->slots;
  a->clean = run(a);
  __atomic_store_n(&a->finished, 1, __ATOMIC_RELEASE);
  // The core is free for another file's thread as soon as this one's
  // work is done, not only once it is joined.
  give_slot(slots);
  return nullptr;
}

// The CPUs the thread may start on: the caller's, less the one it runs on
// now; false when it may run on no other.  A new thread left to the
// scheduler often starts on its caller's CPU and stays there for
// milliseconds while others are idle, so that the decode and the analysis
// each get half a CPU; this places it on another from its start.
bool other_cpus(cpu_set_t *cpus) {
  const int cpu = sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof *cpus, cpus) != 0) return false;
  const std::size_t here = std::size_t(cpu);
  if (!CPU_ISSET(here, cpus) || CPU_COUNT(cpus) < 2) return false;
  CPU_CLR(here, cpus);
  return true;
}

// Starts the thread, away from the caller's CPU where it can; a thread
// that cannot be started there is started as the scheduler places it.
bool start_thread(struct ahead *a) {
  pthread_attr_t attr;
  cpu_set_t cpus;
  if (other_cpus(&cpus) && pthread_attr_init(&attr) == 0) {
    const bool started = pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus) == 0 &&
                         pthread_create(&a->thread, &attr, thread_main, a) == 0;
    (void)pthread_attr_destroy(&attr);
    if (started) return true;
  }
  return pthread_create(&a->thread, nullptr, thread_main, a) == 0;
}

}  // namespace

void ahead_init(struct ahead *a) {
  clear(a);
  a->kept = nullptr;
  a->kept_size = a->kept_room = 0;
  a->keeping = false;
  a->replaying = false;
  a->replay_at = 0;
  a->resume = false;
  a->thread_live = false;
  a->finished = 0;
  a->cancel = 0;
  a->slots = nullptr;
  a->z_live = false;
  a->buffer = nullptr;
  a->clean = false;
  a->accepted = 0;
}

bool ahead_start(struct ahead *a) {
  if (!take_slot(a->slots)) return false;
  a->buffer = static_cast<std::uint8_t *>(std::malloc(AHEAD_READ + AHEAD_OUT));
  a->finished = 0;
  a->cancel = 0;
  a->clean = false;
  a->accepted = 0;
  a->z_live = false;
  if (a->buffer == nullptr || !start_thread(a)) {
    give_slot(a->slots);
    return false;
  }
  a->thread_live = true;
  return true;
}

bool ahead_finished(const struct ahead *a) {
  return __atomic_load_n(&a->finished, __ATOMIC_ACQUIRE) != 0;
}

void ahead_join(struct ahead *a) {
  if (!a->thread_live) return;
  (void)pthread_join(a->thread, nullptr);
  a->thread_live = false;
}

void ahead_end_thread(struct ahead *a) {
  if (a->thread_live) {
    __atomic_store_n(&a->cancel, 1, __ATOMIC_RELAXED);
    ahead_join(a);
  }
  if (a->z_live) (void)inflateBackEnd(&a->z);
  a->z_live = false;
  std::free(a->buffer);
  a->buffer = nullptr;
}

void ahead_release(struct ahead *a) {
  ahead_end_thread(a);
  std::free(a->kept);
  a->kept = nullptr;
  a->kept_size = a->kept_room = 0;
  a->keeping = false;
  a->replaying = false;
  a->accepted = 0;
}

}  // namespace chunkcure
