// SPDX-License-Identifier: MIT
// Writes sample files into a folder:
//   make_examples FOLDER            the files of examples/
//   make_examples --seeds FOLDER    the fuzzers' seed corpus
//   make_examples --bench FOLDER    the memory benchmark's small and large file
//   make_examples --salvage FOLDER  the salvage measurement's images
//   make_examples --bounds FOLDER   the work bounds' inputs and sound files
//                                   of their size (bench/bounds)
#include <cstdio>
#include <cstring>

#include "testkit.h"
#include "workload.h"

namespace {

std::vector<testkit::example> bounds_files() {
  std::vector<testkit::example> files;
  for (unsigned int chunks : {300u, 3000u}) {
    const workload::text_pair pair = workload::text_mode_chunks(chunks);
    const std::string n = std::to_string(chunks);
    files.push_back({"text-" + n + ".png", pair.damaged, 0});
    files.push_back({"text-" + n + "-sound.png", pair.sound, 0});
  }
  files.push_back({"deep-sound.png", workload::deep_stream(32767, workload::DEEP_SOUND), 0});
  files.push_back({"deep-cut.png", workload::deep_stream(32767, workload::DEEP_CUT), 0});
  files.push_back({"deep-adler.png", workload::deep_stream(32767, workload::DEEP_BAD_ADLER), 0});
  files.push_back({"fill.png", workload::huge_fill(), 0});
  return files;
}

}  // namespace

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
  } else if (argc == 3 && std::strcmp(argv[1], "--bounds") == 0) {
    files = bounds_files();
    folder = argv[2];
  } else if (argc == 3 && std::strcmp(argv[1], "--salvage") == 0) {
    files = testkit::salvage_files();
    folder = argv[2];
  } else {
    std::fprintf(stderr, "usage: %s [--seeds|--bench|--salvage|--bounds] folder\n", argv[0]);
    return 2;
  }
  for (const testkit::example &e : files) testkit::write_file(std::string(folder) + "/" + e.name, e.data);
  return 0;
}
