// SPDX-License-Identifier: MIT
// The command line: the usage text, the options, the argument walk and the
// run over the files named.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "manual/manual.h"
#include "cli/jobs.h"
#include "cli/json.h"
#include "cli/options.h"
#include "driver/driver.h"
#include "messages/messages.h"
#include "output/output.h"
#include "salvage/salvage.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// Usage text.

namespace {

const char *const usage_lines[] = {
    "  Checks the PNG files named, tests and optimizes the window size in their",
    "  zlib headers and can write fixed copies, which may drop ancillary chunks.",
    "",
    "OPTIONS",
};

// After the options (manual.h).
const char *const usage_after[] = {
    "  Short options may be combined and repeated: -vv, -qq, -ew.  A long option",
    "  may be shortened while it stays unique (--opt), and its argument may be",
    "  the next argument (--out FILE) as well as follow '='.  An option applies",
    "  to the files after it.  An argument -- ends the options: every argument",
    "  after it is a file name.  A warning on standard error names each option",
    "  that does nothing: one after the last file, and --salvage, --optimize or",
    "  --max with no output option for any file after it.",
    "",
    "EXIT CODES",
    "  *** SUBJECT TO CHANGE ***",
    "  The program exit code is a value in the range 0..254 holding a bit mask of",
    "  the following codes.  Notice that the results for each file are combined",
    "  together - check one file at a time to get a meaningful error code!",
    "    0x01: The zlib too-far-back error existed in at least one chunk, a",
    "          zlib header was repaired, a chunk with an undecodable stream",
    "          was dropped, or compressed data that no decoder uses were left",
    "          out of the copy (a repeated IDAT chunk that breaks the stream,",
    "          bytes after a stream's end, IDAT chunks after the image data).",
    "    0x02: At least one chunk had a CRC error.",
    "    0x04: A chunk length was incorrect, or an animation's sequence numbers,",
    "          frame count or frame places were wrong.",
    "    0x08: The file does not end with its IEND: it was truncated, or data",
    "          follow the IEND chunk, which the copy leaves out.",
    "  A copy differs from its input only where one of these four bits says",
    "  why, or where --strip, --max or --optimize asked for it; a check",
    "  without an output gives the same bits.",
    "  Errors less than 16 are potentially recoverable, for a single file if the",
    "  exit code is less than 16 the file could be read (with corrections if a",
    "  non-zero code is returned).",
    "    0x10: The file could not be read, even with corrections.",
    "    0x20: The output file could not be written, or the summary lines",
    "          could not be written to standard output.",
    "    0x40: An unexpected, potentially internal, error occurred.",
    "    0x80: A copy was salvaged (--salvage): it is not the original image.",
    "  When all eight bits would be set, 0x01 is left out (254), since 255",
    "  stands for a usage error.",
    "  If the command line arguments are incorrect the program exits with exit",
    "  255.  Some older operating systems only support 7-bit exit codes, on those",
    "  systems it is suggested that this program is first tested by supplying",
    "  invalid arguments.",
    "",
    "DESCRIPTION",
    "  chunkcure:",
    "  looks for errors in every PNG file named on the command line.  Errors are",
    "  not printed by default: the program gives a summary and an exit code.",
    "  With --quiet the summaries go as well, and only unexpected errors",
    "  (internal errors and files that cannot be opened) are printed.  Known",
    "  problems are fixed while a file is read, and the exit code tells which",
    "  were fixed.  Among them is the zlib error",
    "",
    "        \"invalid distance too far back\"",
    "",
    "  which a faulty optimization of a zlib stream causes; it is fixed in every",
    "  compressed chunk where it is met.  Wrong chunk lengths, as an old libpng",
    "  could write them, are fixed too, and chunk CRC errors are corrected.",
    "",
    "  Giving one of the OUTPUT options writes the possibly changed file to a new",
    "  file.",
    "",
    "  libpng can read some files with the zlib optimization fault in some",
    "  circumstances; the program still finds the fault and, on request, fixes it.",
    "",
    "  Every file named is processed, unless an invalid argument brings up this",
    "  usage text.",
    "",
    "  The summary lines report on the zlib stream of a chunk, in this format,",
    "  which is subject to change:",
    "",
    "     chunk reason comp-level p1 p2 p3 p4 file",
    "",
    "  p1 to p4 depend on the reason; a line always has 8 fields separated by",
    "  blanks.  The formats for each reason are:",
    "",
    "     chunk ERR status code read-errno write-errno message file",
    "     chunk SKP comp-level file-bits zlib-rc compressed message file",
    "     chunk SLV end kept rows passes compressed file",
    "     chunk ??? comp-level file-bits ok-bits compressed uncompress file",
    "",
    "  The fields mean:",
    "",
    "   chunk:       the chunk type, or HEAD when libpng reports a problem at the",
    "                start of the IDAT stream.",
    "   reason:      CHK  the zlib header check bits were wrong and are fixed;",
    "                TFB  the too-far-back error was found and fixed;",
    "                OK   no error, and optimization was not asked for or not",
    "                     possible;",
    "                OPT  the window bits could be made smaller (and were);",
    "                SKP  the chunk was skipped because of a zlib problem, given",
    "                     by zlib-rc and message;",
    "                ERR  the reading of the file stopped, for the reason given.",
    "                SLV  the image data could not be decoded to the end and",
    "                     the copy was salvaged (--salvage); follows the ERR line.",
    "                RCV  follows SLV: rows kept, recovered after the damage and",
    "                     filled, places decoding started again, bytes lost.",
    "   status:      for ERR, the status bits so far (see EXIT CODES) as two",
    "                hexadecimal digits.",
    "   code:        for ERR, one of warning, libpng, zlib, invalid, read, write,",
    "                unexpected.",
    "   comp-level:  the compression level (FLEVEL) stored in the zlib stream:",
    "                supfast, stdfast, default or maximum.",
    "   file-bits:   the window bits stored in the zlib stream.",
    "   ok-bits:     the smallest window bits that work.",
    "   zlib-rc:     a zlib return code, as its name.",
    "   read-errno:  the text of the errno value of the last read failure.",
    "   write-errno: the text of the errno value of the last write failure.",
    "   end:         for SLV, why the decoding ended: eof (the file ended), chunk",
    "                (an IDAT chunk whose CRC does not match, a damaged chunk",
    "                header, or the IDAT chunks ended), data (zlib or libpng",
    "                refused the data) or all (every row was decoded from chunks",
    "                read whole with matching CRCs).",
    "   kept, rows:  for SLV, the rows decoded before the damage and kept, out of",
    "                the image's rows (of its seven passes when interlaced): the",
    "                original's, as every CRC is checked first.  When zlib or",
    "                libpng refuses data that no CRC marks (a dropped chunk), the",
    "                two rows decoded last are left out, as they mostly come from",
    "                past the damage; some may still differ.",
    "   passes:      for SLV, the passes decoded in full (1 or 0 when the image",
    "                is not interlaced).",
    "   compressed:  the number of compressed bytes; for SKP, the bytes read up",
    "                to the fatal error; for SLV, the IDAT data bytes decoded from.",
    "   message:     an error message with its blanks turned into underscores,",
    "                as in every field.",
    "   uncompress:  the number of bytes the stream inflates to, which may",
    "                differ from what the image needs.",
    "   file:        the file name, which may contain blanks.",
};

}  // namespace

