// SPDX-License-Identifier: MIT
// --salvage after damage inside the image data: the rows after the damage
// come back where deflate decoding can start anew.
//
// Each image's filtered rows are compressed in parts, with the deflate
// settings and the flush between parts chosen, so that the block after the
// damage is stored, fixed or dynamic, refers back into what the damage lost
// or not, and its rows' filters chain to lost rows or not.  The damage is
// placed in the first part's data; every row of the copy must then be the
// original's or fill, the RCV line must count them, and exactly the rows the
// case allows must come back.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <random>
#include <set>

#include "chunkcure.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::bytes;
using testkit::run;
using testkit::stored_image;

namespace {

const std::string prog = CHUNKCURE_BIN;

// Rows of one part: `count` rows, each with the filter given by `filter`
// (a string, one per row, the last repeated), of random bytes, or copies of
// the rows `repeat` rows before when that is not 0.
struct part {
  std::uint32_t count;
  int level, strategy;
  int flush;  // after the part: Z_FULL_FLUSH (nothing refers across), Z_SYNC_FLUSH
  std::string filters;
  std::uint32_t repeat;
  unsigned int alphabet = 256;  // of the random bytes
  bytes head = bytes();         // the first bytes after the filter byte of the part's first row
};

struct fixture {
  bytes png;
  std::vector<std::size_t> part_end;  // compressed offset of each part's end
  std::vector<std::uint32_t> part_rows;  // first row of each part
  std::size_t chunk_size;
  bytes stream;  // the IDAT stream
};

// The filtered rows' sizes (filter byte included) in stored order.
std::vector<std::size_t> row_sizes(std::uint32_t width, std::uint32_t height, bool interlaced) {
  stored_image image;
  image.width = width;
  image.height = height;
  image.interlace = interlaced ? 1 : 0;
  std::vector<std::size_t> sizes;
  for (std::uint32_t pixels : testkit::stored_row_widths(image))
    sizes.push_back(1 + testkit::stored_row_bytes(image, pixels));
  return sizes;
}

// The first stored row of each Adam7 pass of a width x height image, and
// the row count as the last entry.
std::vector<std::uint32_t> pass_starts(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint32_t> starts;
  std::uint32_t row = 0;
  for (unsigned int p = 0; p < 7; ++p) {
    starts.push_back(row);
    if (testkit::pass_columns(width, p) != 0) row += testkit::pass_rows(height, p);
  }
  starts.push_back(row);
  return starts;
}

// A grey 8-bit image made of the parts, its IDAT stream in chunks of
// `chunk_size` bytes.
fixture make(std::uint32_t width, std::uint32_t height, bool interlaced,
             const std::vector<part> &parts, std::size_t chunk_size = 1000) {
  const std::vector<std::size_t> sizes = row_sizes(width, height, interlaced);
  std::mt19937 random(width * 7 + height);
  std::vector<bytes> rows;
  fixture f;
  f.chunk_size = chunk_size;
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 6), Z_OK);
  bytes stream(1 << 22, '\0');
  z.next_out = reinterpret_cast<Bytef *>(stream.data());
  z.avail_out = uInt(stream.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const part &pt = parts[p];
    f.part_rows.push_back(std::uint32_t(rows.size()));
    EXPECT_EQ(deflateParams(&z, pt.level, pt.strategy), Z_OK);
    bytes data;
    for (std::uint32_t i = 0; i < pt.count; ++i) {
      const std::size_t r = rows.size();
      bytes row(sizes.at(r), '\0');
      if (pt.repeat != 0) {
        row = rows[r - pt.repeat];
      } else {
        for (std::size_t k = 1; k < row.size(); ++k) row[k] = char(random() % pt.alphabet);
      }
      if (i == 0) row.replace(1, pt.head.size(), pt.head);
      row[0] = char(pt.filters[std::min<std::size_t>(i, pt.filters.size() - 1)] - '0');
      rows.push_back(row);
      data += row;
    }
    z.next_in = reinterpret_cast<Bytef *>(data.data());
    z.avail_in = uInt(data.size());
    EXPECT_NE(::deflate(&z, p + 1 == parts.size() ? Z_FINISH : pt.flush), Z_STREAM_ERROR);
    f.part_end.push_back(z.total_out);
  }
  EXPECT_EQ(rows.size(), sizes.size());
  stream.resize(z.total_out);
  deflateEnd(&z);
  f.stream = stream;
  f.png = testkit::signature() + testkit::ihdr(width, height, 8, 0, interlaced ? 1 : 0);
  for (std::size_t at = 0; at < stream.size(); at += chunk_size)
    f.png += testkit::chunk("IDAT", stream.substr(at, chunk_size));
  f.png += testkit::iend();
  return f;
}

