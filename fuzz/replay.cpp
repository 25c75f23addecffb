// SPDX-License-Identifier: MIT
// A stand-in for libFuzzer's main: runs a target's LLVMFuzzerTestOneInput
// once on each file named, and on every file of each folder named, so that
// a corpus can be replayed under any compiler (make coverage).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

// What libFuzzer provides, for the targets that use it: an initialization
// that a target may leave out, and the mutation its mutator calls (never
// called while replaying).
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *, char ***) { return 0; }
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(std::uint8_t *, std::size_t size, std::size_t) {
  return size;
}

namespace {

// Runs the target on one file; false when it cannot be read.
bool replay_file(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<std::uint8_t> data;
  std::uint8_t block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) data.insert(data.end(), block, block + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  if (ok) LLVMFuzzerTestOneInput(data.data(), data.size());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  std::FILE *log = fdopen(2, "w");  // the target may point stderr elsewhere
  unsigned long runs = 0;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
      DIR *dir = opendir(argv[i]);
      if (dir == nullptr) continue;
      while (const dirent *e = readdir(dir)) {
        const std::string name = std::string(argv[i]) + "/" + e->d_name;
        if (e->d_name[0] != '.' && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          if (replay_file(name)) ++runs;
        }
      }
      closedir(dir);
    } else if (replay_file(argv[i])) {
      ++runs;
    } else {
      std::fprintf(log, "%s: cannot read %s\n", argv[0], argv[i]);
      status = 1;
    }
  }
  std::fprintf(log, "%s: %lu inputs replayed\n", argv[0], runs);
  return status;
}
