// SPDX-License-Identifier: MIT
// libFuzzer target: the lencure filter on one input, in process.
//
// Each input is filtered from a memory stream (fmemopen) into another
// (open_memstream), with a small iTXt limit so that inputs of a few
// kilobytes reach the buffer's growth and its bound.
//
// Checked on every run: no stream error is reported (memory streams do not
// fail); the output is never longer than the input; and the output is the
// input, possibly cut short, with nothing changed but the length fields of
// iTXt chunks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter.h"

namespace {

// Big enough for several doublings of the buffer, small enough to reach.
constexpr std::size_t FUZZ_ITXT_LIMIT = 8192;

[[noreturn]] void fail(const char *what, std::size_t in_size, std::size_t out_size) {
  std::fprintf(stderr, "fuzz_lencure: %s (input %zu bytes, output %zu bytes)\n", what, in_size,
               out_size);
  std::fflush(stderr);
  std::abort();
}

// True when byte `at` may differ between input and output: it lies in the
// length field of a chunk whose type field, in the input, reads "iTXt".
bool in_itxt_length(const std::uint8_t *in, std::size_t size, std::size_t at) {
  for (std::size_t start = at >= 3 ? at - 3 : 0; start <= at; ++start)
    if (start + 8 <= size && std::memcmp(in + start + 4, "iTXt", 4) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static char empty[1];
  std::FILE *in = fmemopen(size ? (void *)data : empty, size, "r");
  char *out_bytes = nullptr;
  std::size_t out_size = 0;
  std::FILE *out = open_memstream(&out_bytes, &out_size);
  if (in == nullptr || out == nullptr) fail("cannot open the memory streams", size, 0);

  lencure::filter_result r = lencure::filter(in, out, FUZZ_ITXT_LIMIT);
  std::fclose(in);
  std::fclose(out);

  if (r.read_error != 0 || r.write_error != 0) fail("a stream error was reported", size, out_size);
  if (out_size > size) fail("output is longer than the input", size, out_size);
  const std::uint8_t *o = reinterpret_cast<const std::uint8_t *>(out_bytes);
  bool changed = false;
  for (std::size_t i = 0; i < out_size; ++i) {
    if (o[i] != data[i] && !in_itxt_length(data, size, i))
      fail("output differs from the input outside an iTXt length field", size, out_size);
    changed = changed || o[i] != data[i];
  }
  // The status says "repaired" exactly when a length was changed.
  if (changed != ((r.findings & lencure::FOUND_REPAIRED) != 0))
    fail("the findings and the lengths changed disagree", size, out_size);
  std::free(out_bytes);
  return 0;
}
