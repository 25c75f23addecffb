// SPDX-License-Identifier: MIT
// Work bounds: inputs of a few kilobytes that ask for minutes of work.  Each
// is checked by what the run says and leaves, and by the work it did where
// the program counts it, never by its time (bench/bounds measures that).
#include <gtest/gtest.h>

#include <cinttypes>
#include <string>
#include <vector>

#include "chunkcure.h"
#include "testkit.h"
#include "workload.h"

using namespace chunkcure;

namespace {

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::temp_dir;

const std::string prog = CHUNKCURE_BIN;

std::size_t count_of(const bytes &in, const bytes &what) {
  std::size_t n = 0;
  for (std::size_t at = in.find(what); at != bytes::npos; at = in.find(what, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The restoration of CRs lost in a text-mode transfer.

TEST(Bounds, TextModeRestorationStopsAtTheFileBudget) {
  temp_dir d;
  const std::string in = d.file("in.png"), out = d.file("out.png");
  // Each chunk has 2,704,156 choices of CRs, below the bound of one chunk:
  // a few chunks are restored exactly; hundreds would take minutes.
  struct row {
    unsigned int chunks;
    bool restored;
  };
  for (const row &r : {row{4, true}, row{300, false}, row{3000, false}}) {
    SCOPED_TRACE(std::to_string(r.chunks) + " chunks");
    const workload::text_pair pair = workload::text_mode_chunks(r.chunks);
    testkit::write_file(in, pair.damaged);
    std::remove(out.c_str());
    const run_result res = run(prog, {"-e", "--out=" + out, in});
    const std::string head = in + ": PNG file corrupted by ASCII conversion: ";
    if (r.restored) {
      EXPECT_EQ(res.status, int(LENGTH_ERROR));
      EXPECT_EQ(res.err, head + "every CR LF had become LF; " + std::to_string(count_of(pair.sound, "\r\n")) +
                             " CRs restored\n");
      EXPECT_EQ(testkit::read_file(out), pair.sound);
      continue;
    }
    // Past the budget nothing is restored, no copy is left, and the line
    // says how much work the file was allowed.
    const std::uint64_t budget = TEXT_WORK_BASE + std::uint64_t(TEXT_WORK_PER_BYTE) * pair.damaged.size();
    EXPECT_EQ(res.status, int(UNREADABLE));
    EXPECT_EQ(res.err, head + "restoring the CRs takes more than the file's " + std::to_string(budget) +
                           " steps (choices tried, bytes searched); none restored\n" + in +
                           ": libpng error: PNG file corrupted by ASCII conversion\n");
    EXPECT_EQ(res.out, "HEAD ERR 00 libpng Success Success PNG_file_corrupted_by_ASCII_conversion " + in + "\n");
    EXPECT_EQ(testkit::folder_names(d.path()), std::vector<std::string>{"in.png"});
    EXPECT_EQ(testkit::read_file(in), pair.damaged);
  }
}

// ---------------------------------------------------------------------------
// A zlib stream that fails after many spans.

struct checked {
  int status;
  std::string out, err;
  std::uint64_t one_byte_fed;
  std::uint64_t accepted;  // restarts whose check began where the thread failed
};

// One file checked in this process on the fast or the one-byte path, the
// fast one with the stream's analysis on a second thread or without.
checked check_file(const std::string &path, bool reference, bool ahead = false) {
  struct global g;
  global_init(&g);
  g.errors = true;
  g.reference = reference;
  g.ahead = ahead;
  g.ahead_min = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  checked c;
  c.status = one_file(&g, path.c_str(), nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  c.one_byte_fed = g.one_byte_fed;
  c.accepted = g.ahead_accepted;
  global_end(&g);
  return c;
}

TEST(Bounds, AStreamThatFailsLateIsFedOneByteAtATimeOnlyNearTheFailure) {
  // Noisy rows: a stream of 600 kB, more than sixteen bulk spans.
  temp_dir d;
  const bytes stream = testkit::deflate(testkit::grey_rows(1000, 1000, 3), 6);
  ASSERT_GT(stream.size(), 16u * 32768u);
  // Made with a 512-byte window and stating it: the bulk run's references
  // are confirmed by inflateBack up to the last span.
  const bytes small = testkit::deflate(testkit::grey_rows(1000, 1000, 3), 6, 9);
  bytes flipped = stream, adler = stream;
  flipped[stream.size() - 5000] = char(flipped[stream.size() - 5000] ^ 0x08);
  adler[stream.size() - 1] = char(adler[stream.size() - 1] ^ 0x01);
  struct row {
    const char *name;
    bytes stream;
    int window;  // stated in the header
  };
  const std::vector<row> rows = {
      {"cut 64 bytes early", stream.substr(0, stream.size() - 64), 15},
      {"a bad Adler-32", adler, 15},
      {"damaged 5000 bytes before its end", flipped, 15},
      {"cut, with a window stated too small", testkit::restate_window(stream.substr(0, stream.size() - 64), 12), 12},
      {"made with a 512-byte window, cut", small.substr(0, small.size() - 64), 9},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const bytes file = testkit::signature() + testkit::ihdr(1000, 1000, 8, 0) +
                       testkit::idat_chunks(r.stream, {8192, 8192, 65536, 65536}) + testkit::iend();
    const std::string path = d.write("in.png", file);
    const checked fast = check_file(path, false), reference = check_file(path, true);
    // Everything the run says is the one-byte path's...
    EXPECT_EQ(fast.status, reference.status);
    EXPECT_EQ(fast.out, reference.out);
    EXPECT_EQ(fast.err, reference.err);
    EXPECT_NE(std::uint32_t(fast.status) & UNREADABLE, 0U);
    // ...which feeds the whole stream one byte at a time, and the fast
    // path at most the span in which it fails, once per window tried.
    EXPECT_GE(reference.one_byte_fed, r.stream.size() - 5000);
    EXPECT_LE(fast.one_byte_fed, std::uint64_t(16 - r.window) * 32768);
    // With the analysis on a second thread, a stream stating the largest
    // window is not inflated in bulk again after the thread fails: the
    // check starts where it failed, one byte at a time only just before.
    const checked ahead = check_file(path, false, true);
    EXPECT_EQ(ahead.status, reference.status);
    EXPECT_EQ(ahead.out, reference.out);
    EXPECT_EQ(ahead.err, reference.err);
    EXPECT_EQ(ahead.accepted, r.window == 15 ? 1u : 0u);
    EXPECT_LE(ahead.one_byte_fed, r.window == 15 ? 1024 : fast.one_byte_fed);
  }
}

TEST(Bounds, AGigabyteStreamCutShortIsReportedAsTheExactPathReportsIt) {
  // A megabyte inflating to a gigabyte (the largest ratio deflate has),
  // cut short or with a wrong Adler-32: the SKP line's count is the stream
  // bytes inflate took.
  temp_dir d;
  struct row {
    workload::deep_damage damage;
    const char *code, *message;
  };
  for (const row &r : {row{workload::DEEP_CUT, "Z_BUF_ERROR", "[truncated]"},
                       row{workload::DEEP_BAD_ADLER, "Z_DATA_ERROR", "incorrect data check"}}) {
    SCOPED_TRACE(r.message);
    const bytes file = workload::deep_stream(32767, r.damage);
    std::size_t stream = 0;
    for (std::size_t l : testkit::chunk_lengths(file, "IDAT")) stream += l;
    const std::string in = d.write("in.png", file);
    const run_result res = run(prog, {"-e", in});
    EXPECT_EQ(res.status, int(UNREADABLE));
    std::string field = r.message;
    for (char &c : field)
      if (c == ' ') c = '_';
    EXPECT_EQ(res.out, "IDAT SKP maximum 15 " + std::string(r.code) + " " + std::to_string(stream) + " " + field +
                           " " + in + "\nIDAT ERR 00 zlib Success Success could_not_uncompress_IDAT " + in + "\n");
    // -e also says that --salvage would keep the rows before the damage.
    EXPECT_EQ(res.err, in + ": IDAT: zlib error: " + (r.damage == workload::DEEP_CUT ? "-5" : "-3") + " (" + r.code +
                           ") (" + r.message + ")\n" + in + ": zlib error: could not uncompress IDAT\n" + in +
                           ": IDAT: the image data cannot be decoded to their end: --salvage writes a copy of the "
                           "rows before the damage\n");
  }
}

// ---------------------------------------------------------------------------
// The fill of a salvaged copy.

TEST(Bounds, FillFarBeyondTheInputIsNotSalvaged) {
  temp_dir d;
  const std::string out = d.file("out.png");
  // 32767 x 32767 RGBA over two rows of data: 4 GiB of fill from 332 bytes.
  const bytes huge = workload::huge_fill();
  const std::string in = d.write("in.png", huge);
  const run_result res = run(prog, {"-e", "--salvage", "--out=" + out, in});
  EXPECT_EQ(res.status, int(UNREADABLE));
  const std::uint64_t bound = FILL_BASE + std::uint64_t(FILL_PER_BYTE) * huge.size();
  EXPECT_NE(res.err.find(in + ": salvage: no copy: the rows not decoded need more than the " + std::to_string(bound) +
                         " bytes of fill a file of " + std::to_string(huge.size()) + " bytes may have\n"),
            std::string::npos)
      << res.err;
  EXPECT_EQ(testkit::lines(res.out).back(), "IDAT ERR 00 zlib Success Success could_not_uncompress_IDAT " + in);
  EXPECT_EQ(testkit::folder_names(d.path()), std::vector<std::string>{"in.png"});

  // Within the bound the same damage is salvaged: 2000 x 2000 RGBA is
  // 16 MB of fill.
  bytes rows;
  for (int y = 0; y < 2; ++y) rows += bytes(1, '\0') + bytes(2000 * 4, '\x7f');
  bytes stream = testkit::deflate(rows);
  stream.resize(stream.size() - 4);
  const std::string small = d.write("small.png", testkit::signature() + testkit::ihdr(2000, 2000, 8, 6) +
                                                     testkit::chunk("IDAT", stream) + testkit::iend());
  const run_result ok = run(prog, {"--salvage", "--out=" + out, small});
  EXPECT_EQ(ok.status, int(UNREADABLE | SALVAGED));
  const std::vector<std::string> lines = testkit::lines(ok.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "IDAT SLV chunk 2 2000 0 " + std::to_string(stream.size()) + " " + small);
  std::vector<unsigned char> rgba;
  EXPECT_TRUE(testkit::decode_png(testkit::read_file(out), &rgba));
}

}  // namespace
