// SPDX-License-Identifier: MIT
// The whole chunk stream engine, end to end through the built program: files
// made byte by byte, exact summary lines, exit status and output bytes.
#include <gtest/gtest.h>

#include "chunkcure.h"
#include "conformance.h"
#include "stopkit.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::temp_dir;

namespace {

// CHUNKCURE_BIN must be defined by the build as a string. Tests that call run() start this program
// as a separate process, while serve_file() and check_stored() further down call the engine's
// functions inside the test process.
const std::string prog = CHUNKCURE_BIN;

// A summary line for a stream that decoded.
std::string zline(const std::string &type, const std::string &reason, const std::string &level,
                  int file_bits, int ok_bits, std::size_t compressed, std::size_t uncompressed,
                  const std::string &name) {
  // The caller passes a three-character reason, so "OK " brings its own blank and the line shows
  // two before the level, as in "IDAT OK  maximum 15 15 ...", while "TFB" fills the field. The
  // name comes last, so blanks in a path cannot shift the other fields.
  return type + " " + reason + " " + level + " " + std::to_string(file_bits) + " " +
         std::to_string(ok_bits) + " " + std::to_string(compressed) + " " +
         std::to_string(uncompressed) + " " + name + "\n";
}

// The status here is the two hex digits printed in the line, which lack the 0x10 that the exit
// status carries as well: a line with "08" goes with exit status 0x18, and one with "00" with
// 0x10. Messages must be given with underscores for blanks, as standard output prints them.
std::string err_line(const std::string &type, const std::string &status, const std::string &code,
                     const std::string &message, const std::string &name) {
  return type + " ERR " + status + " " + code + " Success Success " + message + " " + name + "\n";
}

// Names are kept in file order with repeats, so comparing two lists also checks chunk order and
// the number of IDAT chunks.
std::vector<std::string> chunk_types(const bytes &png) {
  std::vector<std::string> out;
  for (const testkit::parsed_chunk &c : testkit::parse_chunks(png)) out.push_back(c.type);
  return out;
}

// An 8-bit greyscale image of width x height, its rows and their stream.
struct image {
  std::uint32_t width, height;
  // The rows include one filter byte each, so an 8-bit grey image has (width + 1) * height bytes:
  // 4 x 4 gives 20, the uncompressed size seen in many expected lines. The stream is these rows as
  // one zlib stream.
  bytes rows, stream;
};

// The default level 9 is what makes the expected summary lines say "maximum"; tests that pass 6
// get "default" instead.
image grey_image(std::uint32_t width, std::uint32_t height, int level = 9) {
  image im{width, height, testkit::grey_rows(width, height), bytes()};
  im.stream = testkit::deflate(im.rows, level);
  return im;
}

// The arguments before_idat, idat and after are whole chunks, already framed with length and CRC,
// so damaged ones can be passed in unchanged. IHDR is written as depth 8, colour type 0, which
// must suit the image's rows.
bytes png_of(const image &im, const bytes &before_idat, const bytes &idat, const bytes &after = {}) {
  return testkit::signature() + testkit::ihdr(im.width, im.height, 8, 0) + before_idat + idat +
         after + testkit::iend();
}

// The pixels libpng decodes from a file; empty when it refuses the file.
std::vector<unsigned char> pixels(const bytes &png) {
  std::vector<unsigned char> rgba;
  // Clearing on failure throws away rows decoded before the error, so a file that fails halfway
  // cannot match a reference that decodes.
  if (!testkit::decode_png(png, &rgba)) rgba.clear();
  return rgba;
}

// The two zero bytes are the end of the keyword and compression method 0. The iCCP chunk has the
// same layout, so the tests use this for profiles too.
bytes ztxt_data(const std::string &keyword, const bytes &stream) {
  return keyword + '\0' + '\0' + stream;
}

// The flag only states that the text is compressed; nothing is compressed here, so with true the
// caller must pass a ready zlib stream. The bytes after the keyword are flag, method 0, language,
// translated keyword and text, with a zero byte closing each string before the text.
bytes itxt_data(const std::string &keyword, bool compressed, const bytes &text) {
  return keyword + '\0' + char(compressed ? 1 : 0) + '\0' + "en" + '\0' + "Title" + '\0' + text;
}

// ---------------------------------------------------------------------------

TEST(Engine, GoodFileIsCopiedByteForByteAndNothingAfterIend) {
  temp_dir d;
  image im = grey_image(20, 10);
  // The text is 42 bytes long (20 + 2 + 20), the uncompressed size both text lines must report
  // below.
  bytes text = testkit::deflate("some compressed text, some compressed text");
  bytes good = png_of(im,
                      testkit::chunk("tEXt", bytes("Comment\0plain", 13)) +
                          testkit::chunk("zTXt", ztxt_data("Comment", text)) +
                          testkit::chunk("iTXt", itxt_data("Title", true, text)) +
                          testkit::chunk("iTXt", itxt_data("Author", false, "A. Person")),
                      testkit::idat_chunks(im.stream, {10, 30, 0}));
  // The blank in the file name checks that the name reaches the summary line whole.
  std::string in = d.write("good file.png", good + "trailing bytes");
  std::string out = d.file("out.png");
  run_result r = run(prog, {"--out=" + out, in});
  // The copy leaves out what follows IEND, which the status says.
  EXPECT_EQ(r.status, int(TAIL_DROPPED));
  EXPECT_EQ(r.err, "");
  // Lines come in file order, and only for compressed data: the tEXt chunk and the uncompressed
  // iTXt chunk give none. The image line reports 21 * 10 = 210 uncompressed bytes.
  EXPECT_EQ(r.out, zline("zTXt", "OK ", "maximum", 15, 15, text.size(), 42, in) +
                       zline("iTXt", "OK ", "maximum", 15, 15, text.size(), 42, in) +
                       zline("IDAT", "OK ", "maximum", 15, 15, im.stream.size(), im.rows.size(), in));
  EXPECT_EQ(testkit::read_file(out), good);
}

struct stop_case {
  const char *name;
  bytes file;
  std::string line;  // with NAME for the file name
  // The whole exit status: the digits of the ERR line with 0x10 added.
  int status;
};

// Only the first NAME is replaced, so a text of two lines needs two calls. A further call leaves a
// finished line as it is, provided the path itself does not contain NAME.
std::string with_name(std::string line, const std::string &name) {
  std::size_t at = line.find("NAME");
  if (at != std::string::npos) line.replace(at, 4, name);
  return line;
}

TEST(Engine, FilesThatCannotBeReadStopWithTheirErrLine) {
  image im = grey_image(4, 4);
  bytes sig = testkit::signature();
  bytes idat = testkit::chunk("IDAT", im.stream);
  // A sound file from which several cases are cut or spliced; full.substr(8) is all of it after
  // the signature.
  bytes full = png_of(im, {}, idat);
  // libpng refuses a row only once image data have been served.
  bytes rows = im.rows;
  // Each row takes 5 bytes, so index 5 is the filter byte of the second row. PNG defines filter
  // types 0 to 4, so 9 is refused, but only after the first row has been read.
  rows[5] = '\x09';
  const bytes bad_filter = testkit::deflate(rows);
  // Cases go from faults in the first bytes to faults in the image data. Where the stream inflates
  // to its end, an "OK " line precedes the ERR line, because the stream is analysed before libpng
  // sees it: 4 x 5 pixels need 25 bytes, the stream holds 20, and its line still says OK. Cutting
  // 20 bytes from the full file takes IEND (12), the IDAT CRC (4) and the stream's last 4 bytes.
  // Files that end too early add 08 to the status; the others have 00.
  const stop_case cases[] = {
      {"empty", bytes(), err_line("HEAD", "08", "read", "not_a_PNG_(too_short)", "NAME"), 0x18},
      {"short", sig.substr(0, 5), err_line("HEAD", "08", "read", "not_a_PNG_(too_short)", "NAME"),
       0x18},
      {"signature only", sig, err_line("HEAD", "08", "read", "not_a_PNG_(too_short)", "NAME"),
       0x18},
      {"half a header", sig + testkit::be32(13),
       err_line("HEAD", "08", "read", "not_a_PNG_(too_short)", "NAME"), 0x18},
      {"signature", bytes("BADSIGNA") + full.substr(8),
       err_line("HEAD", "00", "libpng", "not_a_PNG_(signature)", "NAME"), 0x10},
      {"first chunk", sig + testkit::chunk("PLTE", bytes(3, '\0')) + full.substr(8),
       err_line("HEAD", "00", "libpng", "not_a_PNG_(IHDR)", "NAME"), 0x10},
      {"colour type", sig + testkit::chunk("IHDR", testkit::ihdr_data(4, 4, 8, 5)) + idat + testkit::iend(),
       err_line("IHDR", "00", "invalid", "IHDR:_colour_type", "NAME"), 0x10},
      {"too little image data", sig + testkit::ihdr(4, 5, 8, 0) + idat + testkit::iend(),
       zline("IDAT", "OK ", "maximum", 15, 15, im.stream.size(), 20, "NAME") +
           err_line("IDAT", "00", "libpng", "IDAT:_uncompressed_data_too_small", "NAME"),
       0x10},
      {"bad stream", sig + testkit::ihdr(4, 4, 8, 0) + testkit::chunk("IDAT", bytes("\x78\x9c\xff\xff\xff", 5)) +
                         testkit::iend(),
       "IDAT SKP default 15 Z_DATA_ERROR 3 invalid_block_type NAME\n" +
           err_line("IDAT", "00", "zlib", "could_not_uncompress_IDAT", "NAME"),
       0x10},
      {"cut in the IDAT data", full.substr(0, full.size() - 20),
       err_line("IDAT", "08", "read", "damaged_PNG_stream", "NAME"), 0x18},
      {"cut inside the image data, after a whole chunk",
       sig + testkit::ihdr(4, 4, 8, 0) + testkit::chunk("IDAT", im.stream.substr(0, 9)),
       "IDAT SKP maximum 15 Z_BUF_ERROR 9 [truncated] NAME\n" +
           err_line("IDAT", "08", "zlib", "could_not_uncompress_IDAT", "NAME"),
       0x18},
      {"bad filter byte", sig + testkit::ihdr(4, 4, 8, 0) + testkit::chunk("IDAT", bad_filter) + testkit::iend(),
       zline("IDAT", "OK ", "maximum", 15, 15, bad_filter.size(), 20, "NAME") +
           err_line("IDAT", "00", "libpng", "bad_adaptive_filter_value", "NAME"),
       0x10},
      {"PLTE missing before IDAT", sig + testkit::ihdr(4, 4, 8, 3) + idat + testkit::iend(),
       zline("IDAT", "OK ", "maximum", 15, 15, im.stream.size(), 20, "NAME") +
           err_line("HEAD", "00", "libpng", "IDAT:_Missing_PLTE_before_IDAT", "NAME"),
       0x10},
  };
  temp_dir d;
  for (const stop_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = d.write("in.png", c.file);
    run_result r = run(prog, {in});
    // Two substitutions, because some cases expect a stream line and an ERR line; for cases of one
    // line the second call changes nothing.
    EXPECT_EQ(r.out, with_name(with_name(c.line, in), in));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Engine, StopMessageGoesToStandardErrorWithErrors) {
  temp_dir d;
  std::string in = d.write("in.png", testkit::signature());
  run_result r = run(prog, {"-e", in});
  // On standard error the message keeps its blanks, where the summary line on standard output has
  // underscores.
  EXPECT_EQ(r.err, in + ": read failure: not a PNG (too short)\n");
  // Given twice, -q silences even the ERR line, so the exit status alone still tells that the file
  // could not be read.
  run_result quiet = run(prog, {"-q", "-q", in});
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.status, 0x18);
}

// ---------------------------------------------------------------------------
// CRC errors and stripping.

struct crc_case {
  const char *option;
  // The one chunk type that is written with a wrong CRC; the other chunks get right ones.
  std::string bad_type;
  bytes bad_data;
  std::vector<std::string> kept;  // chunk types of the output
  std::string message;            // standard error with -e
  int status;
};

TEST(Engine, BadCrcsAreFixedOrDroppedByStripLevel) {
  image im = grey_image(6, 6);
  const bytes bkgd("\0\x10", 2);
  const bytes text("Comment\0text", 12);
  const std::vector<std::string> all = {"IHDR", "bKGD", "tEXt", "IDAT", "IEND"};
  // A bad ancillary chunk is repaired at --strip=none but skipped at --strip=crc, and the message
  // tells the two apart. At --strip=unused the tEXt chunk goes because of its type, so its message
  // lacks "skipped", while bKGD is kept with a new CRC. IHDR is critical and is repaired. The
  // status is 0x02 throughout, whether the chunk was mended or dropped.
  const crc_case cases[] = {
      {"--strip=none", "tEXt", text, all, "tEXt: bad CRC", 0x02},
      {"--strip=crc", "tEXt", text, {"IHDR", "bKGD", "IDAT", "IEND"}, "tEXt: skipped: bad CRC", 0x02},
      {"--strip=unused", "tEXt", text, {"IHDR", "bKGD", "IDAT", "IEND"}, "tEXt: bad CRC", 0x02},
      {"--strip=unused", "bKGD", bkgd, {"IHDR", "bKGD", "IDAT", "IEND"}, "bKGD: bad CRC", 0x02},
      {"--strip=crc", "bKGD", bkgd, {"IHDR", "tEXt", "IDAT", "IEND"}, "bKGD: skipped: bad CRC", 0x02},
      {"--strip=unsafe", "IHDR", bytes(), all, "IHDR: bad CRC", 0x02},
  };
  temp_dir d;
  for (const crc_case &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.bad_type);
    // Builds each chunk the normal way except the type under test, which gets the fixed CRC
    // 0x12345678 in place of its own.
    auto make = [&](const std::string &type, const bytes &data) {
      return type == c.bad_type ? testkit::chunk_crc(type, data, 0x12345678) : testkit::chunk(type, data);
    };
    bytes file = testkit::signature() + make("IHDR", testkit::ihdr_data(6, 6, 8, 0)) +
                 make("bKGD", bkgd) + make("tEXt", text) + testkit::chunk("IDAT", im.stream) + testkit::iend();
    std::string in = d.write("in.png", file);
    std::string out = d.file("out.png");
    // One -q with -e leaves only the error message on standard error, so the comparison below can
    // demand exactly one line.
    run_result r = run(prog, {"-q", "-e", c.option, "--out=" + out, in});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, in + ": " + c.message + "\n");
    bytes written = testkit::read_file(out);
    EXPECT_EQ(chunk_types(written), c.kept);
    // Checking every output chunk shows that a repaired chunk was written with a fresh CRC and not
    // copied with the old one.
    for (const testkit::parsed_chunk &pc : testkit::parse_chunks(written)) EXPECT_TRUE(pc.crc_ok);
    // The reference holds no ancillary chunks, so this also shows that keeping or dropping bKGD
    // and tEXt leaves the decoded pixels alone.
    EXPECT_EQ(pixels(written), pixels(png_of(im, {}, testkit::chunk("IDAT", im.stream))));
  }
}

