// SPDX-License-Identifier: MIT
// Exact repairs: wrong lengths whatever the look-ahead finds, a file cut
// after its image data, and single flipped bits found from the CRC.  The
// sweeps damage the sample images and the conformance images one way at a
// time and want the copy to equal the undamaged file byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include <zlib.h>

#include "chunkcure.h"
#include "conformance.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::temp_dir;

namespace {

const std::string prog = CHUNKCURE_BIN;

// A small image with text before and after its three IDAT chunks.
bytes text_file(const bytes &after_idat = bytes()) {
  const bytes stream = testkit::deflate(testkit::grey_rows(20, 12));
  return testkit::signature() + testkit::ihdr(20, 12, 8, 0) +
         testkit::chunk("tEXt", bytes("Comment\0before the image data", 29)) +
         testkit::idat_chunks(stream, {stream.size() / 3, stream.size() / 3, 0}) + after_idat +
         testkit::iend();
}

// The offset of the n-th chunk (0 is IHDR) of a well-formed file.
std::size_t chunk_at(const bytes &png, int n) {
  std::size_t at = 8;
  while (n-- > 0) at += 12 + testkit::get_be32(png, at);
  return at;
}

bytes with_length(const bytes &png, std::size_t at, std::uint32_t length) {
  bytes out = png;
  out.replace(at, 4, testkit::be32(length));
  return out;
}

bytes flip(const bytes &png, std::size_t at, int bit) {
  bytes out = png;
  out[at] = char(out[at] ^ (1 << bit));
  return out;
}

struct outcome {
  run_result r;
  bytes copy;
};

outcome cure(const temp_dir &d, const bytes &file, std::vector<std::string> args = {"-e"}) {
  std::string in = d.write("in.png", file), out = d.file("out.png");
  std::remove(out.c_str());
  args.push_back("--out=" + out);
  args.push_back(in);
  outcome o{run(prog, args), bytes()};
  if (testkit::file_exists(out)) o.copy = testkit::read_file(out);
  return o;
}

// ---------------------------------------------------------------------------
// Lengths.

TEST(Repair, WrongLengthsWhoseShiftedReadLooksPlausible) {
  // Lengths a few bytes off, where the header read at the wrong place has a
  // plausible type: the length after it runs past the end of the file, or
  // the next chunk does not prove itself, so the search finds the real end.
  temp_dir d;
  const bytes good = text_file(testkit::chunk("iTXt", bytes("Author\0\0\0en\0\0text after the image", 33)));
  const std::size_t text = chunk_at(good, 1), itxt = chunk_at(good, 5);
  const struct {
    const char *name;
    std::size_t at;
    std::int64_t delta;
  } cases[] = {{"tEXt +1", text, 1},  {"tEXt +2", text, 2}, {"tEXt +3", text, 3},
               {"tEXt -1", text, -1}, {"iTXt -1", itxt, -1}, {"iTXt +1", itxt, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t length = testkit::get_be32(good, c.at);
    outcome o = cure(d, with_length(good, c.at, std::uint32_t(length + c.delta)));
    EXPECT_EQ(o.copy, good);
    EXPECT_EQ(std::uint32_t(o.r.status) & ~TRUNCATED, LENGTH_ERROR);
    // -e names the chunk, the length found wrong and the one put in its place.
    EXPECT_EQ(o.r.err, d.file("in.png") + ": " + std::string(c.name, 4) + ": length " +
                           std::to_string(length + c.delta) + " was wrong: the data end after " +
                           std::to_string(length) + " bytes; corrected\n");
  }
}

TEST(Repair, TheSampleFromTheReportIsRepaired) {
  // good.png with the tEXt length 44 in place of 41.
  temp_dir d;
  const bytes good = testkit::read_file(std::string(EXAMPLES_DIR) + "/good.png");
  outcome o = cure(d, with_length(good, 33, 44), {"-v"});
  EXPECT_EQ(o.copy, good);
  EXPECT_EQ(o.r.status, int(LENGTH_ERROR));
  EXPECT_NE(o.r.err.find(" SYNC tEXt\n"), std::string::npos) << o.r.err;
}

TEST(Repair, LengthsOfTheFirstAndLastChunk) {
  temp_dir d;
  const bytes good = text_file();
  const std::size_t iend = good.size() - 12;
  const struct {
    const char *name;
    std::size_t at;
    std::uint32_t length;
    int status;
  } cases[] = {
      // IHDR must say 13; another value is damage when the CRC after 13
      // bytes matches.
      {"IHDR 14", 8, 14, LENGTH_ERROR},
      {"IHDR 13 with bit 30", 8, 13 | 0x40000000U, LENGTH_ERROR},
      // IEND's 0 less one: an impossible length after a chunk that proves
      // itself; the IEND chunk is then read to the end of the file, which
      // is no truncation: the file ends with its IEND.
      {"IEND -1", iend, 0xffffffffU, LENGTH_ERROR},
      {"IEND 8", iend, 8, LENGTH_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = cure(d, with_length(good, c.at, c.length));
    EXPECT_EQ(o.copy, good);
    EXPECT_EQ(o.r.status, c.status);
  }
  // An IHDR chunk that really holds 14 bytes is still no PNG header.
  bytes fourteen = testkit::signature() + testkit::chunk("IHDR", testkit::ihdr_data(20, 12, 8, 0) + '\0') +
                   good.substr(33);
  outcome o = cure(d, fourteen, {});
  EXPECT_EQ(o.r.out, "HEAD ERR 00 libpng Success Success not_a_PNG_(IHDR) " + d.file("in.png") + "\n");
}

TEST(Repair, BadCrcsWithRightLengthsStayAsTheyAre) {
  // Every text chunk has two bits of its CRC wrong, so no single bit
  // explains it and no chunk after it proves anything: the searches give up
  // within their budget and every chunk is kept with its CRC made right.
  temp_dir d;
  bytes chunks, good_chunks;
  for (int i = 0; i < 400; ++i) {
    bytes data = "Comment" + bytes(1, '\0') + bytes(std::size_t(100 + i % 50), char('a' + i % 26));
    bytes c = testkit::chunk("tEXt", data);
    good_chunks += c;
    c[c.size() - 1] = char(c[c.size() - 1] ^ 0x41);
    chunks += c;
  }
  const bytes stream = testkit::deflate(testkit::grey_rows(8, 8));
  const bytes head = testkit::signature() + testkit::ihdr(8, 8, 8, 0);
  const bytes tail = testkit::chunk("IDAT", stream) + testkit::iend();
  outcome o = cure(d, head + chunks + tail, {"-q"});
  EXPECT_EQ(o.r.status, int(CRC_ERROR));
  EXPECT_EQ(o.copy, head + good_chunks + tail);
}

// ---------------------------------------------------------------------------
// A missing end.

TEST(Repair, AFileCutAfterItsImageDataGetsAnEnd) {
  temp_dir d;
  const bytes after = testkit::chunk("tEXt", bytes("Comment\0after the image data", 28));
  const bytes good = text_file(after);
  const std::size_t text = good.size() - 12 - after.size(), iend = good.size() - 12;
  const bytes without_text = good.substr(0, text) + testkit::iend();
  const std::string dropped = ": tEXt: cut short by the end of the file: dropped; IEND added\n";
  const std::string added = ": IEND: missing: the file ends after its last whole chunk; IEND added\n";
  const struct {
    const char *name;
    std::size_t cut;
    bytes copy;
    std::string err;
  } cases[] = {
      {"IEND missing", iend, good, added},
      {"cut in the IEND header", iend + 5, good, added},
      {"cut in the IEND CRC", iend + 10, good, ": IEND: cut short by the end of the file; written whole\n"},
      {"cut in the tEXt header", text + 6, without_text, added},
      {"cut in the tEXt data", text + 20, without_text, dropped},
      {"cut in the tEXt CRC", iend - 1, without_text, dropped},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = cure(d, good.substr(0, c.cut));
    EXPECT_EQ(o.copy, c.copy);
    EXPECT_EQ(o.r.status, int(TRUNCATED));
    EXPECT_EQ(o.r.err, d.file("in.png") + c.err);
    // The copy is a whole PNG that libpng reads to its end.
    std::vector<unsigned char> rgba, good_rgba;
    EXPECT_TRUE(testkit::decode_png(o.copy, &rgba));
    ASSERT_TRUE(testkit::decode_png(good, &good_rgba));
    EXPECT_EQ(rgba, good_rgba);
  }
}

TEST(Repair, AFileCutBeforeItsImageDataEndsStillStops) {
  temp_dir d;
  const bytes good = text_file();
  const std::size_t last_idat = chunk_at(good, 4);
  // Cut after the second of three IDAT chunks: the stream is incomplete.
  outcome o = cure(d, good.substr(0, last_idat), {});
  const std::vector<std::string> l = testkit::lines(o.r.out);
  ASSERT_EQ(l.size(), 2u) << o.r.out;
  EXPECT_EQ(l[1], "IDAT ERR 08 zlib Success Success could_not_uncompress_IDAT " + d.file("in.png"));
  EXPECT_EQ(o.r.status, int(TRUNCATED | UNREADABLE));
  // Cut after the tEXt chunk, before any image data.
  o = cure(d, good.substr(0, chunk_at(good, 2) + 4), {});
  EXPECT_EQ(o.r.out, "tEXt ERR 08 read Success Success damaged_PNG_stream " + d.file("in.png") + "\n");
}

// ---------------------------------------------------------------------------
// Single-bit errors.

TEST(Repair, TheSyndromeNamesTheFlippedBit) {
  // Messages of many lengths, every kind of position: the search finds the
  // byte and bit flipped, a bit of the stored CRC, or a bit of the type.
  std::mt19937 rng(13);
  for (std::uint32_t length : {0u, 1u, 3u, 200u, 5000u, 70000u}) {
    bytes data(length, '\0');
    for (char &c : data) c = char(rng());
    const bytes message = "tEXt" + data;
    const std::uint32_t crc = testkit::crc(message);
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(std::to_string(length) + " " + std::to_string(trial));
      const std::size_t at = rng() % message.size();
      const int bit = int(rng() % 8);
      bytes damaged = message;
      damaged[at] = char(damaged[at] ^ (1 << bit));
      struct bit_fix fix{};
      int kind = crc_flip_search(testkit::crc(damaged) ^ crc, length, &fix);
      if (at < 4) {
        EXPECT_EQ(kind, FLIP_TYPE);  // not corrected
      } else {
        ASSERT_EQ(kind, FLIP_DATA);
        EXPECT_EQ(fix.offset, at - 4);
        EXPECT_EQ(fix.mask, 1 << bit);
      }
      const int crc_bit = int(rng() % 32);
      EXPECT_EQ(crc_flip_search(1U << crc_bit, length, &fix), FLIP_STORED);
      EXPECT_EQ(fix.offset, std::uint32_t(crc_bit));
    }
  }
}

TEST(Repair, OneFlippedBitFitsOnePlaceBelow512MiB) {
  // The CRC register's zero step has order 2^32 - 1 bits: a flip of bit 0
  // of the last data byte is told apart from every other single flip in a
  // chunk shorter than 2^29 bytes, and no longer beyond.
  const std::uint32_t last_bit = crc_table[1];
  struct bit_fix fix{};
  const std::uint32_t below = (1U << 29) - 16;
  ASSERT_EQ(crc_flip_search(last_bit, below, &fix), FLIP_DATA);
  EXPECT_EQ(fix.offset, below - 1);
  EXPECT_EQ(fix.mask, 1);
  EXPECT_EQ(crc_flip_search(last_bit, (1U << 29) + 16, &fix), FLIP_SEVERAL);
}

TEST(Repair, AFlippedBitIsFlippedBack) {
  temp_dir d;
  const bytes ztxt = testkit::chunk("zTXt", bytes("Title\0\0", 7) + testkit::deflate("text that is compressed, text"));
  const bytes good = text_file(ztxt);
  const std::size_t text = chunk_at(good, 1), idat3 = chunk_at(good, 4), z = chunk_at(good, 5);
  const std::uint32_t idat3_length = testkit::get_be32(good, idat3);
  const struct {
    const char *name;
    std::size_t at;
    int bit;
    std::string err;  // after the file name
    std::vector<std::string> args;
  } cases[] = {
      {"tEXt data", text + 8 + 10, 3, ": tEXt: bad CRC: bit 3 of data byte 10 was flipped; corrected\n", {"-e"}},
      {"tEXt stored CRC", text + 8 + 29, 0, ": tEXt: bad CRC: bit 24 of the stored CRC was flipped; corrected\n", {"-e"}},
      {"third IDAT", idat3 + 8 + idat3_length / 2, 6,
       ": IDAT: bad CRC: bit 6 of data byte " + std::to_string(idat3_length / 2) + " was flipped; corrected\n",
       {"-e"}},
      {"zTXt stream", z + 8 + 12, 1, ": zTXt: bad CRC: bit 1 of data byte 12 was flipped; corrected\n", {"-e"}},
      {"zTXt keyword", z + 8 + 2, 5, ": zTXt: bad CRC: bit 5 of data byte 2 was flipped; corrected\n", {"-e"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = cure(d, flip(good, c.at, c.bit), c.args);
    EXPECT_EQ(o.copy, good);
    EXPECT_EQ(o.r.status, int(CRC_ERROR));
    EXPECT_EQ(o.r.err, d.file("in.png") + c.err);
  }
  // Served in other IDAT chunk sizes, the corrected bit lands where it was.
  outcome o = cure(d, flip(good, idat3 + 9, 2), {"-q", "--max=7"});
  std::vector<unsigned char> rgba, good_rgba;
  ASSERT_TRUE(testkit::decode_png(o.copy, &rgba));
  ASSERT_TRUE(testkit::decode_png(good, &good_rgba));
  EXPECT_EQ(rgba, good_rgba);
  EXPECT_EQ(o.r.status, int(CRC_ERROR));
  // At --strip=crc the chunk is still dropped, as asked.
  o = cure(d, flip(good, text + 8 + 10, 3), {"-q", "--strip=crc"});
  EXPECT_EQ(testkit::chunk_lengths(o.copy, "tEXt").size(), 0u);
}

// ---------------------------------------------------------------------------
// A repeated IDAT chunk.

// A stream of stored deflate blocks of 100 zero bytes each, the last one
// final: the IDAT chunks of `blocks` blocks each hold one block, so they are
// equal, and every one of them is needed.
bytes stored_stream(int blocks) {
  const bytes block = bytes("\0\x64\0\x9b\xff", 5) + bytes(100, '\0');
  bytes s = bytes("\x78\x01", 2);
  for (int i = 0; i + 1 < blocks; ++i) s += block;
  s += bytes("\x01\x64\0\x9b\xff", 5) + bytes(100, '\0');
  const std::uint32_t adler = std::uint32_t(adler32(adler32(0, nullptr, 0),
                                                    reinterpret_cast<const Bytef *>(bytes(std::size_t(blocks) * 100, '\0').data()),
                                                    uInt(blocks * 100)));
  return s + testkit::be32(adler);
}

TEST(Repair, ARepeatedIdatChunkThatBreaksTheStreamIsDropped) {
  temp_dir d;
  const bytes good = text_file();
  const std::size_t idat2 = chunk_at(good, 3), idat3 = chunk_at(good, 4);
  const bytes second = good.substr(idat2, idat3 - idat2);
  outcome o = cure(d, good.substr(0, idat3) + second + good.substr(idat3));
  EXPECT_EQ(o.copy, good);
  EXPECT_EQ(o.r.status, int(DATA_DROPPED));
  EXPECT_EQ(o.r.err, d.file("in.png") + ": IDAT: a repeat of the IDAT chunk before it: dropped\n");

  // Equal chunks that the stream needs are all kept: 400 bytes of image in
  // four stored blocks, one per chunk, three of them equal.
  const bytes stream = stored_stream(4);
  const bytes blocks = testkit::signature() + testkit::ihdr(99, 4, 8, 0) +
                       testkit::idat_chunks(stream, {2, 105, 105, 105, 0}) + testkit::iend();
  o = cure(d, blocks);
  EXPECT_EQ(o.copy, blocks);
  EXPECT_EQ(o.r.status, 0);
  EXPECT_EQ(o.r.err, "");
  // One more equal chunk: the stream still decodes, with more data than the
  // image needs, so nothing is dropped.
  const bytes five = testkit::signature() + testkit::ihdr(99, 4, 8, 0) +
                     testkit::idat_chunks(stored_stream(5), {2, 105, 105, 105, 105, 0}) + testkit::iend();
  o = cure(d, five);
  EXPECT_EQ(o.copy, five);
  EXPECT_EQ(o.r.err, d.file("in.png") + ": IDAT: extra uncompressed data\n");
}

// ---------------------------------------------------------------------------
// Text-mode transfer damage.

using testkit::crlf_to_lf;
using testkit::lf_to_crlf;

TEST(Repair, TextModeTransfersAreUndone) {
  // Text with LFs, CR LFs and a lone CR, before and after the image data.
  temp_dir d;
  const bytes good = text_file(testkit::chunk("tEXt", bytes("Comment\0one\ntwo\r\nthree\rfour\n\n\r\n", 31)));
  const std::string head = d.file("in.png") + ": PNG file corrupted by ASCII conversion: ";
  outcome o = cure(d, lf_to_crlf(good));
  EXPECT_EQ(o.copy, good);
  EXPECT_EQ(o.r.status, int(LENGTH_ERROR));
  EXPECT_EQ(o.r.err, head + "every LF had become CR LF; the CR in front of each LF removed\n");
  o = cure(d, crlf_to_lf(good));
  EXPECT_EQ(o.copy, good);
  EXPECT_EQ(o.r.status, int(LENGTH_ERROR));
  EXPECT_EQ(o.r.err, head + "every CR LF had become LF; 3 CRs restored\n");

  // CR LF pairs in a stored CRC, and split between the data (ending in CR)
  // and a CRC that starts with LF.
  auto text_whose_crc = [](const std::string &tail, bool (*wanted)(const bytes &crc)) {
    for (int i = 0;; ++i) {
      bytes c = testkit::chunk("tEXt", "Comment" + bytes(1, '\0') + std::to_string(i) + tail);
      if (wanted(c.substr(c.size() - 4))) return c;
    }
  };
  const bytes in_crc = text_whose_crc("", [](const bytes &crc) { return crc.find("\r\n") != bytes::npos; });
  const bytes split = text_whose_crc("\r", [](const bytes &crc) { return crc[0] == '\n'; });
  const bytes both = text_file(in_crc + split);
  o = cure(d, crlf_to_lf(both));
  EXPECT_EQ(o.copy, both);
  EXPECT_EQ(o.r.err, head + "every CR LF had become LF; 3 CRs restored\n");
}

TEST(Repair, TextModeDamageThatCannotBeUndoneSaysWhy) {
  temp_dir d;
  const std::string err_end = "PNG_file_corrupted_by_ASCII_conversion " + d.file("in.png") + "\n";
  const std::string head = d.file("in.png") + ": PNG file corrupted by ASCII conversion: ";
  // CR LF in the signature, and an LF without its CR later.
  bytes mixed = lf_to_crlf(text_file());
  mixed += testkit::chunk("tEXt", bytes("Comment\0a\nb", 11));
  outcome o = cure(d, mixed);
  EXPECT_EQ(o.r.err, head + "an LF without a CR in front: the conversion cannot be undone\n" +
                         d.file("in.png") + ": libpng error: PNG file corrupted by ASCII conversion\n");
  EXPECT_EQ(o.r.status, int(UNREADABLE));
  // Forty CR LFs among eighty LFs lost their CRs: far too many choices.
  bytes text = "Comment" + bytes(1, '\0');
  for (int i = 0; i < 40; ++i) text += "a\r\nb\n";
  const bytes many = crlf_to_lf(text_file(testkit::chunk("tEXt", text)));
  o = cure(d, many);
  EXPECT_EQ(o.r.err, head + "tEXt: more than 4194304 choices of CRs to restore; none tried\n" +
                         d.file("in.png") + ": libpng error: PNG file corrupted by ASCII conversion\n");
  const std::vector<std::string> l = testkit::lines(o.r.out);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].substr(l[0].size() - err_end.size() + 1), err_end.substr(0, err_end.size() - 1));
  // A chunk whose CRC no choice matches.
  bytes broken = text_file(testkit::chunk("tEXt", bytes("Comment\0x\r\ny", 12)));
  broken[broken.size() - 13] = char(broken[broken.size() - 13] ^ 1);  // the tEXt CRC
  o = cure(d, crlf_to_lf(broken));
  EXPECT_EQ(o.r.err, head + "tEXt: no choice of CRs to restore matches its CRC\n" + d.file("in.png") +
                         ": libpng error: PNG file corrupted by ASCII conversion\n");
  // Two choices that match: "CR LF y LF" and "LF y CR LF" have the same CRC
  // for these eight bytes y (solved over GF(2)), so the CR is not restored
  // at either place.
  const bytes y("\xc1\x3f\xee\xc4\x66\x6b\xb2\x33", 8);
  const bytes twice = text_file(testkit::chunk("tEXt", bytes("Comment\0a\r\n", 11) + y + "\nb"));
  EXPECT_EQ(testkit::crc("tEXt" + bytes("Comment\0a\r\n", 11) + y + "\nb"),
            testkit::crc("tEXt" + bytes("Comment\0a\n", 10) + y + "\r\nb"));
  o = cure(d, crlf_to_lf(twice));
  EXPECT_EQ(o.r.err, head + "tEXt: more than one choice of CRs to restore matches its CRC\n" + d.file("in.png") +
                         ": libpng error: PNG file corrupted by ASCII conversion\n");
  EXPECT_EQ(o.r.status, int(UNREADABLE));
  EXPECT_TRUE(o.copy.empty());
}

// ---------------------------------------------------------------------------
// The sweeps.

// ---------------------------------------------------------------------------
// The sweeps.

#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned SWEEP_STEP = 2;  // sanitized runs try every second damage
#else
constexpr unsigned SWEEP_STEP = 1;
#endif

// The undamaged files: the good sample file, the seed files that are
// undamaged, and the good conformance images when they are there.
std::vector<testkit::example> sweep_files(bool *suite_found) {
  std::vector<testkit::example> files;
  for (const testkit::example &e : testkit::seed_files())
    if (e.status == 0 && e.name != "bad-zlib-check.png" && e.name.rfind("damage-", 0) != 0)
      files.push_back(e);
  std::vector<testkit::suite_image> images;
  *suite_found = testkit::conformance_images(&images, true);
  for (const testkit::suite_image &image : images)
    files.push_back({image.name, testkit::read_file(image.path), 0});
  return files;
}

struct damage {
  std::string what;
  bytes file;
  bytes copy;  // what the repaired copy must be
};

// The chunks of a well-formed file as (offset, data length).
std::vector<std::pair<std::size_t, std::uint32_t>> chunk_spans(const bytes &png) {
  std::vector<std::pair<std::size_t, std::uint32_t>> spans;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = testkit::get_be32(png, at);
    spans.push_back({at, length});
    if (png.compare(at + 4, 4, "IEND") == 0) break;
    at += 12 + length;
  }
  return spans;
}

// Runs the program's engine in this process over every damage the maker
// gives for each file, and wants every copy exact and every status to have
// `must` and none of UNREADABLE.
void sweep(const char *kind, std::uint32_t must,
           const std::function<void(const bytes &, std::vector<damage> *)> &maker,
           unsigned int reference = 0) {
  bool suite_found;
  const std::vector<testkit::example> files = sweep_files(&suite_found);
  temp_dir d;
  const std::string in = d.file("in.png"), out = d.file("out.png");
  struct global global;
  global_init(&global);
  global.quiet = 2;
  global.reference = reference;
  unsigned tried = 0, exact = 0, index = 0, failures = 0;
  for (const testkit::example &f : files) {
    // The copy of the undamaged file is the reference; it equals the file.
    testkit::write_file(in, f.data);
    ASSERT_EQ(one_file(&global, in.c_str(), out.c_str()), 0) << f.name;
    const bytes undamaged = testkit::read_file(out);
    std::vector<damage> damages;
    maker(f.data, &damages);
    for (damage &dm : damages) {
      if (dm.copy == f.data) dm.copy = undamaged;
      if (index++ % SWEEP_STEP != 0) continue;
      ++tried;
      testkit::write_file(in, dm.file);
      std::remove(out.c_str());
      std::uint32_t status = std::uint32_t(one_file(&global, in.c_str(), out.c_str()));
      bool ok = (status & must) == must && (status & UNREADABLE) == 0 &&
                testkit::file_exists(out) && testkit::read_file(out) == dm.copy;
      exact += ok;
      if (!ok && ++failures <= 10) ADD_FAILURE() << f.name << ": " << dm.what << ": status " << status;
    }
  }
  global_end(&global);
  std::printf("[ sweep    ] %s%s: %u of %u copies exact%s%s\n", kind,
              reference ? " (one byte at a time)" : "", exact, tried,
              SWEEP_STEP > 1 ? " (a sample)" : "",
              suite_found ? "" : ("; " + testkit::conformance_absent()).c_str());
  EXPECT_EQ(exact, tried);
}

TEST(RepairSweep, EveryLengthOffByUpToEight) {
  sweep("length +-1..8", LENGTH_ERROR, [](const bytes &png, std::vector<damage> *out) {
    for (auto [at, length] : chunk_spans(png))
      for (int delta = -8; delta <= 8; ++delta)
        if (delta != 0)
          out->push_back({"length at " + std::to_string(at) + " " + std::to_string(delta),
                          with_length(png, at, std::uint32_t(std::int64_t(length) + delta)), png});
  });
}

TEST(RepairSweep, EveryBitOfEveryLength) {
  sweep("length bit", LENGTH_ERROR, [](const bytes &png, std::vector<damage> *out) {
    for (auto [at, length] : chunk_spans(png))
      for (int bit = 0; bit < 32; ++bit)
        out->push_back({"length at " + std::to_string(at) + " bit " + std::to_string(bit),
                        with_length(png, at, length ^ (1U << bit)), png});
  });
}

// Eight bits of each chunk's data and CRC, spread by a fixed generator.
void flipped_bits(const bytes &png, std::vector<damage> *out) {
  std::mt19937 rng(std::uint32_t(png.size()));
  for (auto [at, length] : chunk_spans(png))
    for (int i = 0; i < 8; ++i) {
      std::size_t p = at + 8 + rng() % (length + 4);
      int bit = int(rng() % 8);
      out->push_back({"byte " + std::to_string(p) + " bit " + std::to_string(bit), flip(png, p, bit), png});
    }
}

TEST(RepairSweep, FlippedBitsInDataAndCrc) { sweep("data or CRC bit", CRC_ERROR, flipped_bits); }

// The corrected bit reaches the zlib check and libpng on the one-byte paths
// as on the span paths.
TEST(RepairSweep, FlippedBitsOneByteAtATime) { sweep("data or CRC bit", CRC_ERROR, flipped_bits, 1); }

// An empty chunk repeated leaves the stream as it was: the copy keeps it,
// as it keeps every empty IDAT chunk, so only chunks with data are repeated.
void repeated_idat(const bytes &png, std::vector<damage> *out) {
  for (auto [at, length] : chunk_spans(png))
    if (png.compare(at + 4, 4, "IDAT") == 0 && length > 0) {
      const std::size_t end = at + 12 + length;
      out->push_back({"IDAT at " + std::to_string(at) + " repeated",
                      png.substr(0, end) + png.substr(at, end - at) + png.substr(end), png});
    }
}

TEST(RepairSweep, EveryIdatChunkRepeated) {
  sweep("IDAT chunk repeated", DATA_DROPPED, repeated_idat);
  sweep("IDAT chunk repeated", DATA_DROPPED, repeated_idat, 1);
}

TEST(RepairSweep, TextModeTransfers) {
  sweep("text-mode transfer", LENGTH_ERROR, [](const bytes &png, std::vector<damage> *out) {
    out->push_back({"LF to CR LF", lf_to_crlf(png), png});
    out->push_back({"CR LF to LF", crlf_to_lf(png), png});
  });
}

TEST(RepairSweep, CutAfterTheImageData) {
  // Anywhere in IEND, and at a few places in each chunk between the last
  // IDAT chunk and IEND, which is then lost with everything after it.  An
  // animation frame whose stream goes on in a further fdAT chunk cannot
  // lose that one: the frame is image data, and a cut inside it stops the
  // file as a cut IDAT stream does.
  sweep("cut after the image data", TRUNCATED, [](const bytes &png, std::vector<damage> *out) {
    const auto spans = chunk_spans(png);
    std::size_t last_idat = 0;
    for (std::size_t i = 0; i < spans.size(); ++i)
      if (png.compare(spans[i].first + 4, 4, "IDAT") == 0) last_idat = i;
    for (std::size_t i = last_idat + 1; i < spans.size(); ++i) {
      const auto [at, length] = spans[i];
      if (i > 0 && png.compare(at + 4, 4, "fdAT") == 0 && png.compare(spans[i - 1].first + 4, 4, "fdAT") == 0)
        continue;
      const bool iend = i + 1 == spans.size();
      const bytes copy = iend ? png : png.substr(0, at) + testkit::iend();
      std::vector<std::size_t> cuts;
      if (iend)
        for (std::size_t cut = 0; cut < 12; ++cut) cuts.push_back(cut);
      else
        cuts = {0, 3, 8, 8 + length / 2, 8 + length, 11 + length};
      for (std::size_t cut : cuts)
        out->push_back({"cut at " + std::to_string(at + cut), png.substr(0, at + cut), copy});
    }
  });
}

}  // namespace
