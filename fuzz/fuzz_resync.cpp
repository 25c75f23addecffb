// SPDX-License-Identifier: MIT
// libFuzzer target for the deflate decoder that starts at any bit.
//
// The input is raw deflate data.  Where zlib inflates it to its end, the
// decoder started at bit 0 with an empty history must end there too, with
// the same bytes, all known.  Then the search for a new start runs from a
// bit the input's first byte picks, under a small budget; a start it finds
// must decode far (a full trial buffer) or to the end of a final block, and
// no decoding may write past its buffers (the sanitizers watch).
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "salvage/resync.h"

using namespace chunkcure;

namespace {

constexpr std::size_t LIMIT = 1 << 20;

// The buffers, made once: a megabyte each, too much to make and clear for
// every input.  The decoder's two are all zero at the start of every input
// (each run clears what it may have written), so that a run repeats from its
// input alone.
std::vector<std::uint8_t> value(LIMIT + RESYNC_SLACK), known(LIMIT + RESYNC_SLACK), expect(LIMIT);

// Clears the first n bytes of the decoder's buffers.
void clear_buffers(std::size_t n) {
  std::memset(value.data(), 0, n);
  std::memset(known.data(), 0, n);
}

// zlib's raw inflate of the data to its end into `expect`; the length, or -1
// when it does not end within the data and LIMIT bytes.
long zlib_inflate(const std::uint8_t *data, std::size_t size) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) return -1;
  z.next_in = const_cast<std::uint8_t *>(data);
  z.avail_in = uInt(size);
  z.next_out = expect.data();
  z.avail_out = uInt(LIMIT);
  const int rc = inflate(&z, Z_FINISH);
  const long length = long(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? length : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  resync_state state;

  const long expected = zlib_inflate(data, size);
  if (expected >= 0) {
    resync_output out = {value.data(), known.data(), 0, LIMIT, 0, 0, 0, true};
    resync_input in = {data, size, 0, nullptr, 0};
    std::uint64_t budget = ~std::uint64_t(0);
    resync_state_init(&state);
    if (resync_inflate(&state, &in, &out, &budget) != RESYNC_END) std::abort();
    if (out.length != std::size_t(expected) || out.unknown != 0) std::abort();
    if (std::memcmp(value.data(), expect.data(), out.length) != 0) std::abort();
    clear_buffers(out.length + RESYNC_SLACK);
  }

  if (size == 0) return 0;
  std::vector<std::uint8_t> flags(RESYNC_ACCEPT + 1);
  const resync_rows rows = {std::size_t(data[0] % 64), flags.data()};
  resync_output trial = {value.data(), known.data(), 0, RESYNC_ACCEPT, 0, 0, 0, false};
  resync_input in = {data, size, std::uint64_t(data[0]) % (8 * size), nullptr, 0};
  std::uint64_t budget = 64 * size + 4096;
  const bool found = resync_find(&in, 4, &rows, &trial, &state, &budget);
  clear_buffers(RESYNC_ACCEPT + RESYNC_SLACK);
  if (found) {
    const resync_span span = {in.bit + 8, in.bit + 64};
    resync_output out = {value.data(), known.data(), 0, RESYNC_WINDOW + 1024, 1024, 0, 0, false};
    resync_input again = {data, size, in.bit, &span, 1};
    resync_state_init(&state);
    budget = 64 * size + 4096;
    const resync_result r = resync_inflate(&state, &again, &out, &budget);
    if (r == RESYNC_INVALID && out.dropped + out.length < RESYNC_ACCEPT) std::abort();
    if (out.length > out.limit + RESYNC_SLACK) std::abort();
    clear_buffers(out.limit + RESYNC_SLACK);
  }
  return 0;
}
