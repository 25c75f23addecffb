// SPDX-License-Identifier: MIT
// Animated PNG and the newer colour chunks, end to end on the built program.
//
// The animated files are built chunk by chunk: an acTL, the default image
// (its own fcTL before IDAT), then frames of other sizes and places, each an
// fcTL and its stream cut into fdAT chunks.  Every frame's stream must get
// its summary line and the repairs the IDAT stream gets; a stream that does
// not fit its frame stops the file; sequence numbers and the frame count
// are checked and put right where that is certain; no strip level and no
// --max loses the animation.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "testkit.h"

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::temp_dir;

namespace {

// The path of the built program comes from the build as a macro. The tests drive that binary
// through its options, exit status, output streams and written file, and call none of its
// functions.
const std::string prog = CHUNKCURE_BIN;

// The field order matters: the tests fill this with plain brace lists such as {"rgb8", 33, 20, 8,
// 2, 0}. The name serves only to label failures.
struct layout {
  const char *name;
  std::uint32_t width, height;
  int bit_depth, color_type, interlace;
};

// Greyscale (0) and palette (3) both take the default: one sample per pixel, the palette index
// counting as one.
unsigned samples(int color_type) {
  switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Columns and rows of each Adam7 pass, from its start and step.
void adam7(std::uint32_t w, std::uint32_t h, int pass, std::uint32_t *cols, std::uint32_t *rows) {
  // Pass `p` takes the pixels x0, x0 + dx, x0 + 2dx and so on, so the count is the remaining width
  // divided by the step, rounded up. For w = 9, pass 0 gives (9 - 0 + 7) / 8 = 2 columns (0 and
  // 8), and pass 1 gives (9 - 4 + 7) / 8 = 1. The test against the start comes first because the
  // unsigned subtraction would wrap for an image that ends before it.
  static const std::uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static const std::uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  *cols = w > x0[pass] ? (w - x0[pass] + dx[pass] - 1) / dx[pass] : 0;
  *rows = h > y0[pass] ? (h - y0[pass] + dy[pass] - 1) / dy[pass] : 0;
}

// The filtered rows of a w x h frame: filter types 0 to 4 in turn, pixels
// from the seed; with a period, every row repeats the one `period` rows up,
// so that the stream reaches that far back.
bytes frame_rows(const layout &l, std::uint32_t w, std::uint32_t h, unsigned seed, unsigned period = 0) {
  const unsigned bits = unsigned(l.bit_depth) * samples(l.color_type);
  bytes out;
  // The generator is seeded from the arguments alone, so the same call gives the same rows on
  // every run. The unsigned arithmetic may wrap, which is well defined.
  std::uint32_t s = seed * 2654435761u + 7u;
  for (int pass = 0; pass < (l.interlace ? 7 : 1); ++pass) {
    std::uint32_t cols = w, rows = h;
    if (l.interlace) adam7(w, h, pass, &cols, &rows);
    // A pass without pixels adds nothing to the stream, not even filter bytes, as PNG requires. A
    // 1 x 1 interlaced frame therefore consists of pass 0 alone.
    if (cols == 0 || rows == 0) continue;
    // A row is rounded up to whole bytes: 37 pixels of 1 bit take (37 + 7) / 8 = 5 bytes. The
    // filter byte is not counted here; it is the first byte of `row` below.
    const std::size_t rb = (std::size_t(cols) * bits + 7) / 8;
    std::vector<bytes> made;
    for (std::uint32_t r = 0; r < rows; ++r) {
      // Copying the earlier row whole, filter byte included, makes the bytes of the stream itself
      // repeat. `made` starts empty in each pass, so a repeat never reaches into another pass.
      if (period > 0 && r >= period) {
        made.push_back(made[r - period]);
      } else {
        // Periodic rows use filter 0 throughout. Otherwise the type moves on by one each row and
        // starts one further in each pass, so that even passes of a single row meet different
        // filters.
        bytes row(1, char(period > 0 ? 0 : (r + unsigned(pass)) % 5));
        for (std::size_t i = 0; i < rb; ++i) {
          s = s * 1103515245u + 12345u;
          // A ramp along the row plus a noise of 0 to 7: regular enough to compress, irregular
          // enough that the stream does not shrink to a few bytes the tests could not cut or
          // damage.
          row += char((i * 3 + r + ((s >> 16) & 7)) & 0xff);
        }
        made.push_back(row);
      }
      out += made.back();
    }
  }
  return out;
}

struct frame_spec {
  std::uint32_t width, height, x, y;
  // The value of the last entry is never read, only its presence: {5, 9, 0} means 5 bytes, 9
  // bytes, then whatever is left. The sizes before the last must add up to no more than the
  // stream's length, or cutting it fails. An empty list would give an fcTL with no fdAT after it.
  std::vector<std::size_t> pieces;  // fdAT stream bytes per chunk; the rest in the last
  unsigned period = 0;
};

// One chunk of a file being built: its type and data; `raw`, when set, is
// written in place of the chunk made from them.
struct part {
  std::string type;
  bytes data;
  bytes raw;
};

// A part without `raw` is turned into a chunk from its current data, so a test that edits `data`
// gets a chunk whose length and CRC fit the edit. Damage to the length or the CRC itself has to go
// through `raw`, which hides later changes to `data`.
bytes join(const std::vector<part> &parts) {
  bytes out = testkit::signature();
  for (const part &p : parts) out += p.raw.empty() ? testkit::chunk(p.type, p.data) : p.raw;
  return out;
}

bytes u32(std::uint32_t v) { return testkit::be32(v); }

// The 26 bytes of an fcTL: five 32-bit fields, then a delay of 1/10 second and zero for both the
// dispose and the blend operation. The explicit length 6 is needed because the literal starts with
// a zero byte.
bytes fctl(std::uint32_t seq, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  return u32(seq) + u32(w) + u32(h) + u32(x) + u32(y) + bytes("\0\x01\0\x0a\0\0", 6);
}

// `streams` and `rows` run in parallel, one entry per frame after the default image, and hold the
// whole stream before it was cut into fdAT chunks. Tests change copies of `parts` and take the
// expected sizes from here.
struct animated {
  std::vector<part> parts;
  bytes idat_stream, idat_rows;
  std::vector<bytes> streams, rows;  // of the frames after the default image
};

// An animated file: acTL, IHDR's fcTL (sequence 0), one IDAT chunk, then
// each frame's fcTL and fdAT chunks; `extra` chunks go after IHDR.
animated make_animated(const layout &l, const std::vector<frame_spec> &frames,
                       const std::vector<part> &extra = {}) {
  animated a;
  // IHDR is part 0, so the first of the `extra` chunks is part 1; the test of damaged newer chunks
  // relies on that index.
  a.parts.push_back({"IHDR", testkit::ihdr_data(l.width, l.height, l.bit_depth, l.color_type, l.interlace), {}});
  for (const part &p : extra) a.parts.push_back(p);
  // The count includes the default image, which is a frame here because it has its own fcTL. A
  // play count of 0 means that the animation loops without end.
  a.parts.push_back({"acTL", u32(std::uint32_t(frames.size() + 1)) + u32(0), {}});
  if (l.color_type == 3) {
    bytes plte;
    // The palette is as large as the bit depth allows, for instance 16 entries for 4 bits, so
    // every index that the generated pixels can hold has a colour.
    for (int i = 0; i < (1 << l.bit_depth); ++i) plte += {char(i), char(255 - i), char(i * 7)};
    a.parts.push_back({"PLTE", plte, {}});
  }
  // fcTL and fdAT chunks share one run of numbers, while IDAT carries none. With a first frame cut
  // into two chunks the file reads fcTL 0, IDAT, fcTL 1, fdAT 2, fdAT 3, fcTL 4; the tests that
  // state sequence numbers count on this.
  std::uint32_t seq = 0;
  a.parts.push_back({"fcTL", fctl(seq++, l.width, l.height, 0, 0), {}});
  a.idat_rows = frame_rows(l, l.width, l.height, 1);
  a.idat_stream = testkit::deflate(a.idat_rows);
  a.parts.push_back({"IDAT", a.idat_stream, {}});
  // Seed 1 went to the default image, and each frame takes the next one, so that frames of equal
  // size still differ in content.
  unsigned seed = 2;
  for (const frame_spec &f : frames) {
    a.parts.push_back({"fcTL", fctl(seq++, f.width, f.height, f.x, f.y), {}});
    bytes rows = frame_rows(l, f.width, f.height, seed++, f.period);
    bytes stream = testkit::deflate(rows);
    std::size_t at = 0;
    for (std::size_t i = 0; i < f.pieces.size(); ++i) {
      const std::size_t n = i + 1 == f.pieces.size() ? stream.size() - at : f.pieces[i];
      // Every fdAT begins with its 4-byte sequence number. The zlib header of a frame is therefore
      // at bytes 4 and 5 of its first fdAT, which is where the damage in the tests below aims.
      a.parts.push_back({"fdAT", u32(seq++) + stream.substr(at, n), {}});
      at += n;
    }
    a.rows.push_back(rows);
    a.streams.push_back(stream);
  }
  a.parts.push_back({"IEND", bytes(), {}});
  return a;
}

// The index of the n-th part of a type.
std::size_t nth(const std::vector<part> &parts, const std::string &type, int n = 0) {
  // `n--` is evaluated only when the type matches, so it counts matches and not parts: n = 1
  // passes over the first fdAT and returns the second. When there are too few, the test is marked
  // failed but goes on with index 0.
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].type == type && n-- == 0) return i;
  ADD_FAILURE() << "no " << type;
  return 0;
}

