// SPDX-License-Identifier: MIT
#include "conformance.h"

#include <cstdio>

#include "testkit.h"

namespace testkit {

// Lists the conformance PNG files and joins them to the generated ones, with a missing folder
// reported as false and not as an exception. every_file calls conformance_images, loads the images
// it lists and, without the folder, returns just the generated files.
bool conformance_images(std::vector<suite_image> *images, bool good_only) {
  images->clear();
  std::vector<std::string> names;
  if (!png_names(PNGSUITE_DIR, &names)) return false;
  // png_names keeps only names longer than ".png", so n[0] is a real character here.
  for (const std::string &n : names)
    if (!good_only || n[0] != 'x') images->push_back({n, std::string(PNGSUITE_DIR) + "/" + n});
  return true;
}

std::string conformance_absent() {
  return std::string("conformance images not found at ") + PNGSUITE_DIR + ": skipped";
}

std::vector<example> every_file(const std::string &suite_prefix, bool *conformance) {
  std::vector<example> files = example_files();
  for (auto *more : {&seed_files, &salvage_files, &bench_files})
    for (example &e : more()) files.push_back(e);
  std::vector<suite_image> suite;
  *conformance = conformance_images(&suite);
  if (!*conformance) std::printf("%s (only the generated files are checked)\n", conformance_absent().c_str());
  for (const suite_image &image : suite) files.push_back({suite_prefix + image.name, read_file(image.path), 0});
  return files;
}

}  // namespace testkit