// The file offset of byte `at` of the IDAT stream.
std::size_t file_offset(const fixture &f, std::size_t at) {
  return 8 + 25 + (at / f.chunk_size) * (f.chunk_size + 12) + 8 + at % f.chunk_size;
}

// Overwrites 64 bytes of the IDAT stream from offset `at`.
void overwrite(fixture *f, std::size_t at) {
  for (std::size_t i = 0; i < 64; ++i) f->png[file_offset(*f, at + i)] = char(0xa5 ^ (i * 37));
}

struct result {
  testkit::run_result run;
  std::vector<std::string> slv, rcv;
  std::set<std::uint32_t> recovered;  // rows after those kept that are the original's
  bool rows_ok;                       // every row is the original's or fill
};

std::vector<std::string> line(const std::string &out, const char *reason) {
  for (const std::string &l : testkit::lines(out)) {
    std::vector<std::string> fields = testkit::fields(l);
    if (fields.size() > 1 && fields[1] == reason) return fields;
  }
  return {};
}

bool says(const result &r, const std::string &text) { return r.run.err.find(text) != std::string::npos; }

result salvage(const bytes &original, const bytes &damaged, const std::string &option = "--salvage",
               stored_image *copy = nullptr) {
  testkit::temp_dir d;
  const std::string in = d.write("in.png", damaged), out = d.file("out.png");
  result r;
  r.run = run(prog, {"-e", option, "--out=" + out, in});
  r.slv = line(r.run.out, "SLV");
  r.rcv = line(r.run.out, "RCV");
  r.rows_ok = false;
  stored_image want, got;
  if (r.slv.size() != 8 || !testkit::file_exists(out) || !testkit::read_stored(original, &want) ||
      !testkit::read_stored(testkit::read_file(out), &got) || got.rows.size() != want.rows.size())
    return r;
  const std::uint32_t kept = std::uint32_t(std::stoul(r.slv[3]));
  r.rows_ok = true;
  for (std::uint32_t y = 0; y < got.rows.size(); ++y) {
    const bool same = got.rows[y] == want.rows[y];
    if (y < kept) {
      r.rows_ok = r.rows_ok && same;
    } else if (same) {
      r.recovered.insert(y);
    } else {
      r.rows_ok = r.rows_ok && got.rows[y] == bytes(got.rows[y].size(), '\0');
    }
  }
  if (copy != nullptr) *copy = got;
  return r;
}

std::set<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::set<std::uint32_t> s;
  for (std::uint32_t y = from; y < to; ++y) s.insert(y);
  return s;
}

// 60 rows of random bytes: one block (fewer than zlib's 16 Ki symbols), so
// no block starts after the damage placed in it.
const part first_part = {60, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0};

