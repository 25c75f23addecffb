// libFuzzer target: lencure on one input, in process.
//
// lencure is a program of its own, so its source is compiled into this file
// with its main renamed.  Each input is run with the C library's `stdin` read
// from the input bytes (fmemopen) and `stdout` collected in memory
// (open_memstream); lencure's error reports on `stderr` go to /dev/null.
//
// Checked on every run: the exit status is 0 (memory streams do not fail);
// the output is never longer than the input; and the output is the input,
// possibly cut short, with nothing changed but the length fields of iTXt
// chunks.
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define main lencure_main
#include "lencure.cpp"
#undef main

namespace {

std::FILE *fuzz_report = nullptr;
std::FILE *devnull = nullptr;

[[noreturn]] void fail(const char *what, std::size_t in_size, std::size_t out_size) {
  std::fprintf(fuzz_report, "fuzz_lencure: %s (input %zu bytes, output %zu bytes)\n", what,
               in_size, out_size);
  std::fflush(fuzz_report);
  std::abort();
}

// True when byte `at` may differ between input and output: it lies in the
// length field of a chunk whose type field, in the input, reads "iTXt".
bool in_itxt_length(const std::uint8_t *in, std::size_t size, std::size_t at) {
  for (std::size_t start = at >= 3 ? at - 3 : 0; start <= at; ++start)
    if (start + 8 <= size && std::memcmp(in + start + 4, "iTXt", 4) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_report = stderr;
  devnull = std::fopen("/dev/null", "w");
  if (devnull == nullptr) {
    std::perror("/dev/null");
    std::exit(1);
  }
  stderr = devnull;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // lencure keeps its stream state in globals that its main never resets.
  read_errno = 0;
  write_errno = 0;
  input_ended = false;

  static char empty[1];
  std::FILE *in = fmemopen(size ? (void *)data : empty, size, "r");
  char *out_bytes = nullptr;
  std::size_t out_size = 0;
  std::FILE *out = open_memstream(&out_bytes, &out_size);
  if (in == nullptr || out == nullptr) fail("cannot open the memory streams", size, 0);

  std::FILE *saved_in = stdin, *saved_out = stdout;
  stdin = in;
  stdout = out;
  int status = lencure_main();
  stdin = saved_in;
  stdout = saved_out;
  std::fclose(in);
  std::fclose(out);

  if (status != 0) fail("exit status is not 0", size, out_size);
  if (out_size > size) fail("output is longer than the input", size, out_size);
  const std::uint8_t *o = reinterpret_cast<const std::uint8_t *>(out_bytes);
  for (std::size_t i = 0; i < out_size; ++i)
    if (o[i] != data[i] && !in_itxt_length(data, size, i))
      fail("output differs from the input outside an iTXt length field", size, out_size);
  std::free(out_bytes);
  return 0;
}
