// SPDX-License-Identifier: MIT
// Writes sample files into a folder:
//   make_examples FOLDER            the files of examples/
//   make_examples --seeds FOLDER    the fuzzers' seed corpus
//   make_examples --bench FOLDER    the memory benchmark's small and large file
//   make_examples --salvage FOLDER  the salvage measurement's images
#include <cstdio>
#include <cstring>

#include "testkit.h"

int main(int argc, char **argv) {
  std::vector<testkit::example> files;
  const char *folder = nullptr;
  if (argc == 2 && argv[1][0] != '-') {
    files = testkit::example_files();
    folder = argv[1];
  } else if (argc == 3 && std::strcmp(argv[1], "--seeds") == 0) {
    files = testkit::seed_files();
    folder = argv[2];
  } else if (argc == 3 && std::strcmp(argv[1], "--bench") == 0) {
    files = testkit::bench_files();
    folder = argv[2];
  } else if (argc == 3 && std::strcmp(argv[1], "--salvage") == 0) {
    files = testkit::salvage_files();
    folder = argv[2];
  } else {
    std::fprintf(stderr, "usage: %s [--seeds|--bench|--salvage] folder\n", argv[0]);
    return 2;
  }
  for (const testkit::example &e : files) testkit::write_file(std::string(folder) + "/" + e.name, e.data);
  return 0;
}
