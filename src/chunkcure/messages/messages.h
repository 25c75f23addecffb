// SPDX-License-Identifier: MIT
// Diagnostics: the error codes, the gates and routes of every message on
// standard error, stop and the ERR summary line, and the printing of names
// and chunk types.
#ifndef CHUNKCURE_MESSAGES_H
#define CHUNKCURE_MESSAGES_H

#include <cstdint>
#include <cstdio>

#include "records/records.h"

namespace chunkcure {

// Error codes: why a message was given or a file abandoned.
enum error_code : int {
  WARNING_CODE = 1,
  LIBPNG_CODE = 2,
  ZLIB_CODE = 3,
  INVALID_CODE = 4,
  READ_CODE = 5,
  WRITE_CODE = 6,
  UNEXPECTED_CODE = 7
};

// Diagnostics.  Every message on standard error goes by one of these
// routes, and each route has one gate (see gate_open):
//   emit_error     "<file>: <reason> <what>[ [<errno text>]]"  always
//   log_error      the same                                    --errors
//   log_warning    the same, as a libpng warning               --warnings
//   type_note      "<file>: <type>: <what>"                    always
//   type_message   the same                                    --errors
//   chunk_message  type_message of the chunk in use            --errors
//   zlib_message   "<file>: <type>: [unexpected ]zlib error: ..." --errors
//   name_note      "<name>: <text>"                            always
// Every file name on standard error is written as in the summary lines
// (emit_name): a control byte or a backslash in it is escaped.
//   errno_note     name_note with an errno's text, as perror   always
//   ascii_message  "<file>: PNG file corrupted by ASCII conversion: <what>"
//                  (the text-mode repair)                      --errors
//   salvage_message "<file>: salvage: <what>" (the salvage)     --errors
//   repair_note    a repair (the repair table below): its message, if it
//                  has one, printed as type_message or file_note  --errors
//   file_note      "<file>: <text>", under the gate it is given (the
//                  text-mode repair's and the salvage's routes use it)
//   stop           log_error, the ERR line (unless -qq), the jump back
// With --json every route also records its message (json_note) for the
// file's object, whatever its gate.
// The summary and ERR lines go to report_stream; the traces of --verbose
// to standard error, each at its level.
enum message_gate : int { GATE_ALWAYS, GATE_ERRORS, GATE_WARNINGS };
bool gate_open(const struct global *global, message_gate gate);

// The stream of the summary lines: standard output, or standard error
// when a copy goes to standard output (looked up at each line, since a
// worker of -j replaces both).
std::FILE *report_stream(const struct global *global);
const char *strcode(int code);
void emit_error(struct file *file, int code, const char *what);
void log_error(struct file *file, int code, const char *what);
void log_warning(struct file *file, const char *what);
// "<name>: <text><more><rest>".
void name_note(const char *name, const char *text, const char *more = "", const char *rest = "");
// "<file>: <text><more><rest>" when the gate is open (the routes of the
// text-mode repair and the salvage).
void file_note(struct file *file, message_gate gate, const char *text, const char *more = "",
               const char *rest = "");
void errno_note(const char *name, int err);
// The ERR summary line (unless quiet twice); the reading may go on.
void err_line(struct file *file, int code, const char *what);
[[noreturn]] void stop(struct file *file, int code, const char *what);
[[noreturn]] void stop_invalid(struct file *file, const char *what);
// A read failed: the file is TRUNCATED when the failure was its end.
[[noreturn]] void stop_read(struct file *file, const char *what);
// A read of the input failed with the system error `err` (EIO for 0): the
// ERR line says "read" and the error, and no damage bit is set.
[[noreturn]] void read_failed(struct file *file, int err);
std::uint32_t current_type(struct file *file, int code);
void emit_string(const char *str, std::FILE *out);
// The file-name field: raw except control bytes and backslash, as \ooo.
void emit_name(const char *name, std::FILE *out);
int type_char(std::uint32_t value);
void type_name(std::uint32_t type, std::FILE *out);
void type_sep(std::FILE *out);
void type_note(struct file *file, std::uint32_t type, const char *what);
void type_message(struct file *file, std::uint32_t type, const char *what);
void chunk_message(struct chunk *chunk, const char *message);
// ---------------------------------------------------------------------------
// Repairs: every way in which the copy differs from the input has a kind
// here, and reports itself by repair_note and nothing else, so that --json
// lists it among the file's repairs with its input offset.  A kind whose
// row prints nothing has no message line (the summary line, or the option
// that asked for it, says it); its text is only the JSON's.
enum repair_kind : std::uint8_t {
  REPAIR_LENGTH,         // a chunk length corrected
  REPAIR_DATA_BIT,       // one flipped bit of a chunk's data flipped back
  REPAIR_CRC_BIT,        // one flipped bit of a stored CRC
  REPAIR_CRC,            // a bad CRC not explained: the copy's is computed afresh
  REPAIR_CRC_DROPPED,    // --strip=crc: an ancillary chunk with a bad CRC dropped
  REPAIR_END_ADDED,      // the file ends after its last whole chunk: IEND added
  REPAIR_CUT_IN_CRC,     // the file ends inside an IDAT chunk's CRC
  REPAIR_CUT_CHUNK,      // a chunk cut short after the image data
  REPAIR_REPEATED_IDAT,  // an IDAT chunk that repeats the one before it dropped
  REPAIR_LATE_IDAT,      // an IDAT chunk after the image data dropped
  REPAIR_AFTER_END,      // bytes after IEND dropped
  REPAIR_EXTRA_DATA,     // compressed data after a stream's end dropped
  REPAIR_ZLIB_CHECK,     // the zlib header's check bits corrected
  REPAIR_WINDOW,         // the zlib header's window rewritten (TFB, OPT)
  REPAIR_UNDECODABLE,    // a compressed ancillary chunk that fails its check dropped
  REPAIR_STRIPPED,       // an ancillary chunk dropped by --strip
  REPAIR_RECHUNKED,      // the IDAT stream written in chunks of --max bytes
  REPAIR_SEQUENCE,       // an animation chunk renumbered
  REPAIR_FRAME_COUNT,    // acTL's frame count corrected
  REPAIR_TEXT_MODE,      // the damage of a text-mode transfer undone
  REPAIR_KINDS
};
enum repair_print : std::uint8_t { PRINT_NONE, PRINT_TYPE, PRINT_FILE };
struct repair_row {
  repair_kind kind;
  const char *name;   // the JSON's "kind"
  repair_print print;  // its message: none, "<file>: <type>: <text>", "<file>: <text>"
  // What was wrong and what was done, when the text does not say them as
  // "<wrong>; <done>" (null: the text says it).
  const char *wrong;
  const char *done;
};
extern const repair_row repair_table[REPAIR_KINDS];
// A repair of kind `kind` to the chunk of `type` (0: the file) at input
// byte `offset` (NO_OFFSET: none known); its text says what was wrong and,
// after its last "; ", what was done.
void repair_note(struct file *file, repair_kind kind, std::uint32_t type, std::uint64_t offset,
                 const char *what);

}  // namespace chunkcure

#endif
