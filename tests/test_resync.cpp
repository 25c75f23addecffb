// SPDX-License-Identifier: MIT
// The deflate decoder with unknown history, and the search for the bit where
// decoding can start again after damage.
//
// Whole streams from zlib must decode to what zlib made of them; streams
// built bit by bit (stored and fixed blocks, references into the lost
// window) and zlib's dynamic blocks must be found again after bytes before
// them were destroyed, with exactly the bytes that refer to the lost part
// unknown.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <random>

#include "salvage/resync.h"
#include "testkit.h"

using namespace chunkcure;
using testkit::bytes;

namespace {

// Packs bits low bit first, as deflate does; Huffman codes go high bit first.
struct bit_writer {
  bytes out;
  unsigned int bits = 0;
  void put(unsigned int value, unsigned int n) {
    for (unsigned int i = 0; i < n; ++i, ++bits) {
      if (bits % 8 == 0) out += '\0';
      out.back() = char(out.back() | char(((value >> i) & 1U) << (bits % 8)));
    }
  }
  void code(unsigned int code, unsigned int n) {
    for (unsigned int i = n; i-- > 0;) put((code >> i) & 1U, 1);
  }
  void align() { bits = (bits + 7) & ~7U; }
  // A fixed-code literal or length symbol.
  void fixed_symbol(unsigned int s) {
    if (s < 144) code(0x30 + s, 8);
    else if (s < 256) code(0x190 + s - 144, 9);
    else if (s < 280) code(s - 256, 7);
    else code(0xc0 + s - 280, 8);
  }
  // A stored block of `data`.
  void stored(const bytes &data, bool final) {
    put(final ? 1 : 0, 1);
    put(0, 2);
    align();
    put(unsigned(data.size()), 16);
    put(unsigned(~data.size()) & 0xffffU, 16);
    for (char c : data) put(std::uint8_t(c), 8);
  }
};

// Decoder output with buffers of its own.
struct output {
  std::vector<std::uint8_t> value, known;
  resync_output out;
  explicit output(std::size_t limit, bool history_known = false, std::size_t slide = 0)
      : value(limit + RESYNC_SLACK), known(limit + RESYNC_SLACK) {
    out = {value.data(), known.data(), 0, limit, slide, 0, 0, history_known};
  }
  bytes bytes_known() const {
    bytes b;
    for (std::size_t i = 0; i < out.length; ++i) b += known[i] ? char(value[i]) : '?';
    return b;
  }
};

resync_input input(const bytes &data, std::uint64_t bit = 0) {
  return {reinterpret_cast<const std::uint8_t *>(data.data()), data.size(), bit, nullptr, 0};
}

// Decodes `data` from `bit` to its end into `o`.
resync_result inflate_from(const bytes &data, std::uint64_t bit, output *o,
                           std::uint64_t *end_bit = nullptr) {
  resync_state state;
  resync_state_init(&state);
  resync_input in = input(data, bit);
  std::uint64_t budget = ~std::uint64_t(0);
  resync_result r = resync_inflate(&state, &in, &o->out, &budget);
  if (end_bit != nullptr) *end_bit = in.bit;
  return r;
}

// Bytes that compress as filtered image rows do: small differences, runs.
bytes image_like(std::size_t n, unsigned int seed) {
  std::mt19937 random(seed);
  bytes b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = char(i % 97 == 0 ? 1 : (random() % 7) * (random() % 3));
  return b;
}

TEST(Resync, WholeZlibStreamsDecodeAsZlibDecodesThem) {
  struct stream_case {
    const char *name;
    int level, strategy;
    std::size_t size;
  } cases[] = {
      {"stored", 0, 0, 150000},   {"fixed", 9, 4 /* Z_FIXED */, 90000},
      {"dynamic", 9, 0, 300000},  {"rle", 6, 3 /* Z_RLE */, 70000},
      {"huffman only", 6, 2, 50000}, {"empty", 9, 0, 0},
  };
  for (const stream_case &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes data = image_like(c.size, 7);
    const bytes z = testkit::deflate(data, c.level, 15, c.strategy);
    output o(c.size + 1, true);
    std::uint64_t end = 0;
    EXPECT_EQ(inflate_from(z, 16, &o, &end), RESYNC_END);
    EXPECT_EQ(o.bytes_known(), data);
    EXPECT_EQ(o.out.unknown, 0u);
    // The zlib check value follows the final block.
    resync_input in = input(z, end);
    EXPECT_TRUE(resync_ends_stream(&in, 4));
  }
}

TEST(Resync, InvalidAndCutDataEndWhereTheyFail) {
  // A reserved block type; a stored length pair that does not match.
  output o(100);
  EXPECT_EQ(inflate_from(bytes(1, '\x06'), 0, &o), RESYNC_INVALID);
  EXPECT_EQ(inflate_from(bytes("\x00\x05\x00\x00\x00", 5), 0, &o), RESYNC_INVALID);
  // A reference before the first byte when the history is known to be empty.
  bit_writer w;
  w.put(1, 1);
  w.put(1, 2);
  w.fixed_symbol(257);  // length 3
  w.code(0, 5);         // distance 1
  output empty(100, true);
  EXPECT_EQ(inflate_from(w.out, 0, &empty), RESYNC_INVALID);
  // A stream cut in its middle, and one whose output passes the limit.
  const bytes data = image_like(20000, 3);
  const bytes z = testkit::deflate(data, 9);
  output cut(30000, true);
  EXPECT_EQ(inflate_from(z.substr(0, z.size() / 2), 16, &cut), RESYNC_CUT);
  EXPECT_EQ(cut.bytes_known(), data.substr(0, cut.out.length));
  output full(5000, true);
  EXPECT_EQ(inflate_from(z, 16, &full), RESYNC_FULL);
  // With a slide the output runs on, keeping its last bytes.
  output sliding(RESYNC_WINDOW + 4096, true, 4096);
  EXPECT_EQ(inflate_from(z, 16, &sliding), RESYNC_END);
  EXPECT_EQ(sliding.out.dropped + sliding.out.length, data.size());
  EXPECT_EQ(sliding.bytes_known(), data.substr(std::size_t(sliding.out.dropped)));
  // The budget ends the decoding.
  resync_state state;
  resync_state_init(&state);
  resync_input in = input(z, 16);
  output o2(30000, true);
  std::uint64_t budget = 100;
  EXPECT_EQ(resync_inflate(&state, &in, &o2.out, &budget), RESYNC_BUDGET);
  EXPECT_EQ(budget, 0u);
}

// Finds the start from bit `from` of `data` and decodes on to the end.
struct found {
  bool ok;
  std::uint64_t bit;
  resync_result how;
  bytes decoded;
  std::uint64_t unknown;
};
found find_and_decode(const bytes &data, std::uint64_t from, std::size_t stride = 0) {
  std::vector<std::uint8_t> scratch(stride + 1);
  resync_rows rows = {stride, scratch.data()};
  output trial(RESYNC_ACCEPT);
  resync_state state;
  resync_input in = input(data, from);
  std::uint64_t budget = 1u << 30;
  found f{resync_find(&in, 4, &rows, &trial.out, &state, &budget), in.bit, RESYNC_INVALID, "", 0};
  if (!f.ok) return f;
  output o(1 << 22);
  f.how = inflate_from(data, f.bit, &o);
  f.decoded = o.bytes_known();
  f.unknown = o.out.unknown;
  return f;
}

TEST(Resync, AStoredBlockAfterTheDamageIsFound) {
  // Damage (bytes that decode to nothing valid), then a stored block that
  // ends the stream, then a check value.
  bit_writer w;
  w.put(0x1e, 5);  // an invalid block type after two bits
  for (int i = 0; i < 40; ++i) w.put(0xff, 8);
  const std::uint64_t start = w.bits;
  const bytes payload = image_like(3000, 5);
  w.stored(payload, true);
  const bytes data = w.out + bytes(4, 'A');
  const found f = find_and_decode(data, 0);
  ASSERT_TRUE(f.ok);
  // A stored block starts at any bit before its byte boundary.
  EXPECT_LE(f.bit, start);
  EXPECT_GT(f.bit + 8, start);
  EXPECT_EQ(f.how, RESYNC_END);
  EXPECT_EQ(f.decoded, payload);
}

TEST(Resync, FixedBlockReferringIntoTheLostWindowGivesUnknownBytes) {
  // A fixed block: literals, a copy from 20 bytes before its start (lost),
  // a copy of that copy, and literals copied again; known bytes stay known.
  bit_writer w;
  for (int i = 0; i < 30; ++i) w.put(0xff, 8);  // damage: a reserved block type at every bit
  const std::uint64_t start = w.bits;
  w.put(0, 1);
  w.put(1, 2);
  bytes expect;
  for (int i = 0; i < 10; ++i) {
    w.fixed_symbol(unsigned('a' + i));
    expect += char('a' + i);
  }
  w.fixed_symbol(257 + 5);  // length 8
  w.code(8, 5);             // distance 17..24: extra bits give 30
  w.put(30 - 17, 3);
  expect += bytes(8, '?');
  w.fixed_symbol(257);  // length 3
  w.code(3, 5);         // distance 4
  expect += "???";
  w.fixed_symbol(257 + 2);  // length 5
  w.code(8, 5);             // distance 17..24: extra bits give 21, the first literals
  w.put(21 - 17, 3);
  expect += expect.substr(expect.size() - 21, 5);
  w.fixed_symbol(256);
  // The trial needs a far run: a long stored block follows and ends it.
  const bytes tail = image_like(RESYNC_ACCEPT, 9);
  w.stored(tail, true);
  expect += tail;
  const found f = find_and_decode(w.out + "ADLR", 0);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.bit, start);
  EXPECT_EQ(f.how, RESYNC_END);
  EXPECT_EQ(f.decoded, expect);
  EXPECT_EQ(f.unknown, 11u);
}

