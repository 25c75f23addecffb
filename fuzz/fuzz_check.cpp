// SPDX-License-Identifier: MIT
// libFuzzer target: chunkcure's check and exact repairs, fast.
//
// The first input byte picks the run: its low three bits one of the option
// sets below, bit 3 whether a copy is written, bits 4 to 6 the largest IDAT
// chunk of --max (1 to 128 bytes); the rest is the file.  One
// run per input, on the fast paths only (fuzz_chunkcure compares them with
// the one-byte path).  Checked: nothing is salvaged without --salvage; a
// copy of a file read to its end decodes; a copy of a file that needed no
// repair is the file itself, unless the options ask for changes.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "harness.h"
#include "png_mutator.h"

using namespace chunkcure;

namespace {

// The option sets, as typed on the command line, and whether each asks for
// a copy other than the input.
struct option_set {
  const char *words[6];
  bool changes;
};
const option_set option_sets[] = {
    {{nullptr}, false},
    {{"--optimize", nullptr}, true},
    {{"--strip=crc", nullptr}, false},
    {{"--max=", nullptr}, true},  // the size from the control byte
    {{"-e", "-w", "-v", "-v", "-v", nullptr}, false},
    {{"--strip=all", nullptr}, true},
};
constexpr unsigned int SETS = sizeof option_sets / sizeof option_sets[0];

// The restoration of text-mode transfers gets a smaller budget still than
// the harness's: fuzz_textmode works it through, here a file that looks
// transferred only has to reach it and its end.
// Chunks of a few bytes cost a step of the serving loop for every byte,
// so a file of many kilobytes is far slower with --max=1 than with
// --max=128; each size is as likely.
void apply(struct global *g, unsigned int options) {
  g->text_work_base = 1 << 12;
  g->text_work_per_byte = 2;
  const option_set &set = option_sets[(options & 7) % SETS];
  char max[16];
  const char *words[2] = {max, nullptr};
  if (set.words[0] != nullptr && std::strcmp(set.words[0], "--max=") == 0) {
    std::snprintf(max, sizeof max, "--max=%u", 1U << ((options >> 4) & 7));
    harness::apply_options(g, words);
    return;
  }
  harness::apply_options(g, set.words);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  harness::init("fuzz_check");
  png_mutator::control_bytes = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned int options = data[0];
  const std::uint8_t *file = data + 1;
  const std::size_t file_size = size - 1;
  harness::write_input(file, file_size);
  const bool with_output = (options & 8) != 0;
  const harness::outcome o = harness::run(apply, options, with_output);

  if ((o.status & SALVAGED) != 0) harness::fail(options, "a copy was salvaged without --salvage");
  const bool read_whole = (o.status & (UNREADABLE | WRITE_ERROR | UNEXPECTED_ERROR)) == 0;
  if (!with_output || !read_whole) return 0;
  if (const char *why = harness::decode(o.copy)) {
    std::string what = "the written copy does not decode: ";
    harness::fail(options, (what + why).c_str());
  }
  if ((o.status & 0x0f) == 0 && !option_sets[(options & 7) % SETS].changes &&
      (o.copy.size() != file_size || !std::equal(o.copy.begin(), o.copy.end(), file)))
    harness::fail(options, "the copy differs from the input and no status bit says why");
  return 0;
}
