// SPDX-License-Identifier: MIT
// What the chunkcure fuzz targets share: the input written to a file in a
// folder in memory, one run of one_file with given options, and the
// decoding of a written copy.
#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chunkcure.h"

namespace harness {

typedef std::vector<unsigned char> bytes;

// Once per process: the C library's stdout and stderr go to /dev/null
// (descriptor 2 stays open for libFuzzer and the sanitizers), a folder is
// made in /dev/shm (or TMPDIR) and removed at exit.  `name` heads the
// messages of fail().
void init(const char *name);

// The input file and the copy's name in that folder.
const char *in_path();
const char *out_path();

// Writes the bytes to the input file.
void write_input(const std::uint8_t *data, std::size_t size);

// The bytes of a file; none when it cannot be opened.
bytes file_bytes(const char *path);

// Starts the scrub generator from the state it had at init(), so that a run
// repeats from its input alone.
void restart_scrub();

// The fuzz targets' own bounds: small, so that every input is quick.
void small_bounds(struct chunkcure::global *global);

// Applies command-line options, given as the words a user would type (a
// null-ended list), through the command line's own option table; a word
// that is no valid option ends the process through fail().
void apply_options(struct chunkcure::global *global, const char *const *words);

// What one run gave: the status, and the copy when one was asked for.
struct outcome {
  std::uint32_t status;
  bytes copy;
};

// Runs one_file on the input file with the options `apply` sets, writing a
// copy when `with_output`.  The scrub generator starts from the same state
// on every run, so that a run repeats from its input alone.
outcome run(void (*apply)(struct chunkcure::global *, unsigned int), unsigned int options, bool with_output,
            const char *path = nullptr);

// Null when the copy decodes with libpng, every row of every pass and the
// chunks after them; else libpng's message.
const char *decode(const bytes &copy);

// True when the bytes begin with a PNG signature and an IHDR chunk whose CRC
// matches, so that a copy must keep that header.
bool header_whole(const std::uint8_t *data, std::size_t size);

// Ends the process with a line naming the target, the options and what went
// wrong: libFuzzer keeps the input.
[[noreturn]] void fail(unsigned int options, const char *what);

}  // namespace harness

#endif
