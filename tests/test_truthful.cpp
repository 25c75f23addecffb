// SPDX-License-Identifier: MIT
// Every difference between an input and its copy shows in the status, a
// plain check gives the same bits, and --errors gives a line for each: data
// dropped, lengths corrected, and ends made up.  A cut is not a wrong
// length.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chunkcure.h"
#include "stopkit.h"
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
  // The first two chunks hold 40 and 60 bytes. The tests build offsets from these sizes, with 12
  // more for each chunk's length, type and CRC.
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

// Runs the program twice on the same bytes, first with -e and an output file, then with neither,
// so that a test can compare the two statuses. Extra arguments go to both runs.
outcome check(const temp_dir &d, const bytes &file, std::vector<std::string> args = {}) {
  const std::string in = d.write("in.png", file), out = d.file("out.png");
  // Tests call this repeatedly with one folder; a copy left by the call before would otherwise
  // count as made by this one.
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
  // A line without the prefix is kept whole, so output of an unexpected form makes the comparison
  // fail instead of vanishing. The 2 allows for the colon and the space.
  std::string text;
  for (const std::string &line : testkit::lines(r.err))
    text += (line.compare(0, in.size() + 2, in + ": ") == 0 ? line.substr(in.size() + 2) : line) + "\n";
  return text;
}

