// SPDX-License-Identifier: MIT
// libFuzzer target: the whole per-file pipeline of chunkcure on one input.
//
// The first input byte picks one of the option sets below (its low seven
// bits) and whether a copy is written (its top bit); the rest is the file,
// written to a file in a temporary folder made once per process, and
// checked with one_file under those options twice: on the fast paths and on
// the one-byte reference path.  Both must give the same status, the same
// summary lines, messages and traces, and the same written copy.  When a
// copy is written, the fast paths also check the file once more without
// one, and must find the same.  When
// a copy was written and the file could be read, the copy must decode with
// libpng on its own: it holds exactly the bytes libpng accepted while
// chunkcure read the input.  With --salvage, a salvaged copy must decode too
// and keep the input's IHDR.
//
// The program's lines are caught in memory while a run lasts; otherwise the
// C library's `stdout` and `stderr` streams point at /dev/null.  Descriptor
// 2 stays open, since libFuzzer and the sanitizers report there.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chunkcure.h"
#include "harness.h"
#include "png_mutator.h"

using namespace chunkcure;

namespace {

// The option sets, as typed on the command line.  Salvaged images stay
// small under the harness's bounds: a damaged header may claim gigabytes of
// fill, which would only slow the fuzzer down.
struct option_set {
  const char *name;
  const char *words[6];
};

const option_set option_sets[] = {
    {"default", {nullptr}},
    {"--optimize", {"--optimize", nullptr}},
    {"--strip=crc", {"--strip=crc", nullptr}},
    {"--max=1", {"--max=1", nullptr}},
    {"--salvage", {"--salvage", nullptr}},
    {"--salvage --strip=unused -e", {"--salvage", "--strip=unused", "-e", nullptr}},
    {"-e -w -v -v -v", {"-e", "-w", "-v", "-v", "-v", nullptr}},
};
constexpr unsigned int SETS = sizeof option_sets / sizeof option_sets[0];

// The first byte of the input being run, for the line of a failure.
unsigned int control_byte = 0;

[[noreturn]] void fail(const char *options, const char *what) {
  harness::fail(control_byte, (std::string(what) + " under " + options).c_str());
}

// In a copy whose acTL (8 data bytes, before the first IDAT) makes it an
// animation, the fdAT chunks after the acTL hold the frames' zlib streams
// after each chunk's 4-byte sequence number, and chunkcure served only
// streams that decode to their end, each starting at a chunk's data (a run
// of fdAT chunks in the copy may join frames whose chunks were apart in the
// input).  Returns null when every stream decodes to its end.
const char *frames_decode(const std::vector<unsigned char> &png) {
  static const char broken[] = "an animation frame's stream in the copy does not decode to its end";
  auto be32 = [&png](std::size_t at) {
    return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
           png[at + 3];
  };
  bool animated = false, in_frame = false;
  z_stream z{};
  int rc = Z_OK;
  const char *why = nullptr;
  for (std::size_t at = 8; why == nullptr && at + 12 <= png.size();) {
    const std::uint32_t length = be32(at);
    if (length > png.size() - at - 12) break;
    const std::uint32_t type = be32(at + 4);
    if (type == png_acTL && !animated) animated = length == 8;
    if (type == png_IDAT && !animated) return nullptr;
    const bool fdat = animated && type == png_fdAT && length >= 4;
    // A frame ends at a chunk other than fdAT, or where its stream ended.
    if (in_frame && (!fdat || rc == Z_STREAM_END)) {
      if (rc != Z_STREAM_END) why = broken;
      inflateEnd(&z);
      in_frame = false;
    }
    if (fdat && why == nullptr) {
      if (!in_frame) {
        z = z_stream{};
        if (inflateInit(&z) != Z_OK) return nullptr;
        in_frame = true;
        rc = Z_OK;
      }
      if (rc != Z_OK) {
        why = broken;
        break;
      }
      static unsigned char sink[65536];
      z.next_in = const_cast<unsigned char *>(png.data() + at + 12);
      z.avail_in = length - 4;
      do {
        z.next_out = sink;
        z.avail_out = sizeof sink;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR) {  // no progress without more input
          rc = Z_OK;
          break;
        }
      } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    }
    at += std::size_t(length) + 12;
  }
  if (in_frame) {
    if (why == nullptr && rc != Z_STREAM_END) why = broken;
    inflateEnd(&z);
  }
  return why;
}

}  // namespace

// What one run gave.
struct outcome {
  bool salvage;  // the options asked for --salvage
  std::uint32_t status;
  std::string out, err;
  std::vector<unsigned char> copy;
};