void print_usage(std::FILE *to, const char *prog) {
  std::fprintf(to, "Usage: %s {[options] png-file}\n", prog);
  for (const char *line : usage_lines) {
    std::fputs(line, to);
    std::putc('\n', to);
  }
  manual::print_text(manual::chunkcure_options, to);
  for (const char *line : usage_after) {
    std::fputs(line, to);
    std::putc('\n', to);
  }
}

// ---------------------------------------------------------------------------
// The argument walk.

namespace {

// Adds `name` to the inputs at *list (with room for *room); false when
// memory ran out.
bool push_input(const char ***list, int *count, int *room, const char *name) {
  if (*count == *room) {
    int grown_room = *room * 2 + 16;
    void *grown = std::realloc(*list, std::size_t(grown_room) * sizeof(char *));
    if (grown == nullptr) return false;
    *list = static_cast<const char **>(grown);
    *room = grown_room;
  }
  (*list)[(*count)++] = name;
  return true;
}

// Records in `global` every file named on the command line, and every file
// found in a folder searched with -r: no output may replace one.  Standard
// input is no file that an output could name.
bool collect_inputs(struct global *global, int argc, char **argv) {
  struct global scratch;
  struct walk walk;
  global_init(&scratch);
  walk_init(&walk, argc, argv);
  const char **inputs = nullptr;
  int count = 0, room = 0;
  bool ok = true;
  for (arg_kind kind; ok && (kind = next_argument(&scratch, &walk)) != ARG_END && kind != ARG_BAD;) {
    if (kind != ARG_FILE || std::strcmp(walk.file, "-") == 0) continue;
    char *const *found;
    std::size_t n;
    if (folder_files(walk.arg_index, &found, &n)) {
      for (std::size_t i = 0; ok && i < n; ++i) ok = push_input(&inputs, &count, &room, found[i]);
    } else {
      ok = push_input(&inputs, &count, &room, walk.file);
    }
  }
  global_end(&scratch);
  global->inputs = inputs;
  global->input_count = count;
  return ok;
}

}  // namespace

bool check_file(void *, struct global *global, struct walk *walk, const char *name, int at) {
  const char *out;
  if (!output_name(global, walk, name, &out)) return false;
  // A copy of a file found in a folder goes to the same place below the
  // prefix: the folders it needs are made.  One that cannot be made fails
  // the output's creation, which reports it; the input is checked all the
  // same.
  char *const *found;
  std::size_t n;
  if (out != nullptr && folder_files(at, &found, &n)) (void)make_parents(out);
  one_file(global, name, out);
  return true;
}

