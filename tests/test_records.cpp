// SPDX-License-Identifier: MIT
// The chunk and IDAT records and the chained blocks of IDAT lengths.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "chunkcure.h"
#include "stopkit.h"
#include "testkit.h"

using namespace chunkcure;

namespace {

using stopkit::catch_stop;

// A global record and one file's control record on a real input file.
class Records : public testing::Test {
 protected:
  void SetUp() override {
    global_init(&g);
    path = tmp.write("in.png", "not read by these tests");
    open_file();
  }
  void TearDown() override {
    if (open) control_end(&c);
    global_end(&g);
  }
  void open_file() {
    ASSERT_EQ(control_init(&c, &g, path.c_str(), nullptr), 0);
    open = true;
  }
  void close_file() {
    control_end(&c);
    open = false;
  }

  testkit::temp_dir tmp;
  std::string path;
  struct global g;
  struct control c;
  bool open = false;
};

struct record_args {
  struct file *f;
  const std::uint32_t *lengths;
  std::size_t n;
  int not_last;  // process_IDAT results that said "more IDAT follows"
};

// Records the IDAT lengths one chunk at a time, each followed by another
// IDAT header.
void record(struct file *, void *p) {
  record_args *a = static_cast<record_args *>(p);
  for (std::size_t i = 0; i < a->n; ++i) {
    a->f->chunk->chunk_length = a->lengths[i];
    a->f->type = png_IDAT;
    if (!process_IDAT(a->f)) ++a->not_last;
  }
}

}  // namespace

TEST_F(Records, ChunkInitCopiesHeaderFieldsAtTheCall) {
  std::fpos_t pos;
  unsigned char *pb = reinterpret_cast<unsigned char *>(&pos);
  for (std::size_t i = 0; i < sizeof pos; ++i) pb[i] = static_cast<unsigned char>(3 + 7 * i);
  c.file.data_pos = pos;
  c.file.length = 77;
  c.file.type = type_code("tEXt");
  c.file.chunk = nullptr;
  c.file.alloc(&c.file, ALLOC_CHUNK);

  ASSERT_EQ(c.file.chunk, &c.chunk);
  EXPECT_EQ(c.chunk.file, &c.file);
  EXPECT_EQ(c.chunk.global, &g);
  EXPECT_EQ(c.chunk.chunk_length, 77u);
  EXPECT_EQ(c.chunk.chunk_type, type_code("tEXt"));
  EXPECT_EQ(c.chunk.uncompressed_bytes.ndigits, 0);
  EXPECT_EQ(c.chunk.compressed_bytes.ndigits, 0);
  EXPECT_EQ(std::memcmp(&c.chunk.chunk_data_pos, &pos, sizeof pos), 0);

  // Later header reads do not reach the record.
  std::memset(&c.file.data_pos, 0xEE, sizeof c.file.data_pos);
  c.file.length = 5;
  c.file.type = png_IEND;
  EXPECT_EQ(c.chunk.chunk_length, 77u);
  EXPECT_EQ(c.chunk.chunk_type, type_code("tEXt"));
  EXPECT_EQ(std::memcmp(&c.chunk.chunk_data_pos, &pos, sizeof pos), 0);
}

TEST_F(Records, ChunkEndNullsTheFieldAndScrubsTheRecord) {
  c.file.chunk = nullptr;
  c.file.type = png_IHDR;
  c.file.length = 13;
  c.file.alloc(&c.file, ALLOC_CHUNK);
  ASSERT_EQ(c.file.chunk, &c.chunk);

  // The scrub is the generator's next bytes over the whole record (zeros
  // in builds that do not scrub).
  std::uint32_t seed[2] = {clear_seed[0], clear_seed[1]};
  unsigned char expect[sizeof(struct chunk)];
#ifdef CHUNKCURE_SCRUB
  make_random_bytes(seed, expect, sizeof expect);
#else
  std::memset(expect, 0, sizeof expect);
#endif

  leave_chunk(&c.file);
  EXPECT_EQ(c.file.chunk, nullptr);
  EXPECT_EQ(std::memcmp(&c.chunk, expect, sizeof expect), 0);
  EXPECT_EQ(clear_seed[0], seed[0]);
  EXPECT_EQ(clear_seed[1], seed[1]);
}

