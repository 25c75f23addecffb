// SPDX-License-Identifier: MIT
// When the analysis of the IDAT stream runs on a second thread while libpng
// decodes it (the states are in records.h, the thread in zlib/ahead.cpp):
// which files may, what is kept for a restart, the result taken where the
// first line after the stream's check would be printed, and the restart.
//
// The lines a check prints before its stream is served (the summary line,
// "extra uncompressed data") come from the thread's result at the first
// message, stop or write failure after the stream's start, or at the
// stream's end, whichever comes first: nothing else is printed between, so
// every stream and message keeps its place.  A result that is not clean
// (the stream fails, ends early, inflates short, or a read fails) restarts
// libpng on the bytes it was served before the stream, from the records as
// they stood then, and the stream is checked as it is without the thread.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "chunks/chunks.h"
#include "io/io.h"
#include "messages/messages.h"
#include "output/output.h"
#include "zlib/zlib.h"

namespace chunkcure {

namespace {

// Bytes of the input, whose stream the thread would check.
std::int64_t input_size(const struct file *file) {
  if (file->memory.bytes != nullptr) return std::int64_t(file->memory.size);
  struct stat st;
  if (fstat(input_fd(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return std::int64_t(st.st_size);
}

// The stream's two header bytes at `at`, read beside the input stream.
bool header_at(const struct file *file, std::int64_t at, std::uint8_t header[2]) {
  if (file->memory.bytes != nullptr) {
    if (at < 0 || std::uint64_t(at) + 2 > file->memory.size) return false;
    std::memcpy(header, file->memory.bytes + at, 2);
    return true;
  }
  return pread(input_fd(file), header, 2, off_t(at)) == 2;
}

// The thread's result taken: a clean one prints the check's lines; any
// other restarts the read (a jump to the driver).
void settle(struct file *file) {
  file->settle = nullptr;
  struct ahead *a = file->ahead;
  ahead_join(a);
  if (a->clean && uarb_cmp(&file->image_bytes, &a->uncompressed_bytes) <= 0) {
    zlib_report_ahead(file, a);
    idat_checked(file);
    ahead_release(a);
    return;
  }
  ahead_end_thread(a);
  file->stop_code = AHEAD_RESTART;
  std::longjmp(file->jmpbuf, AHEAD_RESTART);
}

// The copy as it stood when the stream's serving started: its file cut
// back to the bytes written then, and the bytes that waited in its
// stream's buffer there again, so that the copy fails (a full disk) where
// it would have without the thread.  A write that failed meanwhile never
// happened: its error is cleared.
void cut_back(struct file *file) {
  const struct ahead *a = file->ahead;
  std::FILE *out = file->out;
  (void)std::fflush(out);
  std::clearerr(out);
  const std::size_t waiting = std::size_t(a->out_was - a->out_written);
  errno = 0;
  if (ftruncate(fileno(out), off_t(a->out_written)) == 0 &&
      fseeko(out, off_t(a->out_written), SEEK_SET) == 0 &&
      fwrite_unlocked(a->kept + a->kept_size - waiting, 1, waiting, out) == waiting)
    return;
  file->write_errno = errno != 0 ? errno : EIO;
  output_failed(file, "output write");
}

}  // namespace

void ahead_begin(struct file *file) {
  const struct global *global = file->global;
  // Traces are printed while the stream is served; --optimize always
  // searches.  A copy must be a file that can be cut back.
  if (!global->ahead || global->reference || global->verbose > 0 || global->optimize) return;
  if (file->out != nullptr && !file->out_temp && !file->out_stdout) return;
  const std::int64_t size = input_size(file);
  if (size < 0 || std::uint64_t(size) < global->ahead_min) return;
  file->alloc(file, ALLOC_AHEAD);
  file->ahead->keeping = true;
}

void ahead_keep(struct file *file, const std::uint8_t *bytes, std::size_t n) {
  struct ahead *a = file->ahead;
  if (a == nullptr || !a->keeping || n == 0) return;
  if (n > AHEAD_KEEP_MAX - a->kept_size) {
    a->keeping = false;  // too much before the image data: no thread
    return;
  }
  if (a->kept_size + n > a->kept_room) {
    std::size_t room = a->kept_room > 0 ? a->kept_room : 4096;
    while (room < a->kept_size + n) room *= 2;
    if (room > AHEAD_KEEP_MAX) room = AHEAD_KEEP_MAX;
    void *grown = std::realloc(a->kept, room);
    if (grown == nullptr) {
      a->keeping = false;
      return;
    }
    a->kept = static_cast<std::uint8_t *>(grown);
    a->kept_room = room;
  }
  std::memcpy(a->kept + a->kept_size, bytes, n);
  a->kept_size += n;
}

bool idat_ahead(struct file *file) {
  struct ahead *a = file->ahead;
  if (a == nullptr || !a->keeping) return false;
  a->keeping = false;  // nothing after the stream's start is kept
  struct chunk *chunk = file->chunk;
  struct IDAT *idat = file->idat;
  // Only a stream that nothing has changed and that the check cannot
  // change before it is served: no repair so far, no dropped repeat or
  // corrected bit, a valid header at 15 bits.
  if (chunk->chunk_type != png_IDAT || file->status_code != 0 || file->end_missing ||
      idat->repeat != nullptr || chunk->patch_mask != 0 || file->patch_mask != 0)
    return false;
  if (IDAT_at(IDAT_first(idat)) < 2) return false;
  const std::int64_t first = ftello(file->in);
  std::uint8_t header[2];
  if (first < 0 || !header_at(file, first, header) || header[0] >> 4 != MAX_WBITS - 8 ||
      !zlib_header_valid(header[0], header[1]) || zlib_flg(header[0], header[1]) != header[1])
    return false;
  // A copy holds every byte served, the kept ones: the last of them may
  // still wait in its stream's buffer.
  a->out_was = a->out_written = 0;
  if (file->out != nullptr) {
    a->out_was = ftello(file->out);
    a->out_written = lseek(fileno(file->out), 0, SEEK_CUR);
    if (a->out_was < 0 || std::uint64_t(a->out_was) != a->kept_size || a->out_written < 0 ||
        a->out_written > a->out_was)
      return false;
  }

  a->file_was = *file;
  a->chunk_was = *chunk;
  a->idat_was = *idat;
  a->memory = file->memory.bytes;
  a->memory_size = file->memory.size;
  a->fd = input_fd(file);
  a->first = first;
  a->idat = idat;
  a->header[0] = header[0];
  a->header[1] = header[1];
  a->slots = file->global->ahead_slots;
  if (!ahead_start(a)) {
    ahead_end_thread(a);
    return false;
  }
  file->settle = settle;
  ++file->global->ahead_runs;
  return true;
}

void ahead_rewind(struct file *file) {
  struct ahead *a = file->ahead;
  ahead_end_thread(a);
  ++file->global->ahead_restarts;
  *file = a->file_was;
  *file->chunk = a->chunk_was;
  *file->idat = a->idat_was;
  a->replaying = true;
  a->replay_at = 0;
  a->resume = true;
  if (file->out != nullptr) cut_back(file);
}

void ahead_resume(struct file *file) {
  setpos(file->chunk);
  check_stream(file);
  serve_stream(file);
}

}  // namespace chunkcure