// `copy` stays empty when no output file was written, so `written` is what tells a missing copy
// from an empty one.
struct outcome {
  run_result r;
  bytes copy;
  bool written;
};

outcome check(const bytes &png, std::vector<std::string> args = {}) {
  temp_dir dir;
  const std::string in = dir.write("in.png", png), out = dir.file("out.png");
  // The output and input names go after the options of the caller, which therefore passes options
  // alone.
  args.push_back("--out=" + out);
  args.push_back(in);
  outcome o;
  o.r = run(prog, args);
  o.written = testkit::file_exists(out);
  if (o.written) o.copy = testkit::read_file(out);
  // The summary lines name the file: keep only the fields before it.
  std::string lines;
  for (const std::string &line : testkit::lines(o.r.out)) {
    // The name is taken to be the last field and to hold no space; the cut is made at the last
    // space of the line. Output that is not in this form, such as JSON, must not go through this
    // helper.
    const std::size_t at = line.rfind(' ');
    lines += (at == std::string::npos ? line : line.substr(0, at)) + "\n";
  }
  o.r.out = lines;
  std::string err;
  for (std::string line : testkit::lines(o.r.err)) {
    // The temporary path changes from run to run, so it becomes the fixed "IN" where a line starts
    // with it. Other lines, such as the indented ones of the trace, stay as they are.
    if (line.compare(0, in.size(), in) == 0) line = "IN" + line.substr(in.size());
    err += line + "\n";
  }
  o.r.err = err;
  return o;
}

std::string ok_line(const std::string &type, const bytes &stream, const bytes &rows) {
  // The two numbers after "maximum" are window bits: what the stream states, then what the copy
  // gets. They are equal here because a sound stream is left alone, even if a smaller window would
  // do. Then come the compressed and the uncompressed size.
  return type + " OK  maximum 15 15 " + std::to_string(stream.size()) + " " + std::to_string(rows.size()) + "\n";
}

