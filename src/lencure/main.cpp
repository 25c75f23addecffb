// SPDX-License-Identifier: MIT
// lencure [IN [OUT]]: the iTXt length repair filter as a program.  IN and
// OUT default to the standard streams, and "-" names them.
//
// The exit status is a union of bits (the table in the usage text): a file
// that could not be opened, read or written; a refusal; and what the filter
// found.  Every bit but "repaired" comes with a line on standard error.  A
// named OUT is replaced only by a complete copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter.h"
#include "manual/manual.h"
#include "output.h"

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
};

// After the options (manual.h).
const char *const usage_after[] = {
    "",
    "EXIT STATUS",
    "  A union of these bits; 0 when the file was copied and nothing needed",
    "  repair.",
    "    0x01  a file could not be opened, read or written; a named OUT is",
    "          left as it was",
    "    0x02  a bad command line, a terminal as the input or the output, or",
    "          OUT is IN; nothing is done",
    "    0x04  an iTXt chunk's length was corrected",
    "    0x08  the input ends before its IEND chunk (inside a chunk, or after",
    "          its last one); the copy holds what was there",
    "    0x10  the input does not start with a PNG signature, or is empty",
    "    0x20  an iTXt chunk's CRC matches at no length; it was copied as",
    "          stored, and the chunks after it were repaired as usual",
};

// Usage failures, refusals, and failures of the files themselves; the
// filter's findings are the other bits.
constexpr int EXIT_REFUSED = 0x02;
constexpr int EXIT_IO = 0x01;

void print_lines(std::FILE *to, const char *const *lines, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::fputs(lines[i], to);
    std::putc('\n', to);
  }
}

void print_usage(std::FILE *to) {
  print_lines(to, usage_lines, sizeof usage_lines / sizeof usage_lines[0]);
  manual::print_text(manual::lencure_options, to);
  print_lines(to, usage_after, sizeof usage_after / sizeof usage_after[0]);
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

// Opens /dev/null on each of descriptors 0 to 2 that is closed, before
// anything else is opened: a file opened later would take the descriptor,
// and messages would go into the copy.  Without /dev/null nothing is done.
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) std::_Exit(EXIT_IO);
  }
}

// One line for each finding that needs one.
void report_findings(const lencure::filter_result &r, const char *in_name) {
  const char *name = is_stdio(in_name) ? "standard input" : in_name;
  if (r.findings & lencure::FOUND_NOT_PNG) complain(name, "not a PNG file: no PNG signature");
  if (r.findings & lencure::FOUND_CUT) complain(name, "the input ends before its IEND chunk");
  if (r.findings & lencure::FOUND_UNMATCHED) {
    char text[120];
    std::snprintf(text, sizeof text, "iTXt chunk at offset %llu: no length matches its CRC; copied as stored",
                  r.unmatched_at);
    complain(name, text);
  }
}

// The file names of the command line, IN and OUT (null where absent); a
// help or version request, or a bad line, ends the program here.
void parse_arguments(int argc, char **argv, const char *names[2]) {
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
}

// True, with a line saying so, when a standard stream the run would use is
// a terminal.
bool terminal_refused(const char *in_name, const char *out_name) {
  // A PNG file typed at a terminal is never what was meant: the program
  // would sit waiting.
  if (is_stdio(in_name) && isatty(STDIN_FILENO)) {
    complain("standard input is a terminal; name a PNG file or redirect the input", nullptr);
    return true;
  }
  // Binary data on a terminal are never what was meant either.
  if (is_stdio(out_name) && isatty(STDOUT_FILENO)) {
    complain("standard output is a terminal; name an output file or redirect the output", nullptr);
    return true;
  }
  return false;
}

// The input stream, or null, with a line saying why, when it cannot be
// opened or is a folder.
std::FILE *open_input(const char *in_name) {
  std::FILE *in = stdin;
  if (!is_stdio(in_name) && (in = std::fopen(in_name, "rb")) == nullptr) {
    complain(in_name, std::strerror(errno));
    return nullptr;
  }
  struct stat in_st;
  if (fstat(fileno(in), &in_st) == 0 && S_ISDIR(in_st.st_mode)) {
    complain(is_stdio(in_name) ? "standard input" : in_name, std::strerror(EISDIR));
    if (in != stdin) (void)std::fclose(in);
    return nullptr;
  }
  return in;
}

// Filters `in` to OUT (standard output when unnamed; a named one is
// replaced only by a complete copy) and reports; returns the exit status.
int run_filter(std::FILE *in, const char *in_name, const char *out_name) {
  struct lencure::output target;
  std::FILE *out = stdout;
  if (!is_stdio(out_name)) {
    // Replacing the output would lose the input before it is read.
    if (same_file(in, out_name)) {
      complain("output file is the input file", out_name);
      return EXIT_REFUSED;
    }
    if (int err = lencure::output_open(&target, out_name)) {
      complain(out_name, std::strerror(err));
      return EXIT_IO;
    }
    out = target.stream;
  }

  lencure::filter_result r = lencure::filter(in, out);
  const bool sound = r.read_error == 0 && r.write_error == 0;
  if (out != stdout) {
    target.stream = out;
    if (int err = lencure::output_close(&target, sound); err != 0 && r.write_error == 0) r.write_error = err;
  }
  if (in != stdin) (void)std::fclose(in);

  if (r.read_error != 0) complain("read error", std::strerror(r.read_error));
  if (r.write_error != 0) complain("write error", std::strerror(r.write_error));
  if (r.read_error != 0 || r.write_error != 0) return EXIT_IO;
  report_findings(r, in_name);
  return int(r.findings);
}

}  // namespace

int main(int argc, char **argv) {
  open_closed_standard_descriptors();
  const char *names[2] = {nullptr, nullptr};
  parse_arguments(argc, argv, names);
  const char *in_name = names[0], *out_name = names[1];
  if (terminal_refused(in_name, out_name)) return EXIT_REFUSED;
  std::FILE *in = open_input(in_name);
  if (in == nullptr) return EXIT_IO;
  // A closed pipe on the output is reported as a write error rather than
  // ending the program silently.
  std::signal(SIGPIPE, SIG_IGN);
  lencure::install_signal_handlers();
  return run_filter(in, in_name, out_name);
}
