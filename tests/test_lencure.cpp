// SPDX-License-Identifier: MIT
// End-to-end tests of lencure: PNG streams built byte by byte are fed on
// standard input and the exact output bytes, messages and exit status are
// compared.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filter.h"
#include "testkit.h"

namespace {

using testkit::bytes;
using testkit::be32;
using testkit::chunk;
using testkit::chunk_len;
using testkit::iend;
using testkit::signature;

// Data lengths from here on do not fit lencure's chunk buffer.
constexpr std::uint32_t BOUND = std::uint32_t(lencure::ITXT_LIMIT - 12);

testkit::run_result lencure(const bytes &input) { return testkit::run(LENCURE_BIN, {}, input); }

// Compares binary streams without printing hundreds of kilobytes on failure.
::testing::AssertionResult same_bytes(const bytes &got, const bytes &want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size()
         << "; first difference at offset " << at;
}

// Runs lencure on `input` and expects `want` on standard output, nothing on
// standard error and status 0.
void expect_filtered(const bytes &input, const bytes &want) {
  testkit::run_result r = lencure(input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(same_bytes(r.out, want));
}

// iTXt data of exactly `n` bytes (n >= 13): keyword, flags, empty language
// and translated keyword, then text.
bytes itxt_data(std::size_t n, unsigned seed = 1) {
  bytes d("Comment\0\0\0\0\0", 12);
  std::uint32_t s = seed;
  while (d.size() < n) {
    s = s * 1103515245u + 12345u;
    d += char('a' + (s >> 16) % 26);
  }
  return d;
}

bytes header(std::uint32_t length, const std::string &type) { return be32(length) + type; }

bytes png_start() { return signature() + testkit::ihdr(4, 2, 8, 0); }
bytes idat() { return chunk("IDAT", testkit::deflate(testkit::grey_rows(4, 2))); }

TEST(LencureCopy, FileWithoutItxtIsCopiedUpToIend) {
  bytes png = testkit::grey_png(5, 3, chunk("tEXt", bytes("Title\0plain", 11)));
  bytes input = png + chunk("tEXt", bytes("After\0end", 9)) + "trailing";
  expect_filtered(input, png);
}

TEST(LencureRepair, CorrectItxtIsUnchanged) {
  bytes input = png_start() + chunk("iTXt", itxt_data(40)) + idat() + iend();
  expect_filtered(input, input);
}

TEST(LencureRepair, ShortLengthsAreCorrected) {
  bytes a = itxt_data(60, 1), b = itxt_data(30, 2);
  // The first chunk is 3 bytes short, the second 1 byte short; the chunks
  // after each must be read from the real chunk end.
  bytes input = png_start() + chunk_len("iTXt", a, 57) + chunk_len("iTXt", b, 29) + idat() +
                iend();
  bytes want = png_start() + chunk("iTXt", a) + chunk("iTXt", b) + idat() + iend();
  expect_filtered(input, want);
}

TEST(LencureRepair, CorrectionCarriesIntoHigherLengthByte) {
  bytes data = itxt_data(258);
  bytes input = png_start() + chunk_len("iTXt", data, 255) + iend();
  testkit::run_result r = lencure(input);
  EXPECT_EQ(r.status, 0);
  std::size_t at = png_start().size();
  ASSERT_GE(r.out.size(), at + 4);
  EXPECT_EQ(r.out.substr(at, 4), bytes("\x00\x00\x01\x02", 4));
  EXPECT_TRUE(same_bytes(r.out, png_start() + chunk("iTXt", data) + iend()));
}

TEST(LencureRepair, LongestFittingChunkIsHandled) {
  // BOUND - 1 (8 388 595) is the largest data length that fits: stored correctly it is
  // copied, stored 3 short it is extended right up to it.
  bytes data = itxt_data(BOUND - 1);
  bytes good = png_start() + chunk("iTXt", data) + iend();
  expect_filtered(good, good);
  expect_filtered(png_start() + chunk_len("iTXt", data, BOUND - 4) + iend(), good);
}

TEST(LencureBound, ItxtTooLongForTheBufferIsStreamedThroughAndTheRunGoesOn) {
  // Whole chunks just past the bound, each followed by a short iTXt that
  // must still be repaired.
  bytes next = itxt_data(50, 3);
  for (std::uint32_t length : {BOUND, BOUND + 1, BOUND + 5000}) {
    SCOPED_TRACE(length);
    bytes big = chunk("iTXt", itxt_data(length, 4));
    bytes input = png_start() + big + chunk_len("iTXt", next, 47) + idat() + iend();
    expect_filtered(input, png_start() + big + chunk("iTXt", next) + idat() + iend());
  }
  // Stored lengths beyond the input: everything there is copied.
  for (std::uint32_t length : {0x7fffffffu, 0xffffffffu}) {
    SCOPED_TRACE(length);
    bytes input = png_start() + header(length, "iTXt") + itxt_data(100) + be32(0) + idat() +
                  iend();
    expect_filtered(input, input);
  }
}

TEST(LencureBound, LargeXmpItxtIsKeptAndRepaired) {
  // A 600 KB XMP packet, many times the buffer's first size, so that the
  // buffer grows for it: once stored right and once with its length 2 short.
  bytes xmp("XML:com.adobe.xmp\0\0\0\0\0", 22);
  while (xmp.size() < 600000) xmp += "<rdf:Description rdf:about=''/>\n";
  bytes good = png_start() + chunk("iTXt", xmp) + idat() + iend();
  expect_filtered(good, good);
  bytes short_by_two = png_start() + chunk_len("iTXt", xmp, std::uint32_t(xmp.size() - 2)) +
                       idat() + iend();
  expect_filtered(short_by_two, good);
}

TEST(LencureBound, NoMatchUpToBoundPassesChunkThrough) {
  // A 20-byte iTXt with a wrong CRC, followed by exactly as many bytes as the
  // search reads before giving up: data and CRC of BOUND + 3 (8 388 599)
  // bytes in all.
  bytes body = itxt_data(20) + be32(0x12345678);
  body += itxt_data(BOUND + 3 - body.size(), 7);
  ASSERT_EQ(body.size(), std::size_t(BOUND) + 3);
  bytes unmatched = header(20, "iTXt") + body;
  // The stream goes on from the byte after the last one read: a short iTXt
  // that is repaired in the same buffer, then IEND.
  bytes next = itxt_data(50, 3);
  bytes input = png_start() + unmatched + chunk_len("iTXt", next, 48) + iend();
  bytes want = png_start() + unmatched + chunk("iTXt", next) + iend();
  expect_filtered(input, want);
}

TEST(LencureTruncated, OutputHoldsExactlyTheBytesRead) {
  bytes start = png_start();
  // A longer chunk first leaves its bytes in the buffer; none of them may
  // appear in place of bytes the truncated chunk never had.
  bytes earlier = start + chunk("iTXt", itxt_data(300, 5));
  bytes full = chunk("iTXt", itxt_data(100, 6));
  bytes short_by_ten = chunk_len("iTXt", itxt_data(100, 6), 90);
  bytes plain = idat();
  struct test_case {
    const char *name;
    bytes input;
    bytes want;
  };
  const std::vector<test_case> cases = {
      {"empty input", bytes(), bytes()},
      {"one byte", signature().substr(0, 1), signature().substr(0, 1)},
      {"seven bytes", signature().substr(0, 7), signature().substr(0, 7)},
      {"signature only", signature(), signature()},
      {"inside a header", start + plain.substr(0, 5), start},
      {"inside an iTXt header", earlier + full.substr(0, 7), earlier},
      {"inside other chunk data", start + plain.substr(0, 10), start + plain.substr(0, 10)},
      {"inside other chunk CRC", start + plain.substr(0, plain.size() - 1),
       start + plain.substr(0, plain.size() - 1)},
      {"after a whole chunk", start + plain, start + plain},
      {"inside iTXt data", earlier + full.substr(0, 40), earlier + full.substr(0, 40)},
      {"inside iTXt CRC", earlier + full.substr(0, full.size() - 2),
       earlier + full.substr(0, full.size() - 2)},
      {"while extending iTXt", earlier + short_by_ten.substr(0, 8 + 90 + 4 + 3),
       earlier + short_by_ten.substr(0, 8 + 90 + 4 + 3)},
      {"after a repaired iTXt", start + short_by_ten, start + full},
  };
  for (const test_case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_filtered(c.input, c.want);
  }
}

TEST(LencureStreaming, LargeChunkIsCopied) {
  // 6 MB of chunk data, far beyond the iTXt buffer, between chunks that are
  // still handled normally.
  bytes big(6u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 31 + (i >> 12)) & 0xff);
  bytes data = itxt_data(80);
  bytes input = png_start() + chunk("prIv", big) + chunk_len("iTXt", data, 77) + iend();
  expect_filtered(input, png_start() + chunk("prIv", big) + chunk("iTXt", data) + iend());
}

TEST(LencureStreaming, HugeLengthCopiesUntilInputEnds) {
  // The data is "iTXt" over and over: if the byte count wrapped to a small
  // multiple of 4, the next header would read as an oversized iTXt and cut
  // the output short.
  bytes data;
  for (int i = 0; i < 65536; ++i) data += "iTXt";
  for (std::uint32_t length : {0xfffffff4u, 0xfffffff8u, 0xfffffffcu, 0xffffffffu}) {
    SCOPED_TRACE(length);
    bytes input = png_start() + header(length, "IDAT") + data + iend();
    expect_filtered(input, input);
  }
}

TEST(LencureErrors, WriteFailureIsReported) {
  if (!testkit::file_exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  const std::string message = std::string("lencure: write error: ") + std::strerror(ENOSPC) + "\n";
  // A small file fails only when the output is flushed at the end; a large
  // one fails while it is being copied.
  bytes small = png_start() + chunk("iTXt", itxt_data(40)) + idat() + iend();
  bytes large = png_start() + chunk("prIv", bytes(2u << 20, 'x')) + idat() + iend();
  for (const bytes &input : {small, large}) {
    SCOPED_TRACE(input.size());
    testkit::run_result r = testkit::run(LENCURE_BIN, {}, input, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
  }
}

TEST(LencureErrors, ClosedPipeIsReported) {
  // The reader takes one byte and closes its end while lencure still has
  // megabytes to write.
  testkit::temp_dir dir;
  std::string fifo = dir.file("out");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::thread reader([&fifo] {
    int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return;
    char c;
    (void)!read(fd, &c, 1);
    close(fd);
  });
  bytes input = png_start() + chunk("prIv", bytes(4u << 20, 'x')) + iend();
  testkit::run_result r = testkit::run(LENCURE_BIN, {}, input, "", fifo);
  reader.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("lencure: write error: ") + std::strerror(EPIPE) + "\n");
}

TEST(LencureErrors, ReadFailureIsReported) {
  // Reading a directory fails with EISDIR.
  testkit::temp_dir dir;
  testkit::run_result r = testkit::run(LENCURE_BIN, {}, bytes(), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("lencure: read error: ") + std::strerror(EISDIR) + "\n");
}

// --- The command line ------------------------------------------------------

const std::string lencure_bin = LENCURE_BIN;

bytes damaged_png() { return png_start() + chunk_len("iTXt", itxt_data(60), 57) + idat() + iend(); }
bytes repaired_png() { return png_start() + chunk("iTXt", itxt_data(60)) + idat() + iend(); }

TEST(LencureCommandLine, FilesAndStandardStreams) {
  testkit::temp_dir d;
  std::string in = d.write("in.png", damaged_png());
  // IN alone: the copy goes to standard output; standard input is not read.
  testkit::run_result to_stdout = testkit::run(lencure_bin, {in}, "not read");
  EXPECT_EQ(to_stdout.status, 0);
  EXPECT_EQ(to_stdout.err, "");
  EXPECT_TRUE(same_bytes(to_stdout.out, repaired_png()));
  // IN and OUT; "-" for either is the standard stream.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{in, d.file("a.png")}, d.file("a.png")},
      {{"-", d.file("b.png")}, d.file("b.png")},
      {{"--", in, d.file("c.png")}, d.file("c.png")},
  };
  for (const auto &[args, out] : cases) {
    SCOPED_TRACE(out);
    testkit::run_result r = testkit::run(lencure_bin, args, damaged_png());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(testkit::read_file(out), repaired_png()));
  }
  testkit::run_result dashes = testkit::run(lencure_bin, {"-", "-"}, damaged_png());
  EXPECT_EQ(dashes.status, 0);
  EXPECT_TRUE(same_bytes(dashes.out, repaired_png()));
  // After "--" a name beginning with '-' is a file.
  d.write("-in.png", damaged_png());
  testkit::run_result dash_name = testkit::run(
      "/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" -- -in.png", "sh", d.path(), lencure_bin});
  EXPECT_EQ(dash_name.status, 0);
  EXPECT_TRUE(same_bytes(dash_name.out, repaired_png()));
}

TEST(LencureCommandLine, HelpVersionAndBadArguments) {
  testkit::run_result help = testkit::run(lencure_bin, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: lencure [IN [OUT]]\n", 0), 0u);
  EXPECT_EQ(testkit::run(lencure_bin, {"-h", "ignored.png"}).out, help.out);

  testkit::run_result version = testkit::run(lencure_bin, {"x.png", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("lencure ") + PROJECT_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--bogus"}, "lencure: unknown option: --bogus\n"},
      {{"a.png", "-x", "b.png"}, "lencure: unknown option: -x\n"},
      {{"a.png", "b.png", "c.png"}, "lencure: too many file names: c.png\n"},
  };
  for (const auto &[args, first] : bad) {
    SCOPED_TRACE(first);
    testkit::run_result r = testkit::run(lencure_bin, args, damaged_png());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, first + help.out);
  }
}

TEST(LencureCommandLine, TerminalInputIsRefused) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  const std::string tty = ptsname(master);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
    testkit::run_result r = testkit::run(lencure_bin, args, bytes(), tty);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "lencure: standard input is a terminal; name a PNG file or redirect the input\n");
  }
  // A named input is read even so.
  testkit::temp_dir d;
  testkit::run_result named = testkit::run(lencure_bin, {d.write("in.png", damaged_png())},
                                           bytes(), tty);
  EXPECT_EQ(named.status, 0);
  EXPECT_TRUE(same_bytes(named.out, repaired_png()));
  close(master);
}