TEST(Engine, BadCrcInACriticalChunkStopsAtStripCrc) {
  temp_dir d;
  image im = grey_image(6, 6);
  // A critical chunk cannot be skipped as tEXt is, so at --strip=crc its bad CRC ends the reading:
  // status 02 in the line, 0x12 as the exit status.
  std::string in = d.write("in.png", png_of(im, {}, testkit::chunk_crc("IDAT", im.stream, 1)));
  run_result r = run(prog, {"--strip=crc", in});
  EXPECT_EQ(r.out, err_line("IDAT", "02", "read", "bad_CRC_in_critical_chunk", in));
  EXPECT_EQ(r.status, 0x12);
}

TEST(Engine, StripLevelsDropTheirChunks) {
  image im = grey_image(6, 6);
  // The order here is the order in the file, and the expected output is built from it below. The
  // fourth letter of prVt and prVT is PNG's safe-to-copy bit: lower case means that an editor
  // which does not know the chunk may copy it, upper case that it may not.
  const std::vector<std::pair<std::string, bytes>> extra = {
      {"gAMA", testkit::be32(45455)},
      {"cHRM", bytes(32, '\x01')},
      {"sRGB", bytes(1, '\0')},
      {"iCCP", ztxt_data("profile", testkit::deflate(bytes(200, 'p')))},
      {"sBIT", bytes(1, '\x08')},
      {"bKGD", bytes("\0\x10", 2)},
      {"tRNS", bytes("\0\x20", 2)},
      {"pHYs", bytes("\0\0\x0b\x13\0\0\x0b\x13\x01", 9)},
      {"tIME", bytes("\x07\xe6\x0c\x14\x0c\x00\x00", 7)},
      {"tEXt", bytes("Comment\0text", 12)},
      {"zTXt", ztxt_data("Comment", testkit::deflate("compressed"))},
      {"iTXt", itxt_data("Title", false, "x")},
      {"prVt", bytes("safe", 4)},
      {"prVT", bytes("unsafe", 6)},
  };
  bytes before;
  for (const auto &c : extra) before += testkit::chunk(c.first, c.second);
  const bytes file = png_of(im, before, testkit::chunk("IDAT", im.stream));

  // Each stronger level drops what the weaker one drops and adds to it. --max with no level drops
  // prVT, just as --strip=unsafe does. The chunks sBIT and tRNS appear in no list, so they must
  // survive even --strip=all.
  const std::vector<std::pair<std::string, std::vector<std::string>>> dropped = {
      {"--strip=none", {}},
      {"--strip=crc", {}},
      {"--strip=unsafe", {"prVT"}},
      {"--max", {"prVT"}},
      {"--strip=unused", {"prVT", "pHYs", "tIME", "tEXt", "zTXt", "iTXt", "prVt"}},
      {"--strip=transform", {"prVT", "pHYs", "tIME", "tEXt", "zTXt", "iTXt", "prVt", "bKGD"}},
      {"--strip=color",
       {"prVT", "pHYs", "tIME", "tEXt", "zTXt", "iTXt", "prVt", "bKGD", "cHRM", "iCCP"}},
      {"--strip=all",
       {"prVT", "pHYs", "tIME", "tEXt", "zTXt", "iTXt", "prVt", "bKGD", "cHRM", "iCCP", "gAMA",
        "sRGB"}},
  };
  temp_dir d;
  std::string in = d.write("in.png", file);
  for (const auto &level : dropped) {
    SCOPED_TRACE(level.first);
    std::string out = d.file("out.png");
    run_result r = run(prog, {"-q", level.first, "--out=" + out, in});
    // Chunks dropped because of the chosen level are not an error, so the status stays 0.
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> expected = {"IHDR"};
    // Walking the input list and leaving out the dropped types keeps the input order, so a chunk
    // that survives but moves would fail the comparison.
    for (const auto &c : extra)
      if (std::find(level.second.begin(), level.second.end(), c.first) == level.second.end())
        expected.push_back(c.first);
    expected.push_back("IDAT");
    expected.push_back("IEND");
    EXPECT_EQ(chunk_types(testkit::read_file(out)), expected);
  }
}

