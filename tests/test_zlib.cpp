// SPDX-License-Identifier: MIT
// The zlib stream check: runs over a single chunk's stream and over the IDAT
// stream, the window search, the summary and error lines, and what a
// successful run leaves in the chunk record and the IDAT length list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chunkcure.h"
#include "stopkit.h"
#include "testkit.h"

using namespace chunkcure;

namespace {

using stopkit::catch_stop;

using testkit::bytes;

// --- streams ----------------------------------------------------------------

bytes random_bytes(std::size_t n, std::uint32_t seed) {
  bytes out(n, '\0');
  for (char &c : out) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 23);
  }
  return out;
}

// Text whose repeats are all 45 bytes apart: decodes with any window.
bytes periodic(std::size_t n) {
  const std::string phrase = "The quick brown fox jumps over the lazy dog. ";
  bytes out;
  while (out.size() < n) out += phrase;
  return out.substr(0, n);
}

// 1000 bytes: 64 without repeats, then periodic text.
bytes mixed_1000() { return random_bytes(64, 5) + periodic(936); }

// A stream made with a preset dictionary: FDICT set, DICTID after the header.
bytes with_dictionary(const bytes &data, const bytes &dict) {
  return testkit::deflate_with_dictionary(data, dict);
}

bytes set_flg(bytes stream, unsigned char flg) {
  stream[1] = char(flg);
  return stream;
}

struct counts {
  std::uint64_t in, out;
};

// Where a plain inflate that takes its window from the header, fed one byte
// at a time, fails on `stream`: the bytes consumed and produced up to there.
counts failure_point(const bytes &stream) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  EXPECT_EQ(inflateInit2(&z, 0), Z_OK);
  counts c = {0, 0};
  std::vector<unsigned char> out(1 << 16);
  int rc = Z_OK;
  for (std::size_t i = 0; i < stream.size() && rc == Z_OK; ++i) {
    unsigned char b = static_cast<unsigned char>(stream[i]);
    z.next_in = &b;
    z.avail_in = 1;
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    c.in += 1 - z.avail_in;
    c.out += out.size() - z.avail_out;
  }
  EXPECT_EQ(rc, Z_DATA_ERROR);
  inflateEnd(&z);
  return c;
}

std::uint64_t value(const udigit *num, int digits) {
  std::uint64_t v = 0;
  for (int i = digits; i > 0; --i) v = (v << 16) | num[i - 1];
  return v;
}

std::string str(std::uint64_t v) { return std::to_string(v); }

// --- driving a check ----------------------------------------------------------


using stopkit::check_args;
using stopkit::run_check;

// What a check left behind, copied before the records are released.
struct outcome {
  int stopped;
  int result;
  std::uint32_t status;
  std::string out, err;
  std::uint32_t chunk_length;
  int rewrite_count;
  std::uint32_t rewrite_offset;
  unsigned char rewrite_bytes[2];
  int compressed_digits, uncompressed_digits;
  std::uint64_t compressed, uncompressed;
  std::vector<std::vector<std::uint32_t>> lists;  // IDAT: each block to the tail
};

const std::uint32_t KEYWORD_LENGTH = 9;  // "Comment", its zero, the method byte

class ZlibCheck : public testing::Test {
 protected:
  void SetUp() override { global_init(&g); }
  void TearDown() override { global_end(&g); }

  // The file record for an input of `file_bytes`, at file offset `data_at`,
  // with the header fields of a chunk of `length` data bytes.
  struct file *open_at(const bytes &file_bytes, long data_at, std::uint32_t type,
                       std::uint32_t length) {
    path = tmp.write("in.png", file_bytes);
    EXPECT_EQ(control_init(&c, &g, path.c_str(), nullptr), 0);
    struct file *f = &c.file;
    std::fseek(f->in, data_at, SEEK_SET);
    getpos(f);
    f->length = length;
    f->type = type;
    return f;
  }