// The summary lines of a sound file: the IDAT stream, then each frame.
std::string sound_lines(const animated &a) {
  std::string s = ok_line("IDAT", a.idat_stream, a.idat_rows);
  for (std::size_t i = 0; i < a.streams.size(); ++i) s += ok_line("fdAT", a.streams[i], a.rows[i]);
  return s;
}

std::vector<std::string> types(const bytes &png) {
  std::vector<std::string> t;
  for (const auto &c : testkit::parse_chunks(png)) t.push_back(c.type);
  return t;
}

// Every colour type is here, both with whole-byte pixels and, where the type allows it, with
// smaller ones. Many widths do not fill the last byte of a row: 37 pixels of 1 bit, or 19 of 2
// bits.
const layout layouts[] = {
    {"grey1", 37, 21, 1, 0, 0},          {"grey2", 19, 9, 2, 0, 0},
    {"grey4-interlaced", 23, 17, 4, 0, 1}, {"grey8", 40, 30, 8, 0, 0},
    {"grey16-interlaced", 13, 11, 16, 0, 1}, {"rgb8", 33, 20, 8, 2, 0},
    {"rgb16", 12, 10, 16, 2, 0},          {"palette1", 50, 8, 1, 3, 0},
    {"palette4-interlaced", 29, 31, 4, 3, 1}, {"palette8", 25, 25, 8, 3, 0},
    {"grey-alpha8-interlaced", 9, 40, 8, 4, 1}, {"grey-alpha16", 10, 10, 16, 4, 0},
    {"rgba8-interlaced", 30, 22, 8, 6, 1}, {"rgba16", 16, 12, 16, 6, 0},
};

// Three frames after the default one: smaller, placed inside, in 1 to 3
// fdAT chunks.
std::vector<frame_spec> three_frames(const layout &l) {
  // For a 33 x 20 image the second frame is 17 x 7 at 15,1, so it ends at column 32 and row 8,
  // inside the image. The third is the single pixel in the bottom right corner. The cuts at 7 and
  // 5 fall shortly after the zlib header, so a stream has to be followed from one chunk into the
  // next.
  return {{l.width, l.height, 0, 0, {7}},
          {l.width / 2 + 1, l.height / 3 + 1, l.width / 2 - 1, 1, {5, 9, 0}},
          {1, 1, l.width - 1, l.height - 1, {0}}};
}

// A grey frame 120 x 40 whose rows repeat every 20: its stream needs a
// window of several KiB.
const layout far = {"grey8", 120, 40, 8, 0, 0};
// A row is 121 bytes with its filter byte, so a repeat 20 rows up lies 20 * 121 = 2420 bytes back:
// out of reach for a 2 KiB window, within reach of 4 KiB.
animated far_file() { return make_animated(far, {{120, 40, 0, 0, {300, 0}, 20}, {60, 10, 30, 5, {0}}}); }

}  // namespace

// ---------------------------------------------------------------------------
// Sound files: a line for every frame, the copy byte for byte.

TEST(Animation, EveryFrameOfEveryLayoutGetsItsLineAndTheCopyIsExact) {
  for (const layout &l : layouts) {
    SCOPED_TRACE(l.name);
    animated a = make_animated(l, three_frames(l));
    const bytes png = join(a.parts);
    outcome o = check(png);
    EXPECT_EQ(o.r.status, 0) << o.r.err;
    EXPECT_EQ(o.r.out, sound_lines(a));
    EXPECT_EQ(o.r.err, "");
    EXPECT_TRUE(o.written && o.copy == png);
    // Every line the same with -e -w, nothing said.
    outcome e = check(png, {"-e", "-w"});
    EXPECT_EQ(e.r.err, "");
    EXPECT_EQ(e.r.out, sound_lines(a));
  }
}

