// SPDX-License-Identifier: MIT
// The capture of one file's report for --json: plain storage owned by the
// global record, which a stop cannot lose (the map is in records.h).
//
// State of the capture:
//   json_capture_init   allocated, nothing captured
//   json_capture_begin  two memory streams open (lines, notes): active
//   json_capture_close  both closed, their bytes kept for the object
//   json_capture_end    everything freed
#include <cstdlib>
#include <cstring>

#include "records/records.h"

namespace chunkcure {

namespace {

// The capture active in this process, for the routes that know no record.
struct json_capture *active = nullptr;

void put32(std::FILE *f, std::uint32_t v) { (void)std::fwrite(&v, sizeof v, 1, f); }
void put64(std::FILE *f, std::uint64_t v) { (void)std::fwrite(&v, sizeof v, 1, f); }

// Closes the streams, if open, and keeps their bytes.
void close_streams(struct json_capture *c) {
  if (c->lines != nullptr) (void)std::fclose(c->lines);
  if (c->notes != nullptr) (void)std::fclose(c->notes);
  c->lines = c->notes = nullptr;
  c->active = false;
  if (active == c) active = nullptr;
}

// Closes the streams and frees their bytes.
void free_streams(struct json_capture *c) {
  close_streams(c);
  std::free(c->lines_text);
  std::free(c->notes_text);
  c->lines_text = c->notes_text = nullptr;
  c->lines_size = c->notes_size = 0;
}

}  // namespace

bool json_capture_init(struct global *global) {
  struct json_capture *c = static_cast<struct json_capture *>(std::calloc(1, sizeof *c));
  if (c == nullptr) return false;
  global->json = c;
  return true;
}

void json_capture_end(struct global *global) {
  if (global->json == nullptr) return;
  free_streams(global->json);
  std::free(global->json);
  global->json = nullptr;
}

void json_capture_begin(struct global *global) {
  struct json_capture *c = global->json;
  if (c == nullptr) return;
  free_streams(c);
  c->lines = open_memstream(&c->lines_text, &c->lines_size);
  c->notes = open_memstream(&c->notes_text, &c->notes_size);
  c->status = 0;
  c->read_complete = false;
  c->out_written = false;
  c->out_problem = nullptr;
  c->out_errno = 0;
  c->active = c->lines != nullptr && c->notes != nullptr;
  if (c->active) active = c;
}

bool json_capture_close(struct global *global) {
  struct json_capture *c = global->json;
  if (c == nullptr) return false;
  const bool whole = c->active && !std::ferror(c->lines) && !std::ferror(c->notes);
  close_streams(c);
  return whole;
}

std::FILE *json_lines(const struct global *global) {
  const struct json_capture *c = global->json;
  return c != nullptr && c->active ? c->lines : nullptr;
}

void json_note(json_note_kind kind, int gate, std::uint32_t type, const char *about,
               const char *text, unsigned int repair, std::uint64_t offset) {
  struct json_capture *c = active;
  if (c == nullptr || !c->active) return;
  put32(c->notes, std::uint32_t(kind) | (std::uint32_t(gate & 0xff) << 8) | ((repair & 0xffU) << 16));
  put32(c->notes, type);
  put64(c->notes, offset);
  const std::size_t about_len = about != nullptr ? std::strlen(about) : 0;
  put32(c->notes, std::uint32_t(about_len));
  if (about_len > 0) (void)std::fwrite(about, 1, about_len, c->notes);
  const std::size_t text_len = std::strlen(text);
  put32(c->notes, std::uint32_t(text_len));
  (void)std::fwrite(text, 1, text_len, c->notes);
}

void json_file_status(const struct global *global, std::uint32_t status, bool read_complete,
                      bool out_written, const char *out_problem, int out_errno) {
  struct json_capture *c = global->json;
  if (c == nullptr || !c->active) return;
  c->status = status;
  c->read_complete = read_complete;
  c->out_written = out_written;
  c->out_problem = out_problem;
  c->out_errno = out_errno;
}

}  // namespace chunkcure
