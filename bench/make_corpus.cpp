// SPDX-License-Identifier: MIT
// Writes the speed benchmark's corpus into a folder:
//   make_corpus FOLDER
//   make_corpus --batch FOLDER   (the batches for runs with several workers)
// Every file is made the same way on every run (fixed pseudo-random seeds,
// zlib at level 6), so figures from different runs compare.
//
//   rgb.png          2400 x 1600 truecolour, one IDAT chunk
//   rgb-8k.png       2000 x 1200 truecolour in IDAT chunks of 8192 bytes
//   grey16.png       2000 x 1500 16-bit greyscale
//   rgba-adam7.png   1600 x 1600 truecolour with alpha, interlaced
//   palette.png      3000 x 2000 palette image with tRNS
//   small/NNN.png    200 small files of several layouts, with text chunks
//   damaged/window-4k.png  rgb.png with a zlib header stating a 4 KiB window
//   damaged/text-crc.png   rgb.png with a tEXt chunk whose CRC is wrong
//   damaged/text-length.png rgb.png with a tEXt length 3 too large
// With --batch:
//   batch/small/NNNN.png  2000 small files, as small/ (other seeds)
//   batch/large/NNN.png   100 images of 1024 x 768, truecolour (every
//                         fourth with alpha, every fifth interlaced)
//
// The pixels are smooth gradients with noise, rows resembling the rows above
// them, so the streams hold back-references a whole row long (beyond 4 KiB).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using testkit::bytes;

struct lcg {
  std::uint32_t s;
  std::uint32_t next() {
    s = s * 1103515245u + 12345u;
    return s >> 16;
  }
};

// Raw rows (no filter bytes) of an image with `channels` samples of
// `sample_bytes` bytes per pixel.
std::vector<bytes> raw_rows(std::uint32_t width, std::uint32_t height, std::size_t channels,
                            std::size_t sample_bytes, std::uint32_t seed) {
  lcg r{seed};
  std::vector<bytes> rows;
  const std::size_t rowbytes = std::size_t(width) * channels * sample_bytes;
  bytes prev;
  for (std::uint32_t y = 0; y < height; ++y) {
    bytes row(rowbytes, '\0');
    for (std::size_t i = 0; i < rowbytes; ++i) {
      std::uint32_t x = std::uint32_t(i / (channels * sample_bytes));
      std::uint32_t c = std::uint32_t(i % (channels * sample_bytes));
      if (!prev.empty() && (r.next() & 3) != 0) {
        row[i] = prev[i];  // most of a row repeats the row above it
        continue;
      }
      std::uint32_t v = x * (c + 1) / 4 + y / 3 + c * 40 + (r.next() & 15);
      row[i] = char(v & 0xff);
    }
    rows.push_back(row);
    prev = row;
  }
  return rows;
}

