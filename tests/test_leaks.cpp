// SPDX-License-Identifier: MIT
// A run over many files, good and damaged, leaves nothing allocated behind
// and touches no memory it should not.  The sanitized build checks this with
// LeakSanitizer on every test; the plain build runs this one under valgrind.
#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit.h"

using testkit::bytes;

namespace {

const char *const valgrind = "/usr/bin/valgrind";

TEST(Leaks, ManyFilesUnderValgrind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitized build: LeakSanitizer checks every run instead";
#else
  if (access(valgrind, X_OK) != 0) GTEST_SKIP() << "valgrind not installed: skipped";
  testkit::temp_dir d;
  const bytes rows = testkit::grey_rows(30, 30);
  const bytes stream = testkit::deflate(rows);
  std::vector<std::string> args = {"--leak-check=full", "--show-leak-kinds=all",
                                   "--errors-for-leak-kinds=all", "--error-exitcode=99",
                                   "--quiet", CHUNKCURE_BIN, "-q", "-q", "--suffix=.out"};
  int n = 0;
  auto add = [&](const bytes &file) {
    args.push_back(d.write("f" + std::to_string(n++) + ".png", file));
  };
  for (std::size_t chunks : {1u, 17u, 49u, 140u, 17u}) {
    std::vector<std::size_t> lengths(chunks, stream.size() / (chunks + 1));
    const bytes good = testkit::signature() + testkit::ihdr(30, 30, 8, 0) +
                       testkit::idat_chunks(stream, lengths) + testkit::iend();
    add(good);
    add(good.substr(0, good.size() / 2));  // stopped in the IDAT list
  }
  for (const testkit::example &e : testkit::example_files()) add(e.data);
  for (const testkit::example &e : testkit::seed_files()) add(e.data);
  add(bytes());
  testkit::run_result r = testkit::run(valgrind, args);
  EXPECT_NE(r.status, 99) << r.err;
  EXPECT_EQ(r.err, "");

  // Salvaging the damaged ones: the reader and writer of each salvage, and
  // the files whose salvage ends before a copy is started.
  args.insert(args.begin() + 8, "--salvage");
  r = testkit::run(valgrind, args);
  EXPECT_NE(r.status, 99) << r.err;
  EXPECT_NE(r.status & 0x80, 0);
  EXPECT_EQ(r.err, "");
#endif
}

}  // namespace
