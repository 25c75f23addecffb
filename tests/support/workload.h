// SPDX-License-Identifier: MIT
// Inputs that ask for much work from a few bytes: the cases the programs'
// work bounds are tested and measured on.
#ifndef WORKLOAD_H
#define WORKLOAD_H

#include <cstdint>
#include <string>

#include "testkit.h"

namespace workload {

typedef testkit::bytes bytes;

// A file of `chunks` small ancillary chunks, each holding 24 LFs of which
// 12 had a CR in front, and the same file after a text-mode transfer turned
// every CR LF into LF: each chunk then has 2,704,156 choices of CRs.
struct text_pair {
  bytes sound, damaged;
};
text_pair text_mode_chunks(unsigned int chunks);

// An 8-bit greyscale image `side` pixels square of zeros, in IDAT chunks
// of 64 KiB: its stream inflates to (side + 1) * side bytes.  The damage:
// none, the stream cut 64 bytes before its end (the chunk lengths and CRCs
// made right), or its Adler-32 wrong.
enum deep_damage : int { DEEP_SOUND = 0, DEEP_CUT = 1, DEEP_BAD_ADLER = 2 };
bytes deep_stream(std::uint32_t side, deep_damage damage);

// An image header of 32767 x 32767 RGBA over a few rows of data that end
// early: 218 bytes whose salvaged copy would be 4 GiB of fill.
bytes huge_fill();

}  // namespace workload

#endif
