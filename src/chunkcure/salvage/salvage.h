// SPDX-License-Identifier: MIT
// Salvage (--salvage): a new copy, written with libpng's writer, of what
// still decodes in a file whose exact read stopped.
#ifndef CHUNKCURE_SALVAGE_H
#define CHUNKCURE_SALVAGE_H

#include <sys/types.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include <png.h>

#include "records/records.h"
#include "salvage/resync.h"

namespace chunkcure {

// The salvage of one file: its limits, states and record.
constexpr unsigned int SALVAGE_KEEP_MAX = 64;  // ancillary chunks copied, at most
constexpr std::size_t SALVAGE_BLOCK = 4096;    // input bytes handed to libpng at once
constexpr int SALVAGE_RESYNC_TRIES = 16;  // IDAT candidates checked after damage
// Decoded rows held back before they are written, and left out when libpng
// refuses the data after them: it notices damage only some bytes later.
constexpr unsigned int SALVAGE_HOLD_ROWS = 2;

// The decoding again after damage inside the image data (salvage_recover.cpp).
constexpr std::size_t SALVAGE_REST_LIMIT = std::size_t(64) << 20;  // IDAT bytes searched
// IDAT bytes before the damage gathered to read the codes of the block the
// damage lies in, at most.
constexpr std::size_t SALVAGE_BLOCK_START_LIMIT = std::size_t(4) << 20;

// Why the decoding of a salvaged file ended (the SLV line's third field).
enum salvage_end_reason : int {
  SALVAGE_END_ALL = 0,    // every row was decoded; the damage lies after them
  SALVAGE_END_EOF = 1,    // the input ended inside the image data
  SALVAGE_END_CHUNK = 2,  // a damaged chunk header, or a chunk other than IDAT
  SALVAGE_END_DATA = 3    // libpng refused the image data (zlib or filter error)
};

// Where a kept chunk goes in the copy: where it was met in the input.
enum salvage_place : int { SALVAGE_BEFORE_PLTE = 0, SALVAGE_AFTER_PLTE = 1, SALVAGE_AFTER_IDAT = 2 };

// Where the input stands, for the walk over the chunks after the image data.
enum salvage_tail : int {
  SALVAGE_TAIL_LOST = 0,      // unknown: the chunk stream cannot be followed
  SALVAGE_TAIL_AT_CHUNK = 1,  // at a chunk header
  SALVAGE_TAIL_IN_CHUNK = 2,  // `unread` bytes of a chunk (data and CRC) follow
  SALVAGE_TAIL_PENDING = 3    // the header in `header` is the next chunk's
};

// Stretches of bytes decoded again that the stream's end does not place (a
// cut after the damage, or further damage after them), waiting for their
// place in the image (salvage_place.cpp): at most this many, and together
// at most the global record's salvage_held_limit bytes.
constexpr std::size_t SALVAGE_SEGMENTS = 16;

// How a waiting stretch was placed.
enum salvage_placement : int {
  SALVAGE_UNPLACED = 0,  // no place, or more than one, fits
  SALVAGE_CERTAIN = 1,   // exactly one place fits the bounds and the rows
  SALVAGE_LIKELY = 2     // --salvage=approximate: the fitting place nearest the estimate
};

// One waiting stretch: the bytes held (the last `held` of those decoded in
// step from one place of the data on), and where it was decoded from.
struct salvage_segment {
  std::uint8_t *value;  // with a known flag each, as the decoder gives them
  std::uint8_t *known;
  std::size_t held;
  std::uint64_t skipped;    // bytes decoded in step before those held
  std::uint64_t lead;       // bytes decoded out of step (over damage) before those
  std::uint64_t start_bit;  // bits of `rest` they were all decoded from
  std::uint64_t end_bit;
  bool whole;               // the bytes held are all those decoded from start_bit on
  salvage_placement placement;
  std::uint64_t at;  // once placed: the image's filtered offset of value[0]
  unsigned int fits;  // places that fit: 0, 1, or 2 for two or more
};

// Where a stretch of the IDAT data after the damage lies in the file.
struct salvage_piece {
  std::uint64_t rest_at;  // offset in `rest`
  off_t file_at;
};

// An intact ancillary chunk that the copy keeps.
struct salvage_keep {
  std::fpos_t data_pos;
  std::uint32_t length;
  std::uint32_t type;
  salvage_place place;
};

struct salvage {
  struct file *file;
  struct global *global;
  png_structp read_ptr;  // libpng's progressive reader of the input
  png_infop read_info;
  png_structp write_ptr;  // libpng's writer of the copy
  png_infop write_info;
  png_bytep fill;  // one row of fill pixels, as wide as the image
  png_bytep held;  // SALVAGE_HOLD_ROWS rows decoded and not yet written
  std::size_t row_bytes;  // of a row as wide as the image
  unsigned int held_first;  // slot of the oldest row held
  unsigned int held_count;
  std::uint64_t compressed;  // IDAT data bytes handed to the reader
  std::uint32_t rows_total;  // rows of the image; of its seven passes when interlaced
  std::uint32_t rows_decoded;  // rows libpng decoded
  std::uint32_t rows_kept;     // rows decoded and written
  std::uint32_t rows_filled;
  std::uint64_t fill_left;  // of the file's bound on fill bytes, once fill_started
  bool fill_started;
  bool fill_bounded;        // every row left fits in fill_left
  salvage_end_reason end;
  bool writing;  // the copy has been started
  bool plte_seen;
  std::uint8_t cmf;  // first byte of the IDAT stream, as served
  salvage_tail tail;
  std::uint64_t unread;    // with SALVAGE_TAIL_IN_CHUNK
  std::uint8_t header[8];  // the chunk header read last
  unsigned int keep_count;
  struct salvage_keep keep[SALVAGE_KEEP_MAX];
  char message[160];  // the libpng message that ended the decoding