// ---------------------------------------------------------------------------
// Wrong chunk lengths.

TEST(Engine, LengthFieldTooLargeIsResynchronised) {
  temp_dir d;
  image im = grey_image(8, 8, 6);
  // These two bytes are where the expected "default 15" comes from: 0x78 states a window of 2^15,
  // and the top two bits of 0x9c state level 2, the default.
  ASSERT_EQ(im.stream.substr(0, 2), bytes("\x78\x9c", 2));
  const bytes text("Comment\0some text", 17);
  // The stated length is 20 for 17 bytes of data. Read at that length, the data would swallow
  // three bytes of the CRC, and the CRC field would reach into the length of the IDAT chunk.
  bytes damaged = png_of(im, testkit::chunk_len("tEXt", text, 17 + 3), testkit::chunk("IDAT", im.stream));
  bytes repaired = png_of(im, testkit::chunk("tEXt", text), testkit::chunk("IDAT", im.stream));
  std::string in = d.write("in.png", damaged);
  std::string out = d.file("out.png");
  run_result r = run(prog, {"-v", "--out=" + out, in});
  EXPECT_EQ(r.status, int(LENGTH_ERROR));
  // The SYNC line names the chunk whose length had to be searched for. It stands under INFO
  // because the tEXt chunk comes before the image data.
  EXPECT_EQ(r.err, "FILE " + in + " -> " + out + "\n INFO\n SYNC tEXt\n END\n");
  EXPECT_EQ(r.out, zline("IDAT", "OK ", "default", 15, 15, im.stream.size(), im.rows.size(), in));
  // The repaired chunk has length 17 again, and all later chunks follow unchanged.
  EXPECT_EQ(testkit::read_file(out), repaired);
}

TEST(Engine, LengthFieldTooSmallIsResynchronised) {
  temp_dir d;
  image im = grey_image(8, 8);
  const bytes text("Comment\0a longer text than its length says", 43);
  // The length says 30 while 43 bytes of data follow, so the true end of the chunk lies beyond the
  // stated one. The search must work in this direction as well as in the other.
  bytes damaged = png_of(im, testkit::chunk_len("tEXt", text, 30), testkit::chunk("IDAT", im.stream));
  std::string in = d.write("in.png", damaged);
  std::string out = d.file("out.png");
  run_result r = run(prog, {"-q", "--strip=crc", "--out=" + out, in});
  // The chunk as found has a matching CRC, so it is no CRC error and even
  // --strip=crc keeps it.
  EXPECT_EQ(r.status, int(LENGTH_ERROR));
  EXPECT_EQ(testkit::read_file(out), png_of(im, testkit::chunk("tEXt", text), testkit::chunk("IDAT", im.stream)));
}

TEST(Engine, AChunkWhoseCrcMatchesKeepsItsLength) {
  // The tEXt chunk's length covers what looks like a chunk end and an IEND
  // chunk, and its CRC matches at that length; the header after it has an
  // impossible length and the file ends two bytes later.  The CRC proves
  // the length, so the chunk is kept whole and, the image data being read,
  // the missing end is made up.
  temp_dir d;
  image im = grey_image(3, 3);
  // These 19 bytes are the decoy: three bytes of data, the CRC that a tEXt chunk holding just
  // "abc" would have, and a complete IEND chunk of 12 bytes.
  const bytes inner = bytes("abc") + testkit::be32(testkit::crc("tEXtabc")) + testkit::iend();
  const bytes head = testkit::signature() + testkit::ihdr(3, 3, 8, 0) + testkit::chunk("IDAT", im.stream);
  // Of the six trailing bytes, four are read as a length of 0xffffffff, above PNG's limit of 2^31
  // - 1, and two are left over.
  std::string in = d.write("in.png", head + testkit::chunk("tEXt", inner) + "\xff\xff\xff\xff\xff\xff");
  std::string out = d.file("out.png");
  run_result r = run(prog, {"-q", "--out=" + out, in});
  EXPECT_EQ(r.status, int(TRUNCATED));
  // The outer chunk is kept with the decoy still inside it as data, and an IEND that the input
  // lacks is written after it.
  EXPECT_EQ(testkit::read_file(out), head + testkit::chunk("tEXt", inner) + testkit::iend());

  // With a bad CRC the length is not proven, and the search finds both; the
  // rest of the file (the tEXt chunk's CRC and the six bytes) is then after
  // IEND.
  bytes damaged = testkit::chunk("tEXt", inner);
  // Changing one byte of the outer CRC is enough: the stated length no longer has a matching CRC
  // to support it.
  damaged[damaged.size() - 1] = char(damaged[damaged.size() - 1] ^ 0x11);
  in = d.write("in.png", head + damaged + "\xff\xff\xff\xff\xff\xff");
  r = run(prog, {"-q", "--out=" + out, in});
  // Both conditions are reported: the length was corrected to 3, and what follows the IEND chunk
  // found inside the old data was left out.
  EXPECT_EQ(r.status, int(LENGTH_ERROR | TAIL_DROPPED));
  EXPECT_EQ(testkit::read_file(out), head + testkit::chunk("tEXt", "abc") + testkit::iend());
}

