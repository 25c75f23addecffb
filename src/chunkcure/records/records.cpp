// SPDX-License-Identifier: MIT
// The records' set-up and release: the global record, the chunk record, the
// IDAT length list and its cursor, the IDAT record, and the scrubbing that
// fills every record with pseudo-random bytes.
#include <cstdlib>
#include <cstring>

#include "records/records.h"

namespace chunkcure {

// The run's default for global->ahead_min (a build may set it).
#ifndef CHUNKCURE_AHEAD_MIN
#define CHUNKCURE_AHEAD_MIN AHEAD_MIN
#endif
static constexpr std::uint64_t ahead_min_default = CHUNKCURE_AHEAD_MIN;

static void IDAT_list_end(struct IDAT_list *list);

// ---------------------------------------------------------------------------
// The global record.

void global_init(struct global *global) {
  clear(global);
  global->errors = false;
  global->warnings = false;
  global->quiet = 0;
  global->verbose = 0;
  global->idat_max = 0;
  global->optimize = false;
  global->skip = SKIP_NONE;
  global->salvage = false;
  global->salvage_approximate = false;
  global->salvage_limit = SALVAGE_LIMIT;
  global->text_work_base = TEXT_WORK_BASE;
  global->text_work_per_byte = TEXT_WORK_PER_BYTE;
  global->fill_base = FILL_BASE;
  global->fill_per_byte = FILL_PER_BYTE;
  global->resync_work_base = SALVAGE_WORK_BASE;
  global->resync_work_per_byte = SALVAGE_WORK_PER_BYTE;
  global->salvage_held_limit = SALVAGE_HELD_LIMIT;
  global->one_byte_fed = 0;
  global->reference = false;
  global->status_code = 0;
  IDAT_list_init(&global->idat_cache, global->idat_slots, IDAT_FIRST_CAPACITY);
  global->inputs = nullptr;
  global->input_count = 0;
  global->input_set = nullptr;
  global->jobs = 1;
  global->input_memory_max = INPUT_MEMORY_MAX;
  global->report_stderr = false;
  global->json = nullptr;
  global->ahead = false;
  global->ahead_min = ahead_min_default;
  global->ahead_slots = nullptr;
  global->ahead_runs = 0;
  global->ahead_restarts = 0;
  global->ahead_accepted = 0;
  global->stored = true;
  global->stored_runs = 0;
}

std::uint32_t global_end(struct global *global) {
  IDAT_list_end(&global->idat_cache);
  input_set_free(global->input_set);
  json_capture_end(global);
  std::free(global->inputs);
  std::uint32_t rc = global->status_code;
  clear(global);
  return rc;
}

// ---------------------------------------------------------------------------
// Chunk record: the one chunk, or the whole IDAT stream, being served.

void chunk_init(struct chunk *chunk, struct file *file) {
  clear(chunk);
  chunk->file = file;
  chunk->global = file->global;
  chunk->chunk_data_pos = file->data_pos;
  chunk->data_offset = file->data_offset;
  chunk->chunk_length = file->length;
  chunk->chunk_type = file->type;
  uarb_set(&chunk->uncompressed_bytes, 0);
  uarb_set(&chunk->compressed_bytes, 0);
  chunk->patch_mask = 0;
  chunk->patch_offset = 0;
  file->chunk = chunk;
}

void chunk_end(struct chunk **chunk_var) {
  struct chunk *chunk = *chunk_var;
  *chunk_var = nullptr;
  clear(chunk);
}

// ---------------------------------------------------------------------------
// IDAT length list: a chain of blocks, each twice the capacity of the one
// before, kept from file to file and freed at the end of the run.

void IDAT_list_init(struct IDAT_list *list, std::uint32_t *slots, unsigned int capacity) {
  clear(list);
  list->next = nullptr;
  list->capacity = capacity;
  list->count = 0;
  list->lengths = slots;
}

std::size_t IDAT_list_size(struct IDAT_list *list, unsigned int capacity) {
  if (list != nullptr) capacity = list->capacity;
  return std::size_t(capacity) * sizeof(std::uint32_t);
}

static void IDAT_list_end(struct IDAT_list *list) {
  struct IDAT_list *next = list->next;
  clear(list);
  while (next != nullptr) {
    list = next;
    next = list->next;
    clear(list->lengths, IDAT_list_size(list, 0));
    std::free(list->lengths);
    clear(list);
    std::free(list);
  }
}

struct IDAT_list *IDAT_list_extend(struct IDAT_list *tail) {
  struct IDAT_list *next = tail->next;
  if (next != nullptr) return next;  // chained for an earlier file: reused

