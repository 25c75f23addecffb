// SPDX-License-Identifier: MIT
// A structure-aware mutator for the chunkcure fuzz targets: inputs are
// mutated as PNG chunk streams, so that most of them get past the CRC
// checks into zlib, libpng and the repairs.
#ifndef PNG_MUTATOR_H
#define PNG_MUTATOR_H

#include <cstddef>
#include <cstdint>

namespace png_mutator {

// Bytes in front of the PNG file that the target reads as its options (0 or
// 1); set by the target's LLVMFuzzerInitialize.
extern std::size_t control_bytes;

// Mutates data[0, size) in place into at most max_size bytes and returns the
// new size; LLVMFuzzerCustomMutator of every target that links this file.
std::size_t mutate(std::uint8_t *data, std::size_t size, std::size_t max_size, unsigned int seed);

}  // namespace png_mutator

#endif
