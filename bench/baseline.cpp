// SPDX-License-Identifier: MIT
// The benchmark's floor: reads PNG files as an ordinary libpng reader does
// (every row of every pass, then png_read_end), pixels discarded.
//   baseline [--inflate] file.png ...
// With --inflate each file's IDAT stream is also inflated once more in bulk,
// read straight from the file: the least a checker built on libpng does.
// Exit status 1 when a file cannot be opened or decoded.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool decode(std::FILE *f) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop volatile info = nullptr;
  png_bytep volatile row = nullptr;
  bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    info = png_create_info_struct(png);
    if (info == nullptr) png_error(png, "out of memory");
    png_read_info(png, info);
    row = static_cast<png_bytep>(std::malloc(png_get_rowbytes(png, info)));
    if (row == nullptr) png_error(png, "out of memory");
    png_uint_32 height = png_get_image_height(png, info);
    int passes = png_set_interlace_handling(png);
    png_start_read_image(png);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
    png_read_end(png, info);
    ok = true;
  }
  png_infop i = info;
  png_destroy_read_struct(&png, &i, nullptr);
  std::free(row);
  return ok;
}

unsigned long be32(const unsigned char *b) {
  return (unsigned long)b[0] << 24 | (unsigned long)b[1] << 16 | (unsigned long)b[2] << 8 | b[3];
}

// Inflates the data of every IDAT chunk as one stream, 64 KiB at a time.
bool inflate_idat(std::FILE *f) {
  static unsigned char in[65536], out[65536];
  unsigned char head[8];
  if (std::fseek(f, 8, SEEK_SET) != 0) return false;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return false;
  int rc = Z_OK;
  while (rc == Z_OK && std::fread(head, 1, 8, f) == 8) {
    unsigned long length = be32(head);
    bool idat = std::memcmp(head + 4, "IDAT", 4) == 0;
    if (!idat) {
      if (std::fseek(f, long(length) + 4, SEEK_CUR) != 0) break;
      continue;
    }
    while (length > 0 && rc == Z_OK) {
      std::size_t n = length < sizeof in ? length : sizeof in;
      if (std::fread(in, 1, n, f) != n) break;
      length -= n;
      z.next_in = in;
      z.avail_in = unsigned(n);
      do {
        z.next_out = out;
        z.avail_out = sizeof out;
        rc = inflate(&z, Z_NO_FLUSH);
      } while (rc == Z_OK && z.avail_in > 0);
      if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    if (std::fseek(f, long(length) + 4, SEEK_CUR) != 0) break;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

int main(int argc, char **argv) {
  bool with_inflate = false;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--inflate") == 0) {
      with_inflate = true;
      continue;
    }
    std::FILE *f = std::fopen(argv[i], "rb");
    if (f == nullptr) {
      std::perror(argv[i]);
      status = 1;
      continue;
    }
    if (!decode(f) || (with_inflate && !inflate_idat(f))) {
      std::fprintf(stderr, "%s: does not decode\n", argv[i]);
      status = 1;
    }
    std::fclose(f);
  }
  return status;
}
