// Writes the sample files into the folder named on the command line.
#include <cstdio>

#include "testkit.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s folder\n", argv[0]);
    return 2;
  }
  for (const testkit::example &e : testkit::example_files())
    testkit::write_file(std::string(argv[1]) + "/" + e.name, e.data);
  return 0;
}
