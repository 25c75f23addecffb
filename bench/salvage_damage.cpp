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
//   salvage_damage --ceiling KIND ORIGINAL KEPT
//       decodes ORIGINAL's stream once more, noting which of its filtered
//       bytes the bits KIND damages made, and prints how many rows from
//       KEPT on any exact method could recover (ceiling(), below).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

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

// File bytes `from` to `to` (exclusive) that a damage overwrote or dropped
// (`cut`: that the cut left out).
struct file_range {
  std::size_t from, to;
  bool cut;
};

void zero(bytes *png, std::size_t at, std::size_t n, std::vector<file_range> *lost) {
  for (std::size_t i = at; i < at + n && i < png->size(); ++i) (*png)[i] = '\0';
  lost->push_back({at, std::min(at + n, png->size()), false});
}

void overwrite(bytes *png, std::size_t at, std::vector<file_range> *lost) {
  for (std::size_t i = at; i < at + 64 && i < png->size(); ++i) (*png)[i] = char(0xa5 ^ ((i - at) * 37));
  lost->push_back({at, std::min(at + 64, png->size()), false});
}

void cut(bytes *png, std::size_t percent, std::vector<file_range> *lost) {
  const std::size_t size = png->size();
  png->resize(size * percent / 100);
  lost->push_back({png->size(), size, true});
}

// Damages `png` by `kind`, noting in `lost` the bytes of the original it
// overwrote, dropped or cut off: 0, or 3 when the damage does not apply, 2
// for an unknown kind.
int damaged(const std::string &kind, bytes *png, std::vector<file_range> *lost) {
  const std::vector<idat_chunk> chunks = idats(*png);
  if (chunks.empty()) return 3;
  if (kind == "zero4k") {
    zero(png, idat_offset(chunks, 0.5), 4096, lost);
  } else if (kind == "over64") {
    overwrite(png, idat_offset(chunks, 0.5), lost);
  } else if (kind == "two") {
    zero(png, idat_offset(chunks, 1.0 / 3), 4096, lost);
    overwrite(png, idat_offset(chunks, 2.0 / 3), lost);
  } else if (kind == "drop") {
    if (chunks.size() < 2) return 3;
    const idat_chunk &c = chunks[chunks.size() / 2];
    png->erase(c.at, c.length + 12);
    lost->push_back({c.at, c.at + c.length + 12, false});
  } else if (kind.compare(0, 3, "cut") == 0) {
    cut(png, std::stoul(kind.substr(3)), lost);
  } else if (kind == "zcut") {
    zero(png, idat_offset(chunks, 0.5), 4096, lost);
    cut(png, 90, lost);
  } else {
    return 2;
  }
  return 0;
}