  outcome finish(struct file *f, std::uint32_t offset) {
    check_args a = {offset, -1};
    outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.stopped = catch_stop(f, run_check, &a);
    std::fflush(stdout);
    std::fflush(stderr);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    o.result = a.result;
    o.status = f->status_code;
    struct chunk *ch = f->chunk;
    o.chunk_length = ch->chunk_length;
    o.rewrite_count = ch->rewrite_count;
    o.rewrite_offset = ch->rewrite_offset;
    o.rewrite_bytes[0] = ch->rewrite_bytes[0];
    o.rewrite_bytes[1] = ch->rewrite_bytes[1];
    o.compressed_digits = ch->compressed_bytes.ndigits;
    o.uncompressed_digits = ch->uncompressed_bytes.ndigits;
    o.compressed = value(ch->compressed_bytes.digits, ch->compressed_bytes.ndigits);
    o.uncompressed = value(ch->uncompressed_bytes.digits, ch->uncompressed_bytes.ndigits);
    if (f->idat != nullptr)
      for (IDAT_list *b = f->idat->idat_list_start;; b = b->next) {
        o.lists.emplace_back(b->lengths, b->lengths + b->count);
        if (b == f->idat->idat_list_tail) break;
      }
    control_end(&c);
    return o;
  }

  // A zTXt chunk "Comment", method 0, `stream`, then `extra` data bytes,
  // kept as chunk processing keeps it; the input is at the stream.
  struct file *open_zTXt(const bytes &stream, const bytes &extra) {
    bytes data = bytes("Comment\0\0", KEYWORD_LENGTH) + stream + extra;
    struct file *f = open_at(testkit::chunk("zTXt", data), 8, png_zTXt,
                             std::uint32_t(data.size()));
    f->alloc(f, ALLOC_CHUNK);
    f->chunk->rewrite_count = 0;
    f->chunk->rewrite_offset = 0;
    std::fseek(f->in, 8 + KEYWORD_LENGTH, SEEK_SET);
    return f;
  }
  outcome check_zTXt(const bytes &stream, const bytes &extra) {
    return finish(open_zTXt(stream, extra), KEYWORD_LENGTH);
  }

  // Consecutive IDAT chunks with the given data, listed as chunk processing
  // lists them.
  outcome check_IDAT(const std::vector<bytes> &datas) {
    bytes file_bytes;
    for (const bytes &d : datas) file_bytes += testkit::chunk("IDAT", d);
    struct file *f =
        open_at(file_bytes, 8, png_IDAT, std::uint32_t(datas[0].size()));
    f->alloc(f, ALLOC_IDAT);
    f->chunk->rewrite_count = 0;
    f->chunk->rewrite_offset = 0;
    if (accepted > 0) {  // as a restart after the analysis thread leaves it
      f->alloc(f, ALLOC_AHEAD);
      f->ahead->accepted = accepted;
    }
    IDAT_list *tail = f->idat->idat_list_tail;
    for (const bytes &d : datas) {
      if (tail->count == tail->capacity) {
        tail = IDAT_list_extend(tail);
        tail->count = 0;
        f->idat->idat_list_tail = tail;
      }
      tail->lengths[tail->count++] = std::uint32_t(d.size());
    }
    setpos(f->chunk);
    return finish(f, 0);
  }

  std::string line(const std::string &fields) { return fields + " " + path + "\n"; }
  std::string messages(const char *type, const std::vector<std::string> &tails) {
    std::string s;
    for (const std::string &t : tails) s += path + ": " + type + ": " + t + "\n";
    return s;
  }

  testkit::temp_dir tmp;
  std::string path;
  struct global g;
  std::uint64_t accepted = 0;  // the place check_IDAT's check starts from
  struct control c;
};