TEST(Engine, IendWithAWrongLengthIsFound) {
  temp_dir d;
  image im = grey_image(3, 3);
  bytes good = png_of(im, {}, testkit::chunk("IDAT", im.stream));
  bytes damaged = good;
  // The file's last 12 bytes are IEND's length, type and CRC, four bytes each, so the ninth byte
  // from the end is the low byte of the length.
  damaged[damaged.size() - 9] = '\x04';  // IEND length 4; the file ends after its CRC
  std::string in = d.write("in.png", damaged);
  std::string out = d.file("out.png");
  run_result r = run(prog, {"-q", "--out=" + out, in});
  // The file did not end early: only the length was wrong.
  EXPECT_EQ(r.status, int(LENGTH_ERROR));
  EXPECT_EQ(testkit::read_file(out), good);
}

// ---------------------------------------------------------------------------
// Compressed ancillary chunks.

TEST(Engine, CompressedTextChunksAreCheckedRepairedCutOrDropped) {
  // 300 distinct bytes repeated: matches reach back 300 bytes, so a header
  // stating a 256-byte window fails too far back and 512 bytes are needed.
  bytes pattern;
  for (int i = 0; i < 300; ++i) pattern += char((i * 37 + i / 7) & 0xff);
  // Three copies give 900 bytes, the uncompressed size in the expected lines. The second and third
  // copies are what deflate codes as matches 300 bytes back.
  const bytes text = pattern + pattern + pattern;
  const bytes stream = testkit::deflate(text, 9);
  // Same length as the original, with a header that states 2^8 = 256 bytes. The repaired form
  // states 2^9 = 512, the smallest power of two that covers a distance of 300.
  const bytes tfb = testkit::restate_window(stream, 8);
  const bytes repaired = testkit::restate_window(stream, 9);
  const bytes extra = stream + "XXXX";

  image im = grey_image(4, 4);
  auto file = [&](const bytes &chunks) { return png_of(im, chunks, testkit::chunk("IDAT", im.stream)); };
  // The image line follows in every case, because a text chunk that is mended or dropped must not
  // keep the image from being read.
  const std::string idat = zline("IDAT", "OK ", "maximum", 15, 15, im.stream.size(), 20, "NAME");
  // Restating the window keeps the length, and bytes past the stream's end are not counted, so
  // this one number serves the sound, too-far-back and extra-bytes cases alike.
  const std::string n = std::to_string(stream.size());

  // The fields in and out are whole files, lines is standard output and err is standard error. A
  // chunk that is mended or dropped gives status 0x01, an unchanged one 0. A dropped chunk is
  // still listed with SKP if inflating it was tried, but the two chunks found too short get only
  // the message on standard error.
  struct text_case {
    const char *name;
    bytes in, out;
    std::string lines, err;
    int status;
  } cases[] = {
      {"good zTXt", file(testkit::chunk("zTXt", ztxt_data("k", stream))), file(testkit::chunk("zTXt", ztxt_data("k", stream))),
       "zTXt OK  maximum 15 15 " + n + " 900 NAME\n" + idat, "", 0},
      {"too far back in zTXt", file(testkit::chunk("zTXt", ztxt_data("k", tfb))),
       file(testkit::chunk("zTXt", ztxt_data("k", repaired))), "zTXt TFB maximum 8 9 " + n + " 900 NAME\n" + idat,
       "", 0x01},
      {"too far back in iTXt", file(testkit::chunk("iTXt", itxt_data("Title", true, tfb))),
       file(testkit::chunk("iTXt", itxt_data("Title", true, repaired))),
       "iTXt TFB maximum 8 9 " + n + " 900 NAME\n" + idat, "", 0x01},
      {"extra bytes in iCCP", file(testkit::chunk("iCCP", ztxt_data("icc", extra))),
       file(testkit::chunk("iCCP", ztxt_data("icc", stream))), "iCCP OK  maximum 15 15 " + n + " 900 NAME\n" + idat,
       "NAME: iCCP: extra compressed data after the end of the stream: dropped\n", 0x01},
      {"undecodable zTXt", file(testkit::chunk("zTXt", ztxt_data("k", bytes("\x78\x9c\xff\xff\xff\xff\xff", 7)))),
       file({}), "zTXt SKP default 15 Z_DATA_ERROR 3 invalid_block_type NAME\n" + idat,
       "NAME: zTXt: zlib error: -3 (Z_DATA_ERROR) (invalid block type)\n", 0x01},
      {"truncated zTXt", file(testkit::chunk("zTXt", ztxt_data("k", stream.substr(0, 20)))), file({}),
       "zTXt SKP maximum 15 Z_BUF_ERROR 20 [truncated] NAME\n" + idat,
       "NAME: zTXt: zlib error: -5 (Z_BUF_ERROR) ([truncated])\n", 0x01},
      {"zTXt too short", file(testkit::chunk("zTXt", bytes("k\0\0\x78\x9c\x03\0\0", 8))), file({}), idat,
       "NAME: zTXt: too short\n", 0x01},
      {"iTXt not compressed", file(testkit::chunk("iTXt", bytes("k\0\0", 3) + "anything")),
       file(testkit::chunk("iTXt", bytes("k\0\0", 3) + "anything")), idat, "", 0},
      {"iTXt too short", file(testkit::chunk("iTXt", bytes("k\0\x01\0", 4))), file({}), idat,
       "NAME: invalid iTXt chunk length\n", 0x01},
  };
  temp_dir d;
  for (const text_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = d.write("in.png", c.in);
    std::string out = d.file("out.png");
    run_result r = run(prog, {"-e", "--out=" + out, in});
    // The expected text has one or two lines, so NAME is replaced twice; the messages in err hold
    // it once at most.
    EXPECT_EQ(r.out, with_name(with_name(c.lines, in), in));
    EXPECT_EQ(r.err, with_name(c.err, in));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(testkit::read_file(out), c.out);
  }
}

// ---------------------------------------------------------------------------
// The IDAT stream.

TEST(Engine, IdatListsOfManyChunksAreKeptOverSeveralFiles) {
  temp_dir d;
  image im = grey_image(40, 30);
  std::vector<std::string> args = {"-q", "--suffix=.out"};
  std::vector<std::vector<std::size_t>> splits;
  // The counts go up and then down within one run of the program, so chunk lengths left over from
  // a longer list would show in a later, shorter file.
  for (std::size_t count : {1u, 49u, 17u, 3u}) {
    std::vector<std::size_t> lengths(count, im.stream.size() / (count + 1));
    splits.push_back(lengths);
    args.push_back(d.write("f" + std::to_string(count) + ".png",
                           png_of(im, {}, testkit::idat_chunks(im.stream, lengths))));
  }
  run_result r = run(prog, args);
  EXPECT_EQ(r.status, 0);
  for (std::size_t i = 0; i < splits.size(); ++i) {
    // The first two arguments are options, so the path of file i is args[i + 2]; its copy has the
    // same path with ".out" added.
    bytes in = testkit::read_file(args[i + 2]);
    EXPECT_EQ(testkit::read_file(args[i + 2] + ".out"), in);
    EXPECT_EQ(testkit::chunk_lengths(in, "IDAT").size(), splits[i].size());
  }
}

TEST(Engine, MaxRechunksTheIdatStream) {
  // A stored stream of exactly 300 bytes: 289 bytes of rows in one stored
  // block (2 + 5 + 289 + 4).
  image im{16, 17, testkit::grey_rows(16, 17), bytes()};
  im.stream = testkit::deflate(im.rows, 0);
  // The expected chunk lengths below all add up to 300, so a stream of another size must stop the
  // test here.
  ASSERT_EQ(im.stream.size(), 300u);
  const bytes file = png_of(im, {}, testkit::idat_chunks(im.stream, {100, 100, 100}));
  // Zero keeps the input's chunks. Another number is the largest chunk size, with a shorter last
  // chunk if needed: 120 gives 120, 120 and 60. A limit above the stream's size and --max without
  // a number both give a single chunk.
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> cases = {
      {"--max=0", {100, 100, 100}},
      {"--max=150", {150, 150}},
      {"--max=120", {120, 120, 60}},
      {"--max=1000", {300}},
      {"--max", {300}},
      {"--max=1", std::vector<std::size_t>(300, 1)},
  };
  temp_dir d;
  std::string in = d.write("in.png", file);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    std::string out = d.file("out.png");
    run_result r = run(prog, {"-q", c.first, "--out=" + out, in});
    EXPECT_EQ(r.status, 0);
    bytes written = testkit::read_file(out);
    EXPECT_EQ(testkit::chunk_lengths(written, "IDAT"), c.second);
    bytes joined;
    for (const testkit::parsed_chunk &pc : testkit::parse_chunks(written)) {
      EXPECT_TRUE(pc.crc_ok);
      if (pc.type == "IDAT") joined += pc.data;
    }
    // Only the chunk borders may move. Joined again, the data must be the input stream byte for
    // byte.
    EXPECT_EQ(joined, im.stream);
  }
}

