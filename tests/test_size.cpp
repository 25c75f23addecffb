// SPDX-License-Identifier: MIT
// Multi-digit counters and the IHDR check with the image size it gives.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chunkcure.h"
#include "stopkit.h"

using namespace chunkcure;

namespace {

using stopkit::stdout_of;
using stopkit::word;

// The expected results are worked out in this native type, independently of the digit routines.
// Its 128 bits equal the eight 16-bit digits of a num.
typedef unsigned __int128 u128;

const udigit FILL = 0xA5A5;  // marks digits an operation must not write

// A number in a roomy array: digits past the count hold FILL.
struct num {
  udigit d[8];
  int n;
};

// The count is the list's length as given, so {4, 0} makes a number of count 2 with a zero on top.
// The list must hold at most eight digits, the size of the array. The lowest digit comes first.
num digits(std::vector<udigit> ds) {
  num x;
  for (udigit &v : x.d) v = FILL;
  for (std::size_t i = 0; i < ds.size(); ++i) x.d[i] = ds[i];
  x.n = static_cast<int>(ds.size());
  return x;
}

// Splits off the low 16 bits until nothing is left, so the top digit is never zero: 0x10000 gives
// {0, 1} and count 2, while 0 gives count 0.
num of(u128 v) {
  std::vector<udigit> ds;
  for (; v != 0; v >>= 16) ds.push_back(static_cast<udigit>(v));
  return digits(ds);
}

// Undoes of() from the top digit down: {0, 1} gives 1, then (1 << 16) | 0 = 0x10000. A count of
// zero or less gives 0.
u128 value(const udigit *d, int n) {
  u128 v = 0;
  for (int i = n; i-- > 0;) v = (v << 16) | d[i];
  return v;
}

int count_of(u128 v) { return of(v).n; }

// printf has no conversion for 128 bits, so the two halves are printed one after the other. The
// low half is padded to 16 digits; without that, different values could give the same text.
std::string hex(u128 v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0x%llx%016llx", static_cast<unsigned long long>(v >> 64),
                static_cast<unsigned long long>(v));
  return buf;
}


// Shifts such as ONE << 64 need a 128-bit left operand; a plain int shifted that far is undefined.
const u128 ONE = 1;


}  // namespace

TEST(Uarb, SetWritesOnlyTheDigitsItCounts) {
  const struct {
    std::uint32_t v;
    int count;
  } cases[] = {{0, 0}, {1, 1}, {0xFFFF, 1}, {0x10000, 2}, {0x12345678, 2}, {0xFFFFFFFF, 2}};
  for (const auto &c : cases) {
    num x = digits({});
    EXPECT_EQ(uarb_set(x.d, c.v), c.count) << c.v;
    EXPECT_EQ(hex(value(x.d, c.count)), hex(c.v));
    // For 1 the count is 1, so digits 1 to 7 must still be FILL. Storing a zero high digit would
    // fail here although the value is right.
    for (int i = c.count; i < 8; ++i) EXPECT_EQ(x.d[i], FILL) << c.v << " digit " << i;
  }
}

// The returned count leaves out zero digits at the top, yet those digits are copied too: {0, 7, 0,
// 0} returns 2 with four digits written.
TEST(Uarb, CopyCopiesEveryDigitAndNormalisesTheCount) {
  const struct {
    std::vector<udigit> from;
    int count;
  } cases[] = {{{}, 0}, {{4, 0}, 1}, {{0, 0, 0}, 0}, {{1, 2, 3}, 3}, {{0, 7, 0, 0}, 2}};
  for (const auto &c : cases) {
    num from = digits(c.from);
    num to = digits({});
    EXPECT_EQ(uarb_copy(to.d, from.d, from.n), c.count);
    for (int i = 0; i < from.n; ++i) EXPECT_EQ(to.d[i], from.d[i]) << "digit " << i;
    EXPECT_EQ(to.d[from.n], FILL);
  }
}

