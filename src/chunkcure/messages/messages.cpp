// SPDX-License-Identifier: MIT
// Diagnostics: error codes, the message gates and routes, stop and the ERR
// line, and the printing of names and chunk types.
#include <cctype>
#include <cinttypes>
#include <cerrno>
#include <cstring>

#include "messages/messages.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// Error codes.

namespace {

// Turns error codes, notes and repairs into lines for people and records for json_note. Message
// helpers first run the file's settle hook, if set, then record the note whatever its gate, and
// only then let the gate decide whether standard error shows it. A fatal fault ends in stop, which
// logs the reason, writes the ERR line, marks the file UNREADABLE and jumps to file->jmpbuf, so
// the code after a stop does not run. Names and system texts pass through the escaping writers at
// the end, which keep each message on one line.
struct code_row {
  const char *text;    // in the ERR line
  const char *reason;  // on standard error
};

// Indexed by error code; row 0 stands for every code outside 1..7.
const code_row code_table[] = {
    {"INVALID", "INVALID (internal error):"},
    {"warning", "libpng warning:"},
    {"libpng", "libpng error:"},
    {"zlib", "zlib error:"},
    {"invalid", "invalid"},
    {"read", "read failure:"},
    {"write", "write error"},
    {"unexpected", "unexpected error:"},
};

// The bounds check comes before the indexing, so a code such as 9 gets row 0 instead of reading
// past the table.
const code_row &code_entry(int code) {
  if (code < WARNING_CODE || code > UNEXPECTED_CODE) return code_table[0];
  return code_table[code];
}

// The errno value a message of this code shows, 0 for none.
int code_errno(const struct file *file, int code) {
  switch (code) {
    case READ_CODE:
      return file->read_errno;
    case WRITE_CODE:
      return file->write_errno;
    // Either stream may be behind an unexpected fault; the input's errno wins when both are set.
    case UNEXPECTED_CODE:
      return file->read_errno != 0 ? file->read_errno : file->write_errno;
    default:
      return 0;
  }
}

}  // namespace

const char *strcode(int code) { return code_entry(code).text; }

// A stream from json_lines takes precedence over report_stderr; without one, the report goes to
// stderr or stdout as that flag says.
std::FILE *report_stream(const struct global *global) {
  if (std::FILE *captured = json_lines(global)) return captured;
  return global->report_stderr ? stderr : stdout;
}

// ---------------------------------------------------------------------------
// Message routes (the map is in the header).

bool gate_open(const struct global *global, message_gate gate) {
  switch (gate) {
    case GATE_ERRORS:
      return global->errors;
    case GATE_WARNINGS:
      return global->warnings;
    case GATE_ALWAYS:
      break;
  }
  return true;
}

namespace {

// "<file>: <reason> <what>", with the text of the code's errno when it has
// one, when the gate is open.
void reason_line(struct file *file, message_gate gate, int code, const char *what) {
  // The hook runs before anything is recorded or printed, because it may put out earlier lines of
  // its own or not return at all.
  if (file->settle != nullptr) file->settle(file);
  const char *reason = code_entry(code).reason;
  int err = code_errno(file, code);
  // The record and the printed line share this buffer, so both are cut at 511 characters.
  char text[512];
  if (err != 0)
    std::snprintf(text, sizeof text, "%s %s [%s]", reason, what, std::strerror(err));
  else
    std::snprintf(text, sizeof text, "%s %s", reason, what);
  // Recorded ahead of the gate test, with the gate passed along, so a message hidden from standard
  // error still reaches json_note.
  json_note(NOTE_MESSAGE, gate, current_type(file, code), nullptr, text);
  if (!gate_open(file->global, gate)) return;
  emit_name(file->file_name, stderr);
  std::fprintf(stderr, ": %s\n", text);
}

// Records "<text><more><rest>" about `name` (null: the file itself).
void name_line(const char *name, message_gate gate, const char *text, const char *more,
               const char *rest) {
  // Only the recorded text is limited, to 767 characters; print_name_line writes the pieces
  // straight to the stream, uncut.
  char line[768];
  std::snprintf(line, sizeof line, "%s%s%s", text, more, rest);
  json_note(NOTE_MESSAGE, gate, 0, name, line);
}

// "<name>: <text><more><rest>", the name escaped.
void print_name_line(const char *name, const char *text, const char *more, const char *rest) {
  emit_name(name, stderr);
  std::fprintf(stderr, ": %s%s%s\n", text, more, rest);
}

// "<file>: <type>: <what>" when the gate is open.
void print_type_line(struct file *file, message_gate gate, std::uint32_t type, const char *what) {
  if (!gate_open(file->global, gate)) return;
  emit_name(file->file_name, stderr);
  type_sep(stderr);
  type_name(type, stderr);
  type_sep(stderr);
  std::fputs(what, stderr);
  std::putc('\n', stderr);
}

void type_line(struct file *file, message_gate gate, std::uint32_t type, const char *what) {
  if (file->settle != nullptr) file->settle(file);
  json_note(NOTE_MESSAGE, gate, type, nullptr, what);
  print_type_line(file, gate, type, what);
}

}  // namespace