TEST(LencureCommandLine, OutputThatIsTheInputIsRefused) {
  testkit::temp_dir d;
  std::string in = d.write("in.png", damaged_png());
  ASSERT_EQ(link(in.c_str(), d.file("hard.png").c_str()), 0);
  ASSERT_EQ(symlink(in.c_str(), d.file("soft.png").c_str()), 0);
  for (const std::string &out : {in, d.file("hard.png"), d.file("soft.png"), d.path() + "/./in.png"}) {
    SCOPED_TRACE(out);
    testkit::run_result r = testkit::run(lencure_bin, {in, out});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lencure: output file is the input file: " + out + "\n");
    EXPECT_EQ(testkit::read_file(in), damaged_png());
  }
}

TEST(LencureCommandLine, FilesThatCannotBeOpened) {
  testkit::temp_dir d;
  std::string in = d.write("in.png", damaged_png());
  const std::string missing = d.file("missing.png"), no_dir = d.file("no/dir/out.png");
  testkit::run_result r = testkit::run(lencure_bin, {missing, d.file("out.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lencure: " + missing + ": " + std::strerror(ENOENT) + "\n");
  EXPECT_FALSE(testkit::file_exists(d.file("out.png")));
  testkit::run_result w = testkit::run(lencure_bin, {in, no_dir});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err, "lencure: " + no_dir + ": " + std::strerror(ENOENT) + "\n");
}

// --- The filter as a function ---------------------------------------------

// Filters `input` in this process, from one memory stream into another.
bytes filter_in_memory(const bytes &input, std::size_t limit, lencure::filter_result *result) {
  std::FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
  char *data = nullptr;
  std::size_t size = 0;
  std::FILE *out = open_memstream(&data, &size);
  if (in == nullptr || out == nullptr) ADD_FAILURE() << "memory streams";
  *result = lencure::filter(in, out, limit);
  std::fclose(in);
  std::fclose(out);
  bytes got(data, size);
  std::free(data);
  return got;
}

TEST(LencureFilter, RunsAreIndependentAndMatchTheProgram) {
  // A run whose output fails leaves nothing behind for the next run.
  std::FILE *in = fmemopen(const_cast<char *>(damaged_png().data()), 20, "r");
  std::FILE *full = std::fopen("/dev/full", "w");
  if (full != nullptr && in != nullptr) {
    std::setvbuf(full, nullptr, _IONBF, 0);
    lencure::filter_result failed = lencure::filter(in, full);
    EXPECT_EQ(failed.write_error, ENOSPC);
    EXPECT_EQ(failed.read_error, 0);
  }
  if (full != nullptr) std::fclose(full);
  if (in != nullptr) std::fclose(in);

  const bytes input = damaged_png();
  lencure::filter_result r;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(same_bytes(filter_in_memory(input, lencure::ITXT_LIMIT, &r), lencure(input).out));
    EXPECT_EQ(r.read_error, 0);
    EXPECT_EQ(r.write_error, 0);
  }
}

TEST(LencureFilter, SmallLimitBoundsTheBuffer) {
  // With a 100-byte limit an iTXt of 87 data bytes still fits and is
  // repaired; one of 88 is streamed through as it is.
  const bytes fits = itxt_data(87), too_long = itxt_data(88, 2);
  const bytes input = png_start() + chunk_len("iTXt", fits, 85) + chunk_len("iTXt", too_long, 88) +
                      iend();
  lencure::filter_result r;
  EXPECT_TRUE(same_bytes(filter_in_memory(input, 100, &r),
                         png_start() + chunk("iTXt", fits) + chunk("iTXt", too_long) + iend()));
}

}  // namespace
