// SPDX-License-Identifier: MIT
// Damaged and hostile inputs through the built programs: every run must end,
// exit with a documented status, print well-formed summary lines, leave its
// input untouched and write either a file libpng reads in full or a file the
// status marks as unreadable.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunkcure.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::temp_dir;

namespace {

const std::string prog = CHUNKCURE_BIN;

// A multi-chunk file: text chunks of every kind and three IDAT chunks.
bytes sample_file() {
  const bytes rows = testkit::grey_rows(24, 16);
  const bytes stream = testkit::deflate(rows);
  const bytes text = testkit::deflate("compressed text that repeats, compressed text that repeats");
  return testkit::signature() + testkit::ihdr(24, 16, 8, 0) + testkit::chunk("gAMA", testkit::be32(45455)) +
         testkit::chunk("tEXt", bytes("Comment\0plain text", 18)) +
         testkit::chunk("zTXt", bytes("Title\0\0", 7) + text) +
         testkit::chunk("iTXt", bytes("Author\0\x01\0en\0Auteur\0", 19) + text) +
         testkit::idat_chunks(stream, {stream.size() / 3, stream.size() / 3, 0}) + testkit::iend();
}

// Checks one summary line: a four-character chunk type, a three-character
// reason, then six blank-separated fields, the last the file name.
void expect_well_formed(const std::string &line, const std::string &name) {
  ASSERT_GT(line.size(), 9u) << line;
  EXPECT_EQ(line[4], ' ') << line;
  EXPECT_EQ(line[8], ' ') << line;
  const std::string reason = line.substr(5, 3);
  EXPECT_TRUE(reason == "ERR" || reason == "SKP" || reason == "CHK" || reason == "TFB" ||
              reason == "OK " || reason == "OPT")
      << line;
  ASSERT_GE(line.size(), 9 + name.size());
  EXPECT_EQ(line.substr(line.size() - name.size()), name) << line;
  std::vector<std::string> f = testkit::fields(line.substr(9, line.size() - 9 - name.size()));
  EXPECT_EQ(f.size(), 6u) << line;  // five fields and the empty text before the name
  for (std::size_t i = 0; i + 1 < f.size(); ++i) EXPECT_FALSE(f[i].empty()) << line;
}

// Runs chunkcure over one damaged file with one of a few option sets and
// checks everything a user relies on.
void check_damaged(const temp_dir &d, const bytes &file, unsigned variant) {
  static const std::vector<std::vector<std::string>> option_sets = {
      {}, {"--optimize"}, {"--strip=crc"}, {"--max=7", "-e", "-w"}};
  std::string in = d.write("in.png", file);
  std::string out = d.file("out.png");
  std::vector<std::string> args = option_sets[variant % option_sets.size()];
  args.push_back("--out=" + out);
  args.push_back(in);
  run_result r = run(prog, args);
  ASSERT_LT(r.status, 0x80) << "killed or crashed: " << r.status;
  for (const std::string &line : testkit::lines(r.out)) expect_well_formed(line, in);
  EXPECT_EQ(testkit::read_file(in), file);
  if ((std::uint32_t(r.status) & UNREADABLE) == 0) {
    std::vector<unsigned char> rgba;
    EXPECT_TRUE(testkit::decode_png(testkit::read_file(out), &rgba)) << r.out;
  }
}

TEST(Damaged, FileCutAtEveryOffset) {
  temp_dir d;
  const bytes good = sample_file();
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    check_damaged(d, good.substr(0, n), unsigned(n));
    if (HasFatalFailure()) return;
  }
}

TEST(Damaged, EveryByteFlippedInTheFirstBytes) {
  temp_dir d;
  const bytes good = sample_file();
  for (std::size_t at = 0; at < std::min<std::size_t>(good.size(), 320); ++at) {
    SCOPED_TRACE(at);
    bytes file = good;
    file[at] = char(~file[at]);
    check_damaged(d, file, unsigned(at));
    if (HasFatalFailure()) return;
  }
}

TEST(Damaged, EveryChunkLengthOffByUpToEight) {
  temp_dir d;
  const bytes good = sample_file();
  unsigned variant = 0;
  for (std::size_t at = 8; at + 12 <= good.size();) {
    std::uint32_t length = testkit::get_be32(good, at);
    for (int delta = -8; delta <= 8; ++delta) {
      if (delta == 0 || std::int64_t(length) + delta < 0) continue;
      SCOPED_TRACE(std::to_string(at) + " " + std::to_string(delta));
      bytes file = good;
      file.replace(at, 4, testkit::be32(std::uint32_t(std::int64_t(length) + delta)));
      check_damaged(d, file, variant++);
      if (HasFatalFailure()) return;
    }
    at += 12 + length;
  }
}

// ---------------------------------------------------------------------------