TEST(SalvageResync, RowsAfterTheDamageComeBackFromTheNextBlock) {
  struct resync_case {
    const char *name;
    std::vector<part> parts;
    std::uint32_t height;
    std::set<std::uint32_t> expect;  // rows recovered
    bool unknown;                    // bytes of unknown value decoded again
  } cases[] = {
      {"stored block", {first_part, {100, 0, Z_DEFAULT_STRATEGY, 0, "0", 0}}, 160, range(60, 160), false},
      {"fixed block", {first_part, {100, 6, Z_FIXED, 0, "0", 0}}, 160, range(60, 160), false},
      {"dynamic block", {first_part, {100, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}}, 160, range(60, 160), false},
      // More than a trial's 32 KiB after the damage.
      {"dynamic, long", {first_part, {400, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}}, 460, range(60, 460), false},
      // Filters: Up needs the row above, lost; None starts anew; Up, Paeth,
      // Sub and Average after it chain to rows that came back.
      {"filter chain", {first_part, {100, 6, Z_DEFAULT_STRATEGY, 0, "2201423", 0}}, 160, range(62, 160), false},
      // The rows after the flush copy the last rows before it, which the
      // damage lost, so they stay unknown; the rows after them come back.
      {"copies from the lost part",
       {{60, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, "0", 0}, {5, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, "0", 10},
        {95, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}},
       160, range(65, 160), true},
      // The rows after the flush copy rows decoded before the damage: those
      // give the lost window's bytes, and the copies come back too.
      {"copies from rows kept",
       {{60, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, "0", 0}, {5, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, "0", 60},
        {95, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}},
       160, range(60, 160), false},
  };
  for (const resync_case &c : cases) {
    SCOPED_TRACE(c.name);
    fixture f = make(200, c.height, false, c.parts);
    const bytes original = f.png;
    overwrite(&f, f.part_end[0] / 2);
    const result r = salvage(original, f.png);
    ASSERT_EQ(r.slv.size(), 8u) << r.run.out << r.run.err;
    ASSERT_EQ(r.rcv.size(), 8u) << r.run.out;
    EXPECT_TRUE(r.rows_ok);
    EXPECT_EQ(r.slv[2], "chunk");
    EXPECT_EQ(r.recovered, c.expect);
    const std::uint32_t kept = std::uint32_t(std::stoul(r.slv[3]));
    EXPECT_EQ(r.rcv[2], r.slv[3]);
    EXPECT_EQ(r.rcv[3], std::to_string(r.recovered.size()));
    EXPECT_EQ(r.rcv[4], std::to_string(c.height - kept - r.recovered.size()));
    EXPECT_EQ(r.rcv[5], "1");
    EXPECT_EQ(r.rcv[6] != "0", c.unknown) << r.rcv[6];
    // -e names the damaged chunk's bytes and the new start, which lies in
    // the chunk where the second part begins.
    const std::size_t bad = f.part_end[0] / 2 / f.chunk_size;
    const std::string range_text = "damaged IDAT data: file bytes " +
                                   std::to_string(file_offset(f, bad * f.chunk_size)) + " to ";
    EXPECT_NE(r.run.err.find(range_text), std::string::npos) << r.run.err;
    const std::string::size_type at = r.run.err.find("decoding starts again at file byte ");
    ASSERT_NE(at, std::string::npos) << r.run.err;
    const std::size_t start = std::stoul(r.run.err.substr(at + 35));
    EXPECT_GE(start + 8, file_offset(f, f.part_end[0]) - 8) << r.run.err;
    EXPECT_LE(start, file_offset(f, f.part_end[0])) << r.run.err;
  }
}

TEST(SalvageResync, AStartInsideTheDamagedChunkAfterTheDamageIsTrusted) {
  // One IDAT chunk: the first part (stored blocks), a full flush, then 240
  // rows in several blocks.  The damage lies in the first part; the search
  // finds a block after it inside the same (damaged) chunk, which the
  // decoding from the stream's start, gone wrong at the damage, does not
  // read: the start lies after the damage, and every row of the second
  // part comes back.
  fixture f = make(200, 300, false, {first_part, {240, 6, Z_DEFAULT_STRATEGY, 0, "0", 0, 64}}, 1 << 20);
  const bytes original = f.png;
  overwrite(&f, f.part_end[0] / 2);
  const result r = salvage(original, f.png);
  ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
  EXPECT_TRUE(r.rows_ok);
  EXPECT_EQ(r.slv[3], "0");
  EXPECT_EQ(r.recovered, range(60, 300)) << r.run.err;
  const std::string::size_type at = r.run.err.find("decoding starts again at file byte ");
  ASSERT_NE(at, std::string::npos) << r.run.err;
  const std::size_t start = std::stoul(r.run.err.substr(at + 35));
  EXPECT_GE(start, file_offset(f, f.part_end[0] / 2 + 64)) << r.run.err;
  EXPECT_LE(start, file_offset(f, f.part_end[0])) << r.run.err;
  // A second part too short to check a start by is not trusted: its rows
  // are filled, none wrong.
  fixture g = make(200, 100, false, {first_part, {40, 6, Z_DEFAULT_STRATEGY, 0, "0", 0, 64}}, 1 << 20);
  const bytes original_g = g.png;
  overwrite(&g, g.part_end[0] / 2);
  const result q = salvage(original_g, g.png);
  ASSERT_EQ(q.rcv.size(), 8u) << q.run.out << q.run.err;
  EXPECT_TRUE(q.rows_ok);
  EXPECT_TRUE(q.recovered.empty()) << q.run.err;
}