// Some carries lengthen the number, as 0xFFFF + 1 goes from one digit to two, and some borrows
// shorten it, as 2^64 - 1 goes from five digits to four.
TEST(Uarb, IncAddsASignedValue) {
  const struct {
    u128 start;
    std::int32_t add;
    u128 sum;
  } cases[] = {
      {0, 0, 0},
      {0, 5, 5},
      {0, 0x7FFFFFFF, 0x7FFFFFFF},
      {0xFFFF, 1, 0x10000},
      {0xFFFFFFFF, 1, ONE << 32},
      {(ONE << 48) - 1, 0x7FFFFFFF, (ONE << 48) + 0x7FFFFFFE},
      {0x10000, -1, 0xFFFF},
      {5, -5, 0},
      {(ONE << 32) + 1, -2, 0xFFFFFFFF},
      {ONE << 64, -1, (ONE << 64) - 1},
  };
  for (const auto &c : cases) {
    num x = of(c.start);
    int n = uarb_inc(x.d, x.n, c.add);
    EXPECT_EQ(n, count_of(c.sum)) << hex(c.start) << " + " << c.add;
    EXPECT_EQ(hex(value(x.d, n)), hex(c.sum)) << hex(c.start) << " + " << c.add;
  }
  // A negative sum comes back in two's complement with a negated count.
  num x = of(3);
  // 3 - 5 is -2, which is 0xFFFE in one 16-bit digit; the count -1 stands for one digit and a
  // negative value.
  EXPECT_EQ(uarb_inc(x.d, x.n, -5), -1);
  EXPECT_EQ(x.d[0], 0xFFFE);
}

TEST(Uarb, Add32AddsAnUnsignedValue) {
  const struct {
    u128 start;
    std::uint32_t add;
  } cases[] = {
      {0, 0},           {0, 0x12345678},         {0xFFFF, 1},           {7, 0},
      {7, 0xFFFF0000},  {0xFFFF, 0x10001},       {5, 0xFFFFFFFB},       {0x10000, 0xFFFF0000},
      {0xFFFFFFFF, 1},  {(ONE << 48) - 1, 0xFFFFFFFF}, {0x100000005ull, 0}, {ONE << 70, 0xFFFFFFFF},
  };
  for (const auto &c : cases) {
    num x = of(c.start);
    int n = uarb_add32(x.d, x.n, c.add);
    u128 sum = c.start + c.add;
    EXPECT_EQ(n, count_of(sum)) << hex(c.start) << " + " << c.add;
    EXPECT_EQ(hex(value(x.d, n)), hex(sum)) << hex(c.start) << " + " << c.add;
  }
  // Adding to an empty number is uarb_set.
  num set = digits({}), add = digits({});
  EXPECT_EQ(uarb_add32(add.d, 0, 0x10002), uarb_set(set.d, 0x10002));
  // Compares the whole arrays: besides the digits 2 and 1, the six above them must agree, so
  // neither call may write further than the other.
  EXPECT_EQ(std::memcmp(add.d, set.d, sizeof add.d), 0);
}

// Accumulator digits above the count hold FILL and must not enter the sum, even where the number
// is the longer one. In the last case the result is (2^64 - 1) * 65536 = 2^80 - 2^16, five digits
// with a zero at the bottom.
TEST(Uarb, MultDigitAddsProductToAccumulator) {
  const struct {
    u128 acc;
    u128 number;
    udigit mult;
  } cases[] = {
      {0, 3, 7},
      {0, 0xFFFFFFFF, 0xFFFF},
      {1, 0xFFFFFFFF, 0xFFFF},
      {(ONE << 48) - 1, 1, 1},
      {(ONE << 32) + (2 << 16) + 1, 2, 2},
      {0xFFFF, (ONE << 48) - 1, 0xFFFF},
      {(ONE << 64) - 1, (ONE << 64) - 1, 0xFFFF},
  };
  for (const auto &c : cases) {
    num acc = of(c.acc), number = of(c.number);
    int n = uarb_mult_digit(acc.d, acc.n, number.d, number.n, c.mult);
    u128 expect = c.acc + c.number * c.mult;
    EXPECT_EQ(n, count_of(expect)) << hex(c.acc) << " + " << hex(c.number) << " * " << c.mult;
    EXPECT_EQ(hex(value(acc.d, n)), hex(expect)) << hex(c.acc) << " + " << hex(c.number) << " * " << c.mult;
  }
  // A zero multiplier or an empty number leaves the accumulator alone.
  const struct {
    std::vector<udigit> acc;
    u128 number;
    udigit mult;
  } unchanged[] = {{{}, 3, 0}, {{5}, 3, 0}, {{}, 0, 9}, {{1, 2}, 0, 9}};
  for (const auto &c : unchanged) {
    num acc = digits(c.acc), number = of(c.number), before = acc;
    EXPECT_EQ(uarb_mult_digit(acc.d, acc.n, number.d, number.n, c.mult), before.n);
    EXPECT_EQ(std::memcmp(acc.d, before.d, sizeof acc.d), 0);
  }
}

