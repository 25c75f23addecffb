// SPDX-License-Identifier: MIT
// lencure [IN [OUT]]: the iTXt length repair filter as a program.  IN and
// OUT default to the standard streams, and "-" names them.
//
// Exit status 0 when the file was copied; 1, with one line on standard error,
// when a file could not be opened, read or written; 2 for a bad command line,
// a terminal as the input, or an output that is the input.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter.h"

namespace {

const char *const usage_lines[] = {
    "Usage: lencure [IN [OUT]]",
    "  Copies the PNG file IN to OUT and corrects the length field of every",
    "  iTXt chunk whose stored length is too short: the new length is the",
    "  smallest one, not below the stored one, at which the chunk's CRC",
    "  matches.  Every other chunk is copied unchanged, and the copy ends",
    "  after IEND.  IN and OUT default to standard input and standard output;",
    "  \"-\" names them.",
    "",
    "OPTIONS",
    "    --help (-h):  print this text on standard output and exit",
    "    --version:    print the program's name and version and exit",
    "    --:           end the options; every later argument is a file name",
    "",
    "EXIT STATUS",
    "    0  the file was copied",
    "    1  a file could not be opened, read or written",
    "    2  a bad command line, a terminal as the input, or OUT is IN",
};

// Usage failures, refusals, and failures of the files themselves.
constexpr int EXIT_REFUSED = 2;
constexpr int EXIT_IO = 1;

void print_usage(std::FILE *to) {
  for (const char *line : usage_lines) {
    std::fputs(line, to);
    std::putc('\n', to);
  }
}

// Prints "lencure: <what>[: <detail>]" on standard error.
void complain(const char *what, const char *detail) {
  if (detail != nullptr)
    std::fprintf(stderr, "lencure: %s: %s\n", what, detail);
  else
    std::fprintf(stderr, "lencure: %s\n", what);
}

[[noreturn]] void usage_error(const char *what, const char *arg) {
  complain(what, arg);
  print_usage(stderr);
  std::exit(EXIT_REFUSED);
}

[[noreturn]] void answer(bool help) {
  if (help)
    print_usage(stdout);
  else
    std::printf("lencure %s\n", CHUNKCURE_VERSION);
  std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : EXIT_IO);
}

bool is_stdio(const char *name) { return name == nullptr || std::strcmp(name, "-") == 0; }

// True when `out_name` is the file open as `in` (through any name or link).
bool same_file(std::FILE *in, const char *out_name) {
  struct stat in_st, out_st;
  if (fstat(fileno(in), &in_st) != 0 || stat(out_name, &out_st) != 0) return false;
  return in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
}

}  // namespace

int main(int argc, char **argv) {
  const char *names[2] = {nullptr, nullptr};
  int named = 0;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!options_ended && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0)
        options_ended = true;
      else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)
        answer(true);
      else if (std::strcmp(arg, "--version") == 0)
        answer(false);
      else
        usage_error("unknown option", arg);
      continue;
    }
    if (named == 2) usage_error("too many file names", arg);
    names[named++] = arg;
  }
  const char *in_name = names[0], *out_name = names[1];

  // A PNG file typed at a terminal is never what was meant: the program
  // would sit waiting.
  if (is_stdio(in_name) && isatty(STDIN_FILENO)) {
    complain("standard input is a terminal; name a PNG file or redirect the input", nullptr);
    return EXIT_REFUSED;
  }

  std::FILE *in = stdin;
  if (!is_stdio(in_name) && (in = std::fopen(in_name, "rb")) == nullptr) {
    complain(in_name, std::strerror(errno));
    return EXIT_IO;
  }
  std::FILE *out = stdout;
  if (!is_stdio(out_name)) {
    // Opening the output would empty the input before it is read.
    if (same_file(in, out_name)) {
      complain("output file is the input file", out_name);
      return EXIT_REFUSED;
    }
    if ((out = std::fopen(out_name, "wb")) == nullptr) {
      complain(out_name, std::strerror(errno));
      return EXIT_IO;
    }
  }

  // A closed pipe on the output is reported as a write error rather than
  // ending the program silently.
  std::signal(SIGPIPE, SIG_IGN);

  lencure::filter_result r = lencure::filter(in, out);

  errno = 0;
  if (out != stdout && std::fclose(out) != 0 && r.write_error == 0)
    r.write_error = errno != 0 ? errno : EIO;
  if (in != stdin) (void)std::fclose(in);

  if (r.read_error != 0) complain("read error", std::strerror(r.read_error));
  if (r.write_error != 0) complain("write error", std::strerror(r.write_error));
  return r.read_error != 0 || r.write_error != 0 ? EXIT_IO : 0;
}