// What one check is expected to give.  The chunk record is compared with the
// best run: `decoded` says whether some run decoded the stream, and then the
// record holds the whole stream's counts and the cut chunk length.
struct expected {
  int result;
  std::uint32_t status;
  std::string summary;            // the line without the file name; "" for none
  std::vector<std::string> errs;  // standard error lines after "<file>: <type>: "
  bool decoded;
  std::uint64_t compressed, uncompressed;
  int rewrite_count;
  unsigned char rewrite_bytes[2];
};

void expect_record(const outcome &o, const expected &e, std::uint32_t rewrite_at) {
  if (e.decoded) {
    EXPECT_EQ(o.compressed, e.compressed);
    EXPECT_EQ(o.uncompressed, e.uncompressed);
    EXPECT_EQ(o.rewrite_count, e.rewrite_count);
    EXPECT_EQ(o.rewrite_offset, e.rewrite_count ? rewrite_at : 0u);
    if (e.rewrite_count) {
      EXPECT_EQ(o.rewrite_bytes[0], e.rewrite_bytes[0]);
      EXPECT_EQ(o.rewrite_bytes[1], e.rewrite_bytes[1]);
    }
  } else {
    EXPECT_EQ(o.compressed_digits, 0);
    EXPECT_EQ(o.uncompressed_digits, 0);
    EXPECT_EQ(o.rewrite_count, 0);
    EXPECT_EQ(o.rewrite_offset, 0u);
  }
}

// --- single-chunk streams -------------------------------------------------------

