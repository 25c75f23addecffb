// SPDX-License-Identifier: MIT
// Repairs of the damage the chunk reader meets: wrong lengths (the search
// for a chunk's real end), a missing end, single flipped bits and repeated
// IDAT chunks.  Each runs only once something is wrong, and gives the reader
// a verdict that the reader acts on.
#ifndef CHUNKCURE_REPAIR_H
#define CHUNKCURE_REPAIR_H

#include <cstdint>

#include "records/records.h"

namespace chunkcure {

enum search_result : int { SEARCH_FOUND = 1, SEARCH_INPUT_ENDED = 0, SEARCH_HEADER_CUT = 2 };
// A chunk end found by search_end: the data length, the CRC register over
// type and data, the stored CRC there and the header after it.
struct chunk_found {
  std::uint32_t length;
  std::uint32_t crc;
  std::uint32_t window;
  std::uint32_t next_length;
  std::uint32_t next_type;
};
// A single flipped bit that explains a chunk's bad CRC: the data byte and
// the bit (mask 0 when none is to be corrected).
struct bit_fix {
  std::uint32_t offset;
  std::uint8_t mask;
};
// How search_end ends without a find: SEARCH_STOPS stops the file as the
// plain resynchronisation does; the others return, SEARCH_BUDGETED also
// when the file's search budget is used up.  Both of those also want the
// header after a candidate end to fit in the file.
enum search_mode : int { SEARCH_STOPS = 0, SEARCH_RETURNS = 1, SEARCH_BUDGETED = 2 };
search_result search_end(struct file *file, search_mode mode, std::uint32_t limit, struct chunk_found *found);
void sync_trace(struct file *file);
// A chunk whose stored CRC does not match, and the header after it as read:
// true when its real end lies elsewhere (`found`, the file then has
// LENGTH_ERROR), false when its length stands (the input is back behind that
// header).
bool check_length(struct file *file, std::uint32_t next_length, std::uint32_t next_type,
                  struct chunk_found *found);
bool input_ended(struct file *file);
bool end_may_be_missing(struct file *file, std::uint32_t type);
// The file ends after its last whole chunk, the one being read at its
// length: an IEND chunk is to be made up.
void make_up_end(struct file *file);
bool drop_cut_chunk(struct file *file);
// The file ends inside the stored CRC of an IDAT chunk whose data are all
// there: the chunk is taken (the IDAT stream's own check must then pass),
// its CRC computed afresh, and an IEND is to be made up.
void cut_in_crc(struct file *file);
// The chunk being read has `length` data bytes, not its stated length:
// LENGTH_ERROR and an --errors line; `chunk_at` is the input offset of the
// chunk's first byte.
void length_corrected(struct file *file, std::uint32_t length, std::uint64_t chunk_at);
// The input offset of the first byte of the chunk being read (its length
// field).
std::uint64_t chunk_start(const struct file *file);
bool ihdr_length_proven(struct file *file);
// What crc_flip_search finds one flipped bit in: nothing, a data byte (the
// fix gives it), the stored CRC (the fix's offset is the bit), the type, or
// more than one place.
enum flip_place : int { FLIP_NONE, FLIP_DATA, FLIP_STORED, FLIP_TYPE, FLIP_SEVERAL };
flip_place crc_flip_search(std::uint32_t syndrome, std::uint32_t length, struct bit_fix *fix);
struct bit_fix find_bit_fix(struct file *file, std::uint32_t file_crc);
void attach_bit_fix(struct file *file, const struct bit_fix *fix);
void note_idat(struct file *file, std::uint32_t file_crc);
void drop_repeated_idat(struct file *file);
// At the end of IEND's CRC: bytes after it are left out of the copy, which
// the status and an --errors line say (where, how many, whether a second
// PNG image).  Leaves the input where it was.
void note_after_end(struct file *file);

}  // namespace chunkcure

#endif
