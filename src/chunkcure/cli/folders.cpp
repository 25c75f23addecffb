// SPDX-License-Identifier: MIT
// Folders named with -r: the PNG files below them, and the folders a copy
// below a prefix needs.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cli/options.h"
#include "messages/messages.h"

namespace chunkcure {

static void file_list_init(struct file_list *list) {
  list->names = nullptr;
  list->count = 0;
  list->capacity = 0;
}

static void file_list_end(struct file_list *list) {
  for (std::size_t i = 0; i < list->count; ++i) std::free(list->names[i]);
  std::free(list->names);
  file_list_init(list);
}

namespace {

// Appends "<dir>/<name>" (one '/' between them), or `dir` alone when
// `name` is null; false when memory ran out.
bool push_path(struct file_list *list, const char *dir, const char *name) {
  if (list->count == list->capacity) {
    std::size_t capacity = list->capacity == 0 ? 64 : list->capacity * 2;
    void *grown = std::realloc(list->names, capacity * sizeof(char *));
    if (grown == nullptr) return false;
    list->names = static_cast<char **>(grown);
    list->capacity = capacity;
  }
  std::size_t dlen = std::strlen(dir), nlen = name == nullptr ? 0 : std::strlen(name);
  const bool slash = name == nullptr || (dlen > 0 && dir[dlen - 1] == '/');
  char *path = static_cast<char *>(std::malloc(dlen + nlen + 2));
  if (path == nullptr) return false;
  std::memcpy(path, dir, dlen);
  if (!slash) path[dlen++] = '/';
  std::memcpy(path + dlen, name == nullptr ? "" : name, nlen + 1);
  list->names[list->count++] = path;
  return true;
}

bool png_name(const char *name) {
  std::size_t n = std::strlen(name);
  return n > 4 && strcasecmp(name + n - 4, ".png") == 0;
}

int by_bytes(const void *a, const void *b) {
  return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Adds the PNG files below `dir`.  Each folder is read whole and closed
// before the folders in it are entered, so that the depth of the tree does
// not hold descriptors open.
bool list_folder(struct file_list *list, const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return push_path(list, dir, nullptr);  // its check says why
  struct file_list below;
  file_list_init(&below);
  bool ok = true;
  while (struct dirent *e = readdir(d)) {
    const char *name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!push_path(&below, dir, name)) {
      ok = false;
      break;
    }
    struct stat st;
    char *path = below.names[below.count - 1];
    // Symbolic links are not followed; what cannot be looked at is left.
    if (lstat(path, &st) != 0 || !(S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && png_name(name)))) {
      std::free(path);
      --below.count;
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      // A file: moved to the list at once.
      --below.count;
      if (!push_path(list, path, nullptr)) ok = false;
      std::free(path);
      if (!ok) break;
    }
  }
  (void)closedir(d);
  for (std::size_t i = 0; ok && i < below.count; ++i) ok = list_folder(list, below.names[i]);
  file_list_end(&below);
  return ok;
}

}  // namespace

static bool list_png_files(struct file_list *list, const char *dir) {
  const std::size_t first = list->count;
  if (!list_folder(list, dir)) return false;
  if (list->count > first)  // an empty list may have no array at all
    std::qsort(list->names + first, list->count - first, sizeof(char *), by_bytes);
  return true;
}

namespace {

// A folder named after -r: its argument, and its files in `listed`.
struct folder_entry {
  int at;
  std::size_t first;
  std::size_t count;
};

// The run's listings, made once by folders_list.
struct folder_cache {
  struct file_list listed;
  struct folder_entry *entries;
  std::size_t count;
  std::size_t capacity;
};
struct folder_cache cache = {{nullptr, 0, 0}, nullptr, 0, 0};

bool add_entry(int at, std::size_t first) {
  if (cache.count == cache.capacity) {
    std::size_t capacity = cache.capacity == 0 ? 8 : cache.capacity * 2;
    void *grown = std::realloc(cache.entries, capacity * sizeof *cache.entries);
    if (grown == nullptr) return false;
    cache.entries = static_cast<struct folder_entry *>(grown);
    cache.capacity = capacity;
  }
  cache.entries[cache.count++] = {at, first, cache.listed.count - first};
  return true;
}

}  // namespace

bool folders_list(int argc, char **argv) {
  folders_end();
  struct global scratch;
  struct walk walk;
  global_init(&scratch);
  walk_init(&walk, argc, argv);
  bool ok = true;
  for (arg_kind kind; ok && (kind = next_argument(&scratch, &walk)) != ARG_END && kind != ARG_BAD;) {
    struct stat st;
    if (kind != ARG_FILE || !walk.recursive || std::strcmp(walk.file, "-") == 0 ||
        stat(walk.file, &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    const std::size_t first = cache.listed.count;
    ok = list_png_files(&cache.listed, walk.file) && add_entry(walk.arg_index, first);
  }
  (void)global_end(&scratch);
  return ok;
}

bool folder_files(int at, char *const **names, std::size_t *count) {
  for (std::size_t i = 0; i < cache.count; ++i)
    if (cache.entries[i].at == at) {
      *names = cache.listed.names + cache.entries[i].first;
      *count = cache.entries[i].count;
      return true;
    }
  return false;
}

void folders_end() {
  file_list_end(&cache.listed);
  std::free(cache.entries);
  cache.entries = nullptr;
  cache.count = cache.capacity = 0;
}

bool make_parents(const char *path) {
  char dir[NAME_MAX_FORMED + 1];
  std::size_t n = std::strlen(path);
  if (n > NAME_MAX_FORMED) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(dir, path, n + 1);
  // Each '/' after the first character ends a folder the file needs.
  for (std::size_t i = 1; i < n; ++i) {
    if (dir[i] != '/' || dir[i - 1] == '/') continue;
    dir[i] = '\0';
    errno = 0;
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) return false;
    dir[i] = '/';
  }
  return true;
}

}  // namespace chunkcure