TEST(Animation, PngcheckAgreesTheSoundFixturesAreSound) {
  // The shell looks the tool up on the PATH; any other result than 0 skips the test, so it is no
  // requirement for the suite.
  if (std::system("command -v pngcheck >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "pngcheck is not installed: its verdict is not compared";
  for (const layout &l : layouts) {
    SCOPED_TRACE(l.name);
    temp_dir dir;
    const std::string in = dir.write("in.png", join(make_animated(l, three_frames(l)).parts));
    // The path is handed over as $1, with "sh" filling $0, so that the shell does not parse it as
    // part of the command.
    run_result r = run("/bin/sh", {"-c", "pngcheck -q \"$1\"", "sh", in});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// ---------------------------------------------------------------------------
// --max and --strip keep the animation.

TEST(Animation, MaxAndEveryStripLevelKeepEveryAnimationChunk) {
  const layout l = {"rgb8", 33, 20, 8, 2, 0};
  animated a = make_animated(l, three_frames(l));
  const bytes png = join(a.parts);
  std::vector<std::string> anim;
  // Type and data are joined into one string, so that the comparison below covers content, number
  // and order of these chunks at once.
  for (const part &p : a.parts)
    if (p.type == "acTL" || p.type == "fcTL" || p.type == "fdAT") anim.push_back(p.type + p.data);
  const char *const options[] = {"--strip=none", "--strip=crc",       "--strip=unsafe", "--strip=unused",
                                 "--strip=transform", "--strip=color", "--strip=all",   "--max",
                                 "--max=100"};
  for (const char *option : options) {
    SCOPED_TRACE(option);
    outcome o = check(png, {"-e", option});
    EXPECT_EQ(o.r.status, 0) << o.r.err;
    EXPECT_EQ(o.r.err, "");
    ASSERT_TRUE(o.written);
    std::vector<std::string> kept;
    for (const auto &c : testkit::parse_chunks(o.copy))
      if (c.type == "acTL" || c.type == "fcTL" || c.type == "fdAT") kept.push_back(c.type + c.data);
    EXPECT_EQ(kept, anim);
    std::vector<unsigned char> want, got;
    ASSERT_TRUE(testkit::decode_png(o.copy, &got));
    ASSERT_TRUE(testkit::decode_png(png, &want));
    EXPECT_EQ(got, want);
  }
  // --max=100 re-chunks IDAT only.
  outcome o = check(png, {"--max=100"});
  std::vector<std::size_t> idat = testkit::chunk_lengths(o.copy, "IDAT");
  // This must stop the test when it fails, since the next line reads the first element. It also
  // shows that the stream was long enough to be cut at all.
  ASSERT_GT(idat.size(), 1u);
  EXPECT_EQ(idat[0], 100u);
  // Each fdAT has a sequence number of its own, so cutting the frames anew would mean renumbering
  // everything after them; their lengths must stay as they were.
  EXPECT_EQ(testkit::chunk_lengths(o.copy, "fdAT"), testkit::chunk_lengths(png, "fdAT"));
}

// ---------------------------------------------------------------------------
// The newer chunks: their strip levels, the trace, damage.

TEST(Animation, NewerChunksHaveTheirStripLevels) {
  // The lengths are spelled out where the data holds zero bytes, which would end the literal
  // early. The eXIf data is the smallest of its kind: a big-endian TIFF header and a directory
  // with no entries.
  const std::vector<part> extra = {{"cICP", bytes("\x09\x10\x00\x01", 4), {}},
                                   {"mDCV", bytes(24, '\x01'), {}},
                                   {"cLLI", u32(10000000) + u32(4000000), {}},
                                   {"eXIf", bytes("MM\0*\0\0\0\x08\0\0", 10), {}}};
  const bytes png = join(make_animated({"grey8", 8, 8, 8, 0, 0}, {}, extra).parts);
  struct row {
    const char *option;
    std::vector<std::string> dropped;
  };
  const row rows[] = {
      {"--strip=unsafe", {}},
      {"--max", {}},
      {"--strip=unused", {"eXIf"}},
      {"--strip=transform", {"eXIf"}},
      {"--strip=color", {"cICP", "mDCV", "cLLI", "eXIf"}},
      {"--strip=all", {"cICP", "mDCV", "cLLI", "eXIf"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.option);
    outcome o = check(png, {r.option});
    EXPECT_EQ(o.r.status, 0);
    std::vector<std::string> want;
    // The expected list is the input's own order with the dropped types left out, so a chunk that
    // is moved fails the test as well as one that is lost.
    for (const std::string &t : types(png))
      if (std::find(r.dropped.begin(), r.dropped.end(), t) == r.dropped.end()) want.push_back(t);
    EXPECT_EQ(types(o.copy), want);
  }
}

TEST(Animation, DamagedNewerChunksAreHandledAsAnyAncillaryChunk) {
  for (const char *type : {"cICP", "mDCV", "cLLI", "eXIf"}) {
    SCOPED_TRACE(type);
    // The 12 equal bytes are not the size that mDCV or cLLI should have. Only the CRC is at issue
    // here: the expected messages below name nothing else.
    const bytes data = std::string(type) == "cICP" ? bytes("\x09\x10\x00\x01", 4) : bytes(12, '\x05');
    const bytes sound = join(make_animated({"grey8", 8, 8, 8, 0, 0}, {}, {{type, data, {}}}).parts);
    std::vector<part> parts = make_animated({"grey8", 8, 8, 8, 0, 0}, {}, {{type, data, {}}}).parts;
    // One flipped bit is corrected; three bits flipped are served with a
    // fresh CRC, or dropped under --strip=crc.
    bytes one = data, three = data;
    one[1] = char(one[1] ^ 0x10);
    three[0] = char(three[0] ^ 0x07);
    // The CRC of the original data is stored with the changed data, as it would be after damage on
    // the way. 0x10 flips bit 4 of byte 1, the very place the message has to name.
    parts[1].raw = testkit::chunk_crc(type, one, testkit::crc(type + data));
    outcome o = check(join(parts), {"-e"});
    EXPECT_EQ(o.r.status, 2);
    EXPECT_EQ(o.r.err, "IN: " + std::string(type) + ": bad CRC: bit 4 of data byte 1 was flipped; corrected\n");
    EXPECT_TRUE(o.copy == sound);
    parts[1].raw = testkit::chunk_crc(type, three, testkit::crc(type + data));
    o = check(join(parts), {"--strip=crc"});
    EXPECT_EQ(o.r.status, 2);
    EXPECT_EQ(types(o.copy), (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "IEND"}));
  }
}

TEST(Animation, TheTraceDescribesTheAnimationAndTheColourChunks) {
  const layout l = {"grey8", 20, 10, 8, 0, 0};
  // Luminance is stored in steps of 0.0001 cd/m2, so 10000000 must be shown as 1000.0000 and 50 as
  // 0.0050. The second cLLI is 4 bytes long instead of 8, to get the line about a wrong length.
  const std::vector<part> extra = {{"cICP", bytes("\x09\x10\x00\x01", 4), {}},
                                   {"mDCV", bytes(16, '\x01') + u32(10000000) + u32(50), {}},
                                   {"cLLI", u32(10000000) + u32(4000000), {}},
                                   {"cLLI", u32(1), {}}};
  const bytes png = join(make_animated(l, {{5, 4, 3, 2, {0}}}, extra).parts);
  outcome o = check(png, {"-vv"});
  // The line breaks at both ends of the searched text pin a whole line, so a value with extra
  // digits or further fields would not match.
  EXPECT_NE(o.r.err.find("\n    primaries 9 transfer 16 matrix 0 full-range 1\n"), std::string::npos) << o.r.err;
  EXPECT_NE(o.r.err.find("\n    max-luminance 1000.0000 min-luminance 0.0050 cd/m2\n"), std::string::npos);
  EXPECT_NE(o.r.err.find("\n    max-content 1000.0000 max-frame-average 400.0000 cd/m2\n"), std::string::npos);
  EXPECT_NE(o.r.err.find("\n    length 4, not 8\n"), std::string::npos);
  EXPECT_NE(o.r.err.find("  acTL 8 "), std::string::npos) << o.r.err;
  EXPECT_NE(o.r.err.find("\n    frames 2 plays 0\n"), std::string::npos) << o.r.err;
  EXPECT_NE(o.r.err.find("\n    frame 0: 20x10 at 0,0\n"), std::string::npos) << o.r.err;
  EXPECT_NE(o.r.err.find("\n    frame 1: 5x4 at 3,2\n"), std::string::npos) << o.r.err;
}

// ---------------------------------------------------------------------------
// A frame's stream repaired as the IDAT stream is.

TEST(Animation, FrameStreamRepairs) {
  animated a = far_file();
  const bytes sound = join(a.parts);
  const std::size_t first = nth(a.parts, "fdAT", 0);
  const std::string rest = ok_line("fdAT", a.streams[1], a.rows[1]);
  const std::string idat = ok_line("IDAT", a.idat_stream, a.idat_rows);
  const std::string counts = std::to_string(a.streams[0].size()) + " " + std::to_string(a.rows[0].size());

  // The window the stream needs: the smallest that inflates it with one
  // byte of output space at a time, so that every reference is tested
  // against the window.
  int need = 8;
  for (; need < 15; ++need) {
    // The header is restated for each size tried, because inflate refuses a stream whose header
    // asks for a larger window than it was set up with.
    bytes s = testkit::restate_window(a.streams[0], need);
    z_stream z{};
    inflateInit2(&z, need);
    z.next_in = reinterpret_cast<Bytef *>(s.data());
    z.avail_in = uInt(s.size());
    unsigned char byte;
    int rc = Z_OK;
    // Z_OK goes on, and so does Z_BUF_ERROR while input is left. A reference beyond the window
    // ends the loop with a data error and the next size is tried; only the end of the stream
    // accepts the size.
    while (rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_in > 0)) {
      z.next_out = &byte;
      z.avail_out = 1;
      rc = inflate(&z, Z_NO_FLUSH);
    }
    inflateEnd(&z);
    if (rc == Z_STREAM_END) break;
  }
  // The rows below need both bounds. Above 9, a header restated to 9 is really too small; below
  // 15, a header rewritten to the needed window differs from the one in the sound file.
  ASSERT_GT(need, 9);
  ASSERT_LT(need, 15);

  struct row {
    const char *name;
    std::function<void(std::vector<part> &)> damage;
    std::vector<std::string> args;
    int status;
    std::string lines;
    bytes copy;  // empty: the sound file
  };
  // The expected copy when only the zlib header is rewritten: the two header bytes are put behind
  // the sequence number, and everything else stays as in the sound file.
  auto header = [&](const bytes &stream) {
    std::vector<part> p = a.parts;
    p[first].data.replace(4, 2, stream.substr(0, 2));
    return join(p);
  };
  const bytes tight = testkit::restate_window(a.streams[0], need);
  // In the first two rows the header is what is wrong, so it is written anew with the smallest
  // window that works and the copy differs from the sound file in it. In the others the header is
  // good, so the stated 15 is kept and the copy must be the sound file exactly.
  std::vector<row> rows = {
      {"window too small",
       [&](std::vector<part> &p) { p[first].data.replace(4, 2, testkit::restate_window(a.streams[0], 9).substr(0, 2)); },
       {}, 0x01, idat + "fdAT TFB maximum 9 " + std::to_string(need) + " " + counts + "\n" + rest,
       header(tight)},
      {"bad check bits",
       [&](std::vector<part> &p) { p[first].data[5] = char(p[first].data[5] ^ 0x01); },
       {}, 0x01, idat + "fdAT CHK maximum 15 " + std::to_string(need) + " " + counts + "\n" + rest, header(tight)},
      {"length three too long",
       [&](std::vector<part> &p) {
         // The stated length is 3 more than the data that follows, so a reader that believed it
         // would run into the chunk's own CRC.
         p[first].raw = testkit::chunk_len("fdAT", p[first].data, std::uint32_t(p[first].data.size() + 3));
       },
       {}, 0x04, idat + "fdAT OK  maximum 15 15 " + counts + "\n" + rest, bytes()},
      {"one flipped bit",
       [&](std::vector<part> &p) {
         p[first].raw = testkit::chunk_crc("fdAT", p[first].data, testkit::crc("fdAT" + p[first].data));
         // In `raw` the data starts at byte 8, after the length and the type. The flip hits data
         // byte 40, which is byte 36 of the stream behind the sequence number; the CRC is still
         // that of the unflipped data.
         p[first].raw[8 + 40] = char(p[first].raw[8 + 40] ^ 0x04);
       },
       {}, 0x02, idat + "fdAT OK  maximum 15 15 " + counts + "\n" + rest, bytes()},
      {"a repeated chunk",
       [&](std::vector<part> &p) { p.insert(p.begin() + long(first) + 1, p[first]); },
       {}, 0x01, idat + "fdAT OK  maximum 15 15 " + counts + "\n" + rest, bytes()},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<part> p = a.parts;
    r.damage(p);
    outcome o = check(join(p), r.args);
    EXPECT_EQ(o.r.status, r.status) << o.r.err;
    EXPECT_EQ(o.r.out, r.lines);
    ASSERT_TRUE(o.written);
    EXPECT_TRUE(o.copy == (r.copy.empty() ? sound : r.copy));
  }
  // The window search shows the smallest window that decodes the frame.
  outcome o = check(sound, {"-o"});
  EXPECT_EQ(o.r.status, 0);
  std::vector<std::string> lines = testkit::lines(o.r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "fdAT OPT maximum 15 " + std::to_string(need) + " " + counts);
  std::vector<part> p = a.parts;
  p[first].data.replace(4, 2, tight.substr(0, 2));
  // Each part became one chunk, so an index into `parts` also finds the chunk in the copy.
  // Comparing the whole data shows that nothing but the header bytes changed.
  EXPECT_EQ(testkit::parse_chunks(o.copy)[first].data, p[first].data);
  std::vector<unsigned char> want, got;
  ASSERT_TRUE(testkit::decode_png(o.copy, &got));
  ASSERT_TRUE(testkit::decode_png(sound, &want));
  EXPECT_EQ(got, want);
}

TEST(Animation, FrameRepairsInEveryLayout) {
  // The damage each layout's second frame (three fdAT chunks) gets, and the
  // status its exact repair gives; the copy must be the sound file.
  struct row {
    const char *name;
    // The index is passed in, not captured, because this table is built once while the position of
    // the frame depends on the layout: a palette file has one part more before it.
    std::function<void(std::vector<part> &, std::size_t)> damage;
    int status;
  };
  const row rows[] = {
      {"bad check bits", [](std::vector<part> &p, std::size_t f) { p[f].data[5] = char(p[f].data[5] ^ 0x01); }, 0x01},
      {"length two too long",
       [](std::vector<part> &p, std::size_t f) {
         p[f].raw = testkit::chunk_len("fdAT", p[f].data, std::uint32_t(p[f].data.size() + 2));
       },
       0x04},
      {"a flipped bit in the last chunk",
       [](std::vector<part> &p, std::size_t f) {
         p[f + 2].raw = testkit::chunk("fdAT", p[f + 2].data);
         p[f + 2].raw[8 + 5] = char(p[f + 2].raw[8 + 5] ^ 0x40);
       },
       0x02},
      {"a repeated chunk",
       [](std::vector<part> &p, std::size_t f) { p.insert(p.begin() + long(f) + 2, p[f + 1]); }, 0x01},
  };
  for (const layout &l : layouts) {
    animated a = make_animated(l, three_frames(l));
    const bytes sound = join(a.parts);
    // The first frame has a single fdAT, number 0, so numbers 1 to 3 are the three chunks of the
    // second frame, at f, f + 1 and f + 2.
    const std::size_t f = nth(a.parts, "fdAT", 1);  // the second frame's first chunk
    for (const row &r : rows) {
      SCOPED_TRACE(std::string(l.name) + ": " + r.name);
      std::vector<part> p = a.parts;
      r.damage(p, f);
      outcome o = check(join(p));
      EXPECT_EQ(o.r.status, r.status);
      ASSERT_TRUE(o.written);
      if (std::string(r.name) != "bad check bits") {
        EXPECT_TRUE(o.copy == sound);
        continue;
      }
      // The frame's zlib header is rewritten (to the smallest window that
      // decodes it); every other byte is the sound file's.
      std::vector<testkit::parsed_chunk> got = testkit::parse_chunks(o.copy), want = testkit::parse_chunks(sound);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        // The 6 bytes passed over are the sequence number (4) and the zlib header (2) of the
        // frame's first chunk; only the header is expected to differ.
        const std::size_t from = i == f ? 6 : 0;
        EXPECT_TRUE(got[i].type == want[i].type && got[i].data.substr(from) == want[i].data.substr(from)) << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Frames that cannot be repaired stop the file: no copy, an ERR line.

TEST(Animation, FrameStreamsThatDoNotFitTheirFrameStopTheFile) {
  const layout l = {"rgba8", 30, 20, 8, 6, 0};
  animated a = make_animated(l, {{30, 20, 0, 0, {50, 0}}, {10, 10, 4, 4, {0}}});
  // Both belong to the first frame, whose stream is cut after 50 bytes. The second frame's fcTL is
  // number 2, since number 0 is that of the default image.
  const std::size_t f1 = nth(a.parts, "fdAT", 0), f2 = nth(a.parts, "fdAT", 1);
  const std::size_t fc2 = nth(a.parts, "fcTL", 2);
  const std::string idat = ok_line("IDAT", a.idat_stream, a.idat_rows);
  // The first frame's eighth row with filter type 5.
  bytes filtered = a.rows[0];
  // A row is 30 * 4 + 1 = 121 bytes, so the eighth starts at 121 * 7 = 847 with its filter byte.
  // PNG defines the types 0 to 4. The rows are compressed again afterwards, so zlib finds nothing
  // wrong and only the check of the filters can object.
  filtered[(30 * 4 + 1) * 7] = 5;
  const bytes bad_filter = testkit::deflate(filtered);
  struct row {
    const char *name;
    std::function<void(std::vector<part> &)> damage;
    int status;
    std::string lines;
  };
  // The three cases fail at different depths. The cut stream never inflates fully, so its line is
  // SKP. In the other two the stream itself is sound and gets its OK line first; the error comes
  // when the rows are held against the frame, for example 10 rows of data where the fcTL states
  // 11.
  const row rows[] = {
      {"the stream cut short",
       [&](std::vector<part> &p) { p[f2].data.resize(p[f2].data.size() - 20); },
       0x10, idat + "fdAT SKP maximum 15 Z_BUF_ERROR " + std::to_string(a.streams[0].size() - 20) +
                 " [truncated]\nfdAT ERR 00 zlib Success Success could_not_uncompress_fdAT\n"},
      {"a frame taller than its stream",
       [&](std::vector<part> &p) { p[fc2].data = fctl(4, 10, 11, 4, 4); },
       0x10, idat + ok_line("fdAT", a.streams[0], a.rows[0]) + ok_line("fdAT", a.streams[1], a.rows[1]) +
                 "fdAT ERR 00 libpng Success Success fdAT:_uncompressed_data_too_small\n"},
      {"a bad filter type",
       [&](std::vector<part> &p) {
         // The sequence numbers are kept and the new stream is cut at 50 again, so the layout of
         // the chunks gives no cause for a complaint.
         p[f1].data = p[f1].data.substr(0, 4) + bad_filter.substr(0, 50);
         p[f2].data = p[f2].data.substr(0, 4) + bad_filter.substr(50);
       },
       0x10, idat + ok_line("fdAT", bad_filter, a.rows[0]) +
                 "fdAT ERR 00 libpng Success Success fdAT:_bad_adaptive_filter_value\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<part> p = a.parts;
    r.damage(p);
    temp_dir dir;
    const std::string out = dir.file("out.png");
    // The file is there before the run, which is why this test does not use check(): it has to
    // show that a failed run leaves an earlier output untouched.
    testkit::write_file(out, "old");
    const std::string in = dir.write("in.png", join(p));
    run_result res = run(prog, {"--out=" + out, in});
    EXPECT_EQ(res.status, r.status) << res.out;
    {
      std::string got;
      for (const std::string &line : testkit::lines(res.out)) got += line.substr(0, line.rfind(' ')) + "\n";
      EXPECT_EQ(got, r.lines);
    }
    EXPECT_TRUE(testkit::read_file(out) == "old");  // the output is left as it was
  }
}

// ---------------------------------------------------------------------------
// Sequence numbers, the frame count, the frames' places.

TEST(Animation, SequenceAndStructureFindings) {
  const layout l = {"grey8", 20, 10, 8, 0, 0};
  animated a = make_animated(l, {{10, 5, 2, 2, {20, 0}}, {20, 10, 0, 0, {0}}});
  const bytes sound = join(a.parts);
  // The numbers in this file are fcTL 0, fcTL 1, fdAT 2, fdAT 3, fcTL 4, fdAT 5. So `f1`, the
  // second chunk of the first frame, is expected to carry 3, and `fc2` to carry 4.
  const std::size_t f1 = nth(a.parts, "fdAT", 1), fc2 = nth(a.parts, "fcTL", 2);
  const std::size_t actl = nth(a.parts, "acTL");
  struct row {
    const char *name;
    std::function<void(std::vector<part> &)> damage;
    int status;
    std::string err;
    bool exact;  // the copy is the sound file
  };
  const row rows[] = {
      {"a sequence number off",
       [&](std::vector<part> &p) { p[f1].data.replace(0, 4, u32(9)); },
       0x04, "IN: fdAT: sequence number 9, expected 3; renumbered\n", true},
      {"two sequence numbers swapped",
       [&](std::vector<part> &p) {
         // Swapping 3 and 4 gives two findings, each against the number expected at that place;
         // one wrong number does not shift what is expected after it.
         p[f1].data.replace(0, 4, u32(4));
         p[fc2].data.replace(0, 4, u32(3));
       },
       0x04,
       "IN: fdAT: sequence number 4, expected 3; renumbered\n"
       "IN: fcTL: sequence number 3, expected 4; renumbered\n",
       true},
      {"a damaged sequence number is kept",
       [&](std::vector<part> &p) {
         // 15 differs from 3 in two bits, so this is no single flipped bit that the CRC could
         // point to. With the CRC bad the number is not rewritten, and the status joins both
         // findings: 0x02 | 0x04.
         p[f1].raw = testkit::chunk_crc("fdAT", u32(15) + p[f1].data.substr(4), testkit::crc("fdAT" + p[f1].data));
       },
       0x06, "IN: fdAT: bad CRC\nIN: fdAT: sequence number 15, expected 3; kept (a bad CRC)\n", false},
      {"the frame count too high",
       [&](std::vector<part> &p) { p[actl].data.replace(0, 4, u32(5)); },
       0x04, "IN: acTL: 5 frames stated, 3 fcTL chunks found; the copy states 3\n", true},
      {"a frame outside the image",
       [&](std::vector<part> &p) { p[fc2].data = fctl(4, 20, 10, 1, 0); },
       0x04, "IN: fcTL: frame 20x10 at x 1 outside the image\n", false},
      {"acTL after the image data",
       [&](std::vector<part> &p) {
         part moved = p[actl];
         p.erase(p.begin() + long(actl));
         // The place of IDAT is looked up after the erase, since taking acTL out moves every later
         // part down by one.
         p.insert(p.begin() + long(nth(p, "IDAT")) + 1, moved);
       },
       0x04,
       "IN: fcTL: no acTL before it\nIN: acTL: after the image data: no animation\nIN: fcTL: no acTL before it\n"
       "IN: fdAT: no acTL before it: not checked\nIN: fdAT: no acTL before it: not checked\n"
       "IN: fcTL: no acTL before it\nIN: fdAT: no acTL before it: not checked\n",
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<part> p = a.parts;
    r.damage(p);
    outcome o = check(join(p), {"-e"});
    EXPECT_EQ(o.r.status, r.status);
    EXPECT_EQ(o.r.err, r.err);
    ASSERT_TRUE(o.written);
    // For the other rows it is only checked that a copy was written; their findings are reported
    // without a certain way back to the sound file.
    if (r.exact) {
      EXPECT_TRUE(o.copy == sound);
    }
    // Without -e the same status and nothing said.
    outcome q = check(join(p));
    EXPECT_EQ(q.r.status, r.status);
    EXPECT_EQ(q.r.err, "");
  }
}

TEST(Animation, BadCrcOfAFrameChunkStopsAtStripCrc) {
  animated a = make_animated({"grey8", 20, 10, 8, 0, 0}, {{10, 5, 2, 2, {0}}});
  const std::size_t f = nth(a.parts, "fdAT");
  a.parts[f].raw = testkit::chunk_crc("fdAT", a.parts[f].data, 1234);
  outcome o = check(join(a.parts), {"--strip=crc"});
  // 0x10 for the file that was stopped, together with 0x02 for the bad CRC. An ancillary chunk
  // with a bad CRC is dropped at this level, but a frame without one of its chunks would be
  // broken, so no copy is written.
  EXPECT_EQ(o.r.status, 0x12);
  EXPECT_NE(o.r.out.find("fdAT ERR 02 read Success Success bad_CRC_in_animation_chunk"), std::string::npos)
      << o.r.out;
  EXPECT_FALSE(o.written);
}

// ---------------------------------------------------------------------------
// --salvage of an animated file keeps the default image alone, and says so.

TEST(Animation, SalvageKeepsTheDefaultImageAndSaysTheAnimationIsDropped) {
  const layout l = {"rgb8", 24, 16, 8, 2, 0};
  animated a = make_animated(l, {{24, 16, 0, 0, {0}}, {8, 8, 2, 2, {0}}});
  const bytes sound = join(a.parts);
  struct row {
    const char *name;
    std::function<void(std::vector<part> &)> damage;
    std::string slv;  // the SLV line's fields after "IDAT SLV"
  };
  const row rows[] = {
      {"a frame cut short",
       [&](std::vector<part> &p) { p[nth(p, "fdAT", 1)].data.resize(6); },
       "all 16 16 1 " + std::to_string(a.idat_stream.size())},
      {"the image data cut short",
       [&](std::vector<part> &p) { p.resize(nth(p, "IDAT") + 1); p.back().raw = testkit::chunk("IDAT", a.idat_stream).substr(0, 300); },
       ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<part> p = a.parts;
    r.damage(p);
    outcome o = check(join(p), {"--salvage"});
    // Only these two bits are required, and both of them; the mask leaves out the others, which
    // may vary with the damage.
    EXPECT_EQ(o.r.status & 0x90, 0x90) << o.r.out;
    EXPECT_EQ(o.r.err, "IN: acTL: not salvaged: the copy is the default image alone, without its animation\n");
    // With an empty `slv` neither the line nor the pixels are compared: the image data itself is
    // cut there, so the full default image cannot be expected.
    if (!r.slv.empty()) {
      EXPECT_NE(o.r.out.find("IDAT SLV " + r.slv + "\n"), std::string::npos) << o.r.out;
      std::vector<unsigned char> want, got;
      ASSERT_TRUE(testkit::decode_png(o.copy, &got));
      ASSERT_TRUE(testkit::decode_png(sound, &want));
      EXPECT_EQ(got, want);
    }
    ASSERT_TRUE(o.written);
    for (const std::string &t : types(o.copy)) EXPECT_TRUE(t != "acTL" && t != "fcTL" && t != "fdAT") << t;
  }
}

TEST(Animation, FrameChunksWithoutAnAcTLAreServedAsTheyAre) {
  // No reader shows them as frames: a stray fdAT that holds no stream does
  // not make the still image unreadable.
  const bytes png = testkit::signature() + testkit::ihdr(8, 8, 8, 0) +
                    testkit::chunk("IDAT", testkit::deflate(testkit::grey_rows(8, 8))) +
                    testkit::chunk("fcTL", fctl(0, 4, 4, 0, 0)) + testkit::chunk("fdAT", u32(1) + bytes("not a stream")) +
                    testkit::iend();
  // The findings set a status and are reported, yet the copy must equal the input byte for byte
  // and only the IDAT stream gets a summary line.
  outcome o = check(png, {"-e"});
  EXPECT_EQ(o.r.status, 0x04);
  EXPECT_EQ(o.r.err, "IN: fcTL: no acTL before it\nIN: fdAT: no acTL before it: not checked\n");
  EXPECT_EQ(testkit::lines(o.r.out).size(), 1u);
  EXPECT_TRUE(o.written && o.copy == png);
}

TEST(Animation, JsonCarriesEveryFrameLineAndTheRenumbering) {
  animated a = make_animated({"grey8", 20, 10, 8, 0, 0}, {{10, 5, 2, 2, {20, 0}}});
  a.parts[nth(a.parts, "fdAT", 1)].data.replace(0, 4, u32(9));
  temp_dir dir;
  const std::string in = dir.write("in.png", join(a.parts));
  // The program is run directly because check() cuts the last field off every output line, which
  // would spoil the JSON.
  run_result r = run(prog, {"--json", "-e", in});
  EXPECT_EQ(r.status, 0x04);
  const nlohmann::json o = nlohmann::json::parse(r.out);
  // One line for each stream, not for each chunk: the IDAT and the one frame, although that frame
  // is spread over two fdAT chunks.
  ASSERT_EQ(o["lines"].size(), 2u);
  EXPECT_EQ(o["lines"][1]["chunk"], "fdAT");
  EXPECT_EQ(o["lines"][1]["uncompressed"], a.rows[0].size());
  ASSERT_EQ(o["repairs"].size(), 1u);
  EXPECT_EQ(o["repairs"][0]["chunk"], "fdAT");
  EXPECT_EQ(o["repairs"][0]["wrong"], "sequence number 9, expected 3");
  EXPECT_EQ(o["repairs"][0]["done"], "renumbered");
}
