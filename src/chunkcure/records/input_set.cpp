// SPDX-License-Identifier: MIT
// The set of the run's input files, by (device, inode): an output that names
// one of them is refused.  It is made once, at the first output check, so a
// run with n files and outputs stats each input once instead of n times.
// An input that does not exist yet when the set is made may still be made
// by an earlier file's output: those are looked up by name at each check.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "records/records.h"

namespace chunkcure {

struct input_set {
  struct slot {
    dev_t dev;
    ino_t ino;
    bool used;
  } *slots;
  std::size_t mask;  // slots - 1, a power of two less one
  int *missing;      // indexes into global->inputs of names not found
  int missing_count;
};

namespace {

std::size_t slot_of(const struct input_set *set, dev_t dev, ino_t ino) {
  std::uint64_t h = std::uint64_t(dev) * 0x9e3779b97f4a7c15ULL ^ std::uint64_t(ino);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return std::size_t(h) & set->mask;
}

// The slot of (dev, ino), or the free slot where it would go.
struct input_set::slot *find(struct input_set *set, dev_t dev, ino_t ino) {
  for (std::size_t i = slot_of(set, dev, ino);; i = (i + 1) & set->mask) {
    struct input_set::slot *s = &set->slots[i];
    if (!s->used || (s->dev == dev && s->ino == ino)) return s;
  }
}

// Stats every input once; null when memory runs out (the caller then stats
// them one by one).
struct input_set *make_set(const struct global *global) {
  std::size_t size = 16;
  while (size < std::size_t(global->input_count) * 2) size *= 2;
  struct input_set *set = static_cast<struct input_set *>(std::malloc(sizeof *set));
  if (set == nullptr) return nullptr;
  set->slots = static_cast<struct input_set::slot *>(std::calloc(size, sizeof *set->slots));
  set->missing = static_cast<int *>(std::malloc(sizeof(int) * (std::size_t(global->input_count) + 1)));
  set->mask = size - 1;
  set->missing_count = 0;
  if (set->slots == nullptr || set->missing == nullptr) {
    input_set_free(set);
    return nullptr;
  }
  for (int i = 0; i < global->input_count; ++i) {
    struct stat st;
    if (stat(global->inputs[i], &st) != 0) {
      set->missing[set->missing_count++] = i;
      continue;
    }
    struct input_set::slot *s = find(set, st.st_dev, st.st_ino);
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->used = true;
  }
  return set;
}

bool same(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The inputs at `list` (all of them when it is null) stat'ed one by one.
bool in_list(const struct global *global, const int *list, int count, const struct stat &out) {
  for (int k = 0; k < count; ++k) {
    struct stat st;
    const char *name = global->inputs[list != nullptr ? list[k] : k];
    if (stat(name, &st) == 0 && same(st, out)) return true;
  }
  return false;
}

}  // namespace

void input_set_free(struct input_set *set) {
  if (set == nullptr) return;
  std::free(set->slots);
  std::free(set->missing);
  std::free(set);
}

void input_set_make(struct global *global) {
  if (global->input_set == nullptr) global->input_set = make_set(global);
}

bool names_an_input(struct global *global, const char *name) {
  struct stat out;
  if (stat(name, &out) != 0) return false;
  input_set_make(global);
  struct input_set *set = global->input_set;
  if (set == nullptr) return in_list(global, nullptr, global->input_count, out);
  if (find(set, out.st_dev, out.st_ino)->used) return true;
  return in_list(global, set->missing, set->missing_count, out);
}

}  // namespace chunkcure
