// SPDX-License-Identifier: MIT
// Every difference between an input and its copy shows in the status, a
// plain check gives the same bits, and --errors gives a line for each: data
// dropped, lengths corrected, and ends made up.  A cut is not a wrong
// length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunkcure.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::temp_dir;

namespace {

const std::string prog = CHUNKCURE_BIN;

// A 16 x 12 greyscale image whose stream is cut into three IDAT chunks.
struct image {
  bytes rows, stream, head, idats, good;
};

image make_image() {
  image im;
  im.rows = testkit::grey_rows(16, 12);
  im.stream = testkit::deflate(im.rows);
  im.head = testkit::signature() + testkit::ihdr(16, 12, 8, 0) +
            testkit::chunk("tEXt", bytes("Comment\0a few words", 19));
  im.idats = testkit::idat_chunks(im.stream, {40, 60, 0});
  im.good = im.head + im.idats + testkit::iend();
  return im;
}

// The result of one file checked with -e and a copy, then checked plain.
struct outcome {
  run_result r;
  bool copied;
  bytes copy;
  int plain_status;
};

outcome check(const temp_dir &d, const bytes &file, std::vector<std::string> args = {}) {
  const std::string in = d.write("in.png", file), out = d.file("out.png");
  std::remove(out.c_str());
  std::vector<std::string> with_copy = args;
  with_copy.insert(with_copy.begin(), "-e");
  with_copy.push_back("--out=" + out);
  with_copy.push_back(in);
  outcome o{run(prog, with_copy), false, bytes(), 0};
  o.copied = testkit::file_exists(out);
  if (o.copied) o.copy = testkit::read_file(out);
  args.push_back(in);
  o.plain_status = run(prog, args).status;
  return o;
}

// Standard error's lines without the file name in front.
std::string messages(const run_result &r, const std::string &in) {
  std::string text;
  for (const std::string &line : testkit::lines(r.err))
    text += (line.compare(0, in.size() + 2, in + ": ") == 0 ? line.substr(in.size() + 2) : line) + "\n";
  return text;
}

TEST(Truthful, EveryDifferenceBetweenInputAndCopyHasABitAndALine) {
  const image im = make_image();
  const bytes second = testkit::grey_png(3, 3);
  const std::size_t idat2 = im.head.size() + 12 + 40, idat3 = idat2 + 12 + 60;
  const bytes repeated = im.head + im.idats.substr(0, idat3 - im.head.size()) +
                         im.good.substr(idat2, idat3 - idat2) + im.good.substr(idat3);
  const bytes late = im.head + im.idats + testkit::chunk("tEXt", bytes("Note\0x", 6)) +
                     testkit::chunk("IDAT", testkit::deflate("late")) + testkit::iend();
  const bytes late_copy = im.head + im.idats + testkit::chunk("tEXt", bytes("Note\0x", 6)) + testkit::iend();
  const bytes extra = im.head + testkit::idat_chunks(im.stream + "extra", {40, 60, 0}) + testkit::iend();
  const bytes empties = im.head + testkit::chunk("IDAT", "") + testkit::idat_chunks(im.stream, {40, 60, 0}) +
                        testkit::chunk("IDAT", "") + testkit::iend();
  const std::string end_at = std::to_string(im.good.size());
  const struct {
    const char *name;
    bytes file;
    int status;
    std::string err;  // after "<file>: "
    bytes copy;
  } cases[] = {
      {"sound", im.good, 0, "", im.good},
      {"empty IDAT chunks, which the copy keeps", empties, 0, "", empties},
      {"junk after IEND", im.good + "junk at the end", TAIL_DROPPED,
       "IEND: 15 bytes after it at offset " + end_at + ": dropped\n", im.good},
      {"a second image after IEND", im.good + second, TAIL_DROPPED,
       "IEND: " + std::to_string(second.size()) + " bytes after it at offset " + end_at +
           ", beginning with a PNG signature (a second image): dropped\n",
       im.good},
      {"one byte after IEND", im.good + "\n", TAIL_DROPPED, "IEND: 1 bytes after it at offset " + end_at + ": dropped\n",
       im.good},
      {"a repeated IDAT chunk", repeated, DATA_DROPPED, "IDAT: a repeat of the IDAT chunk before it: dropped\n",
       im.good},
      {"an IDAT chunk after the image data", late, DATA_DROPPED, "IDAT: after the image data: dropped\n", late_copy},
      {"bytes after the end of the stream", extra, DATA_DROPPED,
       "IDAT: extra compressed data after the end of the stream: dropped\n", im.good},
  };
  temp_dir d;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = check(d, c.file);
    EXPECT_EQ(o.r.status, c.status);
    EXPECT_EQ(o.plain_status, c.status);
    EXPECT_EQ(messages(o.r, d.file("in.png")), c.err);
    ASSERT_TRUE(o.copied);
    EXPECT_EQ(o.copy, c.copy);
    // The status is 0 exactly when the copy is the input.
    EXPECT_EQ(o.r.status == 0, o.copy == c.file);
  }
}