// The filtered image data (filter byte 0 on every row), as Adam7 passes when
// `interlaced`.
bytes image_data(const std::vector<bytes> &rows, std::uint32_t width, std::size_t pixel_bytes,
                 bool interlaced) {
  bytes out;
  if (!interlaced) {
    for (const bytes &row : rows) out += '\0' + row;
    return out;
  }
  static const unsigned int xs[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static const unsigned int ys[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  for (int p = 0; p < 7; ++p) {
    if (std::uint32_t(xs[p]) >= width) continue;
    for (std::size_t y = ys[p]; y < rows.size(); y += dy[p]) {
      out += '\0';
      for (std::uint32_t x = xs[p]; x < width; x += dx[p])
        out += rows[y].substr(std::size_t(x) * pixel_bytes, pixel_bytes);
    }
  }
  return out;
}

struct image {
  bytes head;    // signature and IHDR (and PLTE, tRNS)
  bytes stream;  // the zlib stream of the image data
};

image make_image(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type,
                 int channels, bool interlaced, std::uint32_t seed) {
  std::size_t sample_bytes = bit_depth == 16 ? 2 : 1;
  std::vector<bytes> rows = raw_rows(width, height, std::size_t(channels), sample_bytes, seed);
  image im;
  im.head = testkit::signature() + testkit::ihdr(width, height, bit_depth, color_type, interlaced);
  im.stream = testkit::deflate(image_data(rows, width, std::size_t(channels) * sample_bytes, interlaced), 6);
  return im;
}

bytes with_idat(const image &im, const bytes &before_idat, std::size_t chunk_size) {
  std::vector<std::size_t> lengths;
  if (chunk_size == 0)
    lengths.push_back(im.stream.size());
  else
    lengths.assign(im.stream.size() / chunk_size + 1, chunk_size);
  return im.head + before_idat + testkit::idat_chunks(im.stream, lengths) + testkit::iend();
}

}  // namespace

// A small file of the layouts above, with a tEXt and a zTXt chunk.
bytes small_file(int i, const bytes &text_chunk) {
  static const int layouts[5][3] = {{0, 1, 8}, {2, 3, 8}, {6, 4, 8}, {4, 2, 8}, {0, 1, 16}};
  const int *l = layouts[i % 5];
  std::uint32_t side = 16 + std::uint32_t(i % 7) * 8;
  image im = make_image(side, side, l[2], l[0], l[1], i % 3 == 0, 100 + std::uint32_t(i));
  bytes extra = text_chunk + testkit::chunk("zTXt", bytes("Title\0\0", 7) +
                                                       testkit::deflate(bytes(std::size_t(100 + i % 200), char('a' + i % 26))));
  return with_idat(im, extra, 0);
}

int batch(const std::string &dir, const bytes &text_chunk) {
  mkdir((dir + "/batch").c_str(), 0777);
  mkdir((dir + "/batch/small").c_str(), 0777);
  mkdir((dir + "/batch/large").c_str(), 0777);
  char name[64];
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(name, sizeof name, "/batch/small/%04d.png", i);
    testkit::write_file(dir + name, small_file(1000 + i, text_chunk));
  }
  for (int i = 0; i < 100; ++i) {
    const bool alpha = i % 4 == 3;
    std::snprintf(name, sizeof name, "/batch/large/%03d.png", i);
    testkit::write_file(dir + name, with_idat(make_image(1024, 768, 8, alpha ? 6 : 2, alpha ? 4 : 3,
                                                         i % 5 == 4, 500 + std::uint32_t(i)),
                                              text_chunk, 0));
  }
  return 0;
}

int main(int argc, char **argv) {
  const bool batches = argc == 3 && std::string(argv[1]) == "--batch";
  if (argc != 2 && !batches) {
    std::fprintf(stderr, "usage: %s [--batch] folder\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[argc - 1];
  mkdir((dir + "/small").c_str(), 0777);
  mkdir((dir + "/damaged").c_str(), 0777);
  auto put = [&](const std::string &name, const bytes &data) {
    testkit::write_file(dir + "/" + name, data);
  };

  const bytes text("Comment\0A benchmark image made for chunkcure", 44);
  const bytes text_chunk = testkit::chunk("tEXt", text);
  if (batches) return batch(dir, text_chunk);

  image rgb = make_image(2400, 1600, 8, 2, 3, false, 1);
  put("rgb.png", with_idat(rgb, text_chunk, 0));
  image w4k = rgb;
  w4k.stream = testkit::restate_window(rgb.stream, 12);
  put("damaged/window-4k.png", with_idat(w4k, text_chunk, 0));
  put("damaged/text-crc.png",
      with_idat(rgb, testkit::chunk_crc("tEXt", text, testkit::crc(bytes("tEXt") + text) ^ 1), 0));
  put("damaged/text-length.png",
      with_idat(rgb, testkit::chunk_len("tEXt", text, std::uint32_t(text.size()) + 3), 0));

  put("rgb-8k.png", with_idat(make_image(2000, 1200, 8, 2, 3, false, 2), bytes(), 8192));
  put("grey16.png", with_idat(make_image(2000, 1500, 16, 0, 1, false, 3), bytes(), 0));
  put("rgba-adam7.png", with_idat(make_image(1600, 1600, 8, 6, 4, true, 4), bytes(), 0));

  image pal = make_image(3000, 2000, 8, 3, 1, false, 5);
  bytes plte, trns;
  for (int i = 0; i < 256; ++i) {
    plte += char(i);
    plte += char(255 - i);
    plte += char((i * 7) & 0xff);
    trns += char(i < 16 ? i * 16 : 255);
  }
  pal.head += testkit::chunk("PLTE", plte) + testkit::chunk("tRNS", trns);
  put("palette.png", with_idat(pal, bytes(), 0));

  // Small files: icons and thumbnails of every colour type, with text.
  for (int i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "small/%03d.png", i);
    put(name, small_file(i, text_chunk));
  }
  return 0;
}
