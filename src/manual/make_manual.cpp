// SPDX-License-Identifier: MIT
// make_manual PROGRAM TEMPLATE PAGE: writes the manual page PAGE from
// TEMPLATE, the line ".\" OPTION TABLE" replaced by PROGRAM's option table
// (chunkcure or lencure).  Run by the build.
#include <cstdio>
#include <cstring>

#include "manual/manual.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fputs("usage: make_manual chunkcure|lencure TEMPLATE PAGE\n", stderr);
    return 2;
  }
  const manual::table *t = std::strcmp(argv[1], "chunkcure") == 0  ? &manual::chunkcure_options
                           : std::strcmp(argv[1], "lencure") == 0 ? &manual::lencure_options
                                                                  : nullptr;
  std::FILE *in = t != nullptr ? std::fopen(argv[2], "r") : nullptr;
  std::FILE *out = in != nullptr ? std::fopen(argv[3], "w") : nullptr;
  if (out == nullptr) {
    std::fprintf(stderr, "make_manual: cannot make %s from %s\n", argv[3], argv[2]);
    return 1;
  }
  char line[4096];
  int tables = 0;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::strcmp(line, ".\\\" OPTION TABLE\n") == 0) {
      manual::print_roff(*t, out);
      ++tables;
    } else {
      std::fputs(line, out);
    }
  }
  const bool ok = !std::ferror(in) && tables == 1;
  std::fclose(in);
  if (std::fclose(out) != 0 || !ok) {
    std::fprintf(stderr, "make_manual: %s: %s\n", argv[3], tables == 1 ? "write failed" : "no single OPTION TABLE line");
    std::remove(argv[3]);
    return 1;
  }
  return 0;
}
