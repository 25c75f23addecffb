// SPDX-License-Identifier: MIT
// IHDR validation and the uncompressed image size, as a counter.

#include "chunks/chunks.h"
#include "messages/messages.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// IHDR validation and the uncompressed image size.

namespace {

// Samples per pixel of each valid colour type and the bit depths it allows
// (bit d set: depth d allowed).
struct colour_row {
  int color_type;
  unsigned int samples;
  unsigned int depths;
};
const colour_row colour_table[] = {
    {0, 1, 0x10116},  // greyscale: 1, 2, 4, 8, 16
    {2, 3, 0x10100},  // truecolour: 8, 16
    {3, 1, 0x00116},  // palette: 1, 2, 4, 8
    {4, 2, 0x10100},  // greyscale with alpha: 8, 16
    {6, 4, 0x10100},  // truecolour with alpha: 8, 16
};

// Bytes of one filtered row of n pixels: floor((n * pixel_bits + 7) / 8) + 1.
int row_bytes(udigit result[3], std::uint32_t n, unsigned int pixel_bits) {
  udigit pixels[2];
  int digits = uarb_set(result, 7);
  int pixel_digits = uarb_set(pixels, n);
  digits = uarb_mult_digit(result, digits, pixels, pixel_digits, udigit(pixel_bits));
  digits = uarb_shift(result, digits, 3);
  return uarb_inc(result, digits, 1);
}

}  // namespace

unsigned int pixel_bits(const struct file *file) {
  for (const colour_row &r : colour_table)
    if (r.color_type == file->color_type) return file->bit_depth * r.samples;
  return 0;
}

void calc_image_size(struct file *file) {
  const colour_row *row = nullptr;
  for (const colour_row &r : colour_table)
    if (r.color_type == file->color_type) row = &r;
  if (row == nullptr) stop_invalid(file, "IHDR: colour type");

  unsigned int depth = file->bit_depth;
  if (depth > 16 || ((row->depths >> depth) & 1) == 0)
    stop_invalid(file, "IHDR: bit depth");
  unsigned int pixel_bits = depth * row->samples;

  if (file->width < 1 || file->width > PNG_MAX_LENGTH) stop_invalid(file, "IHDR: width");
  if (file->height < 1 || file->height > PNG_MAX_LENGTH) stop_invalid(file, "IHDR: height");
  if (file->compression_method != 0) stop_invalid(file, "IHDR: compression method");
  if (file->filter_method != 0) stop_invalid(file, "IHDR: filter method");

  udigit row_size[3];
  int row_digits;
  switch (file->interlace_method) {
    case 0:
      row_digits = row_bytes(row_size, file->width, pixel_bits);
      file->image_bytes.ndigits =
          uarb_mult32(file->image_bytes.digits, 0, row_size, row_digits, file->height);
      break;
    case 1: {
      int digits = 0;
      for (unsigned int pass = 0; pass < 7; ++pass) {
        std::uint32_t columns = adam7_columns(file->width, pass);
        if (columns == 0) continue;
        std::uint32_t rows = adam7_rows(file->height, pass);
        row_digits = row_bytes(row_size, columns, pixel_bits);
        digits = uarb_mult32(file->image_bytes.digits, digits, row_size, row_digits, rows);
      }
      file->image_bytes.ndigits = digits;
      break;
    }
    default:
      stop_invalid(file, "IHDR: interlace method");
  }
}

}  // namespace chunkcure
