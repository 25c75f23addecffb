// SPDX-License-Identifier: MIT
// libFuzzer target: --salvage.
//
// The first input byte picks the options (bit 0 --errors, bits 1 and 2 a
// --strip level); the rest is the file, checked with --salvage and a copy.
// Checked: a copy is salvaged only without a write error; a salvaged copy,
// like the copy of a file read to its end, decodes; a salvaged copy keeps
// the input's image header when that header is stored whole.
#include <algorithm>

#include "harness.h"
#include "png_mutator.h"

using namespace chunkcure;

namespace {

void apply(struct global *g, unsigned int options) {
  static const char *const strip[4] = {"--strip=none", "--strip=crc", "--strip=unused", "--strip=all"};
  const char *words[4] = {"--salvage", strip[(options >> 1) & 3], nullptr, nullptr};
  if ((options & 1) != 0) words[2] = "-e";
  harness::apply_options(g, words);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  harness::init("fuzz_salvage");
  png_mutator::control_bytes = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned int options = data[0];
  const std::uint8_t *file = data + 1;
  const std::size_t file_size = size - 1;
  harness::write_input(file, file_size);
  const harness::outcome o = harness::run(apply, options, true);

  const bool salvaged = (o.status & SALVAGED) != 0;
  const bool read_whole = (o.status & (UNREADABLE | WRITE_ERROR | UNEXPECTED_ERROR)) == 0;
  if (salvaged && (o.status & WRITE_ERROR) != 0) harness::fail(options, "a copy was salvaged despite a write error");
  if (!salvaged && !read_whole) return 0;
  if (salvaged && harness::header_whole(file, file_size) &&
      (o.copy.size() < 29 || !std::equal(o.copy.begin() + 16, o.copy.begin() + 29, file + 16)))
    harness::fail(options, "the salvaged copy has another image header");
  if (const char *why = harness::decode(o.copy)) {
    std::string what = "the written copy does not decode: ";
    harness::fail(options, (what + why).c_str());
  }
  return 0;
}