int damage(const std::string &kind, const std::string &in, const std::string &out) {
  bytes png = read(in);
  std::vector<file_range> lost;
  const int status = damaged(kind, &png, &lost);
  if (status != 0) return status;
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

// ---------------------------------------------------------------------------
// The ceiling: what any exact method could recover.

// A zlib stream decoded once more, noting for every output byte whether the
// bits that made it touch a lost byte of the stream: its literal's code, its
// match's length and distance codes, or the header of its block (`direct`);
// and `chain`: direct, or copied from a byte that is `chain`.
struct traced {
  bytes out;
  std::vector<char> direct, chain;
};

struct huffman {
  std::uint16_t count[16];
  std::uint16_t symbol[320];
};

class tracer {
 public:
  // `sticky`: once a code touches a lost byte, every code after it in its
  // block is lost too (no decoding starts again inside a block).
  tracer(const bytes &in, const std::vector<std::size_t> &lost_before, bool sticky)
      : in_(in), lost_before_(lost_before), sticky_(sticky) {}

  // False when the stream does not decode.
  bool run(traced *t) {
    bit_ = 16;  // after the zlib header
    for (bool last = false; !last;) {
      const std::size_t header = bit_;
      last = bits(1) != 0;
      const unsigned int type = bits(2);
      bool ok = true;
      if (type == 0) {
        ok = stored(t, header);
      } else if (type == 1 || type == 2) {
        huffman lit, dist;
        ok = type == 1 ? fixed(&lit, &dist) : dynamic(&lit, &dist);
        ok = ok && codes(t, &lit, &dist, touches(header, bit_));
      } else {
        ok = false;
      }
      if (!ok || bit_ > in_.size() * 8) return false;
    }
    return true;
  }

 private:
  const bytes &in_;
  const std::vector<std::size_t> &lost_before_;  // lost bytes before each byte of `in_`
  const bool sticky_;
  std::size_t bit_ = 0;

  unsigned int bits(unsigned int n) {
    unsigned int v = 0;
    for (unsigned int i = 0; i < n; ++i, ++bit_) {
      const std::size_t at = bit_ / 8;
      const unsigned int b = at < in_.size() ? (static_cast<unsigned int>(static_cast<std::uint8_t>(in_[at])) >> (bit_ % 8)) & 1u : 0u;
      v |= b << i;
    }
    return v;
  }

  // True when a lost byte holds some bit of `from` to `to` (exclusive).
  bool touches(std::size_t from, std::size_t to) const {
    const std::size_t a = std::min(from / 8, in_.size()), b = std::min((to + 7) / 8, in_.size());
    return from / 8 >= in_.size() || to > in_.size() * 8 || lost_before_[b] > lost_before_[a];
  }

  static bool build(huffman *h, const std::uint8_t *lengths, unsigned int n) {
    std::memset(h, 0, sizeof *h);
    for (unsigned int s = 0; s < n; ++s) ++h->count[lengths[s]];
    h->count[0] = 0;
    std::uint16_t offs[16] = {0};
    for (unsigned int len = 1; len < 15; ++len) offs[len + 1] = std::uint16_t(offs[len] + h->count[len]);
    for (unsigned int s = 0; s < n; ++s)
      if (lengths[s] != 0) h->symbol[offs[lengths[s]]++] = std::uint16_t(s);
    return true;
  }

  int decode(const huffman *h) {
    int code = 0, first = 0, index = 0;
    for (unsigned int len = 1; len < 16; ++len) {
      code |= int(bits(1));
      const int count = h->count[len];
      if (code - count < first) return h->symbol[index + (code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

  bool fixed(huffman *lit, huffman *dist) {
    std::uint8_t lengths[320];
    for (unsigned int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    build(lit, lengths, 288);
    for (unsigned int s = 0; s < 30; ++s) lengths[s] = 5;
    build(dist, lengths, 30);
    return true;
  }

  bool dynamic(huffman *lit, huffman *dist) {
    static const std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const unsigned int nlen = bits(5) + 257, ndist = bits(5) + 1, ncode = bits(4) + 4;
    std::uint8_t lengths[320] = {0};
    for (unsigned int i = 0; i < ncode; ++i) lengths[order[i]] = std::uint8_t(bits(3));
    huffman lencode;
    build(&lencode, lengths, 19);
    std::memset(lengths, 0, sizeof lengths);
    for (unsigned int i = 0; i < nlen + ndist;) {
      const int s = decode(&lencode);
      if (s < 0) return false;
      if (s < 16) {
        lengths[i++] = std::uint8_t(s);
        continue;
      }
      unsigned int repeat = 0, value = 0;
      if (s == 16) {
        if (i == 0) return false;
        value = lengths[i - 1];
        repeat = 3 + bits(2);
      } else {
        repeat = s == 17 ? 3 + bits(3) : 11 + bits(7);
      }
      if (i + repeat > nlen + ndist) return false;
      while (repeat-- > 0) lengths[i++] = std::uint8_t(value);
    }
    build(lit, lengths, nlen);
    build(dist, lengths + nlen, ndist);
    return true;
  }

  bool stored(traced *t, std::size_t header) {
    bit_ = (bit_ + 7) / 8 * 8;
    const unsigned int length = bits(16);
    bits(16);
    bool lost_header = touches(header, bit_);
    for (unsigned int i = 0; i < length; ++i) {
      const bool lost = lost_header || touches(bit_, bit_ + 8);
      lost_header = lost_header || (sticky_ && lost);
      t->out += char(bits(8));
      t->direct.push_back(lost);
      t->chain.push_back(lost);
    }
    return true;
  }

  bool codes(traced *t, const huffman *lit, const huffman *dist, bool lost_header) {
    static const std::uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const std::uint8_t extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const std::uint16_t dbase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                            33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                            1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const std::uint8_t dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      const std::size_t from = bit_;
      const int s = decode(lit);
      if (s < 0 || bit_ > in_.size() * 8 + 64) return false;
      if (s == 256) return true;
      if (s < 256) {
        const bool lost = lost_header || touches(from, bit_);
        lost_header = lost_header || (sticky_ && lost);
        t->out += char(s);
        t->direct.push_back(lost);
        t->chain.push_back(lost);
        continue;
      }
      if (s > 285) return false;
      const unsigned int length = base[s - 257] + bits(extra[s - 257]);
      const int d = decode(dist);
      if (d < 0 || d > 29) return false;
      const std::size_t distance = dbase[d] + bits(dextra[d]);
      if (distance > t->out.size()) return false;
      const bool lost = lost_header || touches(from, bit_);
      lost_header = lost_header || (sticky_ && lost);
      for (unsigned int i = 0; i < length; ++i) {
        const std::size_t src = t->out.size() - distance;
        t->out += t->out[src];
        t->direct.push_back(lost);
        t->chain.push_back(char(lost || t->chain[src] != 0));
      }
    }
  }
};

// True when zlib decodes `stream` to `out`: the check of the tracer.
bool same_as_zlib(const bytes &stream, const bytes &out) {
  bytes want(out.size() + 1, '\0');
  uLongf size = uLongf(want.size());
  const int rc = uncompress(reinterpret_cast<Bytef *>(want.data()), &size,
                            reinterpret_cast<const Bytef *>(stream.data()), uLong(stream.size()));
  if (rc != Z_OK || size != out.size() || want.compare(0, size, out) != 0) {
    std::fprintf(stderr, "salvage_damage: the stream decoded for the ceiling is not zlib's\n");
    return false;
  }
  return true;
}

// The rows of `image` as stored: one plus the bytes of each, and whether it
// is its pass's first.
struct stored_rows {
  std::vector<std::size_t> stride;
  std::vector<char> first;
};

stored_rows rows_of(const stored_image &image) {
  stored_rows r;
  for (unsigned int pass = 0; pass < (image.interlace != 0 ? 7u : 1u); ++pass) {
    const std::uint32_t cols = image.interlace != 0 ? testkit::pass_columns(image.width, pass) : image.width;
    const std::uint32_t rows = image.interlace != 0 ? testkit::pass_rows(image.height, pass) : image.height;
    if (cols == 0) continue;
    for (std::uint32_t y = 0; y < rows; ++y) {
      r.stride.push_back(testkit::stored_row_bytes(image, cols) + 1);
      r.first.push_back(y == 0);
    }
  }
  return r;
}

// The rows from `kept` on that any exact method could recover when the
// filtered bytes flagged in `lost` are lost: every byte of the row not
// lost, and (with `filters`) a filter type that needs no row above (None,
// Sub), or the pass's first row, or the row above recoverable (or before
// the damage); only rows from filtered offset `from` on are counted.
unsigned long recoverable(const bytes &filtered, const std::vector<char> &lost, const stored_rows &rows,
                          bool filters, unsigned long kept, std::size_t from = 0) {
  unsigned long count = 0;
  bool above = true;
  std::size_t at = 0;
  for (std::size_t y = 0; y < rows.stride.size(); ++y) {
    bool whole = true;
    for (std::size_t i = at; i < at + rows.stride[y] && whole; ++i) whole = lost[i] == 0;
    const unsigned int filter = std::uint8_t(filtered[at]);
    const bool ok = whole && (!filters || filter <= 1 || rows.first[y] != 0 || above);
    count += ok && y >= kept && at >= from ? 1 : 0;
    above = ok;
    at += rows.stride[y];
  }
  return count;
}

// Prints "direct ceiling bytes chunk block end" for ORIGINAL damaged by KIND: the rows
// from KEPT on recoverable in principle (recoverable() with the filters)
// when the bytes the damaged bits made are lost (direct), when copies of
// lost bytes are lost too (ceiling), the same without the filter rule
// (bytes), and the ceiling when every IDAT chunk that the damage touches
// is lost whole, as a check of its CRC shows no more (chunk), and that
// ceiling when no decoding starts again inside a block: a block header
// after the damage is needed (block), and of those the rows after the last
// byte the damage took, whose place the stream's end gives (end).
int ceiling(const std::string &kind, const std::string &original_name, unsigned long kept) {
  const bytes png = read(original_name);
  stored_image image;
  bytes copy = png;
  std::vector<file_range> ranges;
  if (!testkit::read_stored(png, &image) || damaged(kind, &copy, &ranges) != 0) return 1;
  // The stream, and for each of its bytes whether it was lost, alone or with
  // its chunk.
  bytes stream;
  std::vector<char> lost, chunk_lost;
  for (const idat_chunk &c : idats(png)) {
    bool whole = false;
    for (const file_range &r : ranges) whole = whole || (!r.cut && r.from < c.at + c.length + 12 && r.to > c.at);
    for (std::size_t k = 0; k < c.length; ++k) {
      const std::size_t at = c.at + 8 + k;
      bool gone = false;
      for (const file_range &r : ranges) gone = gone || (at >= r.from && at < r.to);
      stream += png[at];
      lost.push_back(gone);
      chunk_lost.push_back(gone || whole);
    }
  }
  const stored_rows rows = rows_of(image);
  std::size_t total = 0;
  for (std::size_t n : rows.stride) total += n;
  unsigned long counts[6] = {0, 0, 0, 0, 0, 0};
  for (int pass = 0; pass < 3; ++pass) {
    const std::vector<char> &mask = pass == 0 ? lost : chunk_lost;
    std::vector<std::size_t> before(mask.size() + 1, 0);
    for (std::size_t j = 0; j < mask.size(); ++j) before[j + 1] = before[j] + (mask[j] != 0 ? 1 : 0);
    traced t;
    tracer decoder(stream, before, pass == 2);
    if (!decoder.run(&t) || t.out.size() < total || !same_as_zlib(stream, t.out)) return 1;
    if (pass == 0) {
      counts[0] = recoverable(t.out, t.direct, rows, true, kept);
      counts[1] = recoverable(t.out, t.chain, rows, true, kept);
      counts[2] = recoverable(t.out, t.chain, rows, false, kept);
    } else {
      counts[pass + 2] = recoverable(t.out, t.chain, rows, true, kept);
    }
    if (pass == 2) {
      std::size_t end = 0;
      for (std::size_t i = 0; i < t.direct.size(); ++i)
        if (t.direct[i] != 0) end = i + 1;
      counts[5] = recoverable(t.out, t.chain, rows, true, kept, end);
    }
  }
  std::printf("%lu %lu %lu %lu %lu %lu\n", counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]);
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
  if (argc == 5 && std::strcmp(argv[1], "--ceiling") == 0) return ceiling(argv[2], argv[3], std::stoul(argv[4]));
  if (argc == 4) return damage(argv[1], argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s --generate FOLDER | KIND IN OUT | --compare ORIGINAL COPY KEPT | --ceiling KIND ORIGINAL KEPT\n", argv[0]);
  return 2;
}
