// SPDX-License-Identifier: MIT
// Writes the animation benchmark's pair of files into a folder:
//   make_animation FOLDER
//
//   still.png     1600 x 1000 truecolour, IDAT chunks of 8192 bytes
//   animated.png  the same image as its default image, then 7 frames of
//                 other pixels (full size and smaller), each in fdAT chunks
//                 of 8192 bytes
//
// Both are made the same way on every run (fixed seeds, zlib at level 6):
// smooth gradients with noise, so that the streams compress as photographs
// do.  bench/animation.sh compares the cost per byte of checking them.
#include <cstdio>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using testkit::bytes;

// Filtered rows (filter type 0) of a width x height truecolour image.
bytes rows(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  bytes out;
  out.reserve(std::size_t(width * 3 + 1) * height);
  std::uint32_t s = seed;
  for (std::uint32_t y = 0; y < height; ++y) {
    out += '\0';
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint32_t c = 0; c < 3; ++c) {
        s = s * 1103515245u + 12345u;
        out += char((x * (c + 1) / 4 + y / 3 + seed * 17 + ((s >> 16) & 7)) & 0xff);
      }
  }
  return out;
}

// The stream cut into chunks of `size` bytes of `type`, each fdAT chunk
// with its sequence number first.
bytes chunks(const std::string &type, const bytes &stream, std::size_t size, std::uint32_t *seq) {
  bytes out;
  for (std::size_t at = 0; at < stream.size(); at += size) {
    const bytes piece = stream.substr(at, size);
    out += type == "fdAT" ? testkit::chunk(type, testkit::be32((*seq)++) + piece) : testkit::chunk(type, piece);
  }
  return out;
}

bytes fctl(std::uint32_t seq, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  return testkit::be32(seq) + testkit::be32(w) + testkit::be32(h) + testkit::be32(x) + testkit::be32(y) +
         bytes("\0\x01\0\x0a\0\0", 6);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::uint32_t W = 1600, H = 1000;
  const bytes head = testkit::signature() + testkit::ihdr(W, H, 8, 2);
  const bytes image = testkit::deflate(rows(W, H, 1), 6);
  std::uint32_t none = 0;
  testkit::write_file(dir + "/still.png", head + chunks("IDAT", image, 8192, &none) + testkit::iend());

  struct frame { std::uint32_t w, h, x, y; };
  const frame frames[] = {{W, H, 0, 0}, {W / 2, H / 2, W / 4, H / 4}, {W, H, 0, 0}, {W, H / 3, 0, H / 3},
                          {W / 3, H, W / 3, 0}, {W, H, 0, 0}, {W / 2, H / 2, 0, 0}};
  std::uint32_t seq = 0;
  bytes anim = head + testkit::chunk("acTL", testkit::be32(1 + 7) + testkit::be32(0));
  anim += testkit::chunk("fcTL", fctl(seq++, W, H, 0, 0)) + chunks("IDAT", image, 8192, &none);
  std::uint32_t seed = 2;
  for (const frame &f : frames) {
    anim += testkit::chunk("fcTL", fctl(seq++, f.w, f.h, f.x, f.y));
    anim += chunks("fdAT", testkit::deflate(rows(f.w, f.h, seed++), 6), 8192, &seq);
  }
  testkit::write_file(dir + "/animated.png", anim + testkit::iend());
  return 0;
}
