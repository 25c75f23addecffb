// SPDX-License-Identifier: MIT
// Animated PNG: the acTL, fcTL and fdAT chunks; and the trace of the colour
// chunks the same edition of PNG brought.  The record is what the
// file's chunk stream has said of its animation so far; the operations are
// the checks that chunk processing and the read callback make of it.
//
// A frame's image data (its fdAT chunks) is one zlib stream after each
// chunk's 4-byte sequence number.  It is recorded, checked and served as the
// IDAT stream is (the IDAT record's `prefix` is 4), except that it is never
// re-chunked, and its size and filter bytes are checked here, since libpng
// decodes only the default image.
#ifndef CHUNKCURE_ANIMATION_H
#define CHUNKCURE_ANIMATION_H

#include <cstdint>

namespace chunkcure {

struct file;
struct chunk;

// The animation's chunk types, first letter most significant.
constexpr std::uint32_t png_acTL = 0x6163544cU;
constexpr std::uint32_t png_fcTL = 0x6663544cU;
constexpr std::uint32_t png_fdAT = 0x66644154U;

// The third edition's colour chunks: coding-independent code points, the
// mastering display's colour volume, the content light levels.
constexpr std::uint32_t png_cICP = 0x63494350U;
constexpr std::uint32_t png_mDCV = 0x6d444356U;
constexpr std::uint32_t png_cLLI = 0x634c4c49U;

// Bytes of the sequence number at the start of every fcTL and fdAT chunk.
constexpr std::uint32_t SEQUENCE_BYTES = 4;

// The status bit of a wrong sequence number, frame count or frame layout:
// like a wrong length, a fault in how the chunk stream is framed.
constexpr std::uint32_t SEQUENCE_ERROR = 0x04;

struct animation {
  bool actl_seen;              // an acTL chunk before the image data
  std::uint32_t frames_stated;  // its frame count
  std::uint32_t frames_served;  // the frame count the copy's acTL states
  bool count_fix;              // the acTL about to be served gets frames_served
  std::uint32_t fctl_count;    // fcTL chunks met
  bool frame_open;             // an fcTL after the image data awaits its fdAT chunks
  bool frame_known;            // frame_width and frame_height hold the frame's size
  std::uint32_t frame_width;
  std::uint32_t frame_height;
  // An fcTL or fdAT chunk whose bad CRC was not explained by one flipped
  // bit: its sequence number may itself be damaged, so none is renumbered.
  bool crc_doubt;
  std::uint32_t serve_next;    // the sequence number the next fcTL or fdAT served gets
  std::uint32_t serve_stored;  // the stored sequence number being served
};

// True for acTL, fcTL and fdAT.
bool animation_type(std::uint32_t type);
void animation_init(struct animation *animation);
// A kept acTL or fcTL chunk, the chunk in use, is read and checked; the IEND
// chunk closes the checks.
void animation_chunk(struct file *file, std::uint32_t type);
// The first fdAT chunk of a frame is about to be recorded.
void frame_start(struct file *file);
// A frame's stream decoded: its size and the filter type of every row are
// checked against the frame's fcTL; the file stops when they do not fit.
void frame_check(struct file *file);
// The expected bytes of a frame's stream, or the largest value when no
// fcTL gave its size.
std::uint64_t frame_bytes(const struct file *file);
// A bad CRC of an animation chunk, `corrected` when a flipped data bit
// explains it: unless one flipped bit of the stored CRC does, the chunk's
// sequence number is in doubt.
void animation_bad_crc(struct file *file, std::uint32_t file_crc, bool corrected);
// At -vv, what a kept cICP, mDCV or cLLI chunk (the chunk in use) says.
void trace_colour_chunk(struct file *file, std::uint32_t type);
// The n bytes served next of an acTL, fcTL or fdAT chunk's data, from data
// byte `offset` of the output chunk: its sequence number (or frame count)
// is checked and, where that is certain, rewritten.
void sequence_span(struct file *file, struct chunk *chunk, std::uint8_t *bytes, std::uint32_t n,
                   std::uint32_t offset);

}  // namespace chunkcure

#endif