// The multipliers have a zero low half, a zero high half or both halves in use. 0xFFFF + 0x10001
// is 0x20000: the low half's sum carries into the very digit that the high half adds to.
TEST(Uarb, Mult32AddsProductToAccumulator) {
  const struct {
    u128 acc;
    u128 number;
    std::uint32_t mult;
  } cases[] = {
      {0, 3, 65536},
      {0, 3, 7},
      {7, 1, 0x10000},
      {0xFFFF, 1, 0x10001},
      {0, 0xFFFF, 0xFFFF0000},
      {ONE << 32, 0x10001, 0x10001},
      {0, 0x7FFFFFFF, 0x7FFFFFFF},
      {1, (ONE << 64) - 1, 0xFFFFFFFF},
      {(ONE << 64) - 1, (ONE << 16) - 1, 0xFFFFFFFF},
  };
  for (const auto &c : cases) {
    num acc = of(c.acc), number = of(c.number);
    int n = uarb_mult32(acc.d, acc.n, number.d, number.n, c.mult);
    u128 expect = c.acc + c.number * c.mult;
    EXPECT_EQ(n, count_of(expect)) << hex(c.acc) << " + " << hex(c.number) << " * " << c.mult;
    EXPECT_EQ(hex(value(acc.d, n)), hex(expect)) << hex(c.acc) << " + " << hex(c.number) << " * " << c.mult;
  }
  // 3 * 65536 into an empty accumulator: a zero low digit and count 2.
  num acc = digits({}), three = of(3);
  ASSERT_EQ(uarb_mult32(acc.d, 0, three.d, three.n, 65536), 2);
  // The FILL that stood here must have been replaced by a zero, although the multiplier's low half
  // contributes nothing.
  EXPECT_EQ(acc.d[0], 0);
  EXPECT_EQ(acc.d[1], 3);
  // Nothing to add: accumulator and count unchanged.
  num five = of(5), none = digits({});
  EXPECT_EQ(uarb_mult32(five.d, five.n, three.d, three.n, 0), 1);
  EXPECT_EQ(uarb_mult32(five.d, five.n, none.d, 0, 9), 1);
  EXPECT_EQ(five.d[0], 5);
  EXPECT_EQ(five.d[1], FILL);
}

// The shifts run from 1 to 15, less than one digit, and bits cross digit borders: 0x10000 >> 1 is
// 0x8000, one digit in place of two, and 7 >> 3 leaves count 0.
TEST(Uarb, ShiftDividesByPowerOfTwo) {
  const struct {
    u128 v;
    unsigned shift;
  } cases[] = {{7, 3},           {0x10000, 3},     {0x10000, 1},      {0xFFFF, 15}, {0x8000, 15},
               {0x7FFF, 15},     {ONE << 32, 15},  {0x123456789ABCull, 4}, {(ONE << 80) - 1, 3},
               {(ONE << 64) + 7, 1}};
  for (const auto &c : cases) {
    num x = of(c.v);
    int n = uarb_shift(x.d, x.n, c.shift);
    EXPECT_EQ(n, count_of(c.v >> c.shift)) << hex(c.v) << " >> " << c.shift;
    EXPECT_EQ(hex(value(x.d, n)), hex(c.v >> c.shift)) << hex(c.v) << " >> " << c.shift;
  }
}