// zlib's stream of `parts`, each flushed with `flush` after it.
bytes flushed_stream(const std::vector<bytes> &parts, int flush) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  bytes out(1 << 22, '\0');
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = uInt(out.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(parts[i].data()));
    z.avail_in = uInt(parts[i].size());
    EXPECT_NE(::deflate(&z, i + 1 == parts.size() ? Z_FINISH : flush), Z_STREAM_ERROR);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Resync, DynamicBlocksAreFoundAfterDamage) {
  const bytes a = image_like(60000, 1), b = image_like(200000, 2);
  // A full flush: nothing after it refers to what came before, so all that
  // follows the damage comes back exactly.
  {
    const bytes z = flushed_stream({a, b}, Z_FULL_FLUSH);
    bytes damaged = z;
    const std::size_t at = z.size() / 8;
    for (std::size_t i = at; i < at + 4096; ++i) damaged[i] = 0;
    const found f = find_and_decode(damaged, (at + 4096) * 8);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.how, RESYNC_END);
    ASSERT_GE(f.decoded.size(), b.size());
    EXPECT_EQ(f.decoded.substr(f.decoded.size() - b.size()), b);
    EXPECT_EQ(f.unknown, 0u);
  }
  // A block boundary in the middle of the data, history carried across it:
  // what follows is exact but for copies from the lost part (and copies of
  // those).
  {
    const bytes z = flushed_stream({a + b}, Z_NO_FLUSH);
    bytes damaged = z;
    const std::size_t at = z.size() / 3;
    for (std::size_t i = at; i < at + 64; ++i) damaged[i] = char(0xa5 ^ i);
    const found f = find_and_decode(damaged, (at + 64) * 8);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.how, RESYNC_END);
    const bytes whole = a + b;
    ASSERT_LT(f.decoded.size(), whole.size());
    const bytes original = whole.substr(whole.size() - f.decoded.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < f.decoded.size(); ++i)
      if (f.decoded[i] != '?' && f.decoded[i] != original[i]) ++differ;
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(f.unknown, 0u);
    EXPECT_LT(f.unknown, f.decoded.size());
  }
}

