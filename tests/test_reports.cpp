// SPDX-License-Identifier: MIT
// What the summary lines and the exit status say must be what happened:
// the ERR line of a file that is not a PNG, the counts after a window
// search, the bits of repaired zlib headers and of files that only looked
// truncated, and IDAT chunks after the image data.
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

// `text` with every `from` replaced by `to`.
bytes replace_all(bytes text, const bytes &from, const bytes &to) {
  for (std::size_t at = text.find(from); at != bytes::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(Reports, FilesThatAreNotPngNameHeadAndSayWhy) {
  const bytes good = testkit::grey_png(4, 4);
  bytes bad_sig = good;
  bad_sig[7] = '\x0b';
  const struct {
    const char *name;
    bytes in;
    std::string message;
  } cases[] = {
      {"text", "o!wo, this is a text file\n", "not_a_PNG_(signature)"},
      {"bad signature", bad_sig, "not_a_PNG_(signature)"},
      // Line-ending conversions other than the two a text-mode transfer
      // makes (CR LF to LF, LF to CR LF), which are undone.
      {"LF to CR", replace_all(good, "\n", "\r"), "PNG_file_corrupted_by_ASCII_conversion"},
      {"CR to LF", replace_all(good, "\r", "\n"), "PNG_file_corrupted_by_ASCII_conversion"},
      {"first chunk not IHDR", testkit::signature() + testkit::chunk("gAMA", testkit::be32(45455)) +
                                   good.substr(8),
       "not_a_PNG_(IHDR)"},
  };
  temp_dir d;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = d.write("in", c.in);
    run_result r = run(prog, {in});
    EXPECT_EQ(r.out, "HEAD ERR 00 libpng Success Success " + c.message + " " + in + "\n");
    EXPECT_EQ(r.status, int(UNREADABLE));
  }
}

TEST(Reports, ErrLinesShowOnlyTheErrnoOfACallThatFailed) {
  // Looking up an output that does not exist yet, and rereading chunk data
  // that is there, fail nothing: the ERR lines of these files say Success.
  const bytes stream = testkit::deflate(bytes(20, '\0'));
  const bytes colour = testkit::signature() + testkit::chunk("IHDR", testkit::ihdr_data(4, 4, 8, 5)) +
                       testkit::chunk("IDAT", stream) + testkit::iend();
  const bytes small = testkit::signature() + testkit::ihdr(4, 5, 8, 0) + testkit::chunk("IDAT", stream) +
                      testkit::iend();
  temp_dir d;
  const std::string a = d.write("colour.png", colour), b = d.write("small.png", small);
  run_result r = run(prog, {"-q", "--out=" + d.file("new1.png"), a, "--out=" + d.file("new2.png"), b});
  EXPECT_EQ(r.out, "IHDR ERR 00 invalid Success Success IHDR:_colour_type " + a + "\n" +
                       "IDAT ERR 00 libpng Success Success IDAT:_uncompressed_data_too_small " + b +
                       "\n");
  EXPECT_EQ(r.status, int(UNREADABLE));
}

TEST(Reports, WindowSearchShowsTheCountsOfTheWholeStream) {
  // Rows repeat 5 rows of 401 bytes back: 2005 bytes, an 11-bit window.
  // The trials at 8, 9 and 10 bits fail part-way through the stream.
  const bytes rows = testkit::repeating_rows(400, 60, 5);
  const bytes stream = testkit::deflate(rows, 9);
  ASSERT_GT(stream.size(), 2000u);
  bytes bad_check = stream;
  bad_check[1] = char(bad_check[1] ^ 1);
  const std::string counts =
      " " + std::to_string(stream.size()) + " " + std::to_string(rows.size()) + " ";
  const struct {
    const char *name;
    bytes stream;
    std::vector<std::string> options;
    std::string line;
    int status;
  } cases[] = {
      {"optimized", stream, {"-o"}, "IDAT OPT maximum 15 11", 0},
      {"too far back", testkit::restate_window(stream, 9), {}, "IDAT TFB maximum 9 11", 0x01},
      {"too far back, optimized", testkit::restate_window(stream, 9), {"-o"},
       "IDAT TFB maximum 9 11", 0x01},
      // Wrong check bits stop a reader: repaired, they set 0x01 as well.
      {"check bits", bad_check, {}, "IDAT CHK maximum 15 11", 0x01},
      {"check bits and too far back", testkit::restate_window(stream, 9, false), {},
       "IDAT CHK maximum 9 11", 0x01},
  };
  temp_dir d;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = d.write("in.png", testkit::signature() + testkit::ihdr(400, 60, 8, 0) +
                                                 testkit::chunk("IDAT", c.stream) + testkit::iend());
    std::vector<std::string> args = c.options;
    args.push_back("--out=" + d.file("out.png"));
    args.push_back(in);
    run_result r = run(prog, args);
    EXPECT_EQ(r.out, c.line + counts + in + "\n");
    EXPECT_EQ(r.status, c.status);
    std::vector<unsigned char> rgba;
    EXPECT_TRUE(testkit::decode_png(testkit::read_file(d.file("out.png")), &rgba));
  }
}