TEST(Truthful, EveryDifferenceBetweenInputAndCopyHasABitAndALine) {
  const image im = make_image();
  const bytes second = testkit::grey_png(3, 3);
  // Offsets from the start of the file at which the second and third IDAT chunks begin. The
  // repeated file below takes the chunks up to idat3, then the second one again, then the rest
  // with IEND.
  const std::size_t idat2 = im.head.size() + 12 + 40, idat3 = idat2 + 12 + 60;
  const bytes repeated = im.head + im.idats.substr(0, idat3 - im.head.size()) +
                         im.good.substr(idat2, idat3 - idat2) + im.good.substr(idat3);
  // The stream is already complete before this tEXt chunk. The copy must keep the text and lose
  // only the IDAT chunk behind it.
  const bytes late = im.head + im.idats + testkit::chunk("tEXt", bytes("Note\0x", 6)) +
                     testkit::chunk("IDAT", testkit::deflate("late")) + testkit::iend();
  const bytes late_copy = im.head + im.idats + testkit::chunk("tEXt", bytes("Note\0x", 6)) + testkit::iend();
  const bytes extra = im.head + testkit::idat_chunks(im.stream + "extra", {40, 60, 0}) + testkit::iend();
  // IDAT chunks of length zero are legal in a PNG, so this file must come through byte for byte
  // with status 0.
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

// The image with a flipped bit in its tEXt data and 4096 bytes after IEND.
bytes with_tail_and_crc_error(const image &im) {
  bytes damaged = im.good;
  // The last four bytes of head are the tEXt chunk's CRC, so the fifth from the end is its last
  // data byte: 's' (0x73) becomes '3' (0x33), while the CRC stays that of the sound data.
  damaged[im.head.size() - 5] = char(damaged[im.head.size() - 5] ^ 0x40);
  return damaged + bytes(4096, 'x');
}

TEST(Truthful, DataAfterIendAreCountedOnAFileThatWasRepaired) {
  // The bits add up: a bad CRC before the end, data after it.
  const image im = make_image();
  temp_dir d;
  outcome o = check(d, with_tail_and_crc_error(im));
  EXPECT_EQ(o.r.status, int(CRC_ERROR | TAIL_DROPPED));
  EXPECT_EQ(o.plain_status, int(CRC_ERROR | TAIL_DROPPED));
  // Equality with the sound image shows that the flipped bit was put back; a new CRC computed over
  // the damaged byte would not pass.
  EXPECT_EQ(o.copy, im.good);
  EXPECT_NE(o.r.err.find("IEND: 4096 bytes after it at offset " + std::to_string(im.good.size())), std::string::npos);
}

TEST(Truthful, ACutInsideTheImageDataIsNoLengthError) {
  const image im = make_image();
  // Each cut below is the start of a chunk plus the number of its bytes kept: idat1 + 12 + 40 + 6
  // keeps the second chunk's length and two letters of its type.
  const std::size_t idat1 = im.head.size();
  temp_dir d;
  // In each IDAT chunk's header, data and CRC (all but the last one's CRC).
  for (std::size_t at : {idat1 + 3, idat1 + 8 + 20, idat1 + 12 + 40 + 6, idat1 + 12 + 40 + 8 + 59,
                         idat1 + 12 + 40 + 12 + 60 + 8 + 10, idat1 + 12 + 40 + 12 + 60 + 2}) {
    SCOPED_TRACE(at);
    outcome o = check(d, im.good.substr(0, at));
    // The status is compared as a whole, so a LENGTH_ERROR bit would fail the test, even though
    // the chunk's length may point past the end of the file.
    EXPECT_EQ(o.r.status, int(UNREADABLE | TRUNCATED));
    EXPECT_EQ(o.plain_status, int(UNREADABLE | TRUNCATED));
    EXPECT_FALSE(o.copied);
  }
}

TEST(Truthful, ACutInsideTheLastIdatCrcIsRepairedExactly) {
  const image im = make_image();
  // Steps back over the 12 bytes of IEND and the 4 of the last IDAT chunk's CRC. The compressed
  // stream is complete at this point, which is why the copy can be exact.
  const std::size_t crc_at = im.good.size() - 12 - 4;
  temp_dir d;
  for (std::size_t kept = 0; kept < 4; ++kept) {
    SCOPED_TRACE(kept);
    const bytes cut = im.good.substr(0, crc_at + kept);
    // An exact repair succeeds here, so --salvage must change neither the status nor the copy.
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
  // This byte lies in the last four of the zlib stream, its Adler-32 checksum, so decoding fails
  // at the very end although the compressed pixels are untouched.
  bad[crc_at - 3] = char(bad[crc_at - 3] ^ 0x01);
  outcome o = check(d, bad);
  EXPECT_EQ(std::uint32_t(o.r.status) & (UNREADABLE | TRUNCATED), UNREADABLE | TRUNCATED);
  EXPECT_FALSE(o.copied);
}

TEST(Truthful, EveryLengthRepairedHasALine) {
  const image im = make_image();
  const std::size_t text = im.head.size() - 19 - 12, idat2 = im.head.size() + 12 + 40;
  // A chunk's CRC covers its type and data but not its length. Changing the length alone therefore
  // leaves a CRC that still fits the true data, here 60 bytes where 60 ^ 0x100 = 316 is claimed.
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

// ---------------------------------------------------------------------------
// Error lines that name the true cause.

namespace errors {

const bytes precious = "precious\n";

// A sound file of about 190 KB: noisy greyscale rows in IDAT chunks of 8 KiB.
bytes big_png() {
  const bytes stream = testkit::deflate(testkit::grey_rows(400, 480, 7));
  // Dividing by 8192 and adding one gives enough sizes for a shorter last chunk too. The tEXt
  // chunk has both an LF and a CR LF for the tests that change line ends.
  return testkit::signature() + testkit::ihdr(400, 480, 8, 0) +
         testkit::chunk("tEXt", bytes("Comment\0with an LF\n and a CR LF\r\n", 34)) +
         testkit::idat_chunks(stream, std::vector<std::size_t>(stream.size() / 8192 + 1, 8192)) + testkit::iend();
}

// Runs chunkcure with reads of the input failing from `at` on with EIO.
run_result run_failing_reads(const std::vector<std::string> &args, long long at) {
  // The shim is given the offset and the errno value with a colon between them.
  return run(prog, args, bytes(), "", "",
             testkit::fault_shim_env(FAULT_SHIM, {"CC_FAIL_READ=" + std::to_string(at) + ":" + std::to_string(EIO)}));
}

// The ERR line's fields after the chunk type.
std::string err_tail(const std::string &line) { return line.size() > 5 ? line.substr(5) : line; }

using testkit::lf_to_crlf;

// This loses information: "a\r\nb" and "a\nb" both come out as "a\nb". A CR without an LF after it
// is kept.
bytes crlf_to_lf(const bytes &png) {
  bytes out;
  for (std::size_t i = 0; i < png.size(); ++i)
    if (!(png[i] == '\r' && i + 1 < png.size() && png[i + 1] == '\n')) out += png[i];
  return out;
}

}  // namespace errors

TEST(TruthfulErrors, AReadErrorIsAReadErrorNeverDamageAndNeverSalvaged) {
  const bytes good = errors::big_png();
  temp_dir d;
  const struct {
    const char *name;
    bytes file;
    long long at;
  } cases[] = {
      {"early", good, 5000},
      {"half way", good, long(good.size() / 2)},
      {"near the end", good, long(good.size() - 100)},
      {"undoing LF to CR LF", errors::lf_to_crlf(good), 20000},
  };
  for (const auto &c : cases) {
    for (bool salvage : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (salvage ? ", --salvage" : ""));
      const std::string in = d.write("in.png", c.file);
      // An output file already exists, so the test notices if a failed run truncates or replaces
      // it.
      const std::string out = d.write("out.png", errors::precious);
      std::vector<std::string> args = {"-e", "--out=" + out, in};
      if (salvage) args.insert(args.begin(), "--salvage");
      run_result r = errors::run_failing_reads(args, c.at);
      // Exact equality rules out TRUNCATED, CRC_ERROR and SALVAGED: a failing read says nothing
      // about the bytes in the file.
      EXPECT_EQ(r.status, int(UNREADABLE));
      const std::vector<std::string> lines = testkit::lines(r.out);
      ASSERT_FALSE(lines.empty());
      // The chunk type is cut off because it depends on where the read fails. The first error text
      // belongs to reading, the second to writing.
      EXPECT_EQ(errors::err_tail(lines.back()), "ERR 00 read Input/output_error Success input_read " + in);
      std::string expect_err = in + ": read failure: input read [Input/output error]\n";
      if (salvage) expect_err += in + ": salvage: no copy: a read of the input failed: Input/output error\n";
      // Lines before the failure may differ from case to case, so the comparison starts there and
      // allows nothing after the expected text. If the line is missing, find gives npos, substr
      // throws and the test fails.
      EXPECT_EQ(r.err.substr(r.err.find(in + ": read failure")), expect_err);
      EXPECT_EQ(testkit::read_file(out), errors::precious);
      // Also catches a temporary file left behind in the folder.
      EXPECT_EQ(testkit::folder_names(d.path()), (std::vector<std::string>{"in.png", "out.png"}));
    }
  }
}

TEST(TruthfulErrors, TheSalvageSaysWhyItCannotBeMade) {
  temp_dir d;
  const bytes good = errors::big_png();
  const std::string out = d.write("out.png", errors::precious);
  // From a pipe: the salvage reads the input a second time.
  run_result r = run(prog, {"-e", "--salvage", "--out=" + out, "/dev/stdin"},
                     good.substr(0, good.size() / 2), testkit::PIPE_STDIN);
  // Other bits may be set as well, since the input is cut in half; what matters is UNREADABLE
  // without SALVAGED.
  EXPECT_EQ(std::uint32_t(r.status) & (UNREADABLE | SALVAGED), UNREADABLE);
  EXPECT_NE(r.err.find("/dev/stdin: salvage: no copy: the input cannot be read again from its start (Illegal seek)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("did not survive"), std::string::npos) << r.err;
  EXPECT_EQ(testkit::read_file(out), errors::precious);

  // CR LF become LF where no restoration is tried (too many choices), the
  // image header intact: the signature is what cannot be read.
  bytes lines = "Comment";
  lines += '\0';
  // Sixteen LF and sixteen CR LF line ends alternate. After crlf_to_lf they look the same, so each
  // of the 32 could have been either, which makes 2^32 combinations.
  for (int i = 0; i < 32; ++i) lines += i % 2 ? "a\r\n" : "b\n";
  const bytes text = testkit::signature() + testkit::ihdr(6, 6, 8, 0) + testkit::chunk("tEXt", lines) +
                     testkit::chunk("IDAT", testkit::deflate(testkit::grey_rows(6, 6))) + testkit::iend();
  // The PNG signature contains a CR LF of its own, which is shortened here too, so the first bytes
  // of the file already show the transfer.
  const std::string in = d.write("in.png", errors::crlf_to_lf(text));
  r = run(prog, {"-e", "--salvage", "--out=" + out, in});
  EXPECT_EQ(std::uint32_t(r.status) & (UNREADABLE | SALVAGED), UNREADABLE);
  EXPECT_NE(r.err.find(in + ": salvage: no copy: the signature shows a text-mode transfer that could not be undone\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testkit::read_file(out), errors::precious);
}

TEST(TruthfulErrors, AFailedFirstWriteNamesHead) {
  temp_dir d;
  const std::string in = d.write("in.png", testkit::grey_png(4, 4));
  // The library is called in this process, which gives the test access to control.file.out before
  // anything is written to it.
  struct global global;
  global_init(&global);
  struct control control;
  // On Linux /dev/full can be opened, but writing to it fails with ENOSPC. Setting up therefore
  // succeeds and the error appears only with the output.
  ASSERT_EQ(control_init(&control, &global, in.c_str(), "/dev/full"), 0);
  // Unbuffered, the first byte written fails: a signature byte.
  std::setvbuf(control.file.out, nullptr, _IONBF, 0);
  const std::string out = stopkit::stdout_of([&] { (void)stopkit::stderr_of([&] { (void)read_png(&control); }); });
  (void)control_end(&control);
  (void)global_end(&global);
  // HEAD stands in the place of a chunk type, because the signature is written before the first
  // chunk.
  EXPECT_EQ(testkit::lines(out).front(), "HEAD ERR 20 write Success No_space_left_on_device output_write " + in);
}

TEST(TruthfulErrors, NamesAreEscapedOnStandardErrorAsInTheSummaryLines) {
  temp_dir d;
  const image im = make_image();
  bytes damaged = with_tail_and_crc_error(im);
  // LF, ESC and backslash become three-digit octal escapes. Escaping the backslash too keeps a
  // name that contains the four characters \012 apart from one with a real LF.
  const std::string raw = "odd\n\033[31mname\\.png", escaped = "odd\\012\\033[31mname\\134.png";
  const std::string in = d.write(raw, damaged);
  // The folder no/such does not exist in the new temporary folder, so the output cannot be created
  // and its name, ESC included, goes into the message.
  const std::string bad_out = d.file("no/such/\033.png");
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-e", "-w", "-vvv", "--out=" + d.file("copy\033.png"), in},
        std::vector<std::string>{"-e", "--out=" + bad_out, in}}) {
    run_result r = run(prog, args);
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(raw), std::string::npos);
    // Every line but the traces starts with the escaped name.
    for (const std::string &line : testkit::lines(r.err)) {
      if (line[0] != ' ' && line.compare(0, 5, "FILE ") != 0) {
        EXPECT_EQ(line.compare(0, d.path().size() + 1 + escaped.size(), d.path() + "/" + escaped), 0) << line;
      }
    }
  }
  run_result r = run(prog, {"-e", "--out=" + bad_out, in});
  EXPECT_NE(r.err.find(": cannot create the output " + d.path() + "/no/such/\\033.png: No such file or directory\n"),
            std::string::npos)
      << r.err;
  r = run(prog, {"-v", in});
  EXPECT_EQ(testkit::lines(r.err).front(), "FILE " + d.path() + "/" + escaped + " -> <none>");
}

TEST(TruthfulErrors, ErrorsSayWhenSalvageWouldHelp) {
  temp_dir d;
  const bytes good = errors::big_png();
  const std::string in = d.write("in.png", good.substr(0, good.size() / 2));
  const std::string hint =
      in + ": IDAT: the image data cannot be decoded to their end: --salvage writes a copy of the rows before the damage\n";
  EXPECT_NE(run(prog, {"-e", in}).err.find(hint), std::string::npos);
  // Without -e nothing goes to standard error, even for a damaged file.
  EXPECT_EQ(run(prog, {in}).err, "");
  // Not where the salvage runs, nor where a read failed.
  EXPECT_EQ(run(prog, {"-e", "--salvage", "--out=" + d.file("out.png"), in}).err.find(hint), std::string::npos);
  // This file is sound and only reading it fails, so the advice to salvage must not appear: it
  // would give up rows that are still intact.
  EXPECT_EQ(errors::run_failing_reads({"-e", d.write("sound.png", good)}, 50000).err.find("--salvage"),
            std::string::npos);
}