TEST(Truthful, DataAfterIendAreCountedOnAFileThatWasRepaired) {
  // The bits add up: a bad CRC before the end, data after it.
  const image im = make_image();
  bytes damaged = im.good;
  damaged[im.head.size() - 5] = char(damaged[im.head.size() - 5] ^ 0x40);  // in the tEXt data
  temp_dir d;
  outcome o = check(d, damaged + bytes(4096, 'x'));
  EXPECT_EQ(o.r.status, int(CRC_ERROR | TAIL_DROPPED));
  EXPECT_EQ(o.plain_status, int(CRC_ERROR | TAIL_DROPPED));
  EXPECT_EQ(o.copy, im.good);
  EXPECT_NE(o.r.err.find("IEND: 4096 bytes after it at offset " + std::to_string(im.good.size())), std::string::npos);
}

TEST(Truthful, ACutInsideTheImageDataIsNoLengthError) {
  const image im = make_image();
  const std::size_t idat1 = im.head.size();
  temp_dir d;
  // In each IDAT chunk's header, data and CRC (all but the last one's CRC).
  for (std::size_t at : {idat1 + 3, idat1 + 8 + 20, idat1 + 12 + 40 + 6, idat1 + 12 + 40 + 8 + 59,
                         idat1 + 12 + 40 + 12 + 60 + 8 + 10, idat1 + 12 + 40 + 12 + 60 + 2}) {
    SCOPED_TRACE(at);
    outcome o = check(d, im.good.substr(0, at));
    EXPECT_EQ(o.r.status, int(UNREADABLE | TRUNCATED));
    EXPECT_EQ(o.plain_status, int(UNREADABLE | TRUNCATED));
    EXPECT_FALSE(o.copied);
  }
}

TEST(Truthful, ACutInsideTheLastIdatCrcIsRepairedExactly) {
  const image im = make_image();
  const std::size_t crc_at = im.good.size() - 12 - 4;
  temp_dir d;
  for (std::size_t kept = 0; kept < 4; ++kept) {
    SCOPED_TRACE(kept);
    const bytes cut = im.good.substr(0, crc_at + kept);
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"--salvage"}}) {
      SCOPED_TRACE(args.empty() ? "exact" : "--salvage");
      outcome o = check(d, cut, args);
      EXPECT_EQ(o.r.status, int(TRUNCATED));
      EXPECT_EQ(o.plain_status, int(TRUNCATED));
      EXPECT_EQ(messages(o.r, d.file("in.png")),
                "IDAT: the file ends inside its CRC: the CRC computed afresh; IEND added\n");
      EXPECT_EQ(o.copy, im.good);
    }
  }
  // Data that do not decode are not taken on trust.
  bytes bad = im.good.substr(0, crc_at + 2);
  bad[crc_at - 3] = char(bad[crc_at - 3] ^ 0x01);
  outcome o = check(d, bad);
  EXPECT_EQ(std::uint32_t(o.r.status) & (UNREADABLE | TRUNCATED), UNREADABLE | TRUNCATED);
  EXPECT_FALSE(o.copied);
}

TEST(Truthful, EveryLengthRepairedHasALine) {
  const image im = make_image();
  const std::size_t text = im.head.size() - 19 - 12, idat2 = im.head.size() + 12 + 40;
  auto with_length = [](bytes png, std::size_t at, std::uint32_t length) {
    return png.replace(at, 4, testkit::be32(length));
  };
  const struct {
    const char *name;
    bytes file;
    std::string err;
  } cases[] = {
      {"tEXt 2 too long", with_length(im.good, text, 21),
       "tEXt: length 21 was wrong: the data end after 19 bytes; corrected\n"},
      {"tEXt 3 too short", with_length(im.good, text, 16),
       "tEXt: length 16 was wrong: the data end after 19 bytes; corrected\n"},
      {"a flipped bit in an IDAT length", with_length(im.good, idat2, 60 ^ 0x100),
       "IDAT: length " + std::to_string(60 ^ 0x100) + " was wrong: the data end after 60 bytes; corrected\n"},
      {"IHDR 14", with_length(im.good, 8, 14), "IHDR: length 14 was wrong: the data end after 13 bytes; corrected\n"},
      {"IEND 4", with_length(im.good, im.good.size() - 12, 4),
       "IEND: length 4 was wrong: the data end after 0 bytes; corrected\n"},
  };
  temp_dir d;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = check(d, c.file);
    EXPECT_EQ(o.r.status, int(LENGTH_ERROR));
    EXPECT_EQ(o.plain_status, int(LENGTH_ERROR));
    EXPECT_EQ(messages(o.r, d.file("in.png")), c.err);
    EXPECT_EQ(o.copy, im.good);
  }
}

}  // namespace
