// SPDX-License-Identifier: MIT
// The salvage measurement's helper (bench/salvage_fractions.sh):
//
//   salvage_damage --generate FOLDER
//       writes the generated images that PngSuite lacks: a photo-like RGB
//       image (plain, interlaced, and stored with filter None throughout, as
//       fast encoders write it), flat graphics (RGB and palette), and a grey
//       image in many small IDAT chunks.
//   salvage_damage KIND IN OUT
//       writes IN damaged by KIND to OUT: zero4k (4096 bytes zeroed from the
//       middle of the IDAT data on), over64 (64 bytes overwritten there),
//       drop (the middle IDAT chunk left out; exit 3 with one IDAT chunk),
//       two (4096 bytes zeroed at a third of the IDAT data, 64 overwritten
//       at two thirds), cut50, cut90, cut99 (the file cut at that share),
//       zcut (zero4k, then the file cut at 90 %: the stream after the damage
//       does not reach its end).
//   salvage_damage --compare ORIGINAL COPY KEPT
//       compares the salvaged copy's rows with the original's and prints
//       "kept_wrong recovered_exact recovered_wrong filled": rows among the
//       first KEPT that differ; after them, rows equal to the original (and
//       not fill), rows neither the original's nor fill, and fill rows.
//       A row of fill equal to the original's is counted as fill.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testkit.h"

using testkit::bytes;
using testkit::stored_image;

namespace {

bytes read(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write(const std::string &name, const bytes &data) {
  std::ofstream out(name, std::ios::binary);
  out << data;
  return bool(out);
}

struct idat_chunk {
  std::size_t at;  // of its length field
  std::size_t length;
};

std::vector<idat_chunk> idats(const bytes &png) {
  std::vector<idat_chunk> out;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t length = testkit::get_be32(png, at);
    if (png.compare(at + 4, 4, "IDAT") == 0) out.push_back({at, length});
    at += 12 + length;
  }
  return out;
}

// The file offset of the IDAT data byte at `share` of all of them.
std::size_t idat_offset(const std::vector<idat_chunk> &chunks, double share) {
  std::size_t total = 0;
  for (const idat_chunk &c : chunks) total += c.length;
  std::size_t at = std::size_t(double(total) * share);
  for (const idat_chunk &c : chunks) {
    if (at < c.length) return c.at + 8 + at;
    at -= c.length;
  }
  return chunks.back().at + 8;
}

void zero(bytes *png, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n && i < png->size(); ++i) (*png)[i] = '\0';
}

void overwrite(bytes *png, std::size_t at) {
  for (std::size_t i = at; i < at + 64 && i < png->size(); ++i) (*png)[i] = char(0xa5 ^ ((i - at) * 37));
}

int damage(const std::string &kind, const std::string &in, const std::string &out) {
  bytes png = read(in);
  const std::vector<idat_chunk> chunks = idats(png);
  if (chunks.empty()) return 3;
  if (kind == "zero4k") {
    zero(&png, idat_offset(chunks, 0.5), 4096);
  } else if (kind == "over64") {
    overwrite(&png, idat_offset(chunks, 0.5));
  } else if (kind == "two") {
    zero(&png, idat_offset(chunks, 1.0 / 3), 4096);
    overwrite(&png, idat_offset(chunks, 2.0 / 3));
  } else if (kind == "drop") {
    if (chunks.size() < 2) return 3;
    const idat_chunk &c = chunks[chunks.size() / 2];
    png.erase(c.at, c.length + 12);
  } else if (kind.compare(0, 3, "cut") == 0) {
    png.resize(png.size() * std::stoul(kind.substr(3)) / 100);
  } else if (kind == "zcut") {
    zero(&png, idat_offset(chunks, 0.5), 4096);
    png.resize(png.size() * 9 / 10);
  } else {
    return 2;
  }
  return write(out, png) ? 0 : 1;
}

// The bytes of one fill pixel of `image` (as the salvage makes it), whole
// bytes below 8 bits.
bytes fill_pixel(const stored_image &image) {
  const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  const int n = channels[image.color_type];
  unsigned int samples[4] = {0, 0, 0, 0};
  if (image.color_type == 3) {
    int best = 0;
    for (std::size_t i = 1; i < image.trns.size(); ++i)
      if (std::uint8_t(image.trns[i]) < std::uint8_t(image.trns[std::size_t(best)])) best = int(i);
    if (image.trns.empty() || std::uint8_t(image.trns[std::size_t(best)]) == 255) {
      long darkest = 0x7fffffffL;
      for (std::size_t i = 0; i * 3 + 2 < image.palette.size(); ++i) {
        const long luma = 299L * std::uint8_t(image.palette[3 * i]) + 587L * std::uint8_t(image.palette[3 * i + 1]) +
                          114L * std::uint8_t(image.palette[3 * i + 2]);
        if (luma < darkest) {
          darkest = luma;
          best = int(i);
        }
      }
    }
    samples[0] = unsigned(best);
  } else if ((image.color_type & 4) == 0 && !image.trns.empty()) {
    for (int c = 0; c < n && std::size_t(2 * c + 1) < image.trns.size(); ++c)
      samples[c] = unsigned(std::uint8_t(image.trns[std::size_t(2 * c)]) << 8 | std::uint8_t(image.trns[std::size_t(2 * c + 1)]));
  }
  bytes pixel;
  if (image.bit_depth < 8) {
    unsigned int byte = 0;
    for (int bit = 0; bit < 8; bit += image.bit_depth)
      byte = (byte << image.bit_depth) | (samples[0] & ((1U << image.bit_depth) - 1));
    return bytes(1, char(byte));
  }
  for (int c = 0; c < n; ++c) {
    if (image.bit_depth == 16) pixel += char(samples[c] >> 8);
    pixel += char(samples[c]);
  }
  return pixel;
}

