// SPDX-License-Identifier: MIT
// The analysis of the IDAT stream on a second thread while libpng decodes
// it: every file read with the thread (for every input, however small) and
// without it gives the same status, lines, messages and copy, whether the
// thread's result was clean, needed the read to start again, or the file
// could not use the thread at all.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "chunkcure.h"
#include "conformance.h"
#include "stopkit.h"
#include "testkit.h"

using namespace chunkcure;

namespace {

using testkit::bytes;
using testkit::temp_dir;

// What the file is expected to do with the thread.
enum path : int {
  NONE = 0,     // the check runs first, as without the thread
  CLEAN = 1,    // served at once, the thread's result taken
  RESTART = 2,  // served at once, then read again without it
  FROM_FAILURE = 3,  // the same, the check starting where the thread failed
};

// One run's settings, set straight in the global record.
struct settings {
  const char *name;
  bool copy;
  bool errors, warnings;
  unsigned int quiet;
  std::uint32_t idat_max;
  unsigned int skip;
  bool salvage;
  bool json;
};

const settings all_settings[] = {
    {"-e -w", false, true, true, 0, 0, SKIP_NONE, false, false},
    {"-e -w --out", true, true, true, 0, 0, SKIP_NONE, false, false},
    {"plain", false, false, false, 0, 0, SKIP_NONE, false, false},
    {"-q --max=1000 --out", true, false, false, 1, 1000, SKIP_NONE, false, false},
    {"--strip=all --max=1 --out", true, true, false, 0, 1, SKIP_ALL, false, false},
    {"--salvage -e --out", true, true, false, 0, 0, SKIP_NONE, true, false},
    {"--json --out", true, false, false, 0, 0, SKIP_NONE, false, true},
};

struct outcome : stopkit::run_left {
  std::uint64_t runs, restarts, accepted;
};

// One file checked in this process, with the thread for every input size
// or without it.
outcome check(const std::string &in, const std::string &copy, const settings &s, bool ahead) {
  struct global g;
  global_init(&g);
  g.errors = s.errors;
  g.warnings = s.warnings;
  g.quiet = s.quiet & 3;
  g.idat_max = s.idat_max;
  g.skip = s.skip & 7;
  g.salvage = s.salvage;
  g.ahead = ahead;
  g.ahead_min = 0;
  std::remove(copy.c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  outcome o;
  if (s.json) {
    EXPECT_TRUE(json_capture_init(&g));
  }
  o.status = one_file(&g, in.c_str(), s.copy ? copy.c_str() : nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  o.copied = testkit::file_exists(copy);
  o.left = testkit::folder_names(copy.substr(0, copy.rfind('/')));
  if (o.copied) o.copy = testkit::read_file(copy);
  o.runs = g.ahead_runs;
  o.restarts = g.ahead_restarts;
  o.accepted = g.ahead_accepted;
  global_end(&g);
  return o;
}

// Runs `in` with and without the thread under every setting; the path the
// thread took in the first setting (-e -w, no copy).
path expect_same(const std::string &in, const std::string &copy) {
  path first = NONE;
  bool set = false;
  for (const settings &s : all_settings) {
    SCOPED_TRACE(s.name);
    const outcome with = check(in, copy, s, true), without = check(in, copy, s, false);
    stopkit::expect_same_run(with, without);
    EXPECT_EQ(without.runs, 0u);
    EXPECT_LE(with.restarts, with.runs);
    EXPECT_LE(with.accepted, with.restarts);
    if (!set)
      first = with.runs == 0 ? NONE : with.restarts == 0 ? CLEAN : with.accepted == 0 ? RESTART : FROM_FAILURE;
    set = true;
  }
  return first;
}

// A zlib stream of `stored` bytes in a stored block, then a fixed-code
// block whose first match reaches `distance` bytes back: beyond the output
// so far, and within a 15-bit window.  Its Adler-32 is not right either.
bytes stored_then_far(std::uint16_t stored, std::uint16_t distance) {
  bytes z("\x78\x01", 2);
  z += char(0);  // not final, stored
  z += char(stored & 0xff);
  z += char(stored >> 8);
  z += char(~stored & 0xff);
  z += char((~stored >> 8) & 0xff);
  for (std::uint16_t k = 0; k < stored; ++k) z += char(k % 7 == 0 ? 0 : 1 + k % 4);
  // Bits from the least significant on; a code from its most significant bit.
  std::uint32_t acc = 0;
  int n = 0;
  auto put = [&](std::uint32_t value, int bits, bool code) {
    for (int k = 0; k < bits; ++k) {
      const std::uint32_t bit = code ? value >> (bits - 1 - k) & 1 : value >> k & 1;
      acc |= bit << n;
      if (++n == 8) {
        z += char(acc);
        acc = 0;
        n = 0;
      }
    }
  };
  put(1, 1, false);                     // final
  put(1, 2, false);                     // fixed codes
  put(1, 7, true);                      // length 3 (code 257)
  put(29, 5, true);                     // distance code 29: 24577 and up
  put(distance - 24577u, 13, false);
  put(0, 7, true);                      // end of block
  put(0, 7, false);                     // to the byte's end
  return z + bytes("\0\0\0\1", 4);
}

// Filtered greyscale rows, filter byte 0.
bytes rows_of(std::uint32_t width, std::uint32_t height) { return testkit::grey_rows(width, height, 5); }

bytes grey_file(std::uint32_t width, std::uint32_t height, const bytes &idat, const bytes &before = bytes(),
                const bytes &after = bytes()) {
  return testkit::signature() + testkit::ihdr(width, height, 8, 0) + before + idat + after + testkit::iend();
}

std::vector<std::size_t> chunks_of(const bytes &stream, std::size_t size) {
  return std::vector<std::size_t>(stream.size() / size + 1, size);
}

TEST(Ahead, EveryKindOfStreamGivesWhatTheCheckFirstGives) {
  temp_dir d;
  const std::uint32_t w = 300, h = 200;
  const bytes rows = rows_of(w, h);
  const bytes stream = testkit::deflate(rows, 6);
  const bytes one = testkit::idat_chunks(stream, {stream.size()});
  const bytes many = testkit::idat_chunks(stream, chunks_of(stream, 4096));
  bytes flipped = stream, adler = stream, filter = rows;
  flipped[stream.size() / 2] = char(flipped[stream.size() / 2] ^ 0x10);
  adler[stream.size() - 1] = char(adler[stream.size() - 1] ^ 0x01);
  filter[50 * (w + 1)] = 9;  // no such filter type
  bytes early = stream, first = stream;
  early[32768 + 3] = char(early[32768 + 3] ^ 0x10);
  first[12] = char(first[12] ^ 0x10);
  const bytes far = stored_then_far(30000, 30500);
  const bytes twice_phys = testkit::chunk("pHYs", bytes("\0\0\0\1\0\0\0\1\1", 9));
  const bytes ztxt = testkit::chunk("zTXt", bytes("Title\0\0", 7) + testkit::deflate("after the image"));
  const bytes bad_crc = testkit::chunk_crc("IDAT", stream, 0x12345678U);

  struct row {
    const char *name;
    bytes file;
    path expected;
  } table[] = {
      {"sound, one chunk", grey_file(w, h, one), CLEAN},
      {"sound, chunks of 4 KiB", grey_file(w, h, many), CLEAN},
      {"sound, empty chunks after the end", grey_file(w, h, many + testkit::chunk("IDAT", "") +
                                                              testkit::chunk("IDAT", "")), CLEAN},
      {"sound, a text stream after the image", grey_file(w, h, many, bytes(), ztxt), CLEAN},
      {"sound, a libpng warning before the stream", grey_file(w, h, one, twice_phys + twice_phys), CLEAN},
      {"more rows than the image has", grey_file(w, h - 20, one), CLEAN},
      {"a row of no filter type", grey_file(w, h, testkit::idat_chunks(testkit::deflate(filter, 6), {4096, 8192})),
       CLEAN},
      {"bytes after the stream's end", grey_file(w, h, testkit::idat_chunks(stream + "tail", {4096, 100000})),
       RESTART},
      {"a chunk after the stream's end", grey_file(w, h, many + testkit::chunk("IDAT", "more")), RESTART},
      {"the same, a libpng warning before",
       grey_file(w, h, many + testkit::chunk("IDAT", "more"), twice_phys + twice_phys), RESTART},
      {"cut short", grey_file(w, h, testkit::idat_chunks(stream.substr(0, stream.size() - 100), {8192})),
       FROM_FAILURE},
      {"a flipped bit, CRC made right", grey_file(w, h, testkit::idat_chunks(flipped, {8192, 8192})), FROM_FAILURE},
      {"a flipped bit just past a span's start", grey_file(w, h, testkit::idat_chunks(early, {20000, 8192})),
       FROM_FAILURE},
      {"a flipped bit in its first bytes", grey_file(w, h, testkit::idat_chunks(first, {8192})), RESTART},
      {"a distance too far back after 30,000 stored bytes", grey_file(w, h, testkit::idat_chunks(far, {8192})),
       FROM_FAILURE},
      {"a bad Adler-32", grey_file(w, h, testkit::idat_chunks(adler, {8192})), FROM_FAILURE},
      // The thread takes the sum's four bytes across chunks, and the data
      // from the second chunk on.
      {"the Adler-32 in two chunks, an empty one between",
       grey_file(w, h, testkit::idat_chunks(stream, {stream.size() - 2, 0, 2})), CLEAN},
      {"a bad Adler-32 in two chunks", grey_file(w, h, testkit::idat_chunks(adler, {adler.size() - 3, 3})),
       FROM_FAILURE},
      {"the header alone in the first chunk", grey_file(w, h, testkit::idat_chunks(stream, {2, 8192})), CLEAN},
      {"fewer rows than the image has", grey_file(w, h + 20, many), RESTART},
      {"a too-small window stated", grey_file(w, h, testkit::idat_chunks(testkit::restate_window(stream, 9), {8192})),
       NONE},
      {"a small window, stated", grey_file(w, h, testkit::idat_chunks(testkit::deflate(rows, 6, 12), {8192})), NONE},
      {"a bad CRC", grey_file(w, h, bad_crc), NONE},
      {"a header of one byte first", grey_file(w, h, testkit::idat_chunks(stream, {1, 8192})), NONE},
      {"more than 1 MiB served before the stream",
       grey_file(w, h, one, testkit::chunk("tEXt", "Comment" + bytes(1, '\0') + bytes(AHEAD_KEEP_MAX, 'x'))), NONE},
  };
  const std::string in = d.file("in.png"), copy = d.file("copy.png");
  for (const row &r : table) {
    SCOPED_TRACE(r.name);
    testkit::write_file(in, r.file);
    EXPECT_EQ(expect_same(in, copy), r.expected);
  }
}

TEST(Ahead, ACopyThatFillsTheDiskFailsWhereItFailsWithoutTheThread) {
  temp_dir d;
  const std::string mnt = d.file("mnt");
  testkit::tmpfs_mount tmpfs(mnt, "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): skipped";
  // 90 KB of stored rows: the copy fills the 64 KiB in the middle of the
  // stream, whether the thread's result is clean or not.
  const bytes stream = testkit::deflate(rows_of(300, 300), 0);
  const bytes many = testkit::idat_chunks(stream, chunks_of(stream, 8192));
  struct row {
    const char *name;
    bytes file;
    path expected;
    bool fills;  // the copy reaches the disk's end
  } table[] = {
      {"sound", grey_file(300, 300, many), CLEAN, true},
      {"a chunk after the stream's end", grey_file(300, 300, many + testkit::chunk("IDAT", "more")), RESTART,
       true},
      {"fewer rows than the image has", grey_file(300, 310, many), RESTART, false},
  };
  const std::string in = d.file("in.png"), copy = mnt + "/copy.png";
  for (const row &r : table) {
    SCOPED_TRACE(r.name);
    testkit::write_file(in, r.file);
    for (const settings &s : all_settings) {
      if (!s.copy) continue;
      SCOPED_TRACE(s.name);
      const outcome with = check(in, copy, s, true), without = check(in, copy, s, false);
      stopkit::expect_same_run(with, without);
      EXPECT_EQ(std::uint32_t(with.status) & WRITE_ERROR, r.fills ? WRITE_ERROR : 0u);
      if (r.fills) {
        EXPECT_EQ(with.left, std::vector<std::string>{});
      }
      EXPECT_EQ(with.runs, 1u);
      EXPECT_EQ(with.restarts, r.expected == RESTART ? 1u : 0u);
    }
  }
}

TEST(Ahead, EverySampleSeedAndConformanceFileGivesWhatTheCheckFirstGives) {
  temp_dir d;
  bool conformance = false;
  const std::vector<testkit::example> files = testkit::every_file("", &conformance);
  int clean = 0;
  const std::string in = d.file("in.png"), copy = d.file("copy.png");
  for (const testkit::example &e : files) {
    SCOPED_TRACE(e.name);
    testkit::write_file(in, e.data);
    clean += expect_same(in, copy) == CLEAN;
  }
  // Most take the thread (the restarts are the table's above): over a
  // hundred with the conformance images, a score of the generated files alone.
  EXPECT_GT(clean, conformance ? 100 : 20);
}

// The thread is started away from its caller's CPU where the caller may
// use another; a run limited to one CPU, or to two, still has it.
TEST(Ahead, TheThreadRunsOnWhicheverCPUsTheRunMayUse) {
  cpu_set_t was;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof was, &was), 0);
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  const std::size_t here = std::size_t(cpu), none = CPU_SETSIZE;
  std::size_t other = none;
  for (std::size_t c = 0; c < none && other == none; ++c)
    if (c != here && CPU_ISSET(c, &was)) other = c;
  cpu_set_t one, two;
  CPU_ZERO(&one);
  CPU_SET(here, &one);
  two = one;
  if (other != none) CPU_SET(other, &two);

  temp_dir d;
  const bytes stream = testkit::deflate(rows_of(300, 200), 6);
  bytes flipped = stream;
  flipped[stream.size() / 2] = char(flipped[stream.size() / 2] ^ 0x10);
  const std::string in = d.file("in.png"), copy = d.file("copy.png");
  struct row {
    const char *name;
    const cpu_set_t *cpus;
  } masks[] = {{"the CPU it runs on alone", &one}, {"that and one more", &two}, {"as it was", &was}};
  for (const row &m : masks) {
    SCOPED_TRACE(m.name);
    if (m.cpus == &two && other == none) continue;
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof *m.cpus, m.cpus), 0);
    for (const bytes &file : {grey_file(300, 200, testkit::idat_chunks(stream, {8192})),
                              grey_file(300, 200, testkit::idat_chunks(flipped, {8192}))}) {
      testkit::write_file(in, file);
      const outcome with = check(in, copy, all_settings[1], true), without = check(in, copy, all_settings[1], false);
      stopkit::expect_same_run(with, without);
      EXPECT_EQ(with.runs, 1u);
    }
  }
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof was, &was), 0);
}

}  // namespace