// Letting the counts decide first works only for numbers without zero digits on top, as in this
// table. With equal counts the highest differing digit decides: {0xFFFF, 1} is below {0, 2}
// because 1 < 2.
TEST(Uarb, CmpOrdersByCountThenDigitsFromTheTop) {
  const struct {
    std::vector<udigit> a, b;
    int result;
  } cases[] = {
      {{0, 1}, {0xFFFF}, 1},
      {{0xFFFF}, {0, 1}, -1},
      {{}, {}, 0},
      {{}, {1}, -1},
      {{5, 0, 1}, {5, 0, 1}, 0},
      {{0xFFFF, 1}, {0, 2}, -1},
      {{1, 2, 3}, {2, 2, 3}, -1},
      {{2, 2, 3}, {1, 2, 3}, 1},
  };
  for (const auto &c : cases) {
    num a = digits(c.a), b = digits(c.b);
    EXPECT_EQ(uarb_cmp(a.d, a.n, b.d, b.n), c.result) << "counts " << a.n << ", " << b.n;
  }
}

// In hex the digits below the top one take four places: {0x00FF, 0x0A} gives 0xa00ff. Zero digits
// on top are skipped, but {0, 0, 0} still prints 0x0. An empty number prints nothing through
// uarb_printx and 0 through uarb_print.
TEST(Uarb, PrintDecimalUpToTwoDigitsElseHex) {
  const struct {
    bool printx;
    std::vector<udigit> d;
    const char *text;
  } cases[] = {
      {true, {5, 0, 1}, "0x100000005"},
      {true, {0, 0, 0}, "0x0"},
      {true, {}, ""},
      {true, {0xABCD, 1}, "0x1abcd"},
      {true, {0x00FF, 0x0A}, "0xa00ff"},
      {true, {7, 0, 0}, "0x7"},
      {true, {0x1234}, "0x1234"},
      {false, {}, "0"},
      {false, {5}, "5"},
      {false, {0, 1}, "65536"},
      {false, {0xFFFF, 0xFFFF}, "4294967295"},
      {false, {0, 0, 1}, "0x100000000"},
      {false, {0xBEEF, 0xDEAD, 0x0001, 0x0000, 0x0002}, "0x200000001deadbeef"},
  };
  for (const auto &c : cases) {
    num x = digits(c.d);
    std::string out = stdout_of([&] {
      if (c.printx)
        uarb_printx(x.d, x.n, stdout);
      else
        uarb_print(x.d, x.n, stdout);
    });
    EXPECT_EQ(out, c.text);
  }
}

// --- IHDR validation and image size ------------------------------------------