TEST_F(ZlibCheck, SingleChunkStreams) {
  const bytes mixed = testkit::deflate(mixed_1000(), 6);  // 78 9C
  const std::uint64_t M = mixed.size();
  const bytes far_data = random_bytes(20480, 9) + random_bytes(20480, 9);
  const bytes far = testkit::deflate(far_data, 9);  // 78 DA, distances of 20480
  const std::uint64_t F = far.size();
  const bytes short200 = testkit::deflate(periodic(200), 1);  // 78 01
  const bytes stored8 = testkit::restate_window(testkit::deflate(periodic(200), 5, 9), 8);
  const bytes near_data = random_bytes(300, 3) + random_bytes(300, 3);  // distances of 300
  const bytes near = testkit::deflate(near_data, 6);
  const counts near_at_8 = failure_point(testkit::restate_window(near, 8));
  ASSERT_LT(near_at_8.out, 600u);  // the last trial does fail part-way
  // A fixed-code block whose first symbol copies 3 bytes from 1 byte back:
  // too far back with any window, failing on the fourth byte.
  const bytes no_window("\x78\x5e\x03\x02", 4);
  const bytes dict = with_dictionary(mixed_1000(), "The quick brown fox");

  struct row {
    const char *name;
    bytes stream, extra;
    int errors, optimize;
    unsigned int quiet : 2;
    expected e;
  } rows[] = {
      {"stored window decodes", mixed, "", 1, 0, 0,
       {1, 0, "zTXt OK  default 15 15 " + str(M) + " 1000", {}, true, M, 1000, 0, {}}},
      {"quiet drops the summary line", mixed, "", 1, 0, 1,
       {1, 0, "", {}, true, M, 1000, 0, {}}},
      {"window 13 needing 15", testkit::restate_window(far, 13), "", 1, 0, 0,
       {1, TOO_FAR_BACK, "zTXt TFB maximum 13 15 " + str(F) + " 40960", {}, true, F, 40960,
        2, {0x78, 0xda}}},
      {"window 13 needing 15, check bits left stale", testkit::restate_window(far, 13, false),
       "", 1, 0, 0,
       {1, TOO_FAR_BACK, "zTXt CHK maximum 13 15 " + str(F) + " 40960", {}, true, F, 40960,
        2, {0x78, 0xda}}},
      {"window 15 too far back", no_window, "", 1, 0, 0,
       {0, TOO_FAR_BACK, "zTXt SKP stdfast 15 Z_DATA_ERROR 4 invalid_distance_too_far_back",
        {"zlib error: -3 (Z_DATA_ERROR) (invalid distance too far back)"}, false, 0, 0, 0, {}}},
      // Wrong check bits stop a reader: the repair counts like a window fix.
      {"bad check bits", set_flg(mixed, 0x9d), "", 1, 0, 0,
       {1, TOO_FAR_BACK, "zTXt CHK default 15 8 " + str(M) + " 1000", {"the zlib header check bits were wrong; corrected"}, true, M, 1000, 2,
        {0x08, 0x99}}},
      {"bad check bits, errors off", set_flg(mixed, 0x9d), "", 0, 0, 0,
       {1, TOO_FAR_BACK, "zTXt CHK default 15 8 " + str(M) + " 1000", {}, true, M, 1000, 2,
        {0x08, 0x99}}},
      {"optimize, 200 bytes", short200, "", 1, 1, 0,
       {1, 0, "zTXt OPT supfast 15 8 " + str(short200.size()) + " 200", {}, true,
        short200.size(), 200, 2, {0x08, 0x1d}}},
      {"optimize, stored with window 8", stored8, "", 1, 1, 0,
       {1, 0, "zTXt OK  stdfast 8 8 " + str(stored8.size()) + " 200", {}, true, stored8.size(),
        200, 0, {}}},
      // 9 decodes, then 8 fails part-way: the line counts that last run.
      // The counts are those of the stream decoded at ok-bits, not those of
      // the trial at 8 bits that failed part-way (near_at_8).
      {"optimize, last search run fails", near, "", 1, 1, 0,
       {1, 0, "zTXt OPT default 15 9 " + str(near.size()) + " 600", {},
        true, near.size(), 600, 2, {0x18, 0x95}}},
      // Bytes after the stream's end are left out of the copy: DATA_DROPPED.
      {"extra data after the stream", mixed, "XYZW", 1, 0, 0,
       {1, DATA_DROPPED, "zTXt OK  default 15 15 " + str(M) + " 1000", {"extra compressed data after the end of the stream: dropped"}, true, M,
        1000, 0, {}}},
      {"extra data after the stream, errors off", mixed, "XYZW", 0, 0, 0,
       {1, DATA_DROPPED, "zTXt OK  default 15 15 " + str(M) + " 1000", {}, true, M, 1000, 0, {}}},
      {"extra data after the stream, optimize", mixed, "XYZW", 1, 1, 0,
       {1, DATA_DROPPED, "zTXt OPT default 15 8 " + str(M) + " 1000", {"extra compressed data after the end of the stream: dropped"}, true, M,
        1000, 2, {0x08, 0x99}}},
      {"truncated", mixed.substr(0, M - 3), "", 1, 0, 0,
       {0, 0, "zTXt SKP default 15 Z_BUF_ERROR " + str(M - 3) + " [truncated]",
        {"zlib error: -5 (Z_BUF_ERROR) ([truncated])"}, false, 0, 0, 0, {}}},
      {"truncated, quiet twice", mixed.substr(0, M - 3), "", 1, 0, 2,
       {0, 0, "", {"zlib error: -5 (Z_BUF_ERROR) ([truncated])"}, false, 0, 0, 0, {}}},
      // The second header byte was never fed: the level reads "supfast".
      {"one byte only", bytes("\x78", 1), "", 1, 0, 0,
       {0, 0, "zTXt SKP supfast 15 Z_BUF_ERROR 1 [truncated]",
        {"zlib error: -5 (Z_BUF_ERROR) ([truncated])"}, false, 0, 0, 0, {}}},
      {"preset dictionary", dict, "", 1, 1, 0,
       {0, 0, "zTXt SKP default 15 Z_NEED_DICT 6 [no_message]",
        {"zlib error: 2 (Z_NEED_DICT) ([no message])"}, false, 0, 0, 0, {}}},
  };

  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    g.errors = r.errors;
    g.optimize = r.optimize;
    g.quiet = r.quiet;
    outcome o = check_zTXt(r.stream, r.extra);
    const expected &e = r.e;
    EXPECT_EQ(o.stopped, 0);
    EXPECT_EQ(o.result, e.result);
    EXPECT_EQ(o.status, e.status);
    EXPECT_EQ(o.out, e.summary.empty() ? "" : line(e.summary));
    EXPECT_EQ(o.err, messages("zTXt", e.errs));
    expect_record(o, e, KEYWORD_LENGTH);
    // A decoded stream's chunk ends where the stream ends; otherwise the
    // length stays as stored.
    EXPECT_EQ(o.chunk_length,
              KEYWORD_LENGTH + r.stream.size() + (e.decoded ? 0 : r.extra.size()));
  }
}