// Reports and returns: unlike stop, it writes no ERR line, sets no status bit and leaves the
// caller to go on.
void emit_error(struct file *file, int code, const char *what) {
  reason_line(file, GATE_ALWAYS, code, what);
}
void log_error(struct file *file, int code, const char *what) {
  reason_line(file, GATE_ERRORS, code, what);
}
// WARNING_CODE has no errno in code_errno, so a warning never carries a bracketed system text,
// even after a failed read.
void log_warning(struct file *file, const char *what) {
  reason_line(file, GATE_WARNINGS, WARNING_CODE, what);
}
void type_note(struct file *file, std::uint32_t type, const char *what) {
  type_line(file, GATE_ALWAYS, type, what);
}
void type_message(struct file *file, std::uint32_t type, const char *what) {
  type_line(file, GATE_ERRORS, type, what);
}
void chunk_message(struct chunk *chunk, const char *message) {
  type_message(chunk->file, chunk->chunk_type, message);
}
void file_note(struct file *file, message_gate gate, const char *text, const char *more,
               const char *rest) {
  if (file->settle != nullptr) file->settle(file);
  name_line(nullptr, gate, text, more, rest);
  if (gate_open(file->global, gate)) print_name_line(file->file_name, text, more, rest);
}
// Takes no file, so there is no settle hook to run and no gate to ask: the line is always printed.
void name_note(const char *name, const char *text, const char *more, const char *rest) {
  name_line(name, GATE_ALWAYS, text, more, rest);
  print_name_line(name, text, more, rest);
}
// A null or empty name gets the bare system text. The null test must come first, since emit_name
// reads through its pointer.
void errno_note(const char *name, int err) {
  if (name != nullptr && name[0] != '\0') {
    name_note(name, std::strerror(err));
  } else {
    json_note(NOTE_MESSAGE, GATE_ALWAYS, 0, name, std::strerror(err));
    std::fprintf(stderr, "%s\n", std::strerror(err));  // as perror has it
  }
}

// ---------------------------------------------------------------------------
// Repairs (the map is in the header).

constexpr repair_row repair_table[REPAIR_KINDS] = {
    {REPAIR_LENGTH, "length", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_DATA_BIT, "data_bit", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_CRC_BIT, "crc_bit", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_CRC, "crc", PRINT_TYPE, nullptr, "the CRC computed afresh"},
    {REPAIR_CRC_DROPPED, "crc_dropped", PRINT_TYPE, "bad CRC", "dropped"},
    {REPAIR_END_ADDED, "end_added", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_CUT_IN_CRC, "cut_in_crc", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_CUT_CHUNK, "cut_chunk", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_REPEATED_IDAT, "repeated_idat", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_LATE_IDAT, "late_idat", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_AFTER_END, "after_end", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_EXTRA_DATA, "extra_data", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_ZLIB_CHECK, "zlib_check", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_WINDOW, "window", PRINT_NONE, nullptr, nullptr},
    {REPAIR_UNDECODABLE, "undecodable", PRINT_NONE, nullptr, nullptr},
    {REPAIR_STRIPPED, "stripped", PRINT_NONE, nullptr, nullptr},
    {REPAIR_RECHUNKED, "rechunked", PRINT_NONE, nullptr, nullptr},
    {REPAIR_SEQUENCE, "sequence", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_FRAME_COUNT, "frame_count", PRINT_TYPE, nullptr, nullptr},
    {REPAIR_TEXT_MODE, "text_mode", PRINT_FILE, nullptr, nullptr},
};

namespace {
// Also catches a missing row: with the last one gone, index 19 would be zero-filled, and its kind
// 0 would not match 19.
constexpr bool repair_rows_in_order() {
  for (int k = 0; k < REPAIR_KINDS; ++k)
    if (repair_table[k].kind != k) return false;
  return true;
}
}  // namespace
static_assert(repair_rows_in_order(), "one row per repair kind, in the kind's order");

void repair_note(struct file *file, repair_kind kind, std::uint32_t type, std::uint64_t offset,
                 const char *what) {
  if (file->settle != nullptr) file->settle(file);
  // Indexing by kind is sound only because the static_assert above ties each row's position to its
  // kind.
  const repair_row &row = repair_table[kind];
  // Each repair is recorded, including the PRINT_NONE kinds, which are marked as unprinted and
  // write nothing to standard error here.
  json_note(row.print == PRINT_NONE ? NOTE_REPAIR_UNPRINTED : NOTE_REPAIR, GATE_ERRORS, type, nullptr,
            what, kind, offset);
  if (row.print == PRINT_TYPE) print_type_line(file, GATE_ERRORS, type, what);
  if (row.print == PRINT_FILE && gate_open(file->global, GATE_ERRORS))
    print_name_line(file->file_name, what, "", "");
}

