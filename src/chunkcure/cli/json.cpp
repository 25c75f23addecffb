// SPDX-License-Identifier: MIT
// --json: the object of one file, built from its capture (records.h) after
// the read has returned, and printed as one line on the summary lines'
// stream.  Only here do objects with destructors live: nothing of this runs
// inside the frames a stop jumps over.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/json.h"
#include "messages/messages.h"

namespace chunkcure {

namespace {

// The names of the status bits, lowest first (their meanings are the exit
// status's).
const char *const status_names[] = {"zlib",       "crc",   "length",     "end",
                                    "unreadable", "write", "unexpected", "salvaged"};

// The fields of each kind of summary line after its chunk type and reason:
// the reasons named by `reasons` (blank-separated), and their fields.
struct line_format {
  const char *reasons;
  const char *fields[5];
};
const line_format line_formats[] = {
    {"OK CHK TFB OPT", {"comp_level", "file_bits", "ok_bits", "compressed", "uncompressed"}},
    {"SKP", {"comp_level", "file_bits", "zlib_rc", "compressed", "message"}},
    {"ERR", {"status", "code", "read_errno", "write_errno", "message"}},
    {"SLV", {"end", "kept", "rows", "passes", "compressed"}},
    {"RCV", {"kept", "recovered", "filled", "resync_points", "unknown_bytes"}},
};

const char *const gate_names[] = {"always", "errors", "warnings"};

// Reads a number at *at in [text, end); false when the record is cut.
template <typename T>
bool get_number(const char **at, const char *end, T *v) {
  if (std::size_t(end - *at) < sizeof *v) return false;
  std::memcpy(v, *at, sizeof *v);
  *at += sizeof *v;
  return true;
}

std::string type_text(std::uint32_t type) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += char(type_char(type >> shift));
  return s;
}

bool is_number(const std::string &s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A summary line without its file name, as an object: "chunk", "reason",
// its fields by name (numbers as numbers), and "line", its text.
nlohmann::json line_object(const std::string &line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  nlohmann::json o = nlohmann::json::object();
  o["chunk"] = words.size() > 0 ? words[0] : "";
  o["reason"] = words.size() > 1 ? words[1] : "";
  const line_format *format = nullptr;
  for (const line_format &f : line_formats) {
    const std::string reasons = std::string(" ") + f.reasons + " ";
    if (words.size() > 1 && reasons.find(" " + words[1] + " ") != std::string::npos) format = &f;
  }
  nlohmann::json rest = nlohmann::json::array();
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string &w = words[i];
    const std::size_t field = i - 2;
    if (format != nullptr && field < 5) {
      if (std::strcmp(format->fields[field], "status") == 0)
        o["status"] = std::strtoul(w.c_str(), nullptr, 16);
      else if (is_number(w))
        o[format->fields[field]] = std::stoull(w);
      else
        o[format->fields[field]] = w;
    } else {
      rest.push_back(w);
    }
  }
  if (!rest.empty()) o["more"] = rest;
  o["line"] = line;
  return o;
}

nlohmann::json status_object(std::uint32_t status) {
  nlohmann::json names = nlohmann::json::array();
  for (unsigned int bit = 0; bit < 32; ++bit)
    if (status & (std::uint32_t(1) << bit)) {
      if (bit < sizeof status_names / sizeof status_names[0]) {
        names.push_back(status_names[bit]);
      } else {
        char text[24];
        std::snprintf(text, sizeof text, "0x%" PRIx32, std::uint32_t(1) << bit);
        names.push_back(text);
      }
    }
  return names;
}

// A repair from its message: its kind, its input offset, what was wrong
// and what was done, as its row of the repair table says or else as its
// text says them: what was wrong, then, after its last "; " (or, without
// one, its last ": "), what was done.
nlohmann::json repair_object(const nlohmann::json &message, unsigned int kind, std::uint64_t offset) {
  nlohmann::json r = message;
  r.erase("gate");
  const std::string what = message["text"];
  const repair_row *row = kind < REPAIR_KINDS ? &repair_table[kind] : nullptr;
  r["kind"] = row != nullptr ? row->name : "unknown";
  r["offset"] = offset != NO_OFFSET ? nlohmann::json(offset) : nlohmann::json(nullptr);
  std::size_t split = what.rfind("; ");
  if (split == std::string::npos) split = what.rfind(": ");
  if (row != nullptr && row->done != nullptr) {
    r["wrong"] = row->wrong != nullptr ? row->wrong : what;
    r["done"] = row->done;
  } else {
    r["wrong"] = split == std::string::npos ? what : what.substr(0, split);
    r["done"] = split == std::string::npos ? nlohmann::json(nullptr) : nlohmann::json(what.substr(split + 2));
  }
  return r;
}

// The summary lines of the capture, each without its last field, the
// escaped name; the salvage's SLV and RCV fields go into *salvage too.
nlohmann::json lines_array(const struct json_capture *c, const char *escaped, nlohmann::json *salvage) {
  nlohmann::json lines = nlohmann::json::array();
  const std::string text(c->lines_text != nullptr ? c->lines_text : "", c->lines_size);
  const std::string tail = std::string(" ") + escaped;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      line.erase(line.size() - tail.size());
    nlohmann::json l = line_object(line);
    if (l["reason"] == "SLV" || l["reason"] == "RCV") {
      if (salvage->is_null()) *salvage = nlohmann::json::object();
      for (auto &[key, value] : l.items())
        if (key != "chunk" && key != "reason" && key != "line")
          (*salvage)[l["reason"] == "SLV" ? key : "recovery_" + key] = value;
    }
    lines.push_back(l);
  }
  return lines;
}