TEST_F(Records, IdatInitAndEndLinkBothRecordsThenReleaseThem) {
  EXPECT_EQ(g.idat_cache.next, nullptr);
  EXPECT_EQ(g.idat_cache.capacity, 16u);
  g.idat_cache.count = 9;  // left over from an earlier file
  c.file.chunk = nullptr;
  c.file.idat = nullptr;
  c.file.type = png_IDAT;
  c.file.length = 4321;
  c.file.state = STATE_CHUNKS;
  c.file.alloc(&c.file, ALLOC_IDAT);

  ASSERT_EQ(c.file.idat, &c.idat);
  ASSERT_EQ(c.file.chunk, &c.chunk);
  EXPECT_EQ(c.idat.file, &c.file);
  EXPECT_EQ(c.idat.global, &g);
  EXPECT_EQ(c.idat.idat_list_start, &g.idat_cache);
  EXPECT_EQ(c.idat.idat_list_tail, &g.idat_cache);
  EXPECT_EQ(g.idat_cache.count, 0u);
  EXPECT_EQ(c.chunk.chunk_type, png_IDAT);
  EXPECT_EQ(c.chunk.chunk_length, 4321u);

  c.file.state = STATE_IDAT;
  leave_idat(&c.file);
  EXPECT_EQ(c.file.idat, nullptr);
  EXPECT_EQ(c.file.chunk, nullptr);
  EXPECT_EQ(c.file.state, STATE_CHUNKS);
}

TEST_F(Records, IdatListChainGrowsByDoublingAndIsReusedByLaterFiles) {
  std::vector<std::uint32_t> lengths;
  for (std::uint32_t i = 0; i < 49; ++i) lengths.push_back(1000 + 3 * i);

  // Each "file" records n lengths into the shared chain.
  auto one_file = [&](std::size_t n) {
    c.file.chunk = nullptr;
    c.file.idat = nullptr;
    c.file.type = png_IDAT;
    c.file.length = lengths[0];
    c.file.state = STATE_CHUNKS;
    c.file.alloc(&c.file, ALLOC_IDAT);
    record_args a = {&c.file, lengths.data(), n, 0};
    EXPECT_EQ(catch_stop(&c.file, record, &a), 0);
    EXPECT_EQ(a.not_last, static_cast<int>(n));
  };
  // The lengths in chain order from the first block to the file's tail.
  auto recorded = [&]() {
    std::vector<std::uint32_t> got;
    for (IDAT_list *b = c.idat.idat_list_start;; b = b->next) {
      for (unsigned i = 0; i < b->count; ++i) got.push_back(b->lengths[i]);
      if (b == c.idat.idat_list_tail || b->next == nullptr) break;
    }
    return got;
  };

  one_file(17);
  IDAT_list *second = g.idat_cache.next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->capacity, 32u);
  EXPECT_EQ(second->next, nullptr);
  EXPECT_EQ(g.idat_cache.count, 16u);
  EXPECT_EQ(second->count, 1u);
  EXPECT_EQ(c.idat.idat_list_tail, second);
  EXPECT_EQ(recorded(), std::vector<std::uint32_t>(lengths.begin(), lengths.begin() + 17));
  leave_idat(&c.file);
  close_file();

  open_file();
  one_file(20);
  EXPECT_EQ(g.idat_cache.next, second) << "the chained block is reused";
  EXPECT_EQ(second->capacity, 32u);
  EXPECT_EQ(second->count, 4u);
  EXPECT_EQ(second->next, nullptr);
  EXPECT_EQ(recorded(), std::vector<std::uint32_t>(lengths.begin(), lengths.begin() + 20));
  leave_idat(&c.file);
  close_file();

  open_file();
  one_file(49);
  EXPECT_EQ(g.idat_cache.next, second);
  IDAT_list *third = second->next;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->capacity, 64u);
  EXPECT_EQ(third->count, 1u);
  EXPECT_EQ(third->next, nullptr);
  EXPECT_EQ(second->count, 32u);
  EXPECT_EQ(c.idat.idat_list_tail, third);
  EXPECT_EQ(recorded(), lengths);
  leave_idat(&c.file);

  // A short file afterwards uses the first block only.
  close_file();
  open_file();
  one_file(3);
  EXPECT_EQ(c.idat.idat_list_tail, &g.idat_cache);
  EXPECT_EQ(g.idat_cache.count, 3u);
  EXPECT_EQ(recorded(), std::vector<std::uint32_t>(lengths.begin(), lengths.begin() + 3));
  leave_idat(&c.file);
  // TearDown's global_end frees the chain (the leak checker sees the rest).
}