// --- the IDAT stream ----------------------------------------------------------

TEST_F(ZlibCheck, IdatStreams) {
  const bytes s = testkit::deflate(mixed_1000(), 6);
  const std::uint32_t S = std::uint32_t(s.size());
  ASSERT_GT(S, 40u);
  const bytes far = testkit::restate_window(
      testkit::deflate(random_bytes(20480, 9) + random_bytes(20480, 9), 9), 13);
  const std::uint32_t F = std::uint32_t(far.size());

  // n chunks of two stream bytes each.
  auto pairs = [&](std::size_t n) {
    std::vector<bytes> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(s.substr(2 * i, 2));
    return v;
  };
  auto plus = [](std::vector<bytes> v, std::initializer_list<bytes> more) {
    v.insert(v.end(), more);
    return v;
  };
  const std::vector<std::uint32_t> twos16(16, 2);
  std::vector<std::uint32_t> first16(15, 2);  // fifteen pairs, then the rest
  first16.push_back(S - 30);
  const std::string ok_line = "IDAT OK  default 15 15 " + str(S) + " 1000";
  const std::string extra = "extra compressed data after the end of the stream: dropped";

  struct row {
    const char *name;
    std::vector<bytes> chunks;
    int errors, optimize;
    std::vector<std::vector<std::uint32_t>> lists;  // after the check
    expected e;
  } rows[] = {
      {"ends inside the second of three, optimize",
       {s.substr(0, 10), s.substr(10) + "\x01\x02\x03\x04\x05", "\x07\x07\x07"}, 1, 1,
       {{10, S - 10}},
       {1, DATA_DROPPED, "IDAT OPT default 15 8 " + str(S) + " 1000", {extra}, true, S, 1000, 2,
        {0x08, 0x99}}},
      {"ends with the second of three, the third holding data",
       {s.substr(0, 10), s.substr(10), "xyz"}, 1, 0, {{10, S - 10}},
       {1, DATA_DROPPED, ok_line, {extra}, true, S, 1000, 0, {}}},
      {"ends with the second of three, errors off", {s.substr(0, 10), s.substr(10), "xyz"}, 0,
       0, {{10, S - 10}}, {1, DATA_DROPPED, ok_line, {}, true, S, 1000, 0, {}}},
      // Empty chunks after the end stay in the list: the copy keeps them.
      {"ends with the second of three, the third empty", {s.substr(0, 10), s.substr(10), ""},
       1, 0, {{10, S - 10, 0}}, {1, 0, ok_line, {}, true, S, 1000, 0, {}}},
      {"empty chunks between", {"", s.substr(0, 7), "", "", s.substr(7)}, 1, 0,
       {{0, 7, 0, 0, S - 7}}, {1, 0, ok_line, {}, true, S, 1000, 0, {}}},
      {"ends inside the seventeenth of eighteen", plus(pairs(16), {s.substr(32) + "EX", "more"}),
       1, 0, {twos16, {S - 32}}, {1, DATA_DROPPED, ok_line, {extra}, true, S, 1000, 0, {}}},
      {"ends with the sixteenth, the seventeenth holding data",
       plus(pairs(15), {s.substr(30), "", "zz"}), 1, 0, {first16},
       {1, DATA_DROPPED, ok_line, {extra}, true, S, 1000, 0, {}}},
      {"ends with the sixteenth, later chunks empty", plus(pairs(15), {s.substr(30), "", ""}),
       1, 0, {first16, {0, 0}}, {1, 0, ok_line, {}, true, S, 1000, 0, {}}},
      {"window 13 needing 15",
       {far.substr(0, 100), far.substr(100, 5000), far.substr(5100)}, 1, 0,
       {{100, 5000, F - 5100}},
       {1, TOO_FAR_BACK, "IDAT TFB maximum 13 15 " + str(F) + " 40960", {}, true, F, 40960, 2,
        {0x78, 0xda}}},
      {"truncated", {s.substr(0, 10), s.substr(10, S - 13)}, 1, 0, {{10, S - 13}},
       {0, 0, "IDAT SKP default 15 Z_BUF_ERROR " + str(S - 3) + " [truncated]",
        {"zlib error: -5 (Z_BUF_ERROR) ([truncated])"}, false, 0, 0, 0, {}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    g.errors = r.errors;
    g.optimize = r.optimize;
    outcome o = check_IDAT(r.chunks);
    const expected &e = r.e;
    EXPECT_EQ(o.stopped, 0);
    EXPECT_EQ(o.result, e.result);
    EXPECT_EQ(o.status, e.status);
    EXPECT_EQ(o.out, line(e.summary));
    EXPECT_EQ(o.err, messages("IDAT", e.errs));
    EXPECT_EQ(o.lists, r.lists);
    expect_record(o, e, 0);
  }
}

// The IDAT check after a restart starts from the place the analysis thread
// found: in bulk up to it, then one byte at a time.  Whatever the place
// inside the stream (the thread's is 64 bytes short of what its inflate
// took), short of the failure or past it (which the thread never gives:
// then a bulk span fails first, and the runs are made as without it), the
// check says and leaves the same; the place is taken once.
TEST_F(ZlibCheck, APlaceFromTheAnalysisThreadChangesNoResult) {
  const bytes s = testkit::deflate(random_bytes(150000, 4) + periodic(100000), 6);
  const std::uint64_t S = s.size();
  ASSERT_GT(S, 4u * 32768u);
  bytes flipped = s, adler = s;
  flipped[S / 2] = char(flipped[S / 2] ^ 0x10);
  adler[S - 1] = char(adler[S - 1] ^ 0x01);
  const struct {
    const char *name;
    bytes stream;
    std::uint64_t fails_at;  // about where a one-byte run stops
  } streams[] = {
      {"cut", s.substr(0, S - 100), S - 100},
      {"a flipped bit", flipped, S / 2},
      {"a bad Adler-32", adler, S},
      {"sound", s, S},
  };
  for (const auto &st : streams) {
    SCOPED_TRACE(st.name);
    const std::vector<bytes> chunks = {st.stream.substr(0, 5000), st.stream.substr(5000, 40000),
                                       st.stream.substr(45000)};
    accepted = 0;
    const outcome without = check_IDAT(chunks);
    const std::uint64_t last = st.stream.size() - 1;
    for (std::uint64_t place : {std::uint64_t(1), std::uint64_t(5000), st.fails_at / 3, st.fails_at - 64,
                                st.fails_at + 1000, last}) {
      SCOPED_TRACE(place);
      accepted = place < last ? place : last;
      const std::uint64_t taken = g.ahead_accepted;
      const outcome with = check_IDAT(chunks);
      EXPECT_EQ(g.ahead_accepted, taken + 1);
      EXPECT_EQ(with.stopped, without.stopped);
      EXPECT_EQ(with.result, without.result);
      EXPECT_EQ(with.status, without.status);
      EXPECT_EQ(with.out, without.out);
      EXPECT_EQ(with.err, without.err);
      EXPECT_EQ(with.compressed, without.compressed);
      EXPECT_EQ(with.uncompressed, without.uncompressed);
      EXPECT_EQ(with.lists, without.lists);
    }
  }
  accepted = 0;
}

// An input that shrinks under a running check stops it inside inflate: the
// zlib record belongs to the file, which ends it, so inflate's state is not
// lost with the abandoned frames (LeakSanitizer checks this in the
// sanitized build).
TEST_F(ZlibCheck, AStopInsideACheckLeavesInflateToTheFileEnd) {
  const bytes stream = testkit::deflate(random_bytes(20000, 4), 9);
  for (int optimize : {0, 1}) {
    SCOPED_TRACE(optimize);
    g.optimize = optimize;
    // Read through a plain stream, not held whole, so that the cut reaches
    // the reads.
    g.input_memory_max = 0;
    struct file *f = open_zTXt(stream, "");
    ASSERT_EQ(truncate(path.c_str(), 8 + KEYWORD_LENGTH + 5000), 0);
    std::fseek(f->in, 8 + KEYWORD_LENGTH, SEEK_SET);  // drops what was buffered
    check_args a = {KEYWORD_LENGTH, -1};
    testing::internal::CaptureStdout();
    int stopped = catch_stop(f, run_check, &a);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stopped, UNEXPECTED_CODE);
    EXPECT_EQ(out, "zTXt ERR 00 unexpected Success Success reread " + path + "\n");
    ASSERT_EQ(f->zlib, &c.zlib);
    EXPECT_GE(f->zlib->state, ZSTATE_DATA);  // inflate was running
    EXPECT_EQ(control_end(&c), int(UNREADABLE));
  }
}

// --- the runs of one check ------------------------------------------------------

// What each of three runs (stored window, 9, 15) left behind.
struct runs {
  std::fpos_t start;
  int set_up[3];
  int rc[3];
  unsigned char header[3][2];
  int check_bad[3], ok_bits[3], file_bits[3];
  std::uint32_t extra_bytes[3], chunk_length[3], rewrite_offset[3];
  int rewrite_count[3];
  unsigned char rewrite_bytes[3][2];
  std::uint64_t compressed[3];
};

void three_runs(struct file *f, void *p) {
  runs *x = static_cast<runs *>(p);
  const int windows[3] = {0, 9, 15};
  struct zlib z;
  x->set_up[0] = zlib_init(&z, nullptr, f->chunk, 0, KEYWORD_LENGTH);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      x->set_up[i] = zlib_reset(&z, windows[i]);
      file_setpos(f, &x->start);
    }
    x->rc[i] = zlib_run(&z);
    struct chunk *ch = f->chunk;
    x->header[i][0] = z.header[0];
    x->header[i][1] = z.header[1];
    x->check_bad[i] = z.header_check_bad;
    x->ok_bits[i] = z.ok_bits;
    x->file_bits[i] = z.file_bits;
    x->extra_bytes[i] = z.extra_bytes;
    x->chunk_length[i] = ch->chunk_length;
    x->rewrite_offset[i] = ch->rewrite_offset;
    x->rewrite_count[i] = ch->rewrite_count;
    x->rewrite_bytes[i][0] = ch->rewrite_bytes[0];
    x->rewrite_bytes[i][1] = ch->rewrite_bytes[1];
    x->compressed[i] = value(ch->compressed_bytes.digits, ch->compressed_bytes.ndigits);
  }
  zlib_end(&z);
}