  // After damage inside the image data.  The rows are counted as the SLV
  // and RCV lines give them: rows_kept decoded before the damage,
  // rows_recovered decoded again after it, rows_filled; the three add up to
  // rows_total.
  off_t resync_at;  // header of the first IDAT chunk not decoded directly; -1: none
  off_t idat_at;    // header of the IDAT chunk being decoded
  std::uint32_t rows_recovered;
  std::uint32_t resync_points;   // places where decoding started again
  std::uint64_t unknown_bytes;   // bytes decoded again whose value was lost
  std::uint8_t *rest;            // the IDAT data from resync_at on
  std::size_t rest_size;
  std::size_t rest_capacity;
  struct salvage_piece *pieces;  // where `rest` lies in the file
  std::size_t piece_count;
  std::size_t piece_capacity;
  // The bits of `rest` that may be damaged: the data of a chunk whose CRC
  // does not match, or the bytes after a damaged chunk header.
  struct resync_span *damaged;
  std::size_t damaged_count;
  std::size_t damaged_capacity;
  std::uint8_t *decoded;  // values and known flags of the bytes decoded again
  std::uint8_t *decoded_known;
  std::uint8_t *trial;  // the same for a trial start, and the row check's flags
  std::uint8_t *trial_known;
  std::uint8_t *row_flags;
  struct salvage_segment segments[SALVAGE_SEGMENTS];
  std::size_t segment_count;
  std::uint64_t waiting_bytes;  // held in segments
  bool waiting_full;            // a stretch was left out for the bound
  std::uint8_t *line;           // a filtered row gathered from the bytes decoded again
  std::uint8_t *line_known;
  // With --salvage=approximate the reader goes on over a chunk whose CRC
  // does not match: the rows it decodes from there on are written, but
  // counted as filled, not kept.
  bool unverified;
  std::uint32_t verified_rows;       // rows decoded before that chunk
  std::uint64_t verified_compressed;  // IDAT data bytes before it
  png_bytep prior;   // the row written last, unfiltered
  png_bytep row;     // a row being unfiltered
  // The last 32 KiB of filtered bytes decoded before the damage, from a
  // second inflater fed what the reader is fed: the history of the bytes
  // decoded again, where it reaches.
  z_stream history;
  bool history_open;
  bool history_failed;
  std::uint8_t *window;
  std::uint64_t filtered;  // filtered bytes the second inflater gave
  // The deflate block the damage lies in (salvage_resume.cpp): the second
  // inflater notes the stream bit of each block header it reaches, counted
  // from the first IDAT chunk's data; the gathering then begins with the
  // last one, so that a start found inside a damaged chunk can be checked
  // against the decoding from before the damage.
  off_t first_idat_at;          // header of the IDAT chunk the stream begins in
  bool block_seen;
  std::uint64_t block_stream_bit;  // the last block header the second inflater reached
  std::size_t rest_from;        // bytes of `rest` before the data at resync_at
  std::uint64_t block_bit;      // bit of `rest` where that header lies; ~0: not gathered
  std::jmp_buf jmpbuf;
  std::uint8_t block[SALVAGE_BLOCK];
};

// Writes a salvaged copy into the file's open output when --salvage is set
// and the exact read stopped; returns true when the copy was written (the
// file then has SALVAGED), false when the file was left as the exact read
// left it.
bool salvage_file(struct file *file);
void salvage_init(struct salvage *salvage, struct file *file);
void salvage_end(struct salvage *salvage);
bool salvage_run(struct salvage *salvage);

}  // namespace chunkcure

#endif
