// SPDX-License-Identifier: MIT
// The sample files shipped in examples/ and the repairs they show, and the
// public conformance images when they are present beside the project.
#include <gtest/gtest.h>

#include <algorithm>

#include "conformance.h"
#include "testkit.h"

using testkit::bytes;
using testkit::run;
using testkit::run_result;

namespace {

const std::string prog = CHUNKCURE_BIN;
const std::string examples = EXAMPLES_DIR;

std::vector<unsigned char> pixels(const bytes &png) {
  std::vector<unsigned char> rgba;
  EXPECT_TRUE(testkit::decode_png(png, &rgba));
  return rgba;
}

TEST(Examples, ShippedFilesAreThoseTheGeneratorMakes) {
  for (const testkit::example &e : testkit::example_files()) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(testkit::read_file(examples + "/" + e.name), e.data);
  }
}

TEST(Examples, EveryDamagedFileIsRepairedToTheGoodImage) {
  testkit::temp_dir d;
  const std::vector<unsigned char> good = pixels(testkit::read_file(examples + "/good.png"));
  for (const testkit::example &e : testkit::example_files()) {
    SCOPED_TRACE(e.name);
    std::string out = d.file(e.name);
    run_result r = run(prog, {"-q", "--out=" + out, examples + "/" + e.name});
    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(pixels(testkit::read_file(out)), good);
    for (const testkit::parsed_chunk &c : testkit::parse_chunks(testkit::read_file(out)))
      EXPECT_TRUE(c.crc_ok) << c.type;
  }
}

TEST(Examples, LencureRepairsTheShortItxtLength) {
  const bytes damaged = testkit::read_file(examples + "/itxt-length.png");
  run_result r = run(LENCURE_BIN, {}, damaged);
  EXPECT_EQ(r.status, 4);  // an iTXt length was corrected
  std::vector<testkit::parsed_chunk> chunks = testkit::parse_chunks(r.out);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].type, "iTXt");
  EXPECT_TRUE(chunks[1].crc_ok);
  // Only the length field changed.
  ASSERT_EQ(r.out.size(), damaged.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < damaged.size(); ++i) differ += r.out[i] != damaged[i];
  EXPECT_EQ(differ, 1u);
}

// Every conformance image: the good ones (names not starting with x) are read
// without a complaint and copied byte for byte; the broken ones end with a
// well-formed summary and never crash.
TEST(Conformance, PngSuiteImages) {
  std::vector<testkit::suite_image> images;
  if (!testkit::conformance_images(&images)) GTEST_SKIP() << testkit::conformance_absent();
  ASSERT_FALSE(images.empty());

  testkit::temp_dir d;
  for (const testkit::suite_image &image : images) {
    const std::string &n = image.name;
    SCOPED_TRACE(n);
    std::string in = image.path, out = d.file(n);
    run_result r = run(prog, {"--out=" + out, in});
    for (const std::string &line : testkit::lines(r.out)) {
      std::vector<std::string> f = testkit::fields(line);
      ASSERT_GE(f.size(), 8u) << line;
      EXPECT_EQ(line.substr(line.size() - in.size()), in);
    }
    if (n[0] != 'x') {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(testkit::read_file(out), testkit::read_file(in));
      // Re-chunked, with the smallest windows and every removable chunk
      // dropped, the image still decodes to the same pixels.
      run_result small = run(prog, {"-q", "-o", "--max=97", "--strip=all", "--out=" + out, in});
      EXPECT_EQ(small.status, 0);
      EXPECT_EQ(pixels(testkit::read_file(out)), pixels(testkit::read_file(in)));
      // Their iTXt lengths are right, so the filter copies them unchanged.
      run_result filtered = run(LENCURE_BIN, {}, testkit::read_file(in));
      EXPECT_EQ(filtered.status, 0);
      EXPECT_TRUE(filtered.out == testkit::read_file(in));
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_LT(r.status, 0x40);
    }
  }
}

}  // namespace