TEST(SalvageResync, InterlacedImagesComeBackPassByPass) {
  // 64 x 64: the last pass holds the 32 odd rows; it is compressed apart.
  const std::vector<std::size_t> sizes = row_sizes(64, 64, true);
  const std::uint32_t before_last = std::uint32_t(sizes.size() - 32);
  fixture f = make(64, 64, true,
                   {{before_last, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                    {32, 6, Z_DEFAULT_STRATEGY, 0, "0124", 0}},
                   300);
  const bytes original = f.png;
  overwrite(&f, f.part_end[0] / 2);
  const result r = salvage(original, f.png);
  ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
  EXPECT_TRUE(r.rows_ok);
  // The last pass's first row is Up of nothing above in its pass: known.
  EXPECT_EQ(r.recovered, range(before_last, before_last + 32));
}

TEST(SalvageResync, TheSearchGoesBackBeforeTheFailureOfAStartOutOfStep) {
  // 200 x 512 interlaced (no row check on a start): passes 1 to 4 of random
  // bytes; pass 5 stored, of bytes 0 to 3 (nothing in them reads as a
  // stored block header) but for ff bytes and 00 ff ff 00 00 in its first
  // row: a stored block header of 65535 bytes; passes 6 and 7 of random
  // bytes, Huffman-coded.  The damage takes the stored part's own block
  // header: the search first finds the false header, whose decoding runs
  // validly far, over the header of passes 6 and 7, and fails inside their
  // data.  The search then goes back to the end of that false header (and
  // again after each further start out of step) and finds the true one:
  // every row of passes 6 and 7 comes back, and the false start's bytes are
  // not used.
  const std::vector<std::uint32_t> passes = pass_starts(200, 512);
  const bytes lookalike("\0\xff\xff\0\0", 5);
  fixture f = make(200, 512, true,
                   {{passes[4], 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                    {passes[5] - passes[4], 0, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0, 4,
                     bytes(40, '\xff') + lookalike},
                    {passes[7] - passes[5], 6, Z_DEFAULT_STRATEGY, 0, "0", 0}});
  const bytes original = f.png;
  overwrite(&f, f.part_end[0] - 32);
  const std::size_t false_start = f.png.find(lookalike, file_offset(f, f.part_end[0])) - 1;
  ASSERT_LT(false_start, file_offset(f, f.part_end[0] + 100));
  const result r = salvage(original, f.png);
  ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
  EXPECT_TRUE(r.rows_ok);
  EXPECT_EQ(r.recovered, range(passes[5], passes[7])) << r.run.err;
  const std::string first = "decoding starts again at file byte " + std::to_string(false_start) + ", bit 7\n";
  const std::string::size_type at = r.run.err.find("decoding starts again");
  ASSERT_NE(at, std::string::npos) << r.run.err;
  EXPECT_EQ(r.run.err.compare(at, first.size(), first), 0) << r.run.err;
  EXPECT_TRUE(says(r, "the decoding again from file byte " + std::to_string(false_start) +
                          " on began out of step: its bytes are not used"))
      << r.run.err;
  // Without going back the search went on from the failure, inside passes 6
  // and 7, and their first rows were lost.
  EXPECT_EQ(r.rcv[3], std::to_string(passes[7] - passes[5]));
}

TEST(SalvageResync, DamagedHeaderAndTwoDamagedPlaces) {
  const std::vector<part> parts = {first_part, first_part, {100, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}};
  const std::uint32_t height = 220;
  // A damaged chunk header in the first part: the bytes up to the next
  // intact IDAT chunk are passed over.
  {
    fixture f = make(200, height, false, parts);
    const bytes original = f.png;
    const std::size_t header = file_offset(f, (f.part_end[0] / 2 / f.chunk_size) * f.chunk_size) - 8;
    for (std::size_t i = 0; i < 8; ++i) f.png[header + i] = '\xee';
    const result r = salvage(original, f.png);
    ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
    EXPECT_TRUE(r.rows_ok);
    EXPECT_EQ(r.slv[2], "chunk");
    EXPECT_EQ(r.recovered, range(60, height));
    EXPECT_NE(r.run.err.find("damaged chunk header: file bytes " + std::to_string(header) + " to "),
              std::string::npos)
        << r.run.err;
  }
  // Damage in the first and second parts, the second far into Huffman-coded
  // data: decoding starts again after the first and may decode on through
  // the second, validly but to other bytes, and come back in step; the
  // bytes are then the original's only from the first block after the
  // damaged chunk, and only those rows come back.
  {
    fixture f = make(200, 60 + 600 + 100, false,
                     {first_part, {600, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0, 4},
                      {100, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}});
    const bytes original = f.png;
    overwrite(&f, f.part_end[0] / 2);
    overwrite(&f, f.part_end[1] - 2 * f.chunk_size);
    const result r = salvage(original, f.png);
    ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
    EXPECT_TRUE(r.rows_ok);
    EXPECT_EQ(r.recovered, range(660, 760));
  }
}

TEST(SalvageResync, ApproximateRowsWhereTheExactOnesCannotComeBack) {
  // Rows 60 and 61 use Up over a lost row: with =approximate they are
  // written from their decoded bytes over the last row kept, not as fill;
  // the rows that come back exactly, and the counts, are as without it.
  fixture f = make(200, 160, false, {first_part, {100, 6, Z_DEFAULT_STRATEGY, 0, "2201423", 0}});
  const bytes original = f.png;
  overwrite(&f, f.part_end[0] / 2);
  stored_image copy;
  const result exact = salvage(original, f.png);
  const result approximate = salvage(original, f.png, "--salvage=approximate", &copy);
  ASSERT_EQ(approximate.rcv.size(), 8u) << approximate.run.out << approximate.run.err;
  ASSERT_EQ(exact.rcv.size(), 8u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(approximate.rcv[i], exact.rcv[i]) << i;
  EXPECT_EQ(approximate.recovered, range(62, 160));
  EXPECT_FALSE(approximate.rows_ok);  // rows 60 and 61 are neither fill nor the original's
  EXPECT_NE(copy.rows.at(60), bytes(200, '\0'));
  EXPECT_NE(copy.rows.at(61), bytes(200, '\0'));
  // Rows the bytes decoded again do not reach are fill still.
  EXPECT_EQ(copy.rows.at(59), bytes(200, '\0'));

  // With the damage late in its chunk, the reader goes on over the chunk:
  // the rows it decodes before the damage are written as they decode (the
  // first of them here the original's), but counted among the filled rows.
  fixture late = make(200, 160, false, {first_part, {100, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}});
  const bytes late_original = late.png;
  overwrite(&late, (late.part_end[0] / 2 / late.chunk_size) * late.chunk_size + 900);
  const result strict = salvage(late_original, late.png);
  const result loose = salvage(late_original, late.png, "--salvage=approximate", &copy);
  ASSERT_EQ(loose.rcv.size(), 8u) << loose.run.out << loose.run.err;
  ASSERT_EQ(strict.slv.size(), 8u);
  EXPECT_EQ(loose.slv[2], "chunk");
  EXPECT_EQ(loose.slv[3], strict.slv[3]);
  EXPECT_EQ(loose.slv[6], strict.slv[6]);
  const std::uint32_t kept = std::uint32_t(std::stoul(loose.slv[3]));
  stored_image want;
  ASSERT_TRUE(testkit::read_stored(late_original, &want));
  EXPECT_EQ(copy.rows.at(kept), want.rows.at(kept));
  EXPECT_EQ(loose.recovered.count(kept), 1u);
  EXPECT_EQ(std::stoul(loose.rcv[2]) + std::stoul(loose.rcv[3]) + std::stoul(loose.rcv[4]), 160u);
  EXPECT_LE(std::stoul(loose.rcv[3]), std::stoul(strict.rcv[3]));
}

TEST(SalvageResync, NothingComesBackWhereTheStreamDoesNotReachItsEnd) {
  // Damage, then a cut: the bytes decoded again cannot be placed.
  fixture f = make(200, 160, false, {first_part, {100, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}});
  const bytes original = f.png;
  overwrite(&f, f.part_end[0] / 2);
  const bytes cut = f.png.substr(0, file_offset(f, f.part_end[1] - 100));
  const result r = salvage(original, cut);
  ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
  EXPECT_TRUE(r.rows_ok);
  EXPECT_TRUE(r.recovered.empty());
  EXPECT_EQ(r.rcv[3], "0");
}

// ---------------------------------------------------------------------------
// Bytes decoded again that the stream's end does not place: a cut after the
// damage, or further damage after them.

TEST(SalvagePlace, ACutAfterTheDamageIsPlacedOnlyWhereTheRowsFixIt) {
  // Non-interlaced: the rows fix only the phase, and the bytes lost before
  // the new start have no bound, so nothing is counted as recovered; with
  // =approximate the bytes go where the estimate of the loss puts them,
  // here their own place, and the rows are the original's but counted as
  // filled.
  {
    fixture f = make(1000, 80, false, {{20, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                                       {60, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}});
    const bytes original = f.png;
    overwrite(&f, f.part_end[0] / 2);
    const bytes cut = f.png.substr(0, file_offset(f, f.part_end[1] - 2500));
    const result exact = salvage(original, cut);
    ASSERT_EQ(exact.rcv.size(), 8u) << exact.run.out << exact.run.err;
    EXPECT_TRUE(exact.rows_ok);
    EXPECT_TRUE(exact.recovered.empty());
    EXPECT_EQ(exact.rcv[3], "0");
    EXPECT_TRUE(says(exact, "which the stream's end does not place: not placed: more than one place fits the rows"))
        << exact.run.err;
    const result likely = salvage(original, cut, "--salvage=approximate");
    ASSERT_EQ(likely.rcv.size(), 8u) << likely.run.out << likely.run.err;
    EXPECT_EQ(likely.rcv[3], "0");
    EXPECT_EQ(likely.rcv[2], exact.rcv[2]);
    EXPECT_TRUE(says(likely, "the likeliest place that fits the rows (not counted as recovered)")) << likely.run.err;
    // The cut loses the last two rows and a half; the others after the new
    // start are the original's (and some rows before it, which the reader
    // decodes over the damaged chunk).
    const std::set<std::uint32_t> want = range(20, 77);
    EXPECT_TRUE(std::includes(likely.recovered.begin(), likely.recovered.end(), want.begin(), want.end()));
    ASSERT_FALSE(likely.recovered.empty());
    EXPECT_EQ(*likely.recovered.rbegin(), 76u);
  }
  // Interlaced: the bytes run from the middle of pass 6 into pass 7, where
  // the row size changes, and only one place fits them: the rows come back.
  {
    const std::vector<std::uint32_t> pass = pass_starts(256, 256);
    const std::uint32_t split = pass[5] + 64;  // the middle of pass 6
    fixture f = make(256, 256, true, {{split, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                                      {pass[7] - split, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}});
    const bytes original = f.png;
    overwrite(&f, f.part_end[0] / 2);
    const bytes cut = f.png.substr(0, file_offset(f, f.part_end[1] - 2000));
    const result r = salvage(original, cut);
    ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
    EXPECT_TRUE(r.rows_ok);
    EXPECT_TRUE(says(r, "the only place that fits the rows")) << r.run.err;
    // Decoding starts again inside part 1; 2000 bytes cut lose the last 7
    // or 8 rows of pass 7.
    const std::set<std::uint32_t> want = range(split, pass[7] - 8);
    EXPECT_TRUE(std::includes(r.recovered.begin(), r.recovered.end(), want.begin(), want.end()));
    ASSERT_FALSE(r.recovered.empty());
    EXPECT_LT(*r.recovered.rbegin(), pass[7] - 6);
    EXPECT_EQ(r.rcv[3], std::to_string(r.recovered.size()));
  }
}

TEST(SalvagePlace, BytesBetweenTwoDamagedPlacesArePlacedWhenTheBoundsAllowOnePlace) {
  // Rows 4000 bytes wide; the first damage near the end of part 1, the
  // second in the chunk before the one where part 3 begins: less than a row
  // is lost on either side of part 2, so only one place fits it.  Part 3
  // reaches the stream's end and is placed by it.  Filters: part 2's first
  // row over the lost row above it, or part 3's.
  struct two_case {
    const char *name, *middle, *last;
    std::set<std::uint32_t> expect;
  };
  auto join = [](std::set<std::uint32_t> a, const std::set<std::uint32_t> &b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const two_case cases[] = {
      {"none", "0", "0", join(range(8, 19), range(20, 30))},
      {"up over a lost row", "2", "0", range(20, 30)},
      {"up, then none", "20", "0", join(range(9, 19), range(20, 30))},
      {"up after the second damage", "0", "2", range(8, 19)},
      {"paeth and average", "0", "4303", join(range(8, 19), range(22, 30))},
  };
  for (const two_case &c : cases) {
    SCOPED_TRACE(c.name);
    fixture f = make(4000, 30, false,
                     {{8, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                      {12, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, c.middle, 0},
                      {10, 6, Z_DEFAULT_STRATEGY, 0, c.last, 0}},
                     300);
    const bytes original = f.png;
    overwrite(&f, f.part_end[0] - 500);
    overwrite(&f, (f.part_end[1] / 300 - 1) * 300 + 10);
    const result r = salvage(original, f.png);
    ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
    EXPECT_TRUE(r.rows_ok);
    EXPECT_EQ(r.slv[3], "7");
    EXPECT_EQ(r.recovered, c.expect) << r.run.err;
    EXPECT_EQ(r.rcv[3], std::to_string(r.recovered.size()));
    EXPECT_TRUE(says(r, "the only place that fits the rows")) << r.run.err;
  }
}

TEST(SalvagePlace, InterlacedDamageInAMiddlePassComesBackFromTheNextPass) {
  // Damage in pass 4; the rows after it use Up: the rest of pass 4 chains to
  // the lost row, and each later pass starts anew with its first row.
  const std::vector<std::uint32_t> pass = pass_starts(64, 64);
  const std::uint32_t split = pass[3] + 8;
  fixture f = make(64, 64, true,
                   {{split, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                    {pass[7] - split, 6, Z_DEFAULT_STRATEGY, 0, "2", 0}},
                   200);
  const bytes original = f.png;
  overwrite(&f, f.part_end[0] / 2);
  const result r = salvage(original, f.png);
  ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
  EXPECT_TRUE(r.rows_ok);
  EXPECT_EQ(r.recovered, range(pass[4], pass[7]));
  EXPECT_EQ(r.rcv[3], std::to_string(pass[7] - pass[4]));
  EXPECT_EQ(std::stoul(r.rcv[2]) + std::stoul(r.rcv[3]) + std::stoul(r.rcv[4]), pass[7]);
}

TEST(SalvagePlace, BytesWaitingForTheirPlaceAreBoundedAndTheRestFilled) {
  // Three damaged places, each less than a row before the next part: parts
  // 2 and 3 wait for their place, part 4 reaches the stream's end.  With a
  // held bound of 40 KiB, part 2's 24 KB are held, and of part 3 only the
  // last 16 KiB or so: its first rows are filled, and --errors says so.
  // (Of part 4, reaching the end, only the last 40 KiB are held too.)
  fixture f = make(4000, 30, false,
                   {{8, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                    {6, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                    {6, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                    {10, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}},
                   300);
  const bytes original = f.png;
  overwrite(&f, f.part_end[0] - 500);
  overwrite(&f, (f.part_end[1] / 300 - 1) * 300 + 10);
  overwrite(&f, (f.part_end[2] / 300 - 1) * 300 + 10);
  testkit::temp_dir d;
  const std::string in = d.write("in.png", f.png), out = d.file("out.png");
  struct global g;
  global_init(&g);
  g.errors = true;
  g.salvage = true;
  g.salvage_held_limit = 40 << 10;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = one_file(&g, in.c_str(), out.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string lines = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
  global_end(&g);
  EXPECT_NE(std::uint32_t(status) & SALVAGED, 0u) << lines << err;
  EXPECT_NE(err.find("bytes decoded again that wait for their place are held up to 16 stretches and 40960 "
                     "bytes: the rows of those past the bound are filled"),
            std::string::npos)
      << err;
  const std::vector<std::string> rcv = line(lines, "RCV");
  ASSERT_EQ(rcv.size(), 8u) << lines;
  stored_image want, got;
  ASSERT_TRUE(testkit::read_stored(original, &want));
  ASSERT_TRUE(testkit::read_stored(testkit::read_file(out), &got));
  std::set<std::uint32_t> same;
  for (std::uint32_t y = 7; y < 30; ++y) {
    if (got.rows[y] == want.rows[y])
      same.insert(y);
    else
      EXPECT_EQ(got.rows[y], bytes(4000, '\0')) << y;
  }
  EXPECT_EQ(rcv[3], std::to_string(same.size()));
  EXPECT_EQ(same.count(14) + same.count(15), 0u) << err;
  for (std::uint32_t y : {8u, 12u, 17u, 18u, 22u, 29u}) EXPECT_EQ(same.count(y), 1u) << y << err;
}

TEST(SalvagePlace, CopiesAcrossALaterDamageTakeTheBytesPlacedBeforeIt) {
  // Part 2 is Huffman-coded, so decoding over the second damage gives a
  // length of its own; part 3 copies the rows three above, across it.  Such
  // copies are unknown until part 2 has its place (between the two damaged
  // places, less than a row lost on either side), then they come from it:
  // rows 20 and 21 copy rows 17 and 18, and rows copying the lost row 19,
  // and their copies in turn, stay unknown.
  fixture f = make(4000, 30, false,
                   {{8, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                    {12, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, "0", 0, 16},
                    {10, 6, Z_DEFAULT_STRATEGY, 0, "0", 3}},
                   300);
  const bytes original = f.png;
  overwrite(&f, f.part_end[0] - 500);
  overwrite(&f, f.part_end[1] - 1500);
  const result r = salvage(original, f.png);
  ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
  EXPECT_TRUE(r.rows_ok) << r.run.err;
  std::set<std::uint32_t> want = range(8, 19);
  for (std::uint32_t y : {20u, 21u, 23u, 24u, 26u, 27u, 29u}) want.insert(y);
  EXPECT_EQ(r.recovered, want) << r.run.err;
  EXPECT_EQ(r.rcv[3], std::to_string(want.size()));
}

TEST(SalvagePlace, BytesPlacedBetweenTwoDamagedPlacesTakeTheirCopiesFromTheRowsKept) {
  // Part 2 begins with copies of rows 6 and 7, from before the first
  // damage: once part 2 has its place, the copy of row 6, kept, comes
  // back; row 7 lies partly in the damaged chunk, so its copy does not.
  fixture f = make(4000, 30, false,
                   {{8, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, "0", 0},
                    {2, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, "0", 2},
                    {10, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, "0", 0},
                    {10, 6, Z_DEFAULT_STRATEGY, 0, "0", 0}},
                   300);
  const bytes original = f.png;
  overwrite(&f, f.part_end[0] - 500);
  overwrite(&f, (f.part_end[2] / 300 - 1) * 300 + 10);
  const result r = salvage(original, f.png);
  ASSERT_EQ(r.rcv.size(), 8u) << r.run.out << r.run.err;
  EXPECT_TRUE(r.rows_ok) << r.run.err;
  EXPECT_EQ(r.slv[3], "7");
  std::set<std::uint32_t> want = range(10, 19);
  want.insert(8);
  for (std::uint32_t y = 20; y < 30; ++y) want.insert(y);
  EXPECT_EQ(r.recovered, want) << r.run.err;
}

// Every generated image of the salvage set, damaged in each way: no row
// counted as kept or recovered differs from the original, and every other
// row is fill (one pixel repeated: the images have noise in every row).
TEST(SalvagePlace, NoRowCountedAsKeptOrRecoveredDiffersFromTheOriginal) {
  testkit::temp_dir d;
  const std::string out = d.file("out.png");
  std::uint32_t recovered = 0;
  for (const testkit::example &e : testkit::salvage_files()) {
    stored_image want;
    ASSERT_TRUE(testkit::read_stored(e.data, &want));
    // The IDAT data's offsets: damage at a third and a half of them.
    std::vector<std::size_t> idat;
    for (std::size_t at = 8; at + 12 <= e.data.size(); at += 12 + testkit::get_be32(e.data, at))
      if (e.data.compare(at + 4, 4, "IDAT") == 0)
        for (std::size_t i = 0; i < testkit::get_be32(e.data, at); ++i) idat.push_back(at + 8 + i);
    const std::size_t third = idat[idat.size() / 3], half = idat[idat.size() / 2];
    bytes zeroed = e.data, two = e.data;
    for (std::size_t i = 0; i < 4096; ++i) zeroed[half + i] = two[third + i] = '\0';
    for (std::size_t i = 0; i < 64; ++i) two[idat[idat.size() * 2 / 3] + i] = char(0xa5 ^ (i * 37));
    const bytes damaged[] = {zeroed, two, zeroed.substr(0, zeroed.size() * 9 / 10)};
    for (const bytes &bad : damaged) {
      SCOPED_TRACE(e.name);
      const std::string in = d.write("in.png", bad);
      const testkit::run_result r = run(prog, {"--salvage", "--out=" + out, in});
      const std::vector<std::string> slv = line(r.out, "SLV"), rcv = line(r.out, "RCV");
      ASSERT_EQ(rcv.size(), 8u) << r.out << r.err;
      stored_image got;
      ASSERT_TRUE(testkit::read_stored(testkit::read_file(out), &got));
      ASSERT_EQ(got.rows.size(), want.rows.size());
      const std::uint32_t kept = std::uint32_t(std::stoul(slv[3]));
      // Bytes of a pixel (1 for fewer than 8 bits: fill repeats a byte).
      const int channels[] = {1, 0, 3, 1, 2, 0, 4};
      const std::size_t pixel = std::max<std::size_t>(1, std::size_t(want.bit_depth * channels[want.color_type] / 8));
      std::uint32_t same = 0;
      for (std::uint32_t y = 0; y < got.rows.size(); ++y) {
        const bytes &row = got.rows[y];
        if (y < kept) {
          EXPECT_EQ(row, want.rows[y]) << "kept row " << y;
        } else if (row == want.rows[y]) {
          ++same;
        } else {
          bool fill = true;
          for (std::size_t i = pixel; i < row.size() && fill; ++i) fill = row[i] == row[i % pixel];
          EXPECT_TRUE(fill) << "row " << y;
        }
      }
      EXPECT_EQ(rcv[3], std::to_string(same));
      recovered += same;
    }
  }
  EXPECT_GT(recovered, 0u);
}

}  // namespace