TEST_F(ZlibCheck, RunsKeepTheBestResultAndFeedTheHeaderAsTested) {
  const bytes s = testkit::deflate(mixed_1000(), 6);  // 78 9C
  const std::uint32_t S = std::uint32_t(s.size());
  g.errors = 1;
  struct file *f = open_zTXt(s, "XYZW");
  runs x;
  file_getpos(f, &x.start);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int stopped = catch_stop(f, three_runs, &x);
  std::fflush(stdout);
  std::fflush(stderr);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  control_end(&c);

  ASSERT_EQ(stopped, 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(x.set_up[i], 1);
    EXPECT_EQ(x.rc[i], ZLIB_STREAM_END);
    EXPECT_EQ(x.file_bits[i], 15);
    EXPECT_EQ(x.check_bad[i], 0);
    // The first run cuts the chunk back to the stream's end; later runs
    // find the stream ending exactly there.
    EXPECT_EQ(x.chunk_length[i], KEYWORD_LENGTH + S);
    EXPECT_EQ(x.extra_bytes[i], i == 0 ? 4u : 0u);
    EXPECT_EQ(x.compressed[i], S);
  }
  // As stored; then window 9 with the check bits made right for it.
  EXPECT_EQ(x.header[0][0], 0x78);
  EXPECT_EQ(x.header[0][1], 0x9c);
  EXPECT_EQ(x.header[1][0], 0x18);
  EXPECT_EQ(x.header[1][1], 0x95);
  EXPECT_EQ(x.header[2][0], 0x78);
  EXPECT_EQ(x.header[2][1], 0x9c);

  EXPECT_EQ(x.ok_bits[0], 15);
  EXPECT_EQ(x.rewrite_count[0], 0);
  EXPECT_EQ(x.rewrite_offset[0], 0u);
  // The window-9 run is the best one; the later run with 15 changes nothing.
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(x.ok_bits[i], 9);
    EXPECT_EQ(x.rewrite_count[i], 2);
    EXPECT_EQ(x.rewrite_offset[i], KEYWORD_LENGTH);
    EXPECT_EQ(x.rewrite_bytes[i][0], 0x18);
    EXPECT_EQ(x.rewrite_bytes[i][1], 0x95);
  }
  EXPECT_EQ(out, line("zTXt OPT default 15 9 " + str(S) + " 1000"));
  EXPECT_EQ(err, messages("zTXt", {"extra compressed data after the end of the stream: dropped"}));
}