int walk_arguments(int argc, char **argv, struct global *global, struct walk *walk,
                   file_visit visit, void *context, arg_kind *bad) {
  // getopt's state is global, and other walks may have run since the
  // caller's walk_init: this one starts afresh.
  walk_init(walk, argc, argv, walk->report);
  for (arg_kind kind; (kind = next_argument(global, walk)) != ARG_END;) {
    if (kind == ARG_BAD) {
      *bad = kind;
      return walk->arg_index;
    }
    if (kind != ARG_FILE) continue;  // --help and --version were answered before
    // Every argument named counts as a file, a folder too: one whose output
    // name is too long, or an empty folder, is no usage error.
    ++walk->count;
    char *const *found;
    std::size_t n;
    if (folder_files(walk->arg_index, &found, &n)) {
      walk->pending_out = nullptr;  // the survey warned of it
      for (std::size_t i = 0; i < n; ++i) (void)visit(context, global, walk, found[i], walk->arg_index);
      continue;
    }
    (void)visit(context, global, walk, walk->file, walk->arg_index);
    walk->pending_out = nullptr;
  }
  return 0;
}

void process_setup(const struct command_line_survey &survey) {
  // Each summary line reaches its stream whole before the next one starts,
  // so that lines written before a signal ends the run stay written.
  std::setvbuf(survey.copy_to_stdout ? stderr : stdout, nullptr, _IOLBF, BUFSIZ);
  install_signal_handlers();
}

int chunkcure_main(int argc, char **argv, bool reference) {
  return chunkcure_run(argc, argv, survey_command_line(argc, argv), reference);
}

int chunkcure_run(int argc, char **argv, const struct command_line_survey &survey, bool reference) {
  struct global global;
  struct walk walk;
  global_init(&global);
  global.reference = reference;
  global.report_stderr = survey.copy_to_stdout;
  // A large stream's analysis takes a second thread only while a core is
  // free: with one worker, any core but its own (run_jobs shares the count
  // among its workers).
  int ahead_slots = int(online_cpus()) - 1;
  global.ahead = true;
  global.ahead_slots = &ahead_slots;
  if (survey.json && !json_capture_init(&global)) {
    name_note("chunkcure", "out of memory");
    (void)global_end(&global);
    return int(UNEXPECTED_ERROR);
  }
  std::FILE *report = report_stream(&global);
  walk_init(&walk, argc, argv);
  if (!folders_list(argc, argv) || !collect_inputs(&global, argc, argv)) {
    name_note(walk.prog, "out of memory");
    (void)global_end(&global);
    folders_end();
    return int(UNEXPECTED_ERROR);
  }

  arg_kind bad = ARG_OPTION;
  const int bad_at = survey.jobs == 1
                         ? walk_arguments(argc, argv, &global, &walk, check_file, nullptr, &bad)
                         : run_jobs(argc, argv, &global, &walk, survey.jobs, survey.copies, &bad);
  std::uint32_t rc = global_end(&global);
  folders_end();
  if (bad_at != 0) {
    report_fault(argc, argv);
    usage_error(walk.prog, nullptr);
  }
  if (walk.count == 0) usage_error(walk.prog, "no PNG file named");
  // The summary lines are the run's report, and a copy written to standard
  // output is its result: failing to write either fails the run.
  errno = 0;
  if (std::fflush(report) != 0 || std::ferror(report) || std::fflush(stdout) != 0 ||
      std::ferror(stdout)) {
    // A line that failed earlier has left no errno of its own.
    std::fprintf(stderr, "%s: standard output: %s\n", walk.prog,
                 errno != 0 ? std::strerror(errno) : "write error");
    rc |= WRITE_ERROR;
  }
  return int(exit_status(rc));
}

std::uint32_t exit_status(std::uint32_t status_code) {
  return status_code == 0xff ? 0xff & ~TOO_FAR_BACK : status_code;
}

int one_file(struct global *global, const char *file_name, const char *out_name) {
  struct control control;
  if (global->verbose >= 1) {
    std::fputs("FILE ", stderr);
    emit_name(file_name, stderr);
    std::fputs(" -> ", stderr);
    emit_name(out_name ? out_name : "<none>", stderr);
    std::putc('\n', stderr);
  }
  // A refused output still lets the input be checked.  A file whose exact
  // read stopped may then be salvaged into the same output.
  json_capture_begin(global);
  if ((std::uint32_t(control_init(&control, global, file_name, out_name)) & UNREADABLE) == 0 &&
      read_png(&control) != 0)
    salvage_file(&control.file);
  const int status = control_end(&control);
  json_file_end(global, file_name, out_name);
  return status;
}

}  // namespace chunkcure