TEST(IdatList, ExtendReturnsAnExistingNextBlockUnchanged) {
  for (unsigned capacity : {16u, 0x80000000u, 0xFFFFFFFFu}) {
    struct IDAT_list next;
    next.next = nullptr;
    next.capacity = 32;
    next.count = 7;
    struct IDAT_list tail;
    tail.next = &next;
    tail.capacity = capacity;
    tail.count = capacity;
    EXPECT_EQ(IDAT_list_extend(&tail), &next) << capacity;
    EXPECT_EQ(tail.capacity, capacity);
    EXPECT_EQ(tail.next, &next);
    EXPECT_EQ(next.capacity, 32u);
    EXPECT_EQ(next.count, 7u) << "the caller resets the count";
  }
}

TEST(IdatList, ExtendChainsADoubledBlock) {
  struct global g;
  global_init(&g);
  IDAT_list *second = IDAT_list_extend(&g.idat_cache);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(g.idat_cache.next, second);
  EXPECT_EQ(second->capacity, 32u);
  EXPECT_EQ(second->next, nullptr);
  EXPECT_EQ(IDAT_list_extend(&g.idat_cache), second);
  IDAT_list *third = IDAT_list_extend(second);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->capacity, 64u);
  EXPECT_EQ(second->next, third);
  // Every slot of the new block is usable.
  for (unsigned i = 0; i < third->capacity; ++i) third->lengths[i] = i;
  global_end(&g);
}

TEST(IdatList, SizeIsTheSlotsWithoutOverflow) {
  EXPECT_EQ(IDAT_list_size(nullptr, 16), 16 * sizeof(std::uint32_t));
  EXPECT_EQ(IDAT_list_size(nullptr, 64), 64 * sizeof(std::uint32_t));
  EXPECT_EQ(IDAT_list_size(nullptr, 0x80000000u), std::size_t{0x80000000u} * 4);
  EXPECT_EQ(IDAT_list_size(nullptr, 0xFFFFFFFFu), std::size_t{0xFFFFFFFFu} * 4);
  // A given block's own capacity wins over the argument.
  struct IDAT_list block;
  block.next = nullptr;
  block.capacity = 32;
  block.count = 0;
  EXPECT_EQ(IDAT_list_size(&block, 999), 32 * sizeof(std::uint32_t));
  block.capacity = 0x80000000u;
  EXPECT_EQ(IDAT_list_size(&block, 16), std::size_t{0x80000000u} * 4);
}

// The cursor visits every recorded length in order across blocks and stops
// at the tail block's count, whatever later blocks still hold from an
// earlier file; an empty block after a full one ends the list as well.
TEST(IdatList, CursorWalksTheChainUpToTheTailsCount) {
  std::uint32_t first_slots[2] = {1, 2}, second_slots[3] = {3, 4, 99}, third_slots[1] = {98};
  IDAT_list first, second, third;
  IDAT_list_init(&first, first_slots, 2);
  IDAT_list_init(&second, second_slots, 3);
  IDAT_list_init(&third, third_slots, 1);
  first.next = &second;
  second.next = &third;
  first.count = 2;
  second.count = 2;
  third.count = 1;  // left over: beyond the tail
  struct IDAT idat;
  idat.idat_list_start = &first;
  idat.idat_list_tail = &second;

  std::vector<std::uint32_t> seen;
  IDAT_cursor at = IDAT_first(&idat);
  do seen.push_back(IDAT_at(at));
  while (IDAT_next(&idat, &at));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3, 4}));

  second.count = 0;
  idat.idat_list_tail = &third;
  at = IDAT_first(&idat);
  ASSERT_TRUE(IDAT_next(&idat, &at));
  EXPECT_FALSE(IDAT_next(&idat, &at)) << "an empty block ends the list";
}