// Reads the captured message at *at into *m, with its head word and input
// offset; false when the capture ends inside it.
bool next_note(const char **at, const char *end, nlohmann::json *m, std::uint32_t *head,
               std::uint64_t *offset) {
  std::uint32_t type, about_len, text_len;
  if (!get_number(at, end, head) || !get_number(at, end, &type) || !get_number(at, end, offset) ||
      !get_number(at, end, &about_len) || std::size_t(end - *at) < about_len)
    return false;
  const std::string about(*at, about_len);
  *at += about_len;
  if (!get_number(at, end, &text_len) || std::size_t(end - *at) < text_len) return false;
  const std::string what(*at, text_len);
  *at += text_len;
  *m = nlohmann::json::object();
  const unsigned int gate = (*head >> 8) & 0xff;
  (*m)["gate"] = gate < 3 ? gate_names[gate] : "always";
  (*m)["chunk"] = type != 0 ? nlohmann::json(type_text(type)) : nlohmann::json(nullptr);
  if (!about.empty()) (*m)["about"] = about;
  (*m)["text"] = what;
  return true;
}

// The messages and repairs of the capture into o; false when the capture
// ends inside a message.
bool add_notes(const struct json_capture *c, nlohmann::json *o) {
  nlohmann::json messages = nlohmann::json::array();
  nlohmann::json repairs = nlohmann::json::array();
  const char *at = c->notes_text, *end = c->notes_text + c->notes_size;
  bool whole = true;
  while (at != nullptr && at < end) {
    nlohmann::json m;
    std::uint32_t head;
    std::uint64_t offset;
    if (!next_note(&at, end, &m, &head, &offset)) {
      whole = false;
      break;
    }
    const unsigned int kind = head & 0xff;
    if (kind == NOTE_REPAIR || kind == NOTE_REPAIR_UNPRINTED) repairs.push_back(repair_object(m, head >> 16, offset));
    if (kind != NOTE_REPAIR_UNPRINTED) messages.push_back(m);
  }
  (*o)["messages"] = messages;
  (*o)["repairs"] = repairs;
  return whole;
}

// The output's object: its name, whether it was written, and why not.
nlohmann::json output_object(const struct json_capture *c, const char *out_name) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = out_name != nullptr ? nlohmann::json(out_name) : nlohmann::json(nullptr);
  out["written"] = c->out_written;
  if (out_name == nullptr) {
    out["why"] = "no output option";
  } else if (!c->out_written) {
    std::string why = c->out_problem != nullptr ? c->out_problem
                      : c->read_complete        ? "the copy could not be written"
                                                : "the input could not be read to its end";
    if (c->out_errno != 0) why += std::string(": ") + std::strerror(c->out_errno);
    out["why"] = why;
  } else {
    out["why"] = nullptr;
  }
  return out;
}

// The object of one file from its capture.
nlohmann::json file_object(const struct json_capture *c, const char *name, const char *out_name,
                           const char *escaped) {
  nlohmann::json o = nlohmann::json::object();
  o["version"] = JSON_VERSION;
  o["file"] = name;
  o["file_field"] = escaped;
  o["status"] = c->status;
  o["status_names"] = status_object(c->status);
  nlohmann::json salvage = nullptr;
  o["lines"] = lines_array(c, escaped, &salvage);
  const bool whole = add_notes(c, &o);
  o["output"] = output_object(c, out_name);
  o["salvage"] = salvage;
  if (!whole) o["incomplete"] = true;
  return o;
}

}  // namespace

void json_file_end(struct global *global, const char *name, const char *out_name) {
  struct json_capture *c = global->json;
  if (c == nullptr) return;
  const bool whole = json_capture_close(global);
  std::FILE *to = report_stream(global);
  // The name as the summary lines' last field has it.
  char *escaped = nullptr;
  std::size_t escaped_size = 0;
  std::FILE *e = open_memstream(&escaped, &escaped_size);
  if (e != nullptr) {
    emit_name(name, e);
    (void)std::fclose(e);
  }
  try {
    nlohmann::json o = file_object(c, name, out_name, escaped != nullptr ? escaped : "");
    if (!whole) o["incomplete"] = true;
    // Bytes that are not UTF-8 (in a name, say) are replaced, so that the
    // line stays JSON.
    const std::string line = o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(line.c_str(), to);
    std::putc('\n', to);
  } catch (const std::exception &) {
    name_note(name, "out of memory for its JSON object");
    global->status_code |= UNEXPECTED_ERROR;
  }
  std::free(escaped);
}

}  // namespace chunkcure
