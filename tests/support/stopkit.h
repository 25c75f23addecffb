// SPDX-License-Identifier: MIT
// Helpers for tests that call chunkcure's functions directly: catching a
// stop, and capturing what the C library's streams received.
#ifndef STOPKIT_H
#define STOPKIT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "chunkcure.h"

namespace stopkit {

// What one file checked in this process left: its status, lines, the copy
// and the names in the copy's folder.
struct run_left {
  int status;
  std::string out, err;
  bool copied;
  std::string copy;
  std::vector<std::string> left;
};
// Expects two runs of the same file to have left the same.
void expect_same_run(const run_left &a, const run_left &b);

// Runs fn(file, ctx) with the file's jump point set: 0 when fn returned, else
// the code the stop jumped back with.  Nothing with a destructor may live in
// the frames between the jump point and the stop.
int catch_stop(chunkcure::file *file, void (*fn)(chunkcure::file *, void *), void *ctx);

// A zlib check of the current chunk at `offset`, to run under catch_stop:
// `result` receives what zlib_check returned.
struct check_args {
  std::uint32_t offset;
  int result;
};
void run_check(chunkcure::file *file, void *args);

// What standard output (or error) received while fn ran.
template <typename F>
std::string stdout_of(F fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

template <typename F>
std::string stderr_of(F fn) {
  testing::internal::CaptureStderr();
  fn();
  std::fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

// A system error text as the summary lines show it (blanks as underscores).
std::string word(int errnum);

}  // namespace stopkit

#endif
