// SPDX-License-Identifier: MIT
// The public conformance images, read by the tests when their folder
// (PNGSUITE_DIR, ../shared/corpus/pngsuite by default) is beside the
// project.  A test that needs them says it is skipped when it is absent:
//
//   std::vector<testkit::suite_image> images;
//   if (!testkit::conformance_images(&images)) GTEST_SKIP() << testkit::conformance_absent();
#ifndef CHUNKCURE_TESTS_CONFORMANCE_H
#define CHUNKCURE_TESTS_CONFORMANCE_H

#include <string>
#include <vector>

namespace testkit {

struct suite_image {
  std::string name;  // "basn0g01.png"
  std::string path;  // the folder's path and the name
};

// Every PNG file of the conformance folder into *images, sorted by name;
// with `good_only` only those whose names do not start with x (the
// deliberately broken ones).  False, with *images empty, when the folder
// cannot be read.
bool conformance_images(std::vector<suite_image> *images, bool good_only = false);

// What a test without the conformance images says: their folder, skipped.
std::string conformance_absent();

struct example;
// Every file the tests make (samples, fuzz seeds, salvage and benchmark
// images), then the conformance images, named `suite_prefix` and their
// name, when they are there; *conformance says whether they were (when not,
// a line says so).
std::vector<example> every_file(const std::string &suite_prefix, bool *conformance);

}  // namespace testkit

#endif
