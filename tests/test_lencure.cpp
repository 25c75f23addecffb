// SPDX-License-Identifier: MIT
// End-to-end tests of lencure: PNG streams built byte by byte are fed on
// standard input and the exact output bytes, messages and exit status are
// compared.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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

// What lencure says of an input that ends before its IEND chunk.
const std::string CUT = "lencure: standard input: the input ends before its IEND chunk\n";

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

// Runs lencure on `input` and expects `want` on standard output, `status`
// (0: nothing to repair; 4: a length corrected) and `err` on standard error.
void expect_filtered(const bytes &input, const bytes &want, int status = 0, const std::string &err = "") {
  testkit::run_result r = lencure(input);
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.err, err);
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
  expect_filtered(input, want, 4);
}

TEST(LencureRepair, CorrectionCarriesIntoHigherLengthByte) {
  bytes data = itxt_data(258);
  bytes input = png_start() + chunk_len("iTXt", data, 255) + iend();
  testkit::run_result r = lencure(input);
  EXPECT_EQ(r.status, 4);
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
  expect_filtered(png_start() + chunk_len("iTXt", data, BOUND - 4) + iend(), good, 4);
}

TEST(LencureBound, ItxtTooLongForTheBufferIsStreamedThroughAndTheRunGoesOn) {
  // Whole chunks just past the bound, each followed by a short iTXt that
  // must still be repaired.
  bytes next = itxt_data(50, 3);
  for (std::uint32_t length : {BOUND, BOUND + 1, BOUND + 5000}) {
    SCOPED_TRACE(length);
    bytes big = chunk("iTXt", itxt_data(length, 4));
    bytes input = png_start() + big + chunk_len("iTXt", next, 47) + idat() + iend();
    expect_filtered(input, png_start() + big + chunk("iTXt", next) + idat() + iend(), 4);
  }
  // Stored lengths beyond the input: everything there is copied, and the
  // input is cut short.
  for (std::uint32_t length : {0x7fffffffu, 0xffffffffu}) {
    SCOPED_TRACE(length);
    bytes input = png_start() + header(length, "iTXt") + itxt_data(100) + be32(0) + idat() +
                  iend();
    expect_filtered(input, input, 8, CUT);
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
  expect_filtered(short_by_two, good, 4);
}

TEST(LencureBound, AnUnmatchedCrcIsCopiedAsStoredAndTheChunksAfterItRepaired) {
  // A 20-byte iTXt with a wrong CRC: no length matches, within the input or
  // up to the buffer's bound (a large chunk follows).  The chunk goes out as
  // stored, and the bytes the search read past it are read again: the short
  // iTXt after it is still repaired.
  const bytes unmatched = testkit::chunk_crc("iTXt", itxt_data(20), 0x12345678);
  const bytes next = itxt_data(50, 3);
  const bytes big = chunk("prIv", itxt_data(std::size_t(BOUND) + 4096, 7));
  const std::string message =
      "lencure: standard input: iTXt chunk at offset 33: no length matches its CRC; copied as stored\n";
  for (const bytes &after : {bytes(), big}) {
    SCOPED_TRACE(after.size());
    bytes input = png_start() + unmatched + chunk_len("iTXt", next, 48) + after + iend();
    bytes want = png_start() + unmatched + chunk("iTXt", next) + after + iend();
    expect_filtered(input, want, 0x20 | 0x04, message);
  }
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
    int status;
    std::string err;
  };
  const std::string not_png = "lencure: standard input: not a PNG file: no PNG signature\n";
  const std::string unmatched =
      "lencure: standard input: iTXt chunk at offset 345: no length matches its CRC; copied as stored\n";
  const std::vector<test_case> cases = {
      {"empty input", bytes(), bytes(), 0x10, not_png},
      {"one byte", signature().substr(0, 1), signature().substr(0, 1), 0x10, not_png},
      {"seven bytes", signature().substr(0, 7), signature().substr(0, 7), 0x10, not_png},
      {"signature only", signature(), signature(), 0x08, CUT},
      {"inside a header", start + plain.substr(0, 5), start, 0x08, CUT},
      {"inside an iTXt header", earlier + full.substr(0, 7), earlier, 0x08, CUT},
      {"inside other chunk data", start + plain.substr(0, 10), start + plain.substr(0, 10), 0x08, CUT},
      {"inside other chunk CRC", start + plain.substr(0, plain.size() - 1),
       start + plain.substr(0, plain.size() - 1), 0x08, CUT},
      {"after a whole chunk", start + plain, start + plain, 0x08, CUT},
      {"inside iTXt data", earlier + full.substr(0, 40), earlier + full.substr(0, 40), 0x08, CUT},
      {"inside iTXt CRC", earlier + full.substr(0, full.size() - 2),
       earlier + full.substr(0, full.size() - 2), 0x08, CUT},
      // No length matched before the end: the chunk as stored, then the
      // three bytes after it, a partial header, are dropped.
      {"while extending iTXt", earlier + short_by_ten.substr(0, 8 + 90 + 4 + 3),
       earlier + short_by_ten.substr(0, 8 + 90 + 4), 0x28, CUT + unmatched},
      {"after a repaired iTXt", start + short_by_ten, start + full, 0x0c, CUT},
  };
  for (const test_case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_filtered(c.input, c.want, c.status, c.err);
  }
}

TEST(LencureStreaming, LargeChunkIsCopied) {
  // 6 MB of chunk data, far beyond the iTXt buffer, between chunks that are
  // still handled normally.
  bytes big(6u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 31 + (i >> 12)) & 0xff);
  bytes data = itxt_data(80);
  bytes input = png_start() + chunk("prIv", big) + chunk_len("iTXt", data, 77) + iend();
  expect_filtered(input, png_start() + chunk("prIv", big) + chunk("iTXt", data) + iend(), 4);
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
    expect_filtered(input, input, 8, CUT);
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
  EXPECT_EQ(r.err, std::string("lencure: standard input: ") + std::strerror(EISDIR) + "\n");
}