TEST(Engine, RewrittenHeaderCrossesOutputChunks) {
  // Rows 10 rows apart repeat: a window of 2^9 is too small for them.
  const std::uint32_t w = 63, h = 40;
  // Each row is 63 pixels and a filter byte, 64 bytes, so ten rows lie 640 bytes apart. That is
  // more than 512 and less than 1024, hence the 10 in the summary line below.
  image im{w, h, testkit::repeating_rows(w, h, 10), bytes()};
  im.stream = testkit::deflate(im.rows, 9);
  bytes stated = testkit::restate_window(im.stream, 9);
  temp_dir d;
  // The first two input chunks hold one byte each, so the two bytes of the zlib header are split
  // between chunks on the way in, as --max=1 splits them on the way out.
  std::string in = d.write("in.png", png_of(im, {}, testkit::idat_chunks(stated, {1, 1, 50})));
  std::string out = d.file("out.png");
  run_result r = run(prog, {"--max=1", "--out=" + out, in});
  EXPECT_EQ(r.status, int(TOO_FAR_BACK));
  EXPECT_EQ(r.out, zline("IDAT", "TFB", "maximum", 9, 10, stated.size(), im.rows.size(), in));
  bytes written = testkit::read_file(out);
  std::vector<testkit::parsed_chunk> chunks = testkit::parse_chunks(written);
  // Entry 0 is IHDR, and entries 1 and 2 are the one-byte IDAT chunks read below; this guards
  // those indexes.
  ASSERT_GT(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].data, bytes(1, char(0x28)));  // CINFO 2: a 1024-byte window
  // The level bits are kept and the check bits made right for the new CMF.
  unsigned top = static_cast<unsigned char>(stated[1]) & 0xe0;
  // The last five bits are chosen so that CMF * 256 + FLG is a multiple of 31, as zlib requires.
  // With the maximum level, top is 0xc0: 10240 + 192 leaves 16 over, so the byte is 192 + 31 - 16
  // = 207, and 10447 = 31 * 337.
  EXPECT_EQ(chunks[2].data, bytes(1, char(top + 31 - (0x28 * 256 + top) % 31)));
  EXPECT_EQ(pixels(written), pixels(png_of(im, {}, testkit::chunk("IDAT", im.stream))));
}

TEST(Engine, EmptyIdatChunksAreKeptWithTheInputsChunking) {
  image im = grey_image(10, 10);
  const std::size_t n = im.stream.size();
  ASSERT_GT(n, 60u);
  // Empty chunks stand at the start, in the middle and at the end of the list, each a place where
  // counting chunks or bytes could slip.
  bytes idat = testkit::chunk("IDAT", "") + testkit::chunk("IDAT", im.stream.substr(0, 40)) + testkit::chunk("IDAT", "") +
               testkit::chunk("IDAT", im.stream.substr(40)) + testkit::chunk("IDAT", "");
  temp_dir d;
  std::string in = d.write("in.png", png_of(im, {}, idat));
  // Full chunks of 30 and then the remainder, added only if there is one, because rechunking must
  // not write an empty last chunk.
  std::vector<std::size_t> by_30(n / 30, 30);
  if (n % 30) by_30.push_back(n % 30);
  // Keeping the input's chunking keeps its empty chunks too, while both forms of --max lay out the
  // bytes anew and leave no empty chunk.
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> cases = {
      {"--strip=none", {0, 40, 0, n - 40, 0}},
      {"--max=30", by_30},
      {"--max", {n}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    std::string out = d.file("out.png");
    run_result r = run(prog, {"-q", c.first, "--out=" + out, in});
    EXPECT_EQ(r.status, 0);
    bytes written = testkit::read_file(out);
    EXPECT_EQ(testkit::chunk_lengths(written, "IDAT"), c.second);
    EXPECT_EQ(pixels(written), pixels(png_of(im, {}, testkit::chunk("IDAT", im.stream))));
  }
}

TEST(Engine, StreamEndingEarlyCutsTheIdatList) {
  image im = grey_image(10, 10);
  bytes idat = testkit::idat_chunks(im.stream, {20}) ;
  // The stream ends inside the second chunk; five more bytes follow it there
  // and a third chunk holds only extra data.
  idat = testkit::chunk("IDAT", im.stream.substr(0, 20)) + testkit::chunk("IDAT", im.stream.substr(20) + "12345") +
         testkit::chunk("IDAT", "67890");
  temp_dir d;
  std::string in = d.write("in.png", png_of(im, {}, idat));
  std::string out = d.file("out.png");
  run_result r = run(prog, {"-e", "--out=" + out, in});
  EXPECT_EQ(r.err, in + ": IDAT: extra compressed data after the end of the stream: dropped\n");
  EXPECT_EQ(r.status, int(DATA_DROPPED));
  // The compressed size stops at the stream's end and leaves out the ten extra bytes. The 110 is
  // 10 rows of 11 bytes.
  EXPECT_EQ(r.out, zline("IDAT", "OK ", "maximum", 15, 15, im.stream.size(), 110, in));
  bytes written = testkit::read_file(out);
  // The second chunk is cut back to the end of the stream, and the third, which held only extra
  // data, is gone altogether.
  EXPECT_EQ(testkit::chunk_lengths(written, "IDAT"),
            (std::vector<std::size_t>{20, im.stream.size() - 20}));
  EXPECT_EQ(pixels(written), pixels(png_of(im, {}, testkit::chunk("IDAT", im.stream))));
}

TEST(Engine, ExtraImageDataIsReportedAndReadingGoesOn) {
  image im = grey_image(4, 4);
  // Six rows of 5 bytes make 30, ten more than the 4 x 4 header calls for.
  image more = grey_image(4, 6);
  temp_dir d;
  std::string in = d.write("in.png", png_of(im, {}, testkit::chunk("IDAT", more.stream)));
  run_result r = run(prog, {"-e", in});
  EXPECT_EQ(r.out, zline("IDAT", "OK ", "maximum", 15, 15, more.stream.size(), 30, in));
  // rfind with position 0 tests for a prefix, so more text may follow the message on standard
  // error.
  EXPECT_EQ(r.err.rfind(in + ": IDAT: extra uncompressed data\n", 0), 0u);
  // Other status bits are left open here; what matters is that surplus image data do not make the
  // file unreadable.
  EXPECT_EQ(std::uint32_t(r.status) & UNREADABLE, 0u);
}

TEST(Engine, InterlacedImageIsReadThroughEveryPass) {
  temp_dir d;
  // 5x3 interlaced greyscale: 22 bytes of filtered rows.
  bytes rows(22, '\0');
  // The 22 bytes are the sum over the Adam7 passes, each row with its filter byte: 2 + 2 + 0 + 2 +
  // 4 + 6 + 6. Pass 3 starts at the fifth row, so an image of three rows has nothing in it.
  bytes stream = testkit::deflate(rows);
  bytes file = testkit::signature() + testkit::ihdr(5, 3, 8, 0, 1) + testkit::chunk("IDAT", stream) +
               testkit::iend();
  std::string in = d.write("in.png", file);
  std::string out = d.file("out.png");
  run_result r = run(prog, {"--out=" + out, in});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, zline("IDAT", "OK ", "maximum", 15, 15, stream.size(), 22, in));
  EXPECT_EQ(testkit::read_file(out), file);
}

// ---------------------------------------------------------------------------
// Traces and libpng warnings.

