// SPDX-License-Identifier: MIT
// PNG format basics: chunk type codes, lengths and sizes, the signature,
// big-endian numbers, the chunk CRC, chunk type rules, Adam7 geometry and
// the zlib stream header.  Depends on nothing of chunkcure.
#ifndef CHUNKCURE_FORMAT_H
#define CHUNKCURE_FORMAT_H

#include <cstdint>

namespace chunkcure {

// Chunk types as 32-bit values, first letter most significant.
constexpr std::uint32_t type_code(const char (&name)[5]) {
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) code = (code << 8) | std::uint8_t(name[i]);
  return code;
}
constexpr std::uint32_t png_IHDR = type_code("IHDR");
constexpr std::uint32_t png_PLTE = type_code("PLTE");
constexpr std::uint32_t png_IDAT = type_code("IDAT");
constexpr std::uint32_t png_IEND = type_code("IEND");
constexpr std::uint32_t png_tRNS = type_code("tRNS");
constexpr std::uint32_t png_zTXt = type_code("zTXt");
constexpr std::uint32_t png_iCCP = type_code("iCCP");
constexpr std::uint32_t png_iTXt = type_code("iTXt");

// The animation's chunk types, first letter most significant.
constexpr std::uint32_t png_acTL = type_code("acTL");
constexpr std::uint32_t png_fcTL = type_code("fcTL");
constexpr std::uint32_t png_fdAT = type_code("fdAT");

// The third edition's colour chunks: coding-independent code points, the
// mastering display's colour volume, the content light levels.
constexpr std::uint32_t png_cICP = type_code("cICP");
constexpr std::uint32_t png_mDCV = type_code("mDCV");
constexpr std::uint32_t png_cLLI = type_code("cLLI");

// Bytes of the sequence number at the start of every fcTL and fdAT chunk.
constexpr std::uint32_t SEQUENCE_BYTES = 4;

// The eight bytes every PNG file starts with.
constexpr std::uint32_t PNG_SIGNATURE_BYTES = 8;
constexpr std::uint8_t PNG_SIGNATURE[PNG_SIGNATURE_BYTES] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

// Bytes of a chunk's frame: the length and type before its data, the CRC
// after them, and the whole frame.
constexpr std::uint32_t CHUNK_HEADER_BYTES = 8;
constexpr std::uint32_t CHUNK_CRC_BYTES = 4;
constexpr std::uint32_t CHUNK_FRAME_BYTES = CHUNK_HEADER_BYTES + CHUNK_CRC_BYTES;

// Big-endian 32-bit numbers, as PNG stores lengths, types and CRCs.
constexpr std::uint32_t be32(const std::uint8_t *b) {
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}
constexpr void put_be32(std::uint8_t *b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(v >> (24 - 8 * i));
}

// The type bits of chunk type codes: an ancillary chunk (first letter lower
// case) may be dropped; a safe-to-copy one (last letter lower case) stays
// true of an edited image.
constexpr bool ancillary(std::uint32_t type) { return (type & 0x20000000U) != 0; }
constexpr bool safe_to_copy(std::uint32_t type) { return (type & 0x20U) != 0; }

// The zlib stream header: CMF states the method (low four bits, 8 for
// deflate) and the window (high four bits, its log2 less 8); FLG keeps its
// top three bits, and its five check bits make CMF * 256 + FLG a multiple of
// 31: 31 rather than 0 where the top bits already make one, as zlib writes
// them.
constexpr std::uint8_t zlib_cmf(std::uint8_t cmf, int window_bits) {
  return std::uint8_t(((window_bits - 8) << 4) | (cmf & 0x0f));
}
constexpr std::uint8_t zlib_flg(std::uint8_t cmf, std::uint8_t flg) {
  const unsigned int top = flg & 0xe0U;
  return std::uint8_t(top + 31U - (cmf * 256U + top) % 31U);
}
// True for a header deflate can start with: method 8, a window of at most
// 32 KiB, no preset dictionary and right check bits.
constexpr bool zlib_header_valid(std::uint8_t cmf, std::uint8_t flg) {
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && (cmf * 256U + flg) % 31U == 0;
}

// True when a signature's second half, or the eight bytes of a signature,
// show the line-ending conversion of a text-mode transfer.
bool ascii_converted(std::uint32_t second);
bool text_mode_signature(const std::uint8_t *signature);

// The data length of IHDR: width, height and five one-byte fields.
constexpr std::uint32_t IHDR_LENGTH = 13;

// The largest chunk data length PNG allows.
constexpr std::uint32_t PNG_MAX_LENGTH = 0x7fffffffU;

// Adam7 interlacing: the columns and rows of pass 0 to 6 of an image of
// `width` by `height` pixels (0 when the pass is empty).
constexpr std::uint32_t adam7_columns(std::uint32_t width, unsigned int pass) {
  const unsigned int shift = pass <= 1 ? 3 : (7 - pass) >> 1;
  const unsigned int start = ((pass & 1) << (3 - ((pass + 1) >> 1))) & 7;
  return (width + (1U << shift) - 1 - start) >> shift;
}
constexpr std::uint32_t adam7_rows(std::uint32_t height, unsigned int pass) {
  const unsigned int shift = pass <= 2 ? 3 : (8 - pass) >> 1;
  const unsigned int start = ((~pass & 1) << (3 - (pass >> 1))) & 7;
  return (height + (1U << shift) - 1 - start) >> shift;
}

// CRC-32 of PNG chunks (reflected polynomial 0xEDB88320), kept as an
// uncomplemented running register.
extern const std::uint32_t (&crc_table)[256];
std::uint32_t crc_one_byte(std::uint32_t crc, int b);
std::uint32_t crc_init_4(std::uint32_t value);
// The CRC register advanced over n bytes, as n calls of crc_one_byte.
std::uint32_t crc_span(std::uint32_t crc, const std::uint8_t *bytes, std::uint32_t n);

// True when the four bytes of `c` are a chunk type PNG allows: letters, the
// third upper case.
bool chunk_type_valid(std::uint32_t c);
std::uint32_t get32(const std::uint8_t *buffer, unsigned int offset);

}  // namespace chunkcure

#endif