TEST(Resync, RowStructureRejectsStartsWhoseBytesCannotBeRows) {
  // Rows of stride 100 whose filter bytes are 0..4 fit; shifted bytes with
  // large values at every position do not.
  output o(1000);
  for (std::size_t i = 0; i < 1000; ++i) {
    o.value[i] = std::uint8_t(i % 100 == 37 ? i % 5 : 200);
    o.known[i] = 1;
  }
  o.out.length = 1000;
  std::vector<std::uint8_t> scratch(100);
  resync_rows rows = {100, scratch.data()};
  EXPECT_TRUE(resync_rows_fit(&o.out, &rows));
  o.value[537] = 9;
  EXPECT_FALSE(resync_rows_fit(&o.out, &rows));
  // An unknown byte there does not count against it.
  o.known[537] = 0;
  EXPECT_TRUE(resync_rows_fit(&o.out, &rows));
}

TEST(Resync, SearchOverRandomDataEndsWithinItsBudget) {
  // Nothing decodes far in random bytes: the search ends with no start, and
  // its work is bounded by the budget it was given.
  std::mt19937 random(11);
  bytes noise(50000, '\0');
  for (char &c : noise) c = char(random());
  std::vector<std::uint8_t> scratch(1001);
  resync_rows rows = {1001, scratch.data()};
  output trial(RESYNC_ACCEPT);
  resync_state state;
  resync_input in = input(noise);
  std::uint64_t budget = 64 * noise.size();
  EXPECT_FALSE(resync_find(&in, 4, &rows, &trial.out, &state, &budget));
}