TEST(Engine, VerboseLevelsTraceFilesChunksAndServedBytes) {
  temp_dir d;
  image im = grey_image(2, 2);
  bytes idat = testkit::chunk("IDAT", im.stream);
  std::string in = d.write("in.png", png_of(im, {}, idat));
  // Writes a CRC as the trace prints it, with 0x and eight digits padded with zeros.
  auto hex = [](std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%.8x", v);
    return std::string(b);
  };
  const bytes ihdr = testkit::ihdr(2, 2, 8, 0);
  // Within a whole IHDR chunk the CRC starts at byte 21, after 4 bytes of length, 4 of type and 13
  // of data.
  const std::string ihdr_crc = hex(testkit::get_be32(ihdr, 21));
  const std::string idat_crc = hex(testkit::get_be32(idat, idat.size() - 4));
  // An IEND chunk has no data, so its CRC covers just the four letters of its type and is the same
  // in every PNG file.
  const std::string iend_crc = hex(0xae426082);
  const std::string len = std::to_string(im.stream.size());

  run_result v1 = run(prog, {"-v", in});
  EXPECT_EQ(v1.err, "FILE " + in + " -> <none>\n INFO\n END\n");
  run_result v2 = run(prog, {"-q", "-v", "-v", in});
  // The second -v adds one line per chunk with its length and two CRCs, which are equal here
  // because no chunk is damaged. The END line comes before IEND's own line.
  EXPECT_EQ(v2.err, "FILE " + in + " -> <none>\n INFO\n  IHDR 13 " + ihdr_crc + " " + ihdr_crc +
                        "\n  IDAT " + len + " " + idat_crc + " " + idat_crc + "\n END\n  IEND 0 " +
                        iend_crc + " " + iend_crc + "\n");
  run_result v3 = run(prog, {"-q", "-v", "-v", "-v", in});
  // The third -v puts two more lines, indented by three blanks, around each chunk line: one before
  // it with type and length, and one after it that repeats them with the CRC.
  EXPECT_EQ(v3.err, "FILE " + in + " -> <none>\n INFO\n   IHDR 13\n  IHDR 13 " + ihdr_crc + " " +
                        ihdr_crc + "\n   IHDR 13 " + ihdr_crc + "\n   IDAT " + len + "\n  IDAT " +
                        len + " " + idat_crc + " " + idat_crc + "\n   IDAT " + len + " " + idat_crc +
                        "\n END\n   IEND 0\n  IEND 0 " + iend_crc + " " + iend_crc +
                        "\n   IEND 0 " + iend_crc + "\n");
}

TEST(Engine, LibpngWarningsArePrintedOnlyWithWarnings) {
  temp_dir d;
  image im = grey_image(3, 3);
  // A second gAMA chunk is a fault libpng only warns about.
  bytes gama = testkit::chunk("gAMA", testkit::be32(45455));
  std::string in = d.write("in.png", png_of(im, gama + gama, testkit::chunk("IDAT", im.stream)));
  // Without -w the warning is neither printed nor counted in the status, and with it the status is
  // still 0.
  run_result plain = run(prog, {"-q", in});
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.status, 0);
  run_result warned = run(prog, {"-q", "-w", in});
  EXPECT_EQ(warned.err, in + ": libpng warning: gAMA: duplicate\n");
  EXPECT_EQ(warned.status, 0);
}

// ---------------------------------------------------------------------------
// Serving libpng directly through the read callback.

struct served {
  struct control control;
  struct global global;
  png_structp png;
  // The size of each request. It must not exceed the 4096 bytes of the buffer in serve_all().
  std::size_t step;
  std::size_t poke_at;       // once this many bytes are served ...
  std::uint32_t poke_count;  // ... read_count is set to this
  bytes out;
};

// The loop has no exit of its own: it ends when a stop raised inside read_callback() leaves it,
// which is why serve_file() runs it under catch_stop().
void serve_all(struct file *file, void *ctx) {
  served *s = static_cast<served *>(ctx);
  unsigned char buf[4096];
  for (;;) {
    // The test is for equality, so the step must be able to land exactly on poke_at; a step of 1
    // always does. The default npos is a size that out never reaches, which turns this off.
    if (s->out.size() == s->poke_at) file->read_count = s->poke_count;
    read_callback(s->png, buf, s->step);
    // Appended only once the callback has returned, so a request that a stop cuts short leaves
    // nothing here.
    s->out.append(reinterpret_cast<char *>(buf), s->step);
  }
}

// Serves the file in requests of `step` bytes until a stop; returns the stop
// code and the bytes served by the requests that were completed.
int serve_file(const std::string &in, std::size_t step, unsigned skip, bytes *out,
               std::size_t poke_at = std::string::npos, std::uint32_t poke_count = 0,
               bool stored = false) {
  served *s = new served;
  global_init(&s->global);
  // As with -q given twice, the engine prints nothing while the files are served.
  s->global.quiet = 2;
  s->global.skip = skip & 7;
  // The bytes libpng is served are compared with the file's: a sound
  // stream is served as it is, not as its stored copy, unless asked.
  s->global.stored = stored;
  s->step = step;
  s->poke_at = poke_at;
  s->poke_count = poke_count;
  // Stays -1 if control_init() fails, a value the tests can tell from the stop they expect.
  int code = -1;
  if (control_init(&s->control, &s->global, in.c_str(), nullptr) == 0) {
    // Passing the control structure as libpng's error pointer ties the two together. The png
    // structure exists only if control_init() succeeded, so it is destroyed in the same branch,
    // before control_end().
    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s->control, nullptr, nullptr);
    code = stopkit::catch_stop(&s->control.file, serve_all, s);
    png_destroy_read_struct(&s->png, nullptr, nullptr);
  }
  // Both run even if control_init() failed, and control goes first because it was set up with a
  // pointer to global.
  control_end(&s->control);
  global_end(&s->global);
  *out = s->out;
  delete s;
  return code;
}

TEST(Engine, RequestSizesDoNotMatter) {
  temp_dir d;
  image im = grey_image(12, 12);
  bytes good = png_of(im, testkit::chunk("tEXt", bytes("a\0b", 3)), testkit::idat_chunks(im.stream, {7, 9}));
  std::string in = d.write("in.png", good);
  for (std::size_t step : {1u, 3u, 8u, 16u, 1000u}) {
    SCOPED_TRACE(step);
    bytes out;
    // Serving stops with "read beyond IEND" once the whole file is served.
    EXPECT_EQ(serve_file(in, step, SKIP_NONE, &out), UNEXPECTED_CODE);
    // A request cut short by the final stop is not kept, so the output is compared as a prefix of
    // the file, and the line below allows fewer bytes than the file has, by up to one step.
    EXPECT_EQ(out, good.substr(0, out.size()));
    EXPECT_GE(out.size() + step, good.size());
  }
}

