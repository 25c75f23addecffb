// SPDX-License-Identifier: MIT
// The input stream: a small regular file is held whole in memory, any other
// input is a plain stream, and both answer every positioning and read the
// same way, past the end included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "chunkcure.h"
#include "testkit.h"

using namespace chunkcure;

namespace {

// The results of a fixed series of reads and positionings on `in`.
std::vector<long> probe(std::FILE *in) {
  std::vector<long> r;
  auto note = [&](long v) { r.push_back(v); };
  note(getc(in));
  note(std::fseek(in, 50, SEEK_SET));
  note(getc(in));
  std::fpos_t pos;
  note(std::fgetpos(in, &pos));
  unsigned char buf[300];
  note(long(std::fread(buf, 1, 20, in)));
  note(buf[19]);
  note(std::fsetpos(in, &pos));
  note(getc(in));
  note(ftello(in));
  // Past the end: the position is taken, reads there find the end.
  note(std::fseek(in, 1000, SEEK_SET));
  note(ftello(in));
  note(getc(in));
  note(std::feof(in) != 0);
  std::clearerr(in);
  note(std::fseek(in, -10, SEEK_END));
  note(ftello(in));
  note(long(std::fread(buf, 1, sizeof buf, in)));
  note(std::feof(in) != 0);
  errno = 0;
  note(std::fseek(in, -5000, SEEK_CUR));
  note(errno);
  note(std::fseek(in, 12, SEEK_CUR));
  note(ftello(in));
  note(std::fseek(in, 0, SEEK_SET));
  note(long(std::fread(buf, 1, sizeof buf, in)));
  note(std::ferror(in) != 0);
  return r;
}

TEST(Input, HeldWholeAndPlainStreamsAnswerAlike) {
  testkit::temp_dir d;
  testkit::bytes data;
  for (int i = 0; i < 200; ++i) data += char(i * 7 + 3);
  const std::string path = d.write("in.png", data);
  std::vector<long> results[2];
  for (int plain = 0; plain < 2; ++plain) {
    struct global g;
    global_init(&g);
    if (plain) g.input_memory_max = 0;
    struct control c;
    ASSERT_EQ(control_init(&c, &g, path.c_str(), nullptr), 0);
    // Held whole, the stream has no descriptor of its own; the file's is kept.
    EXPECT_EQ(fileno(c.file.in) < 0, plain == 0);
    EXPECT_EQ(c.file.memory.bytes != nullptr, plain == 0);
    struct stat st;
    ASSERT_EQ(fstat(input_fd(&c.file), &st), 0);
    EXPECT_EQ(st.st_size, 200);
    results[plain] = probe(c.file.in);
    EXPECT_EQ(control_end(&c), 0);
    (void)global_end(&g);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0][0], long(std::uint8_t(data[0])));

  // Larger than the bound, a FIFO, or the reference path: a plain stream.
  const std::string fifo = d.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int k = 0; k < 3; ++k) {
    struct global g;
    global_init(&g);
    if (k == 0) g.input_memory_max = 199;
    if (k == 2) g.reference = true;
    struct control c;
    ASSERT_EQ(control_init(&c, &g, k == 1 ? fifo.c_str() : path.c_str(), nullptr), 0);
    EXPECT_GE(fileno(c.file.in), 0) << k;
    EXPECT_EQ(c.file.memory.bytes, nullptr);
    control_end(&c);
    (void)global_end(&g);
  }
}

}  // namespace
