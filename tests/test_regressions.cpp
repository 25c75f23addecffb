// SPDX-License-Identifier: MIT
// The inputs kept in tests/regressions/, each of which once crashed, hung or
// leaked (its README says what each caught), through both built programs.
// The sanitized build runs the sanitized programs, so a fault that comes back
// shows as a sanitizer report and a failed exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "testkit.h"

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::temp_dir;

namespace {

const std::string chunkcure = CHUNKCURE_BIN;
const std::string lencure = LENCURE_BIN;
const std::string folder = std::string(SOURCE_DIR) + "/tests/regressions";

struct kept_input {
  const char *name;
  int status;          // chunkcure's exit status, with or without an output
  int salvage_status;  // with --salvage and an output
  int lencure_status;  // lencure's: most end before their IEND (0x08), two
                       // have no PNG signature (0x10)
};
const kept_input kept[] = {
    {"huge-length.png", 0x18, 0x98, 0x08},
    {"length-beyond-png.png", 0x18, 0x98, 0x08},
    {"lencure-wrapping-length.png", 0x10, 0x10, 0x08},
    {"lencure-huge-itxt.png", 0x18, 0x98, 0x08},
    {"salvage-repaired-header.png", 0x17, 0x97, 0x18},
    {"text-mode-many-choices.png", 0x10, 0x10, 0x18},
    {"salvage-huge-fill.png", 0x10, 0x10, 0x00},
};

// What an output is worth after a run that ended with `status`: none for a
// file that could not be read and was not salvaged, else a copy libpng
// decodes in full.
void expect_copy(const std::string &out, int status) {
  if ((status & 0x10) && !(status & 0x80)) {
    EXPECT_FALSE(testkit::file_exists(out)) << "an unreadable input leaves no copy";
  } else {
    std::vector<unsigned char> rgba;
    EXPECT_TRUE(testkit::decode_png(testkit::read_file(out), &rgba));
  }
}

TEST(Regressions, EveryKeptInputIsListedHereAndInItsReadme) {
  std::vector<std::string> names;
  ASSERT_TRUE(testkit::png_names(folder, &names)) << folder;
  std::vector<std::string> listed;
  for (const kept_input &k : kept) listed.push_back(k.name);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(names, listed);
  const bytes readme = testkit::read_file(folder + "/README.md");
  for (const std::string &name : names)
    EXPECT_NE(readme.find("`" + name + "`"), bytes::npos) << name << " has no line in README.md";
}

TEST(Regressions, ChunkcureEndsWithTheKnownStatusAndLeavesNoBrokenCopy) {
  temp_dir d;
  for (const kept_input &k : kept) {
    SCOPED_TRACE(k.name);
    const std::string in = folder + "/" + k.name;
    const bytes before = testkit::read_file(in);
    EXPECT_EQ(run(chunkcure, {"-e", "-w", "-vvv", in}).status, k.status);
    const std::string out = d.file(k.name);
    EXPECT_EQ(run(chunkcure, {"-o", "--max=1", "--out=" + out, in}).status, k.status);
    expect_copy(out, k.status);
    std::remove(out.c_str());
    EXPECT_EQ(run(chunkcure, {"-e", "--salvage", "--out=" + out, in}).status, k.salvage_status);
    expect_copy(out, k.salvage_status);
    EXPECT_EQ(testkit::read_file(in), before);
  }
}

TEST(Regressions, LencureCopiesEveryKeptInputWhole) {
  // None of them has an iTXt length to repair: each copy is its input.
  temp_dir d;
  for (const kept_input &k : kept) {
    SCOPED_TRACE(k.name);
    const std::string in = folder + "/" + k.name, out = d.file(k.name);
    run_result r = run(lencure, {in, out});
    EXPECT_EQ(r.status, k.lencure_status);
    EXPECT_EQ(testkit::read_file(out), testkit::read_file(in));
  }
}

}  // namespace
