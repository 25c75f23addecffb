// SPDX-License-Identifier: MIT
// Counters: unsigned numbers of 16-bit digits, for byte counts and image
// sizes that 32 bits cannot hold.
#include <cinttypes>

#include "records/records.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// Counters.  Digits are least significant first; every operation returns the
// normalised digit count of its result.

int uarb_set(uarb result, std::uint32_t val) {
  // Zero takes no digits and gives a count of 0; 65541 is stored as 5, 1 with a count of 2.
  int ndigits = 0;
  while (val > 0) {
    result[ndigits++] = udigit(val & 0xffff);
    val >>= 16;
  }
  return ndigits;
}

// All the digits are copied, but the count ends at the last nonzero one, so leading zeros are
// dropped.
int uarb_copy(uarb to, uarbc from, int idigits) {
  int d, odigits = 0;
  for (d = 0; d < idigits; ++d)
    if ((to[d] = from[d]) != 0) odigits = d + 1;
  return odigits;
}

// The sum is made in place and may be negative, which the sign of the count tells: 3 plus -5
// leaves the digit 0xfffe and returns -1.
int uarb_inc(uarb num, int in_digits, std::int32_t add) {
  std::int64_t carry = add;
  int out_digits = 0;
  while (out_digits < in_digits) {
    carry += num[out_digits];
    num[out_digits++] = udigit(carry & 0xffff);
    carry >>= 16;
  }
  // A carry of -1 is pure sign extension: it would go on giving 0xffff digits without end.
  while (carry != 0 && carry != -1) {
    num[out_digits++] = udigit(carry & 0xffff);
    carry >>= 16;
  }
  if (carry == 0) {
    while (out_digits > 0 && num[out_digits - 1] == 0) --out_digits;
    return out_digits;
  }
  // A negative sum: the digits hold its two's complement.
  while (out_digits > 1 && num[out_digits - 1] == 0xffff) --out_digits;
  return -out_digits;
}

int uarb_add32(uarb num, int in_digits, std::uint32_t add) {
  // With no digits in use, uarb_inc would leave digit 0 unwritten when the low half of `add` is
  // zero.
  if (in_digits <= 0) return uarb_set(num, add);
  // Added in halves, because a value above 0x7fffffff would turn negative as uarb_inc's signed
  // argument.
  in_digits = uarb_inc(num, in_digits, std::int32_t(add & 0xffff));
  if (add > 0xffff)
    in_digits = uarb_inc(num + 1, in_digits - 1, std::int32_t(add >> 16)) + 1;
  return in_digits;
}

// Adds num * val to acc. The carry just fits 32 bits: 0xffff * 0xffff + 0xffff + 0xffff is
// 0xffffffff.
int uarb_mult_digit(uarb acc, int a_digits, uarbc num, int n_digits, udigit val) {
  if (val > 0 && n_digits > 0) {
    std::uint32_t carry = 0;
    int out_digits = 0;
    while (out_digits < n_digits || carry > 0) {
      if (out_digits < a_digits) carry += acc[out_digits];
      if (out_digits < n_digits) carry += std::uint32_t(val) * num[out_digits];
      acc[out_digits++] = udigit(carry & 0xffff);
      carry >>= 16;
    }
    if (out_digits > a_digits) return out_digits;
  }
  return a_digits;
}

// acc must not overlap num, which the second pass reads again after the first has written acc.
int uarb_mult32(uarb acc, int a_digits, uarbc num, int n_digits, std::uint32_t val) {
  if (n_digits > 0 && val > 0) {
    a_digits = uarb_mult_digit(acc, a_digits, num, n_digits, udigit(val & 0xffff));
    val >>= 16;
    if (val > 0) {
      if (a_digits == 0) {  // still zero: the product starts at digit 1
        acc[0] = 0;
        a_digits = 1;
      }
      a_digits = uarb_mult_digit(acc + 1, a_digits - 1, num, n_digits, udigit(val)) + 1;
    }
  }
  return a_digits;
}

// right_shift may be 16 at most. Shifting 0x10000 by 1 empties the top digit, hands 0x8000 down
// and returns 1.
int uarb_shift(uarb inout, int ndigits, unsigned int right_shift) {
  int i = ndigits;
  udigit carry = 0;
  while (--i >= 0) {
    udigit temp = udigit((inout[i] >> right_shift) | carry);
    carry = udigit(inout[i] << (16 - right_shift));
    inout[i] = temp;
    if (i == ndigits - 1 && temp == 0) ndigits = i;
  }
  return ndigits;
}

// Both counts must be normalised: a leading zero digit would make a number compare as larger.
int uarb_cmp(uarbc a, int adigits, uarbc b, int bdigits) {
  if (adigits < bdigits) return -1;
  if (adigits > bdigits) return 1;
  while (adigits-- > 0) {
    if (a[adigits] < b[adigits]) return -1;
    if (a[adigits] > b[adigits]) return 1;
  }
  return 0;
}

void uarb_printx(uarbc num, int digits, std::FILE *out) {
  if (digits <= 0) return;
  while (digits > 1 && num[digits - 1] == 0) --digits;  // an all-zero number prints 0x0
  // Only the top digit goes unpadded: the digits 5, 1 print as 0x10005.
  std::fprintf(out, "0x%x", num[--digits]);
  while (digits > 0) std::fprintf(out, "%.4x", num[--digits]);
}

void uarb_print(uarbc num, int digits, std::FILE *out) {
  // Up to 32 bits print in decimal, an empty number as 0; longer ones in hexadecimal, which needs
  // no long division.
  if (digits <= 2) {
    std::uint32_t n = 0;
    if (digits > 0) n = num[0];
    if (digits > 1) n += std::uint32_t(num[1]) << 16;
    std::fprintf(out, "%" PRIu32, n);
  } else {
    uarb_printx(num, digits, out);
  }
}

}  // namespace chunkcure
