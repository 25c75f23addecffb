// SPDX-License-Identifier: MIT
// PNG format basics: the chunk CRC, chunk type codes and the zlib stream
// header.
#include <libdeflate.h>

#include "format/format.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// CRC-32 of PNG chunks (reflected polynomial 0xEDB88320), kept as an
// uncomplemented running register.

namespace {

constexpr std::uint32_t crc_entry(std::uint32_t n) {
  for (int k = 0; k < 8; ++k) n = (n & 1) ? 0xedb88320U ^ (n >> 1) : n >> 1;
  return n;
}

struct crc_values {
  std::uint32_t v[256];
  constexpr crc_values() : v() {
    for (std::uint32_t n = 0; n < 256; ++n) v[n] = crc_entry(n);
  }
};

constexpr crc_values crc_computed;
static_assert(crc_computed.v[1] == 0x77073096U && crc_computed.v[255] == 0x2d02ef8dU);

}  // namespace

const std::uint32_t (&crc_table)[256] = crc_computed.v;

std::uint32_t crc_one_byte(std::uint32_t crc, int b) {
  return crc_table[(crc ^ std::uint32_t(b)) & 0xff] ^ (crc >> 8);
}

std::uint32_t crc_init_4(std::uint32_t value) {
  std::uint32_t crc = 0xffffffffU;
  for (int shift = 24; shift >= 0; shift -= 8)
    crc = crc_one_byte(crc, int((value >> shift) & 0xff));
  return crc;
}

bool chunk_type_valid(std::uint32_t c) {
  // Bytes 1, 2 and 4 may be either case, byte 3 must be upper case: clear
  // bit 0x20 where it is free, then every byte must lie in 0x41..0x5a.
  c &= 0xdfdfffdfU;
  // A byte is below 0x41 when adding 0x3f does not reach bit 0x80 from a
  // value below 0x80, above 0x5a when adding 0x25 does.
  std::uint32_t high = c & 0x80808080U;
  std::uint32_t low7 = c & 0x7f7f7f7fU;
  std::uint32_t ge_41 = (low7 + 0x3f3f3f3fU) & 0x80808080U;
  std::uint32_t gt_5a = (low7 + 0x25252525U) & 0x80808080U;
  return (ge_41 & ~gt_5a & ~high) == 0x80808080U;
}

std::uint32_t get32(const std::uint8_t *buffer, unsigned int offset) {
  std::uint32_t v = 0;
  for (unsigned int i = 0; i < 4; ++i) v = (v << 8) | buffer[(offset + i) & 7];
  return v;
}

std::uint32_t crc_span(std::uint32_t crc, const std::uint8_t *bytes, std::uint32_t n) {
  // libdeflate's crc32 takes and gives the complemented register.
  return ~libdeflate_crc32(~crc, bytes, n);
}

// True when the signature's second half (CR LF ^Z LF) shows the line-ending
// conversion a text-mode transfer makes: a run of one to three CR and LF
// bytes other than CR LF itself, then the ^Z, then CR or LF again if a byte
// is left.
bool ascii_converted(std::uint32_t second) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(second >> (24 - 8 * i));
  int run = 0;
  while (run < 4 && (b[run] == 0x0d || b[run] == 0x0a)) ++run;
  if (run == 0 || run == 4 || b[run] != 0x1a || (b[0] == 0x0d && b[1] == 0x0a)) return false;
  return run == 3 || b[run + 1] == 0x0d || b[run + 1] == 0x0a;
}

bool text_mode_signature(const std::uint8_t *signature) {
  return signature[0] == 0x89 && signature[1] == 'P' && signature[2] == 'N' && signature[3] == 'G' &&
         ascii_converted((std::uint32_t(signature[4]) << 24) | (std::uint32_t(signature[5]) << 16) |
                         (std::uint32_t(signature[6]) << 8) | signature[7]);
}

}  // namespace chunkcure