// --- names and bounds -------------------------------------------------------------

TEST(ZlibNames, ReturnCodeNames) {
  const struct {
    int rc;
    const char *name;
  } rows[] = {{-7, "Z_*INVALID_RC*"}, {-6, "Z_VERSION_ERROR"}, {-5, "Z_BUF_ERROR"},
              {-4, "Z_MEM_ERROR"},    {-3, "Z_DATA_ERROR"},    {-2, "Z_STREAM_ERROR"},
              {-1, "Z_ERRNO"},        {0, "Z_OK"},             {1, "Z_STREAM_END"},
              {2, "Z_NEED_DICT"},     {3, "Z_*INVALID_RC*"}};
  for (const auto &r : rows) {
    struct zlib z;
    z.rc = r.rc;
    EXPECT_STREQ(zlib_rc(&z), r.name) << r.rc;
  }
}

TEST(ZlibNames, MaxWindowBitsIsTheSmallestWindowCoveringTheSize) {
  const struct {
    counter size;
    int bits;
  } rows[] = {
      {{{0, 0}, 0}, 8},     {{{1, 0}, 1}, 8},     {{{256, 0}, 1}, 8},   {{{257, 0}, 1}, 9},
      {{{512, 0}, 1}, 9},   {{{513, 0}, 1}, 10},  {{{4097, 0}, 1}, 13}, {{{16384, 0}, 1}, 14},
      {{{16385, 0}, 1}, 15}, {{{65535, 0}, 1}, 15}, {{{0, 1}, 2}, 15},
  };
  for (const auto &r : rows)
    EXPECT_EQ(max_window_bits(&r.size), r.bits)
        << r.size.digits[0] << " digits " << r.size.ndigits;
}

}  // namespace