namespace {

struct ihdr {
  std::uint32_t width, height;
  int bit_depth, color_type;
  int compression, filter, interlace;
};

// Independent reckoning of the bytes an image needs, from the Adam7 pass table.
u128 image_size(const ihdr &h) {
  // Samples per pixel, indexed by PNG colour type. The zeros at 1 and 5 fill the places of types
  // that do not exist; a type above 6 must not be passed.
  const int samples[7] = {1, 0, 3, 1, 2, 0, 4};
  const u128 bits = static_cast<u128>(h.bit_depth * samples[h.color_type]);
  // Rounds the bits up to whole bytes and adds the filter byte: three 8-bit RGB pixels take 72
  // bits, so 9 bytes, and 10 with the filter.
  auto row = [&](u128 n) { return (n * bits + 7) / 8 + 1; };
  if (h.interlace == 0) return row(h.width) * h.height;
  const struct {
    unsigned x0, dx, y0, dy;
  } pass[7] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
               {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
  u128 total = 0;
  for (const auto &p : pass) {
    // Counts the columns from x0 on in steps of dx, rounded up. The comparison comes first because
    // the unsigned subtraction would wrap in a narrow image. At width 5 the second pass has (5 - 4
    // + 7) / 8 = 1 column.
    u128 cols = h.width > p.x0 ? (h.width - p.x0 + p.dx - 1) / p.dx : 0;
    u128 rows = h.height > p.y0 ? (h.height - p.y0 + p.dy - 1) / p.dy : 0;
    // An empty pass takes no bytes, while row(0) would still give a filter byte for each row.
    if (cols != 0 && rows != 0) total += row(cols) * rows;
  }
  return total;
}

// Holds a file record and the global record it points to. After size_setup f.global refers to this
// same object, so a copy would still point into the original.
struct size_rec {
  struct global g;
  struct file f;
};

void size_setup(size_rec &r, const ihdr &h) {
  std::memset(&r, 0, sizeof r);
  r.f.global = &r.g;
  r.f.file_name = "size test.png";
  r.f.type = png_IHDR;
  r.f.width = h.width;
  r.f.height = h.height;
  r.f.bit_depth = static_cast<std::uint8_t>(h.bit_depth);
  r.f.color_type = static_cast<std::uint8_t>(h.color_type);
  r.f.compression_method = static_cast<std::uint8_t>(h.compression);
  r.f.filter_method = static_cast<std::uint8_t>(h.filter);
  r.f.interlace_method = static_cast<std::uint8_t>(h.interlace);
  for (udigit &d : r.f.image_bytes.digits) d = FILL;
  // No calculation gives this count, so a test can tell a stored result from none.
  r.f.image_bytes.ndigits = -7;
}

// Runs calc_image_size with the file's jump point set: 0 when it returned,
// otherwise the jump value.
int run_calc(struct file *f) {
  // calc_image_size has to be called from this frame, since jumping to a frame that has returned
  // is undefined. The frame holds no object whose destructor the jump would skip.
  if (setjmp(f->jmpbuf) == 0) {
    calc_image_size(f);
    return 0;
  }
  // The result of setjmp may be compared but not portably stored, so the code is read from the
  // record.
  return f->stop_code;
}

const std::uint32_t MAX31 = 0x7FFFFFFF;

}  // namespace

TEST(ImageSize, ValidHeadersGiveTheExactByteCount) {
  const struct {
    ihdr h;
    u128 bytes;  // 0: only the independent reckoning
  } cases[] = {
      {{1, 1, 1, 0, 0, 0, 0}, 2},
      {{1, 1, 1, 0, 0, 0, 1}, 2},
      {{3, 2, 8, 2, 0, 0, 0}, 20},
      {{8, 8, 16, 6, 0, 0, 1}, 527},
      {{5, 3, 8, 0, 0, 0, 1}, 22},
      {{3, 65536, 8, 2, 0, 0, 0}, 655360},
      {{1, 3 * 65536, 2, 0, 0, 0, 0}, 0},
      {{1, 524288, 8, 0, 0, 0, 1}, 0},
      {{1, 524281, 8, 0, 0, 0, 1}, 0},
      {{7, 7, 4, 3, 0, 0, 1}, 0},
      {{33, 17, 16, 4, 0, 0, 1}, 0},
      {{1000, 1, 1, 0, 0, 0, 1}, 0},
      {{MAX31, 1, 1, 3, 0, 0, 0}, 0},
      {{MAX31, MAX31, 16, 6, 0, 0, 1}, 0},
      {{MAX31, MAX31, 1, 0, 0, 0, 1}, 0},
  };
  for (const auto &c : cases) {
    // A literal count, where given, also checks image_size itself in the next line; with 0 that
    // line compares the reckoning with itself.
    const u128 expect = c.bytes != 0 ? c.bytes : image_size(c.h);
    ASSERT_EQ(hex(image_size(c.h)), hex(expect));
    size_rec r;
    size_setup(r, c.h);
    int jumped = 0;
    std::string out = stdout_of([&] { jumped = run_calc(&r.f); });
    std::string what = std::to_string(c.h.width) + "x" + std::to_string(c.h.height) + " depth " +
                       std::to_string(c.h.bit_depth) + " type " + std::to_string(c.h.color_type) +
                       " interlace " + std::to_string(c.h.interlace);
    ASSERT_EQ(jumped, 0) << what << ": " << out;
    EXPECT_EQ(out, "") << what;
    ASSERT_GE(r.f.image_bytes.ndigits, 1) << what;
    ASSERT_LE(r.f.image_bytes.ndigits, 5) << what;
    EXPECT_EQ(r.f.image_bytes.ndigits, count_of(expect)) << what;
    EXPECT_EQ(hex(value(r.f.image_bytes.digits, r.f.image_bytes.ndigits)), hex(expect)) << what;
  }
}

TEST(ImageSize, LargestHeaderIsJustBelowTwoToThe65) {
  size_rec r;
  size_setup(r, {MAX31, MAX31, 16, 6, 0, 0, 0});
  ASSERT_EQ(run_calc(&r.f), 0);
  // A row is 8 * MAX31 bytes and a filter byte, which makes 2^65 - 2^35 + 2^31 + 7 in total. That
  // is over 2^64, hence the fifth digit.
  const u128 expect = (static_cast<u128>(MAX31) * 64 + 7) / 8 * MAX31 + MAX31;
  EXPECT_EQ(r.f.image_bytes.ndigits, 5);
  EXPECT_EQ(hex(value(r.f.image_bytes.digits, 5)), hex(expect));
  EXPECT_TRUE(expect < (ONE << 65));
}

// Headers with several bad fields fix the order of the checks: colour type, bit depth, width,
// height, compression, filter, interlace. The allowed depths depend on the colour type: 4 bits are
// refused for type 2 here, but pass for type 3 in the valid headers.
TEST(ImageSize, FirstInvalidFieldStopsWithItsMessage) {
  const struct {
    ihdr h;
    const char *message;  // as the ERR line shows it
  } cases[] = {
      {{1, 1, 8, 1, 0, 0, 0}, "IHDR:_colour_type"},
      {{1, 1, 8, 5, 0, 0, 0}, "IHDR:_colour_type"},
      {{1, 1, 8, 7, 0, 0, 0}, "IHDR:_colour_type"},
      {{1, 1, 8, 255, 0, 0, 0}, "IHDR:_colour_type"},
      {{0, 0, 3, 7, 1, 1, 2}, "IHDR:_colour_type"},
      {{1, 1, 4, 2, 0, 0, 0}, "IHDR:_bit_depth"},
      {{1, 1, 16, 3, 0, 0, 0}, "IHDR:_bit_depth"},
      {{1, 1, 3, 0, 0, 0, 0}, "IHDR:_bit_depth"},
      {{1, 1, 0, 0, 0, 0, 0}, "IHDR:_bit_depth"},
      {{1, 1, 1, 4, 0, 0, 0}, "IHDR:_bit_depth"},
      {{1, 1, 2, 6, 0, 0, 0}, "IHDR:_bit_depth"},
      {{0, 0, 3, 0, 1, 1, 2}, "IHDR:_bit_depth"},
      {{0, 1, 8, 0, 0, 0, 0}, "IHDR:_width"},
      {{0x80000000u, 1, 8, 0, 0, 0, 0}, "IHDR:_width"},
      {{0xFFFFFFFFu, 1, 8, 0, 0, 0, 0}, "IHDR:_width"},
      {{0, 0, 8, 0, 1, 1, 2}, "IHDR:_width"},
      {{1, 0, 8, 0, 0, 0, 0}, "IHDR:_height"},
      {{1, 0x80000000u, 8, 0, 0, 0, 0}, "IHDR:_height"},
      {{1, 0, 8, 0, 1, 1, 2}, "IHDR:_height"},
      {{1, 1, 8, 0, 1, 0, 0}, "IHDR:_compression_method"},
      {{1, 1, 8, 0, 1, 1, 2}, "IHDR:_compression_method"},
      {{1, 1, 8, 0, 0, 1, 0}, "IHDR:_filter_method"},
      {{1, 1, 8, 0, 0, 1, 2}, "IHDR:_filter_method"},
      {{1, 1, 8, 0, 0, 0, 2}, "IHDR:_interlace_method"},
      {{MAX31, MAX31, 16, 6, 0, 0, 255}, "IHDR:_interlace_method"},
  };
  const std::string errno_fields = word(0) + " " + word(0) + " ";
  for (const auto &c : cases) {
    size_rec r;
    size_setup(r, c.h);
    int jumped = 0;
    std::string out = stdout_of([&] { jumped = run_calc(&r.f); });
    EXPECT_EQ(jumped, INVALID_CODE) << c.message;
    // The whole output is compared, so a second message would fail too. The file name keeps its
    // space, while the message has underscores.
    EXPECT_EQ(out, "IHDR ERR 00 invalid " + errno_fields + c.message + " size test.png\n");
    EXPECT_EQ(r.f.status_code, UNREADABLE);
    EXPECT_EQ(r.f.image_bytes.ndigits, -7) << c.message << ": nothing is stored";
    EXPECT_EQ(r.f.image_bytes.digits[0], FILL) << c.message;
  }
}
