// SPDX-License-Identifier: MIT
// Cases for faults that the rest of the suite let through: a stop at any
// input seek of a file whose repeated IDAT chunk is tried out (the trial
// inflate must be released by the record), the rows a salvage holds back
// when the data fail, and the salvage's window rewrite of a stream whose
// header states too small a window.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "chunkcure.h"
#include "testkit.h"

using namespace chunkcure;

namespace {

using testkit::bytes;

// An input stream over a file whose seek number `fail_at` (from 1) fails
// with EIO; 0 fails none.  Counts every seek.
struct seek_cookie {
  std::FILE *real;
  int seeks;
  int fail_at;
};

ssize_t cookie_read(void *c, char *buf, std::size_t size) {
  return ssize_t(std::fread(buf, 1, size, static_cast<seek_cookie *>(c)->real));
}

int cookie_seek(void *c, off64_t *offset, int whence) {
  seek_cookie *s = static_cast<seek_cookie *>(c);
  if (++s->seeks == s->fail_at) {
    errno = EIO;
    return -1;
  }
  if (fseeko(s->real, *offset, whence) != 0) return -1;
  *offset = ftello(s->real);
  return 0;
}

int cookie_close(void *c) { return std::fclose(static_cast<seek_cookie *>(c)->real); }

// Reads `path` as the program does, through a stream whose seek number
// `fail_at` fails; returns how many seeks the reading made.
int read_with_failing_seek(const std::string &path, int fail_at) {
  struct global g;
  global_init(&g);
  g.quiet = 2;
  struct control c;
  EXPECT_EQ(control_init(&c, &g, path.c_str(), nullptr), 0);
  std::fclose(c.file.in);
  seek_cookie *cookie = new seek_cookie{std::fopen(path.c_str(), "rb"), 0, fail_at};
  cookie_io_functions_t io = {cookie_read, nullptr, cookie_seek, cookie_close};
  c.file.in = fopencookie(cookie, "rb", io);
  (void)read_png(&c);
  const int seeks = cookie->seeks;
  control_end(&c);
  delete cookie;
  global_end(&g);
  return seeks;
}

// A greyscale image in four IDAT chunks, the second repeated: the stream
// fails with the repeat and decodes without it, so the trial inflate runs.
bytes repeated_idat_file() {
  const bytes stream = testkit::deflate(testkit::grey_rows(64, 48));
  const std::size_t q = stream.size() / 4;
  const bytes second = stream.substr(q, q);
  return testkit::signature() + testkit::ihdr(64, 48, 8, 0) +
         testkit::chunk("IDAT", stream.substr(0, q)) + testkit::chunk("IDAT", second) +
         testkit::chunk("IDAT", second) + testkit::idat_chunks(stream.substr(2 * q), {q}) +
         testkit::iend();
}

// What a salvage of `path` into `out` ended with, read from its record.
struct salvage_result {
  bool written;
  salvage_end_reason end;
  std::uint32_t decoded, kept;
};

salvage_result salvage_of(const std::string &path, const std::string &out) {
  struct global g;
  global_init(&g);
  g.salvage = true;
  g.quiet = 2;
  struct control c;
  salvage_result r = {false, SALVAGE_END_ALL, 0, 0};
  EXPECT_EQ(control_init(&c, &g, path.c_str(), out.c_str()), 0);
  EXPECT_NE(read_png(&c), 0) << path << ": the exact read must fail";
  struct salvage s;
  salvage_init(&s, &c.file);
  r.written = salvage_run(&s);
  r.end = s.end;
  r.decoded = s.rows_decoded;
  r.kept = s.rows_kept;
  salvage_end(&s);
  control_end(&c);
  global_end(&g);
  return r;
}

}  // namespace

TEST(Guards, EverySeekOfARepeatTrialMayFailAndNothingIsLost) {
  // Under LeakSanitizer a stop inside the trial inflate that the IDAT
  // record does not release shows as a leak.
  testkit::temp_dir d;
  const std::string path = d.write("in.png", repeated_idat_file());
  const int seeks = read_with_failing_seek(path, 0);
  ASSERT_GT(seeks, 4) << "the repeat trial re-reads the stream";
  for (int n = 1; n <= seeks; ++n) {
    SCOPED_TRACE(n);
    (void)read_with_failing_seek(path, n);
  }
}

TEST(Guards, TwoRowsAreHeldBackWhenTheDataFail) {
  // Overwritten bytes inside an IDAT chunk whose CRC is made right again:
  // libpng refuses the data some bytes after the damage, and the two rows
  // decoded last before that are left out.
  testkit::temp_dir d;
  bytes stream = testkit::deflate(testkit::grey_rows(200, 120, 7), 6);
  for (std::size_t i = stream.size() / 2; i < stream.size() / 2 + 40; ++i) stream[i] = char(0xff);
  const std::string path =
      d.write("in.png", testkit::signature() + testkit::ihdr(200, 120, 8, 0) +
                            testkit::chunk("IDAT", stream) + testkit::iend());
  const salvage_result r = salvage_of(path, d.file("out.png"));
  ASSERT_TRUE(r.written);
  ASSERT_EQ(r.end, SALVAGE_END_DATA);
  ASSERT_GT(r.decoded, 2u);
  EXPECT_EQ(r.kept, r.decoded - 2);
}

TEST(Guards, TheSalvageDecodesAStreamWhoseHeaderStatesTooSmallAWindow) {
  // Rows that repeat 30 rows apart need a 4 KiB window; the header states
  // 512 bytes.  Cut 16 bytes before the stream's end, after the first
  // repeat, the file keeps the same rows as the one whose header is right.
  testkit::temp_dir d;
  const bytes stream = testkit::deflate(testkit::repeating_rows(100, 200, 30));
  const bytes small = testkit::restate_window(stream, 9);
  ASSERT_NE(small, stream);
  const std::size_t cut = 8 + 25 + 8 + stream.size() - 16;
  const bytes head = testkit::signature() + testkit::ihdr(100, 200, 8, 0);
  const std::string right = d.write("right.png", (head + testkit::chunk("IDAT", stream)).substr(0, cut));
  const std::string wrong = d.write("small.png", (head + testkit::chunk("IDAT", small)).substr(0, cut));
  const salvage_result a = salvage_of(right, d.file("right-out.png"));
  const salvage_result b = salvage_of(wrong, d.file("small-out.png"));
  ASSERT_TRUE(a.written);
  EXPECT_EQ(a.end, SALVAGE_END_EOF);
  EXPECT_GT(a.kept, 100u);
  EXPECT_EQ(b.written, a.written);
  EXPECT_EQ(b.end, a.end);
  EXPECT_EQ(b.kept, a.kept);
}
