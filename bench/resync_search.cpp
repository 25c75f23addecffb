// SPDX-License-Identifier: MIT
// The cost of the search for a new deflate start (bench/resync_search):
//
//   resync_search [MiB]
//       searches MiB (default 1) of pseudo-random bytes, where no start
//       is found, from their first bit to their last, and a zlib stream of
//       a noisy image of about as many bytes, damaged by 4 KiB of zeros at
//       a third, from the damage on to the first start found; prints for
//       each the seconds, the seconds per MiB searched and the decoder steps
//       spent per byte.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "salvage/resync.h"

using namespace chunkcure;

namespace {

// Searches `data` from bit `from` on; prints one line.
void search(const char *label, const std::vector<std::uint8_t> &data, std::uint64_t from) {
  std::vector<std::uint8_t> value(RESYNC_ACCEPT + RESYNC_SLACK), known(value.size()), flags(RESYNC_ACCEPT);
  resync_output trial = {value.data(), known.data(), 0, RESYNC_ACCEPT, 0, 0, 0, false};
  resync_rows rows = {0, flags.data()};
  resync_state state;
  resync_input in = {data.data(), data.size(), from, nullptr, 0};
  const std::uint64_t start_budget = ~std::uint64_t(0) >> 1;
  std::uint64_t budget = start_budget;
  const auto t0 = std::chrono::steady_clock::now();
  const bool found = resync_find(&in, 4, &rows, &trial, &state, &budget);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double searched = double(in.bit - from) / 8 + (found ? 0 : 0);
  const double bytes = found ? searched : double(data.size()) - double(from) / 8;
  std::printf("%-8s %s at byte %.0f: %.3f s, %.3f s/MiB, %.1f steps/byte\n", label,
              found ? "found" : "none", double(in.bit) / 8, s, s / (bytes / 1048576.0),
              double(start_budget - budget) / bytes);
}

}  // namespace

int main(int argc, char **argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::size_t n = std::size_t(mib * 1048576.0);
  std::vector<std::uint8_t> random(n);
  std::uint32_t x = 12345;
  for (auto &b : random) {
    x = x * 1103515245U + 12345U;
    b = std::uint8_t(x >> 23);
  }
  search("random", random, 0);

  // Noisy rows of an 8-bit RGB image, filtered Sub, compressed as libpng
  // compresses by default.
  const std::size_t stride = 1 + 3 * 1024;
  std::vector<std::uint8_t> raw;
  for (std::size_t row = 0; raw.size() < 3 * n; ++row) {
    raw.push_back(1);
    for (std::size_t i = 1; i < stride; ++i) {
      x = x * 1103515245U + 12345U;
      raw.push_back(std::uint8_t(((x >> 28) & 3U) + (i % 3 == 0 ? 1 : 0)));
    }
  }
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<std::uint8_t> z(size);
  compress2(z.data(), &size, raw.data(), uLong(raw.size()), 6);
  z.resize(size);
  const std::size_t damage = z.size() / 3;
  for (std::size_t i = damage; i < damage + 4096 && i < z.size(); ++i) z[i] = 0;
  search("image", z, std::uint64_t(damage) * 8);
  return 0;
}
