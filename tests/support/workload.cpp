// SPDX-License-Identifier: MIT
#include "workload.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace workload {

using testkit::crlf_to_lf;

namespace {

// Deflates `n` more of the zero bytes with the given flush.
bytes deflate_more(z_stream *z, std::uint64_t n, int flush) {
  static const std::vector<unsigned char> zeros(1 << 20, 0);
  std::vector<unsigned char> out(1 << 16);
  bytes stream;
  for (;;) {
    const std::uint64_t step = n < zeros.size() ? n : zeros.size();
    n -= step;
    z->next_in = const_cast<unsigned char *>(zeros.data());
    z->avail_in = uInt(step);
    const int f = n == 0 ? flush : Z_NO_FLUSH;
    do {
      z->next_out = out.data();
      z->avail_out = uInt(out.size());
      deflate(z, f);
      stream.append(reinterpret_cast<const char *>(out.data()), out.size() - z->avail_out);
    } while (z->avail_out == 0);
    if (n == 0) return stream;
  }
}

// The stream of `total` zero bytes at level 9, deflate's largest ratio,
// made quickly: after a full flush deflate forgets what came before, so
// every further megabyte of zeros compresses to the same bytes, which are
// repeated; the Adler-32 of zeros is (total mod 65521) << 16 | 1.
bytes deflate_zeros(std::uint64_t total) {
  const std::uint64_t unit = 1 << 20;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  bytes stream;
  if (total > 3 * unit) {
    stream = deflate_more(&z, unit, Z_FULL_FLUSH);
    const bytes repeat = deflate_more(&z, unit, Z_FULL_FLUSH);
    if (deflate_more(&z, unit, Z_FULL_FLUSH) != repeat) throw std::runtime_error("deflate_zeros");
    stream += repeat + repeat;
    total -= 3 * unit;
    for (; total > unit; total -= unit) stream += repeat;
  }
  stream += deflate_more(&z, total, Z_FINISH);
  deflateEnd(&z);
  return stream;
}

}  // namespace

text_pair text_mode_chunks(unsigned int chunks) {
  bytes data;
  for (int i = 0; i < 12; ++i) data += "\n\r\n";
  bytes png = testkit::signature() + testkit::ihdr(1, 1, 8, 0);
  for (unsigned int i = 0; i < chunks; ++i) png += testkit::chunk("prVt", data);
  png += testkit::chunk("IDAT", testkit::deflate(bytes(2, '\0'))) + testkit::iend();
  return {png, crlf_to_lf(png)};
}

bytes deep_stream(std::uint32_t side, deep_damage damage) {
  const std::uint64_t total = std::uint64_t(side + 1) * side;
  bytes stream = deflate_zeros(total);
  const std::uint32_t adler = std::uint32_t(total % 65521) << 16 | 1;
  stream.replace(stream.size() - 4, 4, testkit::be32(adler));
  if (damage == DEEP_CUT) stream.resize(stream.size() - 64);
  if (damage == DEEP_BAD_ADLER) stream[stream.size() - 1] = char(stream[stream.size() - 1] ^ 1);
  bytes png = testkit::signature() + testkit::ihdr(side, side, 8, 0);
  for (std::size_t at = 0; at < stream.size(); at += 65536)
    png += testkit::chunk("IDAT", stream.substr(at, 65536));
  return png + testkit::iend();
}

bytes huge_fill() {
  const std::uint32_t side = 32767;
  bytes rows;
  for (int y = 0; y < 2; ++y) rows += bytes(1, '\0') + bytes(std::size_t(side) * 4, '\x7f');
  bytes stream = testkit::deflate(rows);
  stream.resize(stream.size() - 4);  // no Adler-32: the data end early
  return testkit::signature() + testkit::ihdr(side, side, 8, 6) + testkit::chunk("IDAT", stream) +
         testkit::iend();
}

}  // namespace workload
