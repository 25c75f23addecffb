// SPDX-License-Identifier: MIT
#include "stopkit.h"

#include <csetjmp>
#include <cstring>

namespace stopkit {

// Compares what two runs left, and runs a chunkcure call so that a stop inside it comes back as a
// code.
void expect_same_run(const run_left &a, const run_left &b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  EXPECT_EQ(a.copied, b.copied);
  EXPECT_TRUE(a.copy == b.copy) << "the copies differ";
  EXPECT_EQ(a.left, b.left);
}

int catch_stop(chunkcure::file *file, void (*fn)(chunkcure::file *, void *), void *ctx) {
  // setjmp gives 0 when first called and nonzero when a stop jumps back, so fn is not run a second
  // time.
  if (setjmp(file->jmpbuf) == 0) {
    fn(file, ctx);
    return 0;
  }
  return file->stop_code;
}

void run_check(chunkcure::file *file, void *args) {
  check_args *a = static_cast<check_args *>(args);
  a->result = chunkcure::zlib_check(file, a->offset);
}

std::string word(int errnum) {
  std::string s = std::strerror(errnum);
  for (char &c : s)
    if (c == ' ') c = '_';
  return s;
}

}  // namespace stopkit