// Closes a memory stream (which sets its buffer and size) and takes the text.
std::string text_of(std::FILE *f, char **buffer, std::size_t *size) {
  std::fclose(f);
  std::string s(*buffer, *size);
  std::free(*buffer);
  return s;
}

outcome run_once(const option_set &options, const char *out, unsigned int reference) {
  harness::restart_scrub();
  std::remove(harness::out_path());
  char *out_buffer = nullptr, *err_buffer = nullptr;
  std::size_t out_size = 0, err_size = 0;
  std::FILE *out_stream = open_memstream(&out_buffer, &out_size);
  std::FILE *err_stream = open_memstream(&err_buffer, &err_size);
  if (out_stream == nullptr || err_stream == nullptr) fail(options.name, "open_memstream failed");
  std::FILE *saved_out = stdout, *saved_err = stderr;
  stdout = out_stream;
  stderr = err_stream;

  struct global global;
  global_init(&global);
  harness::small_bounds(&global);
  harness::apply_options(&global, options.words);
  global.reference = reference;
  outcome o;
  o.salvage = global.salvage != 0;
  o.status = std::uint32_t(one_file(&global, harness::in_path(), out));
  global_end(&global);

  stdout = saved_out;
  stderr = saved_err;
  o.out = text_of(out_stream, &out_buffer, &out_size);
  o.err = text_of(err_stream, &err_buffer, &err_size);
  if (out != nullptr) o.copy = harness::file_bytes(out);
  return o;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  harness::init("fuzz_chunkcure");
  png_mutator::control_bytes = 1;
  return 0;
}

// True when the options ask for a copy other than the input: a smaller
// window, other IDAT sizes, fewer chunks than those with a bad CRC.
bool asks_for_changes(const option_set &options) {
  struct global global;
  global_init(&global);
  harness::apply_options(&global, options.words);
  const bool changes = global.optimize || global.idat_max != 0 || global.skip > SKIP_BAD_CRC;
  global_end(&global);
  return changes;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t input_size) {
  if (input_size < 1) return 0;
  control_byte = input[0];
  const option_set &options = option_sets[(input[0] & 0x7f) % SETS];
  const bool with_output = (input[0] & 0x80) != 0;
  const std::uint8_t *data = input + 1;
  const std::size_t size = input_size - 1;
  harness::write_input(data, size);

  const char *out = with_output ? harness::out_path() : nullptr;
  outcome fast = run_once(options, out, 0);
  outcome reference = run_once(options, out, 1);
  if (fast.status != reference.status) fail(options.name, "the exit status differs from the reference path's");
  if (fast.out != reference.out) fail(options.name, "standard output differs from the reference path's");
  if (fast.err != reference.err) fail(options.name, "standard error differs from the reference path's");
  if (fast.copy != reference.copy) fail(options.name, "the written copy differs from the reference path's");
  const bool salvaged = (fast.status & SALVAGED) != 0;
  if (salvaged && (!with_output || !fast.salvage || (fast.status & WRITE_ERROR) != 0))
    fail(options.name, "a copy was salvaged without --salvage or a copy, or despite a write error");
  if (!with_output) return 0;
  // A check finds the same whether or not it writes a copy.
  const outcome plain = run_once(options, nullptr, 0);
  if (((fast.status ^ plain.status) & ~(WRITE_ERROR | SALVAGED)) != 0)
    fail(options.name, "a check with a copy has other status bits than a plain check");

  // The copy is only whole when the file was read to its end and
  // nothing went wrong on the way out, or when it was salvaged.
  const bool read_whole = (fast.status & (UNREADABLE | WRITE_ERROR | UNEXPECTED_ERROR)) == 0;
  if (!read_whole && !salvaged) return 0;
  // A copy differs from its input only where a bit below 0x10 says why,
  // or where the options asked for it.
  if (read_whole && (fast.status & 0x0f) == 0 && !asks_for_changes(options) &&
      (fast.copy.size() != size || !std::equal(fast.copy.begin(), fast.copy.end(), data)))
    fail(options.name, "the copy differs from the input and no status bit says why");
  // A salvaged copy has the input's image header: its size and layout.
  // Only a header stored whole is compared: a text-mode transfer or a
  // flipped bit in it is repaired first.
  if (salvaged && harness::header_whole(data, size) &&
      (fast.copy.size() < 29 || !std::equal(fast.copy.begin() + 16, fast.copy.begin() + 29, data + 16)))
    fail(options.name, "the salvaged copy has another image header");
  if (const char *why = harness::decode(fast.copy)) {
    std::string what = "the written copy does not decode: ";
    what += why;
    fail(options.name, what.c_str());
  }
  if (read_whole && !salvaged)
    if (const char *why = frames_decode(fast.copy)) fail(options.name, why);
  return 0;
}
