// SPDX-License-Identifier: MIT
// The libpng read driver: the control record that owns a file's records, and
// one exact read of a file through libpng, served by the read callback.
#include <cstdlib>

#include "driver/driver.h"
#include "io/io.h"
#include "messages/messages.h"
#include "output/output.h"
#include "serve/serve.h"
#include "chunks/chunks.h"
#include "zlib/zlib.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// The control record: one file's records, allocated as the reading needs them.

// Gives the file the record `which` from its control record, once.
static void allocate(struct file *file, alloc_kind which);

int control_init(struct control *control, struct global *global,
                 const char *file_name, const char *out_name) {
  return file_init(&control->file, global, file_name, out_name, control, allocate);
}

int control_end(struct control *control) {
  struct file *file = &control->file;
  file->settle = nullptr;
  if (file->ahead != nullptr) ahead_release(file->ahead);
  file->ahead = nullptr;
  if (file->stored != nullptr) stored_end(file->stored);
  file->stored = nullptr;
  if (file->zlib != nullptr) zlib_release(file->zlib);
  if (file->idat != nullptr) leave_idat(file);
  if (file->chunk != nullptr) leave_chunk(file);
  return int(file_end(file));
}

static void allocate(struct file *file, alloc_kind which) {
  struct control *control = static_cast<struct control *>(file->alloc_ptr);
  if (which == ALLOC_ZLIB) {
    // zlib_init sets the record up; until then it holds nothing to release.
    if (file->zlib == nullptr) {
      control->zlib.state = ZSTATE_UNINITIALIZED;
      control->zlib.file = file;
      control->zlib.back_input = nullptr;
      control->zlib.back_window = nullptr;
      file->zlib = &control->zlib;
    }
  } else if (which == ALLOC_AHEAD) {
    if (file->ahead == nullptr) {
      ahead_init(&control->ahead);
      file->ahead = &control->ahead;
    }
  } else if (which == ALLOC_STORED) {
    // stored_init sets the record up; until then it holds no buffer.
    if (file->stored == nullptr) {
      control->stored.state = STORED_DROPPED;
      control->stored.bytes = nullptr;
      control->stored.adler_unchecked = false;
      file->stored = &control->stored;
    }
  } else if (which == ALLOC_IDAT) {
    if (file->idat == nullptr) IDAT_init(&control->idat, file);
  } else if (file->chunk == nullptr) {
    chunk_init(&control->chunk, file);
  }
}

// ---------------------------------------------------------------------------
// The libpng read driver.

static void error_handler(png_structp png_ptr, png_const_charp message) {
  stop(get_control(png_ptr), LIBPNG_CODE, message);
}

static void warning_handler(png_structp png_ptr, png_const_charp message) {
  struct file *file = get_control(png_ptr);
  // libpng read again what it was served before a restart: its warnings
  // of it were printed the first time.
  if (file->ahead != nullptr && file->ahead->replaying) return;
  log_warning(file, message);
}

namespace {

// One read of the file through libpng, from where the records stand.
int read_once(struct control *control) {
  struct file *file = &control->file;
  png_structp png_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, file,
                                               error_handler, warning_handler);
  if (png_ptr == nullptr) {
    log_error(file, LIBPNG_CODE, "OOM allocating png_struct");
    file->status_code |= UNEXPECTED_ERROR;
    return LIBPNG_CODE;
  }

  // These are set after the jump point and released after a jump back.
  png_infop volatile info_ptr = nullptr;
  png_bytep volatile row = nullptr;

  int rc = 0;
  if (setjmp(file->jmpbuf) == 0) {
    png_set_read_fn(png_ptr, file, read_callback);
    // Every chunk is served with the CRC of the bytes served, computed as
    // they are served: libpng's own check of it could never fail.
    png_set_crc_action(png_ptr, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    info_ptr = png_create_info_struct(png_ptr);
    if (info_ptr == nullptr) png_error(png_ptr, "OOM allocating info structure");

    if (file->global->verbose >= 1) std::fputs(" INFO\n", stderr);
    png_read_info(png_ptr, info_ptr);

    std::size_t rowbytes = png_get_rowbytes(png_ptr, info_ptr);
    row = static_cast<png_bytep>(std::malloc(rowbytes));
    if (row == nullptr) png_error(png_ptr, "OOM allocating row buffers");

    png_uint_32 height = png_get_image_height(png_ptr, info_ptr);
    int passes = png_set_interlace_handling(png_ptr);
    png_start_read_image(png_ptr);
    for (int pass = 0; pass < passes; ++pass)
      // The pixels are not kept: one row buffer, and no display row to
      // combine the passes of an interlaced image into.
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png_ptr, row, nullptr);

    if (file->global->verbose >= 1) std::fputs(" END\n", stderr);
    png_read_end(png_ptr, info_ptr);
    file->read_complete = true;
  } else {
    rc = file->stop_code;
  }

  png_infop info = info_ptr;
  png_destroy_read_struct(&png_ptr, &info, nullptr);
  std::free(row);
  return rc;
}

}  // namespace

int read_png(struct control *control) {
  for (;;) {
    int rc = read_once(control);
    // The stream's analysis, run ahead of the decode, was not clean: the
    // read goes again from the records as they stood before the stream.
    if (rc != AHEAD_RESTART) return rc;
    ahead_rewind(&control->file);
  }
}

}  // namespace chunkcure