  unsigned int capacity = tail->capacity * 2;
  if (capacity < tail->capacity) capacity = tail->capacity;
  next = static_cast<struct IDAT_list *>(std::malloc(sizeof *next));
  std::uint32_t *slots =
      static_cast<std::uint32_t *>(std::malloc(IDAT_list_size(nullptr, capacity)));
  if (next == nullptr || slots == nullptr) {
    std::free(next);
    std::free(slots);
    return nullptr;
  }
  IDAT_list_init(next, slots, capacity);
  tail->next = next;
  return next;
}

IDAT_cursor IDAT_first(const struct IDAT *idat) { return {idat->idat_list_start, 0}; }

bool IDAT_next(const struct IDAT *idat, IDAT_cursor *at) {
  if (++at->index < at->block->count) return true;
  if (at->block == idat->idat_list_tail) return false;
  struct IDAT_list *next = at->block->next;
  if (next->count == 0) return false;
  at->block = next;
  at->index = 0;
  return true;
}

// ---------------------------------------------------------------------------
// IDAT record: where serving stands in the file's IDAT stream.

void IDAT_init(struct IDAT *idat, struct file *file) {
  clear(idat);
  idat->file = file;
  idat->global = file->global;
  idat->prefix = file->type == png_fdAT ? SEQUENCE_BYTES : 0;
  file->global->idat_cache.count = 0;
  idat->idat_list_start = idat->idat_list_tail = &file->global->idat_cache;
  idat->prev_valid = false;
  idat->prev_repeats = false;
  idat->repeat_next = false;
  idat->repeat_count = 0;
  idat->repeat = nullptr;
  idat->trial_live = false;
  file->alloc(file, ALLOC_CHUNK);
  file->idat = idat;
}

void IDAT_end(struct IDAT **idat_var) {
  struct IDAT *idat = *idat_var;
  *idat_var = nullptr;
  if (idat->trial_live) (void)inflateEnd(&idat->trial);
  clear(idat);
}

// ---------------------------------------------------------------------------
// Scrubbing: in the builds that hunt for a field used before it is set
// (debug, sanitizer and fuzz builds, CHUNKCURE_SCRUB), records are filled
// with bytes from a shift-register generator that runs for the whole
// process, so that nothing relies on zeroed memory; the others zero them, at
// a small part of the cost, so that a fault of that kind gives the same
// result for every file.

std::uint32_t clear_seed[2] = {0x12345678U, 0x9abcdef0U};

// Each byte is ((s >> 12) ^ (s >> 25)) & 0xff of the state s (the last
// eight bytes), shifted in at the bottom.  The byte after it takes bits 4..11
// and 17..24 of the same state, so two bytes come from one step:
// ((s >> 4) ^ (s >> 17)) & 0xffff, the first in its high byte.
void make_random_bytes(std::uint32_t *seed, void *pv, std::size_t size) {
  std::uint64_t s = (std::uint64_t(seed[1]) << 32) | seed[0];
  unsigned char *bytes = static_cast<unsigned char *>(pv);
  std::size_t i = 0;
  for (; i + 2 <= size; i += 2) {
    const std::uint64_t pair = ((s >> 4) ^ (s >> 17)) & 0xffff;
    s = (s << 16) | pair;
    bytes[i] = static_cast<unsigned char>(pair >> 8);
    bytes[i + 1] = static_cast<unsigned char>(pair);
  }
  if (i < size) {
    unsigned char b = static_cast<unsigned char>(((s >> 12) ^ (s >> 25)) & 0xff);
    s = (s << 8) | b;
    bytes[i] = b;
  }
  seed[0] = std::uint32_t(s);
  seed[1] = std::uint32_t(s >> 32);
}

void clear(void *pv, std::size_t size) {
#ifdef CHUNKCURE_SCRUB
  make_random_bytes(clear_seed, pv, size);
#else
  std::memset(pv, 0, size);
#endif
}

// ---------------------------------------------------------------------------
// The animation record.

void animation_init(struct animation *a) {
  a->actl_seen = false;
  a->frames_stated = 0;
  a->frames_served = 0;
  a->count_fix = false;
  a->fctl_count = 0;
  a->frame_open = false;
  a->frame_known = false;
  a->frame_width = 0;
  a->frame_height = 0;
  a->crc_doubt = false;
  a->serve_next = 0;
  a->serve_stored = 0;
  a->actl_offset = NO_OFFSET;
}

}  // namespace chunkcure