// The state of decoding `data` from bit `bit` (a block header) up to byte
// `until`, where damage begins: the codes in use there.
resync_state codes_before(const bytes &data, std::uint64_t bit, std::size_t until) {
  resync_state state;
  resync_state_init(&state);
  resync_input in = {reinterpret_cast<const std::uint8_t *>(data.data()), until, bit, nullptr, 0};
  output o(1 << 22);
  std::uint64_t budget = ~std::uint64_t(0);
  EXPECT_EQ(resync_inflate(&state, &in, &o.out, &budget), RESYNC_CUT);
  EXPECT_EQ(state.block, RESYNC_CODES);
  return state;
}

// Decodes `data` from `bit` on in `state` (a block's codes) to its end.
bytes decode_in(const bytes &data, std::uint64_t bit, resync_state state, resync_result *how) {
  resync_input in = input(data, bit);
  output o(1 << 22);
  std::uint64_t budget = ~std::uint64_t(0);
  *how = resync_inflate(&state, &in, &o.out, &budget);
  return o.bytes_known();
}

// The merge over bits `from` to `to` of `data`, with the codes `state`.
bool merge(const bytes &data, const resync_state &state, std::uint64_t from, std::uint64_t to,
           std::uint64_t *join) {
  std::vector<std::uint8_t> map(2 * resync_merge_map(from, to));
  std::uint64_t budget = 1u << 30;
  const resync_input in = input(data);
  const std::uint64_t before = budget;
  const bool ok = resync_merge(&in, &state, from, to, 4, map.data(), join, &budget);
  // Linear: no more than a code for each bit of the range and of the
  // trunk's run to the end.
  EXPECT_LE(before - budget, to - from + 8 * data.size());
  return ok;
}

// Counts the known bytes of `decoded` that differ from the end of `whole`.
std::size_t differing(const bytes &decoded, const bytes &whole) {
  EXPECT_LE(decoded.size(), whole.size());
  if (decoded.size() > whole.size()) return decoded.size();
  const bytes original = whole.substr(whole.size() - decoded.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i)
    if (decoded[i] != '?' && decoded[i] != original[i]) ++n;
  return n;
}

