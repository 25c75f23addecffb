// SPDX-License-Identifier: MIT
// The fast paths (bulk inflate, reads, writes and CRCs over spans) against
// the one-byte reference path: over a table of crafted streams, the check's
// every result field must be the same, and over crafted, sample, benchmark
// and conformance files the program's whole output: standard output,
// standard error with -e -w, the exit status and the written copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "chunkcure.h"
#include "stopkit.h"
#include "conformance.h"
#include "testkit.h"

using namespace chunkcure;

namespace {

using testkit::bytes;
using testkit::deflate;
using testkit::restate_window;

// --- crafted streams --------------------------------------------------------

// Rows of 99 pixels (100 bytes with the filter byte) that repeat `period`
// rows apart, and how many rows: the stream's matches reach back
// period * 100 bytes.
struct rows_needing {
  int window_bits;
  std::uint32_t period, height;
};
const rows_needing windows[] = {{8, 2, 100},   {9, 3, 100},   {10, 6, 100},  {11, 11, 100},
                                {12, 21, 100}, {13, 42, 140}, {14, 82, 260}, {15, 164, 500}};

// A stream made with a preset dictionary.  With `drop_dictionary` the
// dictionary's id and flag are taken out, so that its matches reach before
// the start of the stream, which no window cures.
bytes dictionary_stream(const bytes &data, bool drop_dictionary) {
  const bytes out = testkit::deflate_with_dictionary(data, data.substr(data.size() / 2, 2000));
  if (!drop_dictionary) return out;
  bytes plain = out.substr(0, 2) + out.substr(6);
  plain[1] = char(static_cast<unsigned char>(plain[1]) & ~0x20);
  return restate_window(plain, (static_cast<unsigned char>(plain[0]) >> 4) + 8);
}

struct stream_case {
  std::string name;
  std::uint32_t width, height;  // the greyscale image the stream belongs to
  bytes stream;
};

std::vector<stream_case> crafted_streams() {
  std::vector<stream_case> cases;
  for (const rows_needing &w : windows) {
    const bytes stream = deflate(testkit::repeating_rows(99, w.height, w.period), 9);
    // Stored with every window: too small (too far back), right, larger.
    for (int stored = 8; stored <= 15; ++stored)
      cases.push_back({"needs " + std::to_string(w.window_bits) + ", stored " + std::to_string(stored),
                       99, w.height, restate_window(stream, stored)});
  }
  const bytes rows = testkit::repeating_rows(99, 100, 21);
  const bytes s = deflate(rows, 9);
  bytes bad_check = s;
  bad_check[1] = char(bad_check[1] ^ 1);
  bytes bad_method = s;
  bad_method[0] = char((bad_method[0] & 0xf0) | 7);
  bytes flipped = s;
  flipped[s.size() / 3] = char(flipped[s.size() / 3] ^ 0x5a);
  bytes flipped_late = s;
  flipped_late[s.size() - 20] = char(flipped_late[s.size() - 20] ^ 0x01);
  bytes bad_adler = s;
  bad_adler[s.size() - 1] = char(bad_adler[s.size() - 1] ^ 0x80);
  const bytes before_start = dictionary_stream(rows, true);
  cases.insert(cases.end(), {
      {"truncated", 99, 100, s.substr(0, s.size() / 2)},
      {"truncated in the check value", 99, 100, s.substr(0, s.size() - 2)},
      {"extra data after the end", 99, 100, s + "extra bytes"},
      {"bad check bits", 99, 100, bad_check},
      {"bad check bits, stored 9", 99, 100, restate_window(bad_check, 9, false)},
      {"not deflate", 99, 100, bad_method},
      {"window field 16", 99, 100, restate_window(s, 16)},
      {"damaged data", 99, 100, flipped},
      {"damaged near the end", 99, 100, flipped_late},
      {"bad check value", 99, 100, bad_adler},
      {"preset dictionary", 99, 100, dictionary_stream(rows, false)},
      {"reaches before the start", 99, 100, before_start},
      {"reaches before the start, stored 12", 99, 100, restate_window(before_start, 12)},
      {"stored blocks", 99, 100, deflate(rows, 0)},
      {"too little image data", 99, 120, s},
      {"too much image data", 99, 80, s},
  });
  // Noisy pixels: a stream of many kilobytes, many bulk spans long.
  const bytes noisy = deflate(testkit::grey_rows(300, 300), 6);
  for (int stored : {9, 14, 15})
    cases.push_back({"noisy, stored " + std::to_string(stored), 300, 300, restate_window(noisy, stored)});
  // Damage many spans in: the run that decides goes in bulk as far as the
  // two paths agree, then one byte at a time.
  bytes noisy_flipped = noisy, noisy_adler = noisy;
  noisy_flipped[noisy.size() * 7 / 8] = char(noisy_flipped[noisy.size() * 7 / 8] ^ 0x10);
  noisy_adler[noisy.size() - 2] = char(noisy_adler[noisy.size() - 2] ^ 0x04);
  const bytes small_window = deflate(testkit::grey_rows(300, 300, 7), 6, 9);
  cases.insert(cases.end(), {
      {"noisy, cut late", 300, 300, noisy.substr(0, noisy.size() - 300)},
      {"noisy, damaged late", 300, 300, noisy_flipped},
      {"noisy, bad check value", 300, 300, noisy_adler},
      {"noisy, cut late, stored 9", 300, 300, restate_window(noisy.substr(0, noisy.size() - 300), 9)},
      {"noisy, needs 9, cut late", 300, 300, small_window.substr(0, small_window.size() - 100)},
      {"noisy, needs 9, stored 15, cut late", 300, 300,
       restate_window(small_window.substr(0, small_window.size() - 100), 15)},
  });
  return cases;
}

// IDAT layouts of a stream: one chunk; many chunks with empty ones between;
// the stream ending inside a chunk and exactly at the end of one, with data
// or an empty chunk after it.
std::vector<std::pair<std::string, bytes>> idat_layouts(const bytes &stream) {
  const std::size_t n = stream.size();
  std::vector<std::pair<std::string, bytes>> out = {
      {"one IDAT", testkit::chunk("IDAT", stream)},
      {"many IDAT with empty ones", testkit::idat_chunks(stream, {0, n / 5, 0, 0, n / 5, 1, n / 5, 0})},
  };
  if (n > 40) {
    out.push_back({"ends inside an IDAT", testkit::idat_chunks(stream + "0123456789", {n - 30, 40})});
    out.push_back({"ends at an IDAT's end, data after",
                   testkit::chunk("IDAT", stream.substr(0, n - 7)) + testkit::chunk("IDAT", stream.substr(n - 7)) +
                       testkit::chunk("IDAT", "more")});
    out.push_back({"ends at an IDAT's end, empty after",
                   testkit::chunk("IDAT", stream) + testkit::chunk("IDAT", "") + testkit::chunk("IDAT", "")});
    // The four bytes of the Adler-32 in two chunks, an empty one between.
    out.push_back({"check value split", testkit::idat_chunks(stream, {n - 2, 0, 2})});
  }
  return out;
}

bytes image_file(const stream_case &c, const bytes &idat, const bytes &before = bytes()) {
  return testkit::signature() + testkit::ihdr(c.width, c.height, 8, 0) + before + idat +
         testkit::iend();
}

// --- the check alone --------------------------------------------------------

// Everything a check leaves behind, as seen after it.
struct check_outcome {
  int stopped = 0, result = -1;
  std::uint32_t status = 0;
  std::string out, err;
  std::uint32_t chunk_length = 0, rewrite_offset = 0;
  int rewrite_count = 0, compressed_digits = 0, uncompressed_digits = 0;
  std::vector<unsigned> rewrite_bytes, compressed, uncompressed;
  std::vector<std::vector<std::uint32_t>> lists;
  long end_pos = 0;
};

bool operator==(const check_outcome &a, const check_outcome &b) {
  return a.stopped == b.stopped && a.result == b.result && a.status == b.status && a.out == b.out &&
         a.err == b.err && a.chunk_length == b.chunk_length && a.rewrite_offset == b.rewrite_offset &&
         a.rewrite_count == b.rewrite_count && a.compressed_digits == b.compressed_digits &&
         a.uncompressed_digits == b.uncompressed_digits && a.rewrite_bytes == b.rewrite_bytes &&
         a.compressed == b.compressed && a.uncompressed == b.uncompressed && a.lists == b.lists;
}

std::ostream &operator<<(std::ostream &os, const check_outcome &o) {
  os << "stopped " << o.stopped << " result " << o.result << " status " << o.status << " length "
     << o.chunk_length << " rewrite " << o.rewrite_count << "@" << o.rewrite_offset << " digits "
     << o.compressed_digits << "/" << o.uncompressed_digits << " lists " << o.lists.size()
     << "\nout: " << o.out << "err: " << o.err;
  return os;
}

using stopkit::check_args;
using stopkit::run_check;

// Checks the stream of `file_bytes` as chunk processing would: the IDAT
// chunks after the signature and IHDR when `idat`, else the zTXt chunk
// there, whose stream starts after "Title", its zero and the method byte.
check_outcome check(const std::string &path, const bytes &file_bytes, bool idat, bool optimize,
                    bool reference) {
  struct global g;
  struct control c;
  global_init(&g);
  g.errors = 1;
  g.optimize = optimize;
  g.reference = reference;
  testkit::write_file(path, file_bytes);
  check_outcome o;
  EXPECT_EQ(control_init(&c, &g, path.c_str(), nullptr), 0);
  struct file *f = &c.file;
  const std::size_t first = 33;  // after the signature and IHDR
  std::fseek(f->in, long(first + 8), SEEK_SET);
  getpos(f);
  f->length = testkit::get_be32(file_bytes, first);
  f->type = idat ? png_IDAT : png_zTXt;
  check_args a = {0, -1};
  if (idat) {
    f->alloc(f, ALLOC_IDAT);
    IDAT_list *tail = f->idat->idat_list_tail;
    for (const testkit::parsed_chunk &pc : testkit::parse_chunks(file_bytes)) {
      if (pc.type != "IDAT") continue;
      if (tail->count == tail->capacity) {
        tail = IDAT_list_extend(tail);
        tail->count = 0;
        f->idat->idat_list_tail = tail;
      }
      tail->lengths[tail->count++] = std::uint32_t(pc.data.size());
    }
  } else {
    f->alloc(f, ALLOC_CHUNK);
    a.offset = 7;
    std::fseek(f->in, long(first + 8 + a.offset), SEEK_SET);
  }
  f->chunk->rewrite_count = 0;
  f->chunk->rewrite_offset = 0;
  f->chunk->uncompressed_bytes.ndigits = f->chunk->compressed_bytes.ndigits = 0;

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  o.stopped = stopkit::catch_stop(f, run_check, &a);
  std::fflush(stdout);
  std::fflush(stderr);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  o.result = a.result;
  o.status = f->status_code;
  const struct chunk *ch = f->chunk;
  o.chunk_length = ch->chunk_length;
  o.rewrite_count = ch->rewrite_count;
  o.rewrite_offset = ch->rewrite_offset;
  if (ch->rewrite_count > 0) o.rewrite_bytes = {ch->rewrite_bytes[0], ch->rewrite_bytes[1]};
  o.compressed_digits = ch->compressed_bytes.ndigits;
  o.uncompressed_digits = ch->uncompressed_bytes.ndigits;
  const counter &comp = ch->compressed_bytes, &uncomp = ch->uncompressed_bytes;
  o.compressed.assign(comp.digits, comp.digits + comp.ndigits);
  o.uncompressed.assign(uncomp.digits, uncomp.digits + uncomp.ndigits);
  if (f->idat != nullptr)
    for (IDAT_list *b = f->idat->idat_list_start;; b = b->next) {
      o.lists.emplace_back(b->lengths, b->lengths + b->count);
      if (b == f->idat->idat_list_tail) break;
    }
  control_end(&c);
  global_end(&g);
  return o;
}

TEST(Differential, CheckLeavesTheSameFieldsOnCraftedStreams) {
  testkit::temp_dir d;
  const std::string path = d.file("in.png");
  int decoded = 0, failed = 0;
  for (const stream_case &c : crafted_streams()) {
    for (int optimize = 0; optimize < 2; ++optimize) {
      SCOPED_TRACE(c.name + (optimize ? ", --optimize" : ""));
      for (const auto &layout : idat_layouts(c.stream)) {
        SCOPED_TRACE(layout.first);
        const bytes file_bytes = image_file(c, layout.second);
        check_outcome fast = check(path, file_bytes, true, optimize, false);
        EXPECT_EQ(fast, check(path, file_bytes, true, optimize, true));
        (fast.result == 1 ? decoded : failed)++;
      }
      for (const bytes &extra : {bytes(), bytes("tail")}) {
        SCOPED_TRACE("zTXt, " + std::to_string(extra.size()) + " bytes after the stream");
        const bytes file_bytes = image_file(c, testkit::chunk("zTXt", bytes("Title\0\0", 7) + c.stream + extra));
        EXPECT_EQ(check(path, file_bytes, false, optimize, false),
                  check(path, file_bytes, false, optimize, true));
      }
    }
  }
  // The table reaches both outcomes often.
  EXPECT_GT(decoded, 50);
  EXPECT_GT(failed, 50);
}

// --- the whole program ------------------------------------------------------

struct program_result {
  int status;
  std::string out, err;
  bytes copy;  // the written copy; empty when none was left
};

// chunkcure with `args` in this process, with the scrub generator started
// from the same state each time.
program_result run_program(const std::vector<std::string> &args, unsigned reference,
                           const std::string &copy_path) {
  std::vector<std::string> words = {"chunkcure"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  clear_seed[0] = 0x12345678U;
  clear_seed[1] = 0x9abcdef0U;
  program_result r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = chunkcure_main(int(words.size()), argv.data(), reference);
  std::fflush(stdout);
  std::fflush(stderr);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  if (testkit::file_exists(copy_path)) {
    r.copy = testkit::read_file(copy_path);
    std::remove(copy_path.c_str());
  }
  return r;
}

// The option sets every file is run with; "OUT" stands for the copy's name.
const std::vector<std::vector<std::string>> option_sets = {
    {"-e", "-w"},
    {"-e", "-w", "--out=OUT"},
    {"-e", "-w", "-o", "--out=OUT"},
    {"-e", "-w", "-v", "-v", "-v", "--max=1000", "--out=OUT"},
    {"-e", "-w", "--strip=crc", "--max=1", "--out=OUT"},
};

const std::vector<std::size_t> all_sets = {0, 1, 2, 3, 4};

// Runs the option sets given on `files` both ways; returns how many runs
// wrote a copy.
int expect_same_program(const std::vector<std::string> &files, const std::string &copy_path,
                        const std::vector<std::size_t> &sets = all_sets) {
  int copies = 0;
  for (std::size_t i : sets) {
    std::vector<std::string> args;
    std::string label;
    for (const std::string &o : option_sets[i]) {
      args.push_back(o == "--out=OUT" ? "--out=" + copy_path : o);
      label += o + " ";
    }
    args.insert(args.end(), files.begin(), files.end());
    SCOPED_TRACE(label);
    program_result fast = run_program(args, 0, copy_path);
    program_result ref = run_program(args, 1, copy_path);
    EXPECT_EQ(fast.status, ref.status);
    EXPECT_EQ(fast.out, ref.out);
    EXPECT_EQ(fast.err, ref.err);
    EXPECT_TRUE(fast.copy == ref.copy) << "written copies differ: " << fast.copy.size() << " and "
                                       << ref.copy.size() << " bytes";
    copies += !fast.copy.empty();
  }
  return copies;
}

TEST(Differential, CraftedFiles) {
  testkit::temp_dir d;
  const std::string in = d.file("in.png"), copy = d.file("copy.png");
  int copies = 0;
  for (const stream_case &c : crafted_streams()) {
    SCOPED_TRACE(c.name);
    for (const auto &layout : idat_layouts(c.stream)) {
      SCOPED_TRACE(layout.first);
      testkit::write_file(in, image_file(c, layout.second));
      // The check alone is compared on every layout above; here the
      // layouts beyond the first are served and written with a search.
      copies += expect_same_program({in}, copy, layout.first == "one IDAT" ? all_sets
                                                : std::vector<std::size_t>{2});
    }
    // The stream as zTXt text and as an ICC profile beside a good image.
    const stream_case good = {"", 99, 100, deflate(testkit::repeating_rows(99, 100, 21), 9)};
    testkit::write_file(in, image_file(good, testkit::chunk("IDAT", good.stream),
                                       testkit::chunk("zTXt", bytes("Title\0\0", 7) + c.stream + "tail") +
                                           testkit::chunk("iCCP", bytes("icc\0\0", 5) + c.stream)));
    copies += expect_same_program({in}, copy, {0, 2});
  }
  EXPECT_GT(copies, 100);
}

TEST(Differential, DamagedChunksAndShortFiles) {
  testkit::temp_dir d;
  const std::string in = d.file("in.png"), copy = d.file("copy.png");
  const stream_case c = {"", 99, 100, deflate(testkit::repeating_rows(99, 100, 21), 9)};
  const bytes text("Comment\0some text here", 22);
  const bytes good = image_file(c, testkit::idat_chunks(c.stream, {700, 900}), testkit::chunk("tEXt", text));
  std::vector<bytes> files = {
      image_file(c, testkit::chunk("IDAT", c.stream), testkit::chunk_crc("tEXt", text, 7)),
      image_file(c, testkit::chunk("IDAT", c.stream), testkit::chunk_len("tEXt", text, 25)),
      image_file(c, testkit::chunk("IDAT", c.stream), testkit::chunk_len("tEXt", text, 19)),
      image_file(c, testkit::chunk_crc("IDAT", c.stream, 1)),
  };
  // Cut at a spread of places, in the chunk reader, the check and serving.
  for (std::size_t cut : {5u, 20u, 40u, 60u, 700u, 1000u, 1500u})
    if (cut < good.size()) files.push_back(good.substr(0, cut));
  files.push_back(good.substr(0, good.size() - 6));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    testkit::write_file(in, files[i]);
    expect_same_program({in}, copy);
  }
}

TEST(Differential, SampleAndBenchmarkFiles) {
  testkit::temp_dir d;
  const std::string copy = d.file("copy.png");
  std::vector<std::string> names;
  for (const std::vector<testkit::example> &set : {testkit::seed_files(), testkit::bench_files()})
    for (const testkit::example &e : set) names.push_back(d.write(e.name, e.data));
  for (const std::string &n : names) {
    SCOPED_TRACE(n);
    // The large benchmark file one byte at a time is slow: two sets suffice.
    expect_same_program({n}, copy, n.find("large") != std::string::npos ? std::vector<std::size_t>{0, 1}
                                                                          : all_sets);
  }
  // Several files in one run share the global record.
  expect_same_program(names, copy, {0});
}

// The process set-up is main's alone: a run in this process leaves its
// signal handlers as they were, so that runs after it (and the test
// framework itself) see the same process.
TEST(Differential, ARunInTheTestProcessLeavesItsSignalHandlersAlone) {
  testkit::temp_dir d;
  const std::string in = d.write("in.png", testkit::example_files()[0].data);
  struct sigaction before_term, before_int, after_term, after_int;
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &before_term), 0);
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before_int), 0);
  for (const char *out : {"--suffix=.copy", "--out=-"}) {
    SCOPED_TRACE(out);
    program_result r = run_program({"-q", out, in}, 0, d.file("in.png.copy"));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &after_term), 0);
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after_int), 0);
    EXPECT_EQ(after_term.sa_handler, before_term.sa_handler);
    EXPECT_EQ(after_int.sa_handler, before_int.sa_handler);
  }
}

TEST(Differential, ConformanceImages) {
  std::vector<testkit::suite_image> images;
  if (!testkit::conformance_images(&images)) GTEST_SKIP() << testkit::conformance_absent();
  ASSERT_FALSE(images.empty());
  testkit::temp_dir d;
  for (const testkit::suite_image &image : images) {
    SCOPED_TRACE(image.name);
    expect_same_program({image.path}, d.file("copy.png"));
  }
}

}  // namespace