TEST(Engine, AStoredCopyIsTheSameImageInStoredBlocksWithRightSums) {
  temp_dir d;
  // 300 rows of 301 bytes: two stored blocks, the second short.
  image im = grey_image(300, 300, 6);
  const bytes good = png_of(im, testkit::chunk("tEXt", bytes("a\0b", 3)), testkit::idat_chunks(im.stream, {5000}));
  const std::string in = d.write("in.png", good);
  bytes served;
  // Requests of one byte, so no request is cut in two and every byte served before the stop is
  // kept.
  EXPECT_EQ(serve_file(in, 1, SKIP_NONE, &served, std::string::npos, 0, true), UNEXPECTED_CODE);
  // Every chunk as it was but the IDAT chunks: one, holding the rows in two
  // stored blocks after the stream's own zlib header, then its Adler-32.
  std::vector<testkit::parsed_chunk> chunks = testkit::parse_chunks(served);
  // An assertion and not an expectation, because chunks[2] is taken to be the IDAT chunk below.
  ASSERT_EQ(chunk_types(served), (std::vector<std::string>{"IHDR", "tEXt", "IDAT", "IEND"}));
  for (const testkit::parsed_chunk &c : chunks) EXPECT_TRUE(c.crc_ok) << c.type;
  const bytes &z = chunks[2].data;
  // Two bytes of zlib header, five for each of two block headers, the rows and four of Adler-32: 2
  // + 10 + 90300 + 4 = 90316.
  ASSERT_EQ(z.size(), 2 + 2 * 5 + im.rows.size() + 4);
  EXPECT_EQ(z.substr(0, 2), im.stream.substr(0, 2));
  // Header of a block that is not the last: type byte 0, then the length 0xffff and its complement
  // 0x0000, low bytes first. A stored block can hold no more than these 65535 bytes.
  EXPECT_EQ(z.substr(2, 5), bytes("\0\xff\xff\0\0", 5));
  EXPECT_EQ(z.substr(7, 65535), im.rows.substr(0, 65535));
  const std::size_t rest = im.rows.size() - 65535;
  // The first byte is 1 because this block is the last. The remaining 90300 - 65535 = 24765 bytes
  // are 0x60bd, so the five bytes are 01 bd 60 42 9f.
  const bytes last_header = {char(1), char(rest & 0xff), char(rest >> 8), char(~rest & 0xff),
                             char((~rest >> 8) & 0xff)};
  // The second header starts after the zlib header, the first block header and its data: 2 + 5 +
  // 65535 = 65542.
  EXPECT_EQ(z.substr(65542, 5), last_header);
  EXPECT_EQ(z.substr(65547, rest), im.rows.substr(65535));
  // The Adler-32 is taken over the uncompressed bytes, so the stored copy must end in the same
  // four bytes as the compressed stream.
  EXPECT_EQ(z.substr(z.size() - 4), im.stream.substr(im.stream.size() - 4));
  EXPECT_EQ(pixels(served), pixels(good));
  // Served in large requests, the same bytes (a request cut short by the
  // stop after IEND is not kept).
  bytes in_large;
  EXPECT_EQ(serve_file(in, 4096, SKIP_NONE, &in_large, std::string::npos, 0, true), UNEXPECTED_CODE);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of some 90 KB.
  EXPECT_TRUE(in_large == served.substr(0, in_large.size()));
  EXPECT_GE(in_large.size() + 4096, served.size());
}

TEST(Engine, ByteCountOfDroppedChunksCannotWrap) {
  // Gigabytes of dropped chunks in a row would take the count of bytes read
  // round 2^32; pretend they were read just before a dropped tEXt chunk and
  // a kept gAMA chunk.  The count must not fall back below the 8 bytes that
  // mark the start of the file.
  temp_dir d;
  image im = grey_image(4, 4);
  const bytes gama = testkit::chunk("gAMA", testkit::be32(45455));
  // The tEXt chunk, which the test drops, is 15 bytes long and starts at byte 33, after the
  // signature (8) and IHDR (25).
  std::string in = d.write("in.png", png_of(im, testkit::chunk("tEXt", bytes("a\0b", 3)) + gama,
                                            testkit::chunk("IDAT", im.stream)));
  const bytes stripped = png_of(im, gama, testkit::chunk("IDAT", im.stream));
  bytes out;
  // The count is set to 2^32 - 12 when 33 bytes have been served. Adding the 15 bytes of the
  // dropped chunk in plain 32-bit arithmetic would give 3, which is below 8 and would look like
  // the start of the file. The step is 1 so that the size served equals 33 exactly.
  EXPECT_EQ(serve_file(in, 1, SKIP_UNUSED, &out, 33, 0xfffffff4U), UNEXPECTED_CODE);
  EXPECT_EQ(out, stripped);
}

}  // namespace

// ---------------------------------------------------------------------------
// A sound IDAT stream served to libpng as a stored copy of the bytes its
// analysis inflated: everything the run prints, leaves and returns is what
// serving the stream itself gives.

struct stored_outcome : stopkit::run_left {
  std::uint64_t runs;  // streams served as a stored copy
};

