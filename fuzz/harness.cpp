// SPDX-License-Identifier: MIT
#include "harness.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

using namespace chunkcure;

namespace harness {

namespace {

const char *target = "fuzz";
std::FILE *report = nullptr;
std::string folder, in_name, out_name;
std::uint32_t initial_seed[2];
int in_fd = -1;  // the input file, written by write_input

void remove_folder() {
  std::remove(in_name.c_str());
  std::remove(out_name.c_str());
  rmdir(folder.c_str());
}

struct memory_source {
  const bytes *bytes_in;
  std::size_t at;
};

void memory_read(png_structp png, png_bytep out, std::size_t count) {
  memory_source *src = static_cast<memory_source *>(png_get_io_ptr(png));
  if (src->bytes_in->size() - src->at < count) png_error(png, "copy ends early");
  std::copy_n(src->bytes_in->begin() + long(src->at), count, out);
  src->at += count;
}

// libpng may format a message in a buffer of the frame that raises it, so
// the text is copied before the jump.
char decode_message[256];
const char *decode_error = nullptr;

void decode_error_fn(png_structp png, png_const_charp message) {
  std::snprintf(decode_message, sizeof decode_message, "%s", message);
  decode_error = decode_message;
  png_longjmp(png, 1);
}

void decode_warning_fn(png_structp, png_const_charp) {}

}  // namespace

void init(const char *name) {
  target = name;
  report = stderr;
  std::FILE *devnull = std::fopen("/dev/null", "w");
  if (devnull == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("/dev/null");
    std::exit(1);
  }
  stderr = devnull;
  // A folder in memory when there is one: the files are rewritten thousands
  // of times a second, and a disk file system flushes every truncated file.
  const char *tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') tmp = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(tmp) + "/" + name + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  folder = buffer.data();
  in_name = folder + "/in.png";
  out_name = folder + "/out.png";
  std::atexit(remove_folder);
  initial_seed[0] = clear_seed[0];
  initial_seed[1] = clear_seed[1];
}

const char *in_path() { return in_name.c_str(); }
const char *out_path() { return out_name.c_str(); }

void write_input(const std::uint8_t *data, std::size_t size) {
  // The file stays open for the process: its pages are written over and
  // its end moved, not all freed and taken again as a truncating open does.
  if (in_fd < 0) in_fd = open(in_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = in_fd >= 0;
  for (std::size_t at = 0; ok && at < size;) {
    const ssize_t n = pwrite(in_fd, data + at, size - at, off_t(at));
    ok = n > 0;
    if (ok) at += std::size_t(n);
  }
  if (!ok || ftruncate(in_fd, off_t(size)) != 0) fail(0, "cannot write the input file");
}

bytes file_bytes(const char *path) {
  bytes b;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return b;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) b.reserve(std::size_t(st.st_size));
  unsigned char block[65536];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) b.insert(b.end(), block, block + n);
  close(fd);
  return b;
}

void restart_scrub() {
  clear_seed[0] = initial_seed[0];
  clear_seed[1] = initial_seed[1];
}

void small_bounds(struct global *g) {
  g->text_work_base = 1 << 16;
  g->text_work_per_byte = 8;
  // Images of at most 256 KiB of filtered bytes are salvaged, as large as
  // the mutator makes them: each byte of a larger one costs the salvage's
  // decoder and fill as much as a byte of a small one.
  g->salvage_limit = 1 << 18;
  g->fill_base = 1 << 18;
  g->fill_per_byte = 16;
  g->resync_work_base = 1 << 13;
  g->resync_work_per_byte = 1;
  // Held bytes of a salvage within the sanitizer allocator's reused blocks
  // (larger ones are mapped and unmapped on every run); the bound is then
  // met by more inputs, the path past it among them.
  g->salvage_held_limit = 1 << 16;
}

void apply_options(struct global *g, const char *const *words) {
  // getopt walks a char * array; it never writes to the words themselves.
  char *argv[16];
  int argc = 0;
  argv[argc++] = const_cast<char *>("chunkcure");
  for (; *words != nullptr; ++words) {
    if (argc == int(sizeof argv / sizeof argv[0]) - 1) fail(0, "too many option words");
    argv[argc++] = const_cast<char *>(*words);
  }
  argv[argc] = nullptr;
  struct walk w;
  walk_init(&w, argc, argv);
  arg_kind kind;
  while ((kind = next_argument(g, &w)) == ARG_OPTION) {
  }
  if (kind != ARG_END) fail(0, "an option word the command line does not take");
}

outcome run(void (*apply)(struct global *, unsigned int), unsigned int options, bool with_output,
            const char *path) {
  restart_scrub();
  if (with_output) std::remove(out_name.c_str());
  struct global g;
  global_init(&g);
  small_bounds(&g);
  apply(&g, options);
  outcome o;
  o.status = std::uint32_t(one_file(&g, path != nullptr ? path : in_name.c_str(), with_output ? out_name.c_str() : nullptr));
  global_end(&g);
  if (with_output) o.copy = file_bytes(out_name.c_str());
  return o;
}

const char *decode(const bytes &copy) {
  memory_source src{&copy, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, decode_error_fn, decode_warning_fn);
  if (png == nullptr) return nullptr;  // out of memory: nothing to judge
  png_infop volatile info = nullptr;
  png_bytep volatile row = nullptr;
  decode_error = nullptr;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &src, memory_read);
    info = png_create_info_struct(png);
    if (info == nullptr) png_error(png, "OOM allocating info structure");
    png_read_info(png, info);
    row = static_cast<png_bytep>(std::malloc(png_get_rowbytes(png, info)));
    if (row == nullptr) png_error(png, "OOM allocating row buffer");
    const png_uint_32 height = png_get_image_height(png, info);
    const int passes = png_set_interlace_handling(png);
    png_start_read_image(png);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
    png_read_end(png, info);
  }
  png_infop info_ptr = info;
  png_destroy_read_struct(&png, &info_ptr, nullptr);
  std::free(row);
  return decode_error;
}

bool header_whole(const std::uint8_t *data, std::size_t size) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  return size >= 33 && std::equal(signature, signature + 8, data) &&
         std::uint32_t(crc32(0, data + 12, 17)) ==
             ((std::uint32_t(data[29]) << 24) | (std::uint32_t(data[30]) << 16) | (std::uint32_t(data[31]) << 8) |
              data[32]);
}

void fail(unsigned int options, const char *what) {
  std::fprintf(report, "%s: %s (options %u)\n", target, what, options);
  std::fflush(report);
  std::abort();
}

}  // namespace harness

// The nameless files the program makes (the restored copy of a text-mode
// transfer, the spool of standard input), kept in memory: the C library's
// tmpfile() makes them in /tmp, which may be a disk file system, where
// finding a free inode can take longer than the run.  A memory file behaves
// as that file at every call the program makes (a regular file with a
// descriptor, read, written, sought, its size by fstat, gone once closed).
extern "C" std::FILE *tmpfile() {
  const int fd = memfd_create("tmpfile", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE *f = fdopen(fd, "w+b");
  if (f == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

// The address sanitizer holds freed blocks back (its quarantine) so that a
// use after free finds them poisoned; by default it holds 256 MiB, which a
// target takes thousands of runs to fill, so nearly every block it asks for
// is fresh memory, faulted in page by page.  One run frees a few MiB at
// most: 32 MiB still keeps the blocks of the last runs poisoned, and halves
// the time of the salvage's runs.  ASAN_OPTIONS overrides it.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=32"; }