// The chunk being served wins over file->type, the last type read. A result of 0 means no chunk
// can be named, which err_line prints as HEAD.
std::uint32_t current_type(struct file *file, int code) {
  if (file->chunk != nullptr) {
    std::uint32_t type = file->chunk->chunk_type;
    // A write_count of 8 means that the length and type have been served but no data byte yet.
    if ((code == WARNING_CODE || code == LIBPNG_CODE) && type == png_IDAT &&
        file->write_count == CHUNK_HEADER_BYTES)
      return 0;  // libpng complained at the very start of the IDAT stream
    return type;
  }
  return file->type;
}

// Writes one line of space-separated fields: type, ERR, status in at least two hex digits, code
// word, read and write errno texts, what, file name. The name comes last because emit_name leaves
// its spaces as they are.
void err_line(struct file *file, int code, const char *what) {
  if (file->settle != nullptr) file->settle(file);
  if (file->global->quiet >= 2) return;
  std::uint32_t type = current_type(file, code);
  std::FILE *out = report_stream(file->global);
  if (type == 0)
    std::fputs("HEAD", out);
  else
    type_name(type, out);
  std::fprintf(out, " ERR %.2" PRIx32 " %s ", file->status_code, strcode(code));
  // Each strerror text is written out before the next call, which may reuse the same buffer. An
  // errno of 0 still gives a text, so the field is not left out.
  emit_string(std::strerror(file->read_errno), out);
  std::putc(' ', out);
  emit_string(std::strerror(file->write_errno), out);
  std::putc(' ', out);
  emit_string(what, out);
  std::putc(' ', out);
  emit_name(file->file_name, out);
  std::putc('\n', out);
}

void stop(struct file *file, int code, const char *what) {
  // A stream served ahead of its analysis: the analysis's lines come first,
  // or the file is read again without it (which does not return here).
  if (file->settle != nullptr) file->settle(file);
  log_error(file, code, what);
  // Comes before UNREADABLE is set, so the status on the ERR line holds just the bits gathered up
  // to the stop.
  err_line(file, code, what);
  file->status_code |= UNREADABLE;
  file->stop_code = code;
  // Needs the setjmp that filled jmpbuf to be in a function still running. The jump runs no
  // destructors, so the frames it leaves must hold no objects that rely on them.
  std::longjmp(file->jmpbuf, code);
}

void stop_invalid(struct file *file, const char *what) {
  stop(file, INVALID_CODE, what);
}

void read_failed(struct file *file, int err) {
  // An err of 0 becomes EIO, so that the message always names a system error.
  file->read_errno = err != 0 ? err : EIO;
  stop(file, READ_CODE, "input read");
}

void stop_read(struct file *file, const char *what) {
  // Set before stop so that the ERR line shows it. The stream's end flag must still stand:
  // repositioning the input clears it, so call this straight after the short read.
  if (std::feof(file->in)) file->status_code |= TRUNCATED;
  stop(file, READ_CODE, what);
}

// ---------------------------------------------------------------------------
// Message output.

void emit_string(const char *str, std::FILE *out) {
  for (; *str != '\0'; ++str) {
    // The ctype functions are undefined for negative values, which a plain char above 0x7f may
    // give.
    unsigned char ch = static_cast<unsigned char>(*str);
    if (std::isgraph(ch))
      std::putc(ch, out);
    else if (std::isspace(ch))
      std::putc('_', out);
    else
      std::fprintf(out, "\\%.3o", ch);
  }
}

// A byte of a file name that is written escaped.
static bool escaped_in_name(unsigned char ch) { return ch < 0x20 || ch == 0x7f || ch == '\\'; }

void emit_name(const char *name, std::FILE *out) {
  // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable. The backslash is itself
  // escaped, so an escape can't be confused with the name's own characters; a newline comes out as
  // \012.
  while (*name != '\0') {
    // The bytes up to the next one to escape go out in one write.
    std::size_t n = 0;
    while (name[n] != '\0' && !escaped_in_name(static_cast<unsigned char>(name[n]))) ++n;
    // The outer loop has ruled out the end of the string, so an empty run means that this byte
    // needs escaping.
    if (n == 0) {
      std::fprintf(out, "\\%.3o", static_cast<unsigned char>(*name));
      ++name;
      continue;
    }
    std::fwrite(name, 1, n, out);
    name += n;
  }
}

// Bit 0x20 picks the table and the low five bits the entry: 'I' (0x49) gives upper[9], 'I'; 't'
// (0x74) gives lower[20], 't'. Higher bits are ignored, so any byte prints as some visible
// character, and different bytes may look alike.
int type_char(std::uint32_t value) {
  static const char lower[] = "!abcdefghijklmnopqrstuvwxyz56789";
  static const char upper[] = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  return ((value & 0x20) ? lower : upper)[value & 0x1f];
}

// Goes from the most significant byte down, the order of the letters in the file; the shifted
// value needs no mask, as type_char uses only its low six bits.
void type_name(std::uint32_t type, std::FILE *out) {
  for (int shift = 24; shift >= 0; shift -= 8)
    std::putc(type_char(type >> shift), out);
}

void type_sep(std::FILE *out) {
  std::putc(':', out);
  std::putc(' ', out);
}

}  // namespace chunkcure