// One file checked in this process, with or without the stored copy.
stored_outcome check_stored(const std::string &in, const std::string &copy, bool with_copy, bool json,
                            bool stored) {
  struct global g;
  global_init(&g);
  // Both kinds of message are switched on, so a difference in any error or warning text shows up
  // when two runs are compared.
  g.errors = g.warnings = true;
  g.stored = stored;
  // The copy of an earlier run must go first, or copied and left would describe that run and not
  // this one.
  std::remove(copy.c_str());
  if (json) {
    EXPECT_TRUE(json_capture_init(&g));
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  stored_outcome o;
  // Runs the whole check of one file in this process and not through the built program, so that
  // stored_runs can be read from g afterwards.
  o.status = one_file(&g, in.c_str(), with_copy ? copy.c_str() : nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  o.copied = testkit::file_exists(copy);
  if (o.copied) o.copy = testkit::read_file(copy);
  // The names in the copy's folder also reveal temporary files left behind. The path must contain
  // a slash, as those made from a temp_dir do.
  o.left = testkit::folder_names(copy.substr(0, copy.rfind('/')));
  o.runs = g.stored_runs;
  global_end(&g);
  return o;
}

// Runs `in` with and without the stored copy: no copy, a copy, and --json
// with a copy; returns the streams served stored in the first run.
std::uint64_t expect_same_stored(const std::string &in, const std::string &copy) {
  // Set by the first setting only; the later ones must serve the same number of streams stored,
  // whether or not a copy or JSON is asked for.
  std::uint64_t runs = 0;
  const struct {
    const char *name;
    bool copy, json;
  } settings[] = {{"-e -w", false, false}, {"-e -w --out", true, false}, {"--json --out", true, true}};
  for (const auto &s : settings) {
    SCOPED_TRACE(s.name);
    const stored_outcome with = check_stored(in, copy, s.copy, s.json, true);
    const stored_outcome without = check_stored(in, copy, s.copy, s.json, false);
    stopkit::expect_same_run(with, without);
    EXPECT_EQ(without.runs, 0u);
    // For the first setting this compares the count with itself, since there is nothing to check
    // it against yet; the line below then records it for the other two.
    EXPECT_EQ(with.runs, &s == &settings[0] ? with.runs : runs);
    if (&s == &settings[0]) runs = with.runs;
  }
  return runs;
}

// Filtered rows of `row_bytes` bytes, filter byte `filter`, of six-bit
// noise: deflate codes them in a little less than they hold.
bytes noisy_rows(std::size_t row_bytes, std::uint32_t height, char filter = 0) {
  bytes rows;
  // The fixed seed gives the same noise in every run, so stream sizes and chunk splits do not
  // vary.
  std::uint32_t s = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows += filter;
    for (std::size_t x = 0; x < row_bytes; ++x) {
      s = s * 1103515245u + 12345u;
      // The bits are taken from the upper half because the low bits of such a generator repeat
      // after short periods. Only 6 of 8 bits vary, so the data compress to about three quarters.
      rows += char((s >> 16) & 0x3f);
    }
  }
  return rows;
}

// A greyscale image of zero bytes, one IDAT chunk.
bytes zero_rows(std::uint32_t width, std::uint32_t height) {
  // Zero is also filter type None, so the rows are valid. The cast widens the first factor, so the
  // product is formed in size_t.
  const bytes rows(std::size_t(width + 1) * height, '\0');
  return testkit::signature() + testkit::ihdr(width, height, 8, 0) + testkit::chunk("IDAT", testkit::deflate(rows, 9)) +
         testkit::iend();
}

// An image encoded by libpng: width x height of six-bit noise in the layout
// given, its IDAT stream in chunks of `idat_size` bytes.
bytes encoded(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type, int interlace,
              std::size_t idat_size) {
  testkit::stored_image im;
  im.width = width;
  im.height = height;
  im.bit_depth = bit_depth;
  im.color_type = color_type;
  im.interlace = interlace;
  // The samples are six-bit values, so 64 entries give every palette index from 0 to 63 a colour.
  if (color_type == 3)
    for (int i = 0; i < 64; ++i) im.palette += bytes{char(i * 4), char(255 - i * 4), char(i)};
  std::uint32_t s = 99;
  // There is one width per stored row, since the rows of interlaced passes are narrower than the
  // image; the generator runs on across rows, so they differ.
  for (std::uint32_t w : testkit::stored_row_widths(im)) {
    bytes row;
    for (std::size_t x = 0; x < testkit::stored_row_bytes(im, w); ++x) {
      s = s * 1103515245u + 12345u;
      row += char((s >> 16) & 0x3f);
    }
    im.rows.push_back(row);
  }
  return testkit::encode_png(im, idat_size);
}

TEST(Engine, ASoundStreamServedStoredGivesWhatItGivesServedItself) {
  temp_dir d;
  const std::uint32_t w = 120, h = 80;
  const bytes rows = noisy_rows(w, h);
  const bytes stream = testkit::deflate(rows, 6);
  const std::size_t n = stream.size();
  const auto grey = [&](const bytes &idat, const bytes &after = bytes()) {
    return testkit::signature() + testkit::ihdr(w, h, 8, 0) + idat + after + testkit::iend();
  };
  bytes bad_filter = rows;
  // Rows are 121 bytes long, so this index is the first byte of row 40, where its filter type
  // stands.
  bad_filter[40 * (w + 1)] = 5;  // no such filter type: libpng stops on row 40
  const bytes two = testkit::idat_chunks(stream, {n / 2});
  // Palette images of indices up to 63: with 16 entries (libpng warns at
  // the end), without a palette (libpng stops at the first IDAT header).
  const auto indexed = [&](const bytes &before) {
    return testkit::signature() + testkit::ihdr(w, h, 8, 3) + before + testkit::chunk("IDAT", stream) +
           testkit::iend();
  };
  const bytes bad_second_crc =
      testkit::chunk("IDAT", stream.substr(0, n / 2)) + testkit::chunk_crc("IDAT", stream.substr(n / 2), 7);
  // The stored copy is expected only for a stream that is sound as a whole: right CRCs on its
  // chunks, a sufficient window, exactly the image's rows, and nothing after its end, not even an
  // empty IDAT chunk. Otherwise the original bytes are served, so that messages and status come
  // out as they would without a copy. The cut case keeps 33 bytes of signature and IHDR, 8 of the
  // IDAT header and half the stream.
  const struct {
    const char *name;
    bytes file;
    bool stored;  // the stream is served stored
  } table[] = {
      {"one IDAT", grey(testkit::chunk("IDAT", stream)), true},
      {"many small IDAT", grey(testkit::idat_chunks(stream, std::vector<std::size_t>(n / 50, 50))), true},
      {"an empty IDAT in the middle", grey(testkit::idat_chunks(stream, {n / 3, 0, n / 3})), true},
      {"an empty IDAT first", grey(testkit::idat_chunks(stream, {0, n / 2})), true},
      {"the Adler-32 in two chunks", grey(testkit::idat_chunks(stream, {n - 2})), true},
      {"a smaller window stated", grey(testkit::chunk("IDAT", testkit::deflate(rows, 6, 10))), true},
      {"stored blocks", grey(testkit::chunk("IDAT", testkit::deflate(rows, 0))), true},
      {"interlaced", encoded(70, 45, 8, 2, 1, 500), true},
      {"16-bit", encoded(50, 40, 16, 0, 0, 1000), true},
      {"palette", encoded(90, 30, 8, 3, 0, 8192), true},
      {"1-bit, interlaced", encoded(33, 17, 1, 0, 1, 8192), true},
      {"a text stream after the image", grey(two, testkit::chunk("zTXt", ztxt_data("Title", testkit::deflate("a")))),
       true},
      {"palette indices beyond the palette", indexed(testkit::chunk("PLTE", bytes(48, '\x40'))), true},
      {"a bad CRC in the second IDAT", grey(bad_second_crc), false},
      {"no palette before the image data", indexed(bytes()), false},
      {"bytes after the stream's end", grey(testkit::chunk("IDAT", stream + "tail")), false},
      {"an IDAT after the stream's end", grey(two + testkit::chunk("IDAT", "more")), false},
      {"an empty IDAT after the stream's end", grey(two + testkit::chunk("IDAT", "")), false},
      {"a row of no filter type", grey(testkit::chunk("IDAT", testkit::deflate(bad_filter, 6))), false},
      {"a too-small window stated", grey(testkit::chunk("IDAT", testkit::restate_window(stream, 8))), false},
      {"more rows than the image has", grey(testkit::chunk("IDAT", testkit::deflate(rows + rows, 6))), false},
      {"fewer rows than the image has",
       grey(testkit::chunk("IDAT", testkit::deflate(rows.substr(0, rows.size() / 2), 6))), false},
      {"cut in the stream", grey(testkit::chunk("IDAT", stream)).substr(0, 33 + 8 + n / 2), false},
      // Rows of 4097 bytes: 2047 of them fill the copy's bound, 2048 pass it.
      {"as many image bytes as the copy may hold", zero_rows(4096, STORED_MAX / 4097), true},
      {"more image bytes than the copy may hold", zero_rows(4096, STORED_MAX / 4097 + 1), false},
  };
  const std::string in = d.file("in.png"), copy = d.file("copy.png");
  for (const auto &r : table) {
    SCOPED_TRACE(r.name);
    // An empty file here means that an image could not be built, which would otherwise pass for an
    // ordinary unreadable input.
    ASSERT_FALSE(r.file.empty());
    testkit::write_file(in, r.file);
    // The count is per run, and each file holds one IDAT stream, so it is 1 or 0. The zTXt stream
    // in one of the cases does not add to it.
    EXPECT_EQ(expect_same_stored(in, copy), r.stored ? 1u : 0u);
  }
}

TEST(Engine, ACopyThatFillsTheDiskInAStoredStreamFailsWhereItFailsWithout) {
  temp_dir d;
  const std::string mnt = d.file("mnt");
  // Declared after the temporary folder, so it is destroyed first, while the folder it is mounted
  // in still exists.
  testkit::tmpfs_mount tmpfs(mnt, "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): skipped";
  // About 90 KB of IDAT data: the copy fills the 64 KiB in the middle of
  // the stream, in its third chunk.
  const std::uint32_t w = 400, h = 300;
  // The rows are 401 * 300 = 120300 bytes and compress to about three quarters. That passes 65536
  // after the first two chunks of 30000, so the write fails in the third.
  const bytes stream = testkit::deflate(noisy_rows(w, h), 6);
  const bytes file = testkit::signature() + testkit::ihdr(w, h, 8, 0) +
                     testkit::idat_chunks(stream, {30000, 30000}) + testkit::iend();
  const std::string in = d.write("in.png", file), copy = mnt + "/copy.png";
  const stored_outcome with = check_stored(in, copy, true, false, true);
  const stored_outcome without = check_stored(in, copy, true, false, false);
  // The stream must really have been served stored, or the comparison with the other run would
  // show nothing.
  EXPECT_EQ(with.runs, 1u);
  EXPECT_EQ(with.status, int(WRITE_ERROR));
  EXPECT_EQ(with.status, without.status);
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.err, without.err);
  EXPECT_NE(with.out.find("IDAT ERR 20 write"), std::string::npos) << with.out;
  // A copy that could not be finished is removed, and the folder must be empty in both runs,
  // without temporary files.
  EXPECT_FALSE(with.copied);
  EXPECT_FALSE(without.copied);
  EXPECT_EQ(with.left, std::vector<std::string>{});
  EXPECT_EQ(without.left, std::vector<std::string>{});
}

TEST(Engine, EverySampleSeedAndConformanceFileGivesTheSameServedStored) {
  temp_dir d;
  bool conformance = false;
  // The flag is set by the call and tells whether the conformance images were among the files; the
  // least count expected at the end depends on it.
  const std::vector<testkit::example> files = testkit::every_file("suite/", &conformance);
  std::uint64_t stored = 0;
  const std::string in = d.file("in.png"), copy = d.file("copy.png");
  for (const testkit::example &e : files) {
    SCOPED_TRACE(e.name);
    testkit::write_file(in, e.data);
    const std::uint64_t runs = expect_same_stored(in, copy);
    // The broken conformance images and the damaged samples are served as
    // they are.
    if (e.name.rfind("suite/x", 0) == 0 || e.status != 0) {
      // Streams that are not served stored must still have given equal results in every setting,
      // which expect_same_stored() has checked by now.
      EXPECT_EQ(runs, 0u);
    }
    stored += runs;
  }
  // Most sound files are served stored: over a hundred with the conformance
  // images; of the generated files alone, the twenty small sound ones.
  EXPECT_GE(stored, conformance ? 100u : 20u);
}
