// SPDX-License-Identifier: MIT
#include "conformance.h"

#include "testkit.h"

namespace testkit {

bool conformance_images(std::vector<suite_image> *images, bool good_only) {
  images->clear();
  std::vector<std::string> names;
  if (!png_names(PNGSUITE_DIR, &names)) return false;
  for (const std::string &n : names)
    if (!good_only || n[0] != 'x') images->push_back({n, std::string(PNGSUITE_DIR) + "/" + n});
  return true;
}

std::string conformance_absent() {
  return std::string("conformance images not found at ") + PNGSUITE_DIR + ": skipped";
}

}  // namespace testkit
