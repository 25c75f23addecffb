// SPDX-License-Identifier: MIT
// libFuzzer target: the repair of text-mode transfers.
//
// The first input byte picks the transfer (bit 0: every CR LF made LF, else
// every LF made CR LF); the rest is the file.  The file is checked as it is,
// then as the transfer leaves it, with a copy, under a small work budget.
// Checked: a copy of the transferred file read to its end decodes, and when
// the file itself needed no repair that copy is the file byte for byte: a
// sound file's CRCs fit the CRs it lost, so a restoration that finds exactly
// one fitting choice has found them.
#include <algorithm>
#include <vector>

#include "harness.h"
#include "png_mutator.h"

using namespace chunkcure;

namespace {

void plain(struct global *, unsigned int) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  harness::init("fuzz_textmode");
  png_mutator::control_bytes = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 9) return 0;
  const unsigned int options = data[0] & 1;
  const std::uint8_t *file = data + 1;
  const std::size_t file_size = size - 1;
  harness::write_input(file, file_size);
  const std::uint32_t sound = harness::run(plain, options, false).status;

  std::vector<std::uint8_t> moved;
  moved.reserve(file_size * 2);
  for (std::size_t i = 0; i < file_size; ++i) {
    if (options == 1) {
      if (!(file[i] == '\r' && i + 1 < file_size && file[i + 1] == '\n')) moved.push_back(file[i]);
    } else {
      if (file[i] == '\n') moved.push_back('\r');
      moved.push_back(file[i]);
    }
  }
  harness::write_input(moved.data(), moved.size());
  const harness::outcome o = harness::run(plain, options, true);
  if ((o.status & (UNREADABLE | WRITE_ERROR | UNEXPECTED_ERROR)) != 0) return 0;
  if (const char *why = harness::decode(o.copy)) {
    std::string what = "the restored copy does not decode: ";
    harness::fail(options, (what + why).c_str());
  }
  if (sound == 0 && (o.copy.size() != file_size || !std::equal(o.copy.begin(), o.copy.end(), file)))
    harness::fail(options, "the copy of a sound file after a text-mode transfer is not the file");
  return 0;
}