TEST(Resync, DecodingTakesUpTheDamagedFixedBlocksCodesAfterTheDamage) {
  // One fixed block of literals and copies; 24 bytes in its middle
  // overwritten.  Every decoding begun in the damage falls into step with
  // the true one soon after it: the decoding from the bit where the last
  // one joined is exactly the original's, but for copies from before it.
  bit_writer w;
  w.put(1, 1);
  w.put(1, 2);
  std::mt19937 random(3);
  bytes whole;
  while (whole.size() < 6000) {
    if (whole.size() > 40 && random() % 4 == 0) {
      w.fixed_symbol(257 + 2);  // length 5
      w.code(9, 5);             // distance 25..32: 25
      w.put(0, 3);
      whole += whole.substr(whole.size() - 25, 5);
    } else {
      const unsigned int c = unsigned(random() % 200);
      w.fixed_symbol(c);
      whole += char(c);
    }
  }
  w.fixed_symbol(256);
  bytes data = w.out + "ADLR";
  const std::size_t damage = 300;
  for (std::size_t i = damage; i < damage + 24; ++i) data[i] = char(0x5a ^ (i * 13));
  const resync_state codes = codes_before(data, 0, damage);
  std::uint64_t join = 0;
  const std::uint64_t to = (damage + 24) * 8 + 48;
  ASSERT_TRUE(merge(data, codes, damage * 8, to, &join));
  EXPECT_GE(join, to);
  EXPECT_LT(join, to + 200);
  resync_result how;
  const bytes decoded = decode_in(data, join, codes, &how);
  EXPECT_EQ(how, RESYNC_END);
  EXPECT_GT(decoded.size(), 5000u);
  EXPECT_EQ(differing(decoded, whole), 0u);
  // Copies of 25 bytes back reach before the join only at its start, and
  // copies of those a little further.
  const auto unknown = std::count(decoded.begin(), decoded.end(), '?');
  EXPECT_GT(unknown, 0);
  EXPECT_LT(unknown, 200);
}

// The stream z with 64 bytes overwritten from a third of its length on
// (*damage, the first of them).
bytes overwritten_at_a_third(bytes z, std::size_t *damage) {
  *damage = z.size() / 3;
  for (std::size_t i = *damage; i < *damage + 64; ++i) z[i] = char(0xa5 ^ (i * 37));
  return z;
}

TEST(Resync, DecodingTakesUpTheDamagedDynamicBlocksCodesAfterTheDamage) {
  // zlib's one dynamic block (fewer symbols than its block holds), 64 bytes
  // overwritten at a third: the codes read before the damage decode the
  // rest of the block, exactly but for copies from the lost part.
  const bytes whole = image_like(14000, 4);
  std::size_t damage = 0;
  const bytes data = overwritten_at_a_third(flushed_stream({whole}, Z_NO_FLUSH), &damage);
  const resync_state codes = codes_before(data, 16, damage);
  std::uint64_t join = 0;
  const std::uint64_t to = (damage + 64) * 8 + 48;
  ASSERT_TRUE(merge(data, codes, damage * 8, to, &join));
  EXPECT_GE(join, to);
  resync_result how;
  const bytes decoded = decode_in(data, join, codes, &how);
  EXPECT_EQ(how, RESYNC_END);
  EXPECT_GT(decoded.size(), whole.size() / 2);
  EXPECT_EQ(differing(decoded, whole), 0u);
}

TEST(Resync, TheMergeFailsWithCodesNotTheBlocks) {
  // The same stream with the fixed codes, and with the codes of another
  // dynamic block: no decoding runs on to the end of the stream.
  const bytes whole = image_like(14000, 4);
  std::size_t damage = 0;
  const bytes data = overwritten_at_a_third(flushed_stream({whole}, Z_NO_FLUSH), &damage);
  resync_state fixed;
  resync_state_init(&fixed);
  bit_writer w;
  w.put(0, 1);
  w.put(1, 2);
  w.fixed_symbol(65);
  fixed = codes_before(w.out + "xxxxxxxx", 0, 1);
  const bytes other_z = flushed_stream({bytes(9000, 'q') + image_like(3000, 8)}, Z_NO_FLUSH);
  const resync_state other = codes_before(other_z, 16, other_z.size() / 2);
  std::uint64_t join = 0;
  const std::uint64_t to = (damage + 64) * 8 + 48;
  EXPECT_FALSE(merge(data, fixed, damage * 8, to, &join));
  EXPECT_FALSE(merge(data, other, damage * 8, to, &join));
  // A range that ends inside the damage is the caller's fault; one that
  // reaches past the data is refused.
  EXPECT_FALSE(merge(data, codes_before(data, 16, damage), damage * 8, data.size() * 8, &join));
}

}  // namespace