TEST(Hostile, HundredThousandIdatChunks) {
  // Stored blocks keep the stream as long as the rows: one byte per chunk.
  const bytes rows = testkit::grey_rows(99, 1010);
  const bytes stream = testkit::deflate(rows, 0);
  std::vector<std::size_t> lengths(100000, 1);
  bytes idat = testkit::idat_chunks(stream, lengths);
  const bytes file = testkit::signature() + testkit::ihdr(99, 1010, 8, 0) + idat + testkit::iend();
  temp_dir d;
  std::string in = d.write("many.png", file);
  std::string out = d.file("out.png");
  run_result r = run(prog, {"-q", "--out=" + out, in});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testkit::read_file(out) == file);

  run_result big = run(prog, {"-q", "--max=65536", "--out=" + out, in});
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(testkit::chunk_lengths(testkit::read_file(out), "IDAT"),
            (std::vector<std::size_t>{65536, stream.size() - 65536}));
}

TEST(Hostile, HugeLengthFieldsAllocateNothing) {
  temp_dir d;
  const bytes head = testkit::signature() + testkit::ihdr(2, 2, 8, 0);
  // Any length is read until the input ends: the IHDR chunk's CRC proves
  // its own length, so the end of the tEXt chunk is the one searched for.
  for (std::uint32_t length : {0x7fffffffU, 0x80000000U, 0xffffffffU}) {
    SCOPED_TRACE(length);
    std::string in = d.write("in.png", head + testkit::be32(length) + "tEXtabc");
    run_result r = run(prog, {in});
    EXPECT_EQ(r.out, "tEXt ERR 08 read Success Success damaged_PNG_stream " + in + "\n");
    EXPECT_EQ(r.status, 0x18);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint32_t SPARSE_LENGTH = 0x0fffffff;  // sanitized runs are slower
#else
constexpr std::uint32_t SPARSE_LENGTH = 0x7fffffff;
#endif

TEST(Hostile, TwoGigabyteSparseChunk) {
  // The length field claims 2^31-1 bytes and the file really holds them (as
  // a hole); the reader streams through them and the search for the real
  // end runs once over them too.
  temp_dir d;
  std::string in = d.write("sparse.png", testkit::signature() + testkit::ihdr(2, 2, 8, 0) +
                                             testkit::be32(SPARSE_LENGTH) + "tEXt");
  ASSERT_EQ(truncate(in.c_str(), off_t(SPARSE_LENGTH) + 33 + 8 + 4), 0);
  run_result r = run(prog, {in});
  EXPECT_EQ(r.out, "tEXt ERR 08 read Success Success damaged_PNG_stream " + in + "\n");
  EXPECT_EQ(r.status, 0x18);
}

TEST(Hostile, OddFileNamesKeepTheirLinesWhole) {
  temp_dir d;
  const bytes good = testkit::grey_png(3, 3);
  const std::string odd = d.file("a name with  blanks\tand\nnewline \xe9\xff.png");
  testkit::write_file(odd, good);
  const std::string cut = d.file("cut \x01 file.png");
  testkit::write_file(cut, good.substr(0, 20));
  run_result r = run(prog, {odd, cut});
  const std::string stream_size = std::to_string(testkit::deflate(testkit::grey_rows(3, 3)).size());
  // Control bytes in the name field are written as octal escapes, so a
  // name cannot start a line of its own; blanks and other bytes stay.
  EXPECT_EQ(r.out, "IDAT OK  maximum 15 15 " + stream_size + " 12 " + d.path() +
                       "/a name with  blanks\\011and\\012newline \xe9\xff.png\n" +
                       "IHDR ERR 08 read Success Success damaged_PNG_stream " + d.path() +
                       "/cut \\001 file.png\n");
  const std::string back = d.file("back\\slash \x7f.png");
  testkit::write_file(back, good.substr(0, 20));
  EXPECT_EQ(run(prog, {back}).out, "IHDR ERR 08 read Success Success damaged_PNG_stream " +
                                       d.path() + "/back\\134slash \\177.png\n");
}

TEST(Hostile, DirectoriesFifosAndPipesGiveAClearErrLine) {
  temp_dir d;
  const std::string fifo = d.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  run_result r = run(prog, {d.path(), fifo});
  // A folder is refused at the open: it is not a short file.
  EXPECT_EQ(r.out,
            "HEAD ERR 00 read Is_a_directory Success cannot_open_input " + d.path() + "\n" +
                "HEAD ERR 08 read Success Success not_a_PNG_(too_short) " + fifo + "\n");
  EXPECT_EQ(r.err, d.path() + ": is a directory (use -r)\n");
  EXPECT_EQ(r.status, 0x18);
  run_result dir_only = run(prog, {d.path()});
  EXPECT_EQ(dir_only.status, 0x10);

  // A pipe cannot be repositioned, which the reader needs.
  run_result piped = run(prog, {"/dev/stdin"}, testkit::grey_png(3, 3), testkit::PIPE_STDIN);
  EXPECT_EQ(piped.out, "IHDR ERR 00 read Illegal_seek Success fgetpos /dev/stdin\n");
  EXPECT_EQ(piped.err, "/dev/stdin: Illegal seek\n");
  EXPECT_EQ(piped.status, 0x10);
}

}  // namespace