TEST(Reports, AWrongLengthRepairedInFullIsNotTruncation) {
  const bytes text("Comment\0A sample text of some length", 36);
  const bytes stream = testkit::deflate(testkit::grey_rows(6, 6));
  const bytes head = testkit::signature() + testkit::ihdr(6, 6, 8, 0);
  const bytes tail = testkit::chunk("IDAT", stream) + testkit::iend();
  const bytes good = head + testkit::chunk("tEXt", text) + tail;
  const std::uint32_t n = std::uint32_t(text.size());
  // Too short, too long, or running far past the end of the file.
  std::vector<std::uint32_t> lengths = {n - 3, n - 2, n - 1, n + 2, n + 3, 0x00ffffffu,
                                        0x7fffffffu};
  temp_dir d;
  for (std::uint32_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string in = d.write("in.png", head + testkit::chunk_len("tEXt", text, length) + tail);
    run_result r = run(prog, {"-q", "--out=" + d.file("out.png"), in});
    EXPECT_EQ(r.status, int(LENGTH_ERROR));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testkit::read_file(d.file("out.png")), good);
  }
  // A file that does end before its IEND is truncated, and has no copy
  // unless it was cut after its image data: then the copy gets an IEND.
  const std::string cut = d.write("cut.png", good.substr(0, good.size() - 20));
  run_result r = run(prog, {"-q", "--out=" + d.file("cut-out.png"), cut});
  EXPECT_EQ(r.status, int(UNREADABLE | TRUNCATED));
  EXPECT_FALSE(testkit::file_exists(d.file("cut-out.png")));
  const std::string end = d.write("end.png", good.substr(0, good.size() - 3));
  r = run(prog, {"-q", "--out=" + d.file("end-out.png"), end});
  EXPECT_EQ(r.status, int(TRUNCATED));
  EXPECT_EQ(testkit::read_file(d.file("end-out.png")), good);
}

TEST(Reports, IdatChunksAfterTheImageDataAreDropped) {
  const bytes rows = testkit::grey_rows(5, 5);
  const bytes stream = testkit::deflate(rows);
  const bytes head = testkit::signature() + testkit::ihdr(5, 5, 8, 0) + testkit::chunk("IDAT", stream);
  const bytes text = testkit::chunk("tEXt", bytes("Note\0between", 12));
  const bytes expect = head + text + testkit::iend();
  const struct {
    const char *name;
    bytes late;
  } cases[] = {
      {"empty", testkit::chunk("IDAT", "")},
      {"holding data", testkit::chunk("IDAT", testkit::deflate("more"))},
      {"two", testkit::chunk("IDAT", "") + testkit::chunk("IDAT", "xyz")},
  };
  temp_dir d;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = d.write("in.png", head + text + c.late + testkit::iend());
    run_result r = run(prog, {"-e", "--out=" + d.file("out.png"), in});
    EXPECT_EQ(r.out, "IDAT OK  maximum 15 15 " + std::to_string(stream.size()) + " " +
                         std::to_string(rows.size()) + " " + in + "\n");
    // The copy lacks chunks of the input, which the status says.
    EXPECT_EQ(r.status, int(DATA_DROPPED));
    std::string warnings;
    for (std::size_t at = c.late.find("IDAT"); at != bytes::npos; at = c.late.find("IDAT", at + 1))
      warnings += in + ": IDAT: after the image data: dropped\n";
    EXPECT_EQ(r.err, warnings);
    EXPECT_EQ(testkit::read_file(d.file("out.png")), expect);
    // Without -e nothing is said; a plain check has the same status.
    r = run(prog, {"-q", in});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, int(DATA_DROPPED));
  }
}

}  // namespace