bool is_fill(const bytes &row, const bytes &pixel) {
  for (std::size_t i = 0; i < row.size(); ++i)
    if (row[i] != pixel[i % pixel.size()]) return false;
  return true;
}

// The row with the padding bits of its last byte cleared.
bytes pixel_bits(const stored_image &image, bytes row, std::uint32_t pixels) {
  const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  const std::size_t bits = std::size_t(pixels) * std::size_t(channels[image.color_type] * image.bit_depth);
  if (bits % 8 != 0 && !row.empty()) row.back() = char(row.back() & (0xff00 >> (bits % 8)));
  return row;
}

int compare(const std::string &original_name, const std::string &copy_name, unsigned long kept) {
  stored_image original, copy;
  if (!testkit::read_stored(read(original_name), &original) || !testkit::read_stored(read(copy_name), &copy) ||
      original.rows.size() != copy.rows.size())
    return 1;
  const bytes pixel = fill_pixel(copy);
  const std::vector<std::uint32_t> widths = testkit::stored_row_widths(original);
  unsigned long kept_wrong = 0, exact = 0, wrong = 0, filled = 0;
  for (std::size_t y = 0; y < copy.rows.size(); ++y) {
    const bytes a = pixel_bits(original, original.rows[y], widths[y]);
    const bytes b = pixel_bits(copy, copy.rows[y], widths[y]);
    if (y < kept) {
      kept_wrong += a != b;
    } else if (is_fill(copy.rows[y], pixel) ||
               (copy.bit_depth < 8 && b == pixel_bits(copy, bytes(b.size(), pixel[0]), widths[y]))) {
      ++filled;
    } else if (a == b) {
      ++exact;
    } else {
      ++wrong;
    }
  }
  std::printf("%lu %lu %lu %lu\n", kept_wrong, exact, wrong, filled);
  return 0;
}

// A non-interlaced 8-bit image stored with filter None on every row, its
// IDAT stream in chunks of `idat_size` bytes.
bytes unfiltered_png(const stored_image &image, std::size_t idat_size) {
  bytes raw;
  for (const bytes &row : image.rows) raw += '\0' + row;
  const bytes stream = testkit::deflate(raw, 6);
  bytes png = testkit::signature() + testkit::ihdr(image.width, image.height, 8, image.color_type);
  for (std::size_t at = 0; at < stream.size(); at += idat_size)
    png += testkit::chunk("IDAT", stream.substr(at, idat_size));
  return png + testkit::iend();
}

// The generated images PngSuite lacks.
int generate(const std::string &folder) {
  struct made {
    const char *name;
    std::uint32_t width, height;
    int depth, colour;
    std::size_t idat;
    int interlace;
    bool unfiltered;  // filter None on every row, compressed here
  } images[] = {
      {"photo-rgb8.png", 800, 600, 8, 2, 8192, 0, false},
      {"photo-rgb8-interlaced.png", 800, 600, 8, 2, 8192, 1, false},
      {"photo-rgb8-none.png", 800, 600, 8, 2, 8192, 0, true},
      {"flat-rgb8.png", 640, 480, 8, 2, 8192, 0, false},
      {"flat-palette8.png", 640, 480, 8, 3, 8192, 0, false},
      {"small-chunks-grey8.png", 640, 480, 8, 0, 512, 0, false},
  };
  for (const made &m : images) {
    stored_image image;
    image.width = m.width;
    image.height = m.height;
    image.bit_depth = m.depth;
    image.color_type = m.colour;
    image.interlace = m.interlace;
    const bool flat = std::strncmp(m.name, "flat", 4) == 0;
    if (m.colour == 3)
      for (int i = 0; i < 256; ++i) image.palette += {char(i * 3), char(255 - i), char(i * 11)};
    std::uint32_t seed = 12345;
    const int channels = m.colour == 2 ? 3 : 1;
    // The stored rows (of the reduced images, pass by pass, when
    // interlaced), each shaded by its place in its own pass.
    const std::vector<std::uint32_t> widths = testkit::stored_row_widths(image);
    for (std::uint32_t y = 0; y < widths.size(); ++y) {
      bytes row(std::size_t(widths[y]) * std::size_t(channels), '\0');
      for (std::uint32_t x = 0; x < widths[y]; ++x) {
        for (unsigned int c = 0; c < unsigned(channels); ++c) {
          seed = seed * 1103515245u + 12345u;
          unsigned int v;
          if (flat) {
            // Rectangles of solid colour on a plain ground.
            const bool inside = (x / 80 + y / 60) % 3 == 0;
            v = inside ? (x / 80) * 40 + c * 70 : 230 - c * 20;
          } else {
            // Smooth shading in two directions and a little noise.
            v = 73 + 60 * ((x * (3 + c)) % 256) / 256 + 50 * ((y * 2) % 256) / 256 + (seed >> 16) % 9;
          }
          row[std::size_t(x) * std::size_t(channels) + c] = char(v & 0xff);
        }
      }
      image.rows.push_back(row);
    }
    const bytes png = m.unfiltered ? unfiltered_png(image, m.idat) : testkit::encode_png(image, m.idat);
    if (png.empty() || !write(folder + "/" + m.name, png)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) return generate(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--compare") == 0) return compare(argv[2], argv[3], std::stoul(argv[4]));
  if (argc == 4) return damage(argv[1], argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s --generate FOLDER | KIND IN OUT | --compare ORIGINAL COPY KEPT\n", argv[0]);
  return 2;
}