// --- The command line ------------------------------------------------------

const std::string lencure_bin = LENCURE_BIN;

bytes damaged_png() { return png_start() + chunk_len("iTXt", itxt_data(60), 57) + idat() + iend(); }
bytes repaired_png() { return png_start() + chunk("iTXt", itxt_data(60)) + idat() + iend(); }

TEST(LencureCommandLine, FilesAndStandardStreams) {
  testkit::temp_dir d;
  std::string in = d.write("in.png", damaged_png());
  // IN alone: the copy goes to standard output; standard input is not read.
  // Status 4: an iTXt length was corrected.
  testkit::run_result to_stdout = testkit::run(lencure_bin, {in}, "not read");
  EXPECT_EQ(to_stdout.status, 4);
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
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(testkit::read_file(out), repaired_png()));
  }
  testkit::run_result dashes = testkit::run(lencure_bin, {"-", "-"}, damaged_png());
  EXPECT_EQ(dashes.status, 4);
  EXPECT_TRUE(same_bytes(dashes.out, repaired_png()));
  // After "--" a name beginning with '-' is a file.
  d.write("-in.png", damaged_png());
  testkit::run_result dash_name = testkit::run(
      "/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" -- -in.png", "sh", d.path(), lencure_bin});
  EXPECT_EQ(dash_name.status, 4);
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
  EXPECT_EQ(named.status, 4);
  EXPECT_TRUE(same_bytes(named.out, repaired_png()));
  // Nor is binary written to a terminal.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{d.file("in.png")}, std::vector<std::string>{d.file("in.png"), "-"}}) {
    testkit::run_result r = testkit::run(lencure_bin, args, bytes(), "", tty);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lencure: standard output is a terminal; name an output file or redirect the output\n");
  }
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

namespace {

// --- A named output is replaced only by a complete copy ---------------------

const bytes precious = "precious\n";

// A file of about 6 MB whose iTXt length is 3 short.
bytes large_damaged() {
  return png_start() + chunk("prIv", bytes(6u << 20, 'p')) + chunk_len("iTXt", itxt_data(60), 57) + idat() + iend();
}

TEST(LencureOutput, AFailureLeavesTheOutputAsItWasAndNothingBeside) {
  testkit::temp_dir d;
  const std::string in = d.write("in.png", large_damaged());
  const std::string out = d.write("out.png", precious);
  // A read error half way: the shim fails reads of the input from there.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
  setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
  setenv("LD_PRELOAD", FAULT_SHIM, 1);
  setenv("CC_FAIL_READ", ("3000000:" + std::to_string(EIO)).c_str(), 1);
  testkit::run_result r = testkit::run(LENCURE_BIN, {in, out});
  unsetenv("CC_FAIL_READ");
  unsetenv("LD_PRELOAD");
  if (asan)
    setenv("ASAN_OPTIONS", asan, 1);
  else
    unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("lencure: read error: ") + std::strerror(EIO) + "\n");
  EXPECT_EQ(testkit::read_file(out), precious);
  EXPECT_EQ(testkit::folder_names(d.path()), (std::vector<std::string>{"in.png", "out.png"}));

  // A folder as the input.
  r = testkit::run(LENCURE_BIN, {d.path(), out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testkit::read_file(out), precious);
  EXPECT_EQ(testkit::folder_names(d.path()), (std::vector<std::string>{"in.png", "out.png"}));

  // A full disk: a small file system that the old output and the copy do
  // not both fit.
  const std::string mnt = d.file("mnt");
  testkit::tmpfs_mount tmpfs(mnt, "1m");
  if (tmpfs.mounted()) {
    const std::string small_out = mnt + "/out.png";
    testkit::write_file(small_out, precious);
    r = testkit::run(LENCURE_BIN, {in, small_out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("lencure: write error: ") + std::strerror(ENOSPC) + "\n");
    EXPECT_EQ(testkit::read_file(small_out), precious);
    EXPECT_EQ(testkit::folder_names(mnt), std::vector<std::string>{"out.png"});
  }

  // A complete copy replaces the output, with its mode.
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  r = testkit::run(LENCURE_BIN, {in, out});
  EXPECT_EQ(r.status, 4);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(same_bytes(testkit::read_file(out),
                         png_start() + chunk("prIv", bytes(6u << 20, 'p')) + chunk("iTXt", itxt_data(60)) + idat() +
                             iend()));
}

TEST(LencureOutput, SignalsMidCopyRemoveTheTemporaryFile) {
  testkit::temp_dir src;
  // Read slowly from a pipe, so that the copy is caught while it is written.
  const bytes input = large_damaged();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGXFSZ, SIGALRM}) {
    SCOPED_TRACE(strsignal(sig));
    testkit::temp_dir d;
    const std::string out = d.write("out.png", precious);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      const struct rlimit no_core = {0, 0};  // signals that dump core leave none
      (void)setrlimit(RLIMIT_CORE, &no_core);
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      execl(LENCURE_BIN, LENCURE_BIN, "-", out.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    // Half the input, then wait for the temporary file to appear.
    ASSERT_EQ(write(fds[1], input.data(), input.size() / 2), ssize_t(input.size() / 2));
    bool seen = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      for (const std::string &n : testkit::folder_names(d.path())) seen = seen || n[0] == '.';
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(seen);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[1]);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(testkit::read_file(out), precious);
    EXPECT_EQ(testkit::folder_names(d.path()), std::vector<std::string>{"out.png"});
  }
}

}  // namespace
