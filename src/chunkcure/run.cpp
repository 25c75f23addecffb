// SPDX-License-Identifier: MIT
// Run control: the command line, the per-file control record and its
// streams, and the libpng read driver.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "chunkcure.h"
#include "jobs.h"
#include "options.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// Usage text.

namespace {

const char *const usage_lines[] = {
    "  Checks the PNG files named, tests and optimizes the window size in their",
    "  zlib headers and can write fixed copies, which may drop ancillary chunks.",
    "",
    "OPTIONS",
    "  OPERATION",
    "      Without options each file is only checked to see that it can be read,",
    "      and one summary line of zlib findings is printed for every compressed",
    "      chunk and for the IDAT stream.  In an animated image each frame's",
    "      fdAT chunks are one stream after their sequence numbers: it gets its",
    "      own fdAT line and the repairs the IDAT stream gets, and must inflate",
    "      to the rows of the frame its fcTL gives, each starting with a filter",
    "      type from 0 to 4.  acTL must come before IDAT and state as many",
    "      frames as there are fcTL chunks; fcTL and fdAT sequence numbers run",
    "      from 0 in file order.  A wrong sequence number is put right in the",
    "      copy unless a bad CRC leaves it in doubt, and a wrong frame count",
    "      when the chunks can be counted to IEND.",
    "    --optimize (-o):",
    "      Search for the smallest deflate window that still decodes each stream.",
    "    --jobs=<number> (-j):",
    "      Check <number> files at a time, each in a worker process of its own;",
    "      0 means one worker per online CPU, and so do -j and --jobs alone.  -j",
    "      takes its number attached (-j8) or as the next argument (-j 8).",
    "      Without the option one file is checked at a time.  With any number the",
    "      summary lines, messages, copies and exit status are those of one",
    "      worker, in command-line order, each file's messages together.  The",
    "      number holds for the whole run, wherever it stands; at most 256.",
    "    --strip=[none|crc|unsafe|unused|transform|color|all]:",
    "        none (default):   Retain all chunks.",
    "        crc:    Remove chunks with a bad CRC.",
    "        unsafe: Remove chunks that may be unsafe to retain if the image data",
    "                is modified.  This is set automatically if --max is given but",
    "                may be cancelled by a later --strip=none.",
    "        unused: Remove chunks not used by libpng when decoding an image.",
    "                This retains any chunks that might be used by libpng image",
    "                transformations.",
    "        transform: unused+bKGD.",
    "        color:  transform+iCCP and cHRM.",
    "        all:    color+gAMA and sRGB.",
    "      Critical chunks are always kept; only ancillary ones can go.  tRNS and",
    "      sBIT always stay, since they decide exactly what a pixel value means.",
    "      Known chunks with a level of their own:",
    "        acTL, fcTL, fdAT (never): the frames of an animated image; no level",
    "            drops them, and --max leaves the fdAT chunks' sizes as they are.",
    "        gAMA, sRGB (all): the gamma encoding of the pixel values.",
    "        cHRM, iCCP (color): how the colours are encoded; iCCP also fixes the",
    "            exact meaning of a pixel value, though most programs ignore it.",
    "        cICP, mDCV, cLLI (color): how HDR and wide-gamut pixel values are",
    "            shown: code points, mastering display, content light levels.",
    "        bKGD (transform): used by libpng's transformations.",
    "        eXIf (unused): Exif metadata, kept with the text chunks.",
    "    --max=<number>:",
    "      Write IDAT chunks of <number> data bytes, a decimal number from 0 to",
    "      2147483647; larger numbers are taken as 2147483647, and 0 keeps the",
    "      input's sizes.  --max alone uses the largest size PNG permits, 2^31-1",
    "      bytes; without the option the input's IDAT chunk sizes are kept.  The",
    "      option also sets --strip=unsafe; a later --strip=none undoes that,",
    "      which is safe once every unknown unsafe-to-copy chunk is known to",
    "      survive a change of IDAT sizes, as holds for every chunk ever formally",
    "      proposed as a PNG extension.",
    "  MESSAGES",
    "      Without options only the summary lines of each file are printed.",
    "    --quiet (-q):",
    "      Print no summary lines except for files that cannot be read; given",
    "      twice, not even those.",
    "    --errors (-e):",
    "      Print the error messages of libpng and of this program, except for",
    "      the too-far-back error.",
    "    --warnings (-w):",
    "      Print libpng's warnings.",
    "    --verbose (-v):",
    "      Trace the run on standard error: once for each file and stage, twice",
    "      also for every chunk processed, three times also for every chunk read",
    "      and served.",
    "    --debug:",
    "      Every message and the fullest trace: --errors, --warnings and seven",
    "      --verbose; it cancels an earlier --quiet.",
    "  OUTPUT",
    "      Without options no file is written.",
    "    --out=<file>:",
    "      Write the corrected or optimized copy of the next PNG file to <file>;",
    "      for that file this takes the place of the two options below.  With",
    "      --out=- the copy goes to standard output once the file has been read",
    "      to its end (never to a terminal), and the summary lines of the run go",
    "      to standard error.",
    "    --suffix=<suffix>:",
    "      Every following file is written to its own name followed by <suffix>,",
    "      unless an --out= is given for it.",
    "    --prefix=<prefix>:",
    "      Every following file is written to <prefix> followed by its name,",
    "      unless an --out= is given for it.  Prefix and suffix may be combined.",
    "    --salvage:",
    "      When the image data of a file cannot be decoded to the end, write a",
    "      new image to its output instead: every row decoded before the damage,",
    "      the rows that decode again exactly after it, and fill for the others",
    "      (transparent where the image has alpha or tRNS, otherwise black; in",
    "      an interlaced image, what its passes did not reach).  It",
    "      keeps the palette, tRNS and the intact ancillary chunks that are safe",
    "      to keep.  A file that is repaired exactly, or needs no repair, is",
    "      written as without this option.  Nothing can be salvaged without an",
    "      IHDR that libpng accepts (and a PLTE, for a palette image).  The copy",
    "      of an animated image is its default image alone, and a line says so.",
    "  FILES",
    "    --recursive (-r):",
    "      Every folder named after this option is searched: each file below it",
    "      whose name ends in .png (in any case) is checked, in the byte order of",
    "      their paths; symbolic links below it are not followed.  With --prefix",
    "      the copies go to the same paths below the prefix, and the folders",
    "      they need are made.  A folder named without this option is refused.",
    "      A file named - is standard input, read into a temporary file first,",
    "      since the input must be seekable; it gets a copy only from an --out.",
    "  INFORMATION",
    "    --help (-h):",
    "      Print this text on standard output and exit with status 0.",
    "    --version:",
    "      Print the program's name and version and exit with status 0.",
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
    "                (a damaged chunk header, or the IDAT chunks ended), data (zlib",
    "                or libpng refused the data) or all (every row was decoded).",
    "   kept, rows:  for SLV, the rows decoded and kept, out of the image's rows",
    "                (of its seven passes when interlaced).  When zlib or libpng",
    "                refuses the data, the two rows decoded last are left out, as",
    "                they mostly come from past the damage; some may still differ.",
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
}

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
  global->salvage_limit = SALVAGE_LIMIT;
  global->text_work_base = TEXT_WORK_BASE;
  global->text_work_per_byte = TEXT_WORK_PER_BYTE;
  global->fill_base = FILL_BASE;
  global->fill_per_byte = FILL_PER_BYTE;
  global->one_byte_fed = 0;
  global->reference = false;
  global->status_code = 0;
  IDAT_list_init(&global->idat_cache, global->idat_slots, IDAT_FIRST_CAPACITY);
  global->inputs = nullptr;
  global->input_count = 0;
  global->input_set = nullptr;
  global->jobs = 1;
  global->report_stderr = false;
}

std::uint32_t global_end(struct global *global) {
  IDAT_list_end(&global->idat_cache);
  input_set_free(global->input_set);
  std::free(global->inputs);
  std::uint32_t rc = global->status_code;
  clear(global);
  return rc;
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

int chunkcure_main(int argc, char **argv, bool reference) {
  const struct command_line_survey survey = survey_command_line(argc, argv);

  struct global global;
  struct walk walk;
  global_init(&global);
  global.reference = reference;
  global.report_stderr = survey.copy_to_stdout;
  // Each summary line reaches its stream whole before the next one starts,
  // so that lines written before a signal ends the run stay written.
  std::FILE *report = report_stream(&global);
  std::setvbuf(report, nullptr, _IOLBF, BUFSIZ);
  install_signal_handlers();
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
                         : run_jobs(argc, argv, &global, &walk, survey.jobs, &bad);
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
  if ((std::uint32_t(control_init(&control, global, file_name, out_name)) & UNREADABLE) == 0 &&
      read_png(&control) != 0)
    salvage_file(&control.file);
  return control_end(&control);
}

// ---------------------------------------------------------------------------
// The control record and the file's streams.

int control_init(struct control *control, struct global *global,
                 const char *file_name, const char *out_name) {
  return file_init(&control->file, global, file_name, out_name, control, allocate);
}

int control_end(struct control *control) { return int(file_end(&control->file)); }

void allocate(struct file *file, alloc_kind which) {
  struct control *control = static_cast<struct control *>(file->alloc_ptr);
  if (which == ALLOC_ZLIB) {
    // zlib_init sets the record up; until then it holds nothing to release.
    if (file->zlib == nullptr) {
      control->zlib.state = ZSTATE_UNINITIALIZED;
      control->zlib.file = file;
      file->zlib = &control->zlib;
    }
  } else if (which == ALLOC_IDAT) {
    if (file->idat == nullptr) IDAT_init(&control->idat, file);
  } else if (file->chunk == nullptr) {
    chunk_init(&control->chunk, file);
  }
}

struct file *get_control(png_const_structrp png_ptr) {
  return static_cast<struct file *>(png_get_error_ptr(png_ptr));
}

namespace {

// The output.  A regular file, or a name where nothing exists yet, is
// written to a new temporary file beside the file it will replace, and
// renamed over it only when the input was read to its end without an ERR
// line; so an existing file stays exactly as it was unless a complete copy
// replaces it.  Anything else (a device, a FIFO, a terminal) is written
// directly.
//
// The temporary file in use, for the signal handler; changed only with the
// signals blocked.
const char *volatile active_temp = nullptr;

const int end_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void on_end_signal(int sig) {
  const char *temp = active_temp;
  if (temp != nullptr) (void)unlink(temp);
  end_workers(sig);
  // The handler was reset to the default action on entry: the signal,
  // blocked until this returns, then ends the program as it would have.
  (void)raise(sig);
}

void block_end_signals(sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : end_signals) sigaddset(&set, sig);
  (void)sigprocmask(SIG_BLOCK, &set, old);
}

void restore_signals(const sigset_t *old) { (void)sigprocmask(SIG_SETMASK, old, nullptr); }

// A new file without a name in $TMPDIR (or /tmp), open for reading and
// writing: removed when it is closed, or when the run ends in any way.  The
// signals are blocked while it has a name.  Null, errno set, on failure.
std::FILE *nameless_file() {
  const char *dir = std::getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  char name[OUT_PATH_SIZE];
  if (std::snprintf(name, sizeof name, "%s/chunkcure.XXXXXX", dir) >= int(sizeof name)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  sigset_t old;
  block_end_signals(&old);
  errno = 0;
  int fd = mkostemp(name, O_CLOEXEC);
  int err = errno;
  if (fd >= 0) (void)unlink(name);
  restore_signals(&old);
  if (fd < 0) {
    errno = err != 0 ? err : EIO;
    return nullptr;
  }
  std::FILE *f = fdopen(fd, "w+b");
  if (f == nullptr) {
    err = errno;
    (void)close(fd);
    errno = err != 0 ? err : EIO;
  }
  return f;
}

// Copies what remains of `from` to `to`; false, errno set, when a read or
// a write failed.
bool copy_stream(std::FILE *from, std::FILE *to) {
  std::uint8_t block[16384];
  for (;;) {
    errno = 0;
    std::size_t n = std::fread(block, 1, sizeof block, from);
    if (n > 0 && std::fwrite(block, 1, n, to) != n) return false;
    if (n < sizeof block) return !std::ferror(from);
  }
}

// Standard input, spooled to a nameless file: the reader repositions its
// input, which a pipe cannot do.  A terminal is refused (ENOTTY stands for
// it), as nobody types a PNG file.
std::FILE *spool_stdin() {
  if (isatty(STDIN_FILENO)) {
    errno = ENOTTY;
    return nullptr;
  }
  std::FILE *f = nameless_file();
  if (f == nullptr) return nullptr;
  int err = 0;
  if (!copy_stream(stdin, f) || std::fflush(f) != 0) err = errno != 0 ? errno : EIO;
  if (err == 0 && std::fseek(f, 0, SEEK_SET) != 0) err = errno != 0 ? errno : EIO;
  if (err != 0) {
    (void)std::fclose(f);
    errno = err;
    return nullptr;
  }
  return f;
}

// True when the stat results name the same file.
bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the output name is the opened input file or any other file
// named as an input on the command line (through the same name, a hard link
// or a symbolic link).  Replacing it would destroy an input, or one not yet
// read.
bool output_is_input(struct file *file, const char *out_name) {
  struct stat in_st, out_st;
  if (stat(out_name, &out_st) != 0) return false;
  if (fstat(fileno(file->in), &in_st) == 0 && same_file(in_st, out_st)) return true;
  return names_an_input(file->global, out_name);
}

// Writes the first `dir_len` bytes of `dir`, then `text`, to `to`, which has
// room for `size` bytes (`dir` may be `to` itself); false (errno
// ENAMETOOLONG) when they do not fit.
bool copy_name(char *to, std::size_t size, const char *dir, std::size_t dir_len,
               const char *text) {
  std::size_t len = std::strlen(text);
  if (dir_len + len >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memmove(to, dir, dir_len);
  std::memcpy(to + dir_len, text, len + 1);
  return true;
}

// The length of the folder part of `path`, its last '/' included.
std::size_t dir_length(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? 0 : std::size_t(slash - path) + 1;
}

// Follows symbolic links from `name` to the file that writing through the
// name would write, into file->target_name; it may not exist yet.  Leaves
// room for the temporary file's name beside it.
bool resolve_target(struct file *file, const char *name) {
  char *target = file->target_name;
  const std::size_t room = OUT_PATH_SIZE - 16;
  if (!copy_name(target, room, "", 0, name)) return false;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char link[OUT_PATH_SIZE];
    ssize_t n = readlink(target, link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    if (link[0] == '/') {
      if (!copy_name(target, room, "", 0, link)) return false;
    } else if (!copy_name(target, room, target, dir_length(target), link)) {
      return false;
    }
  }
  errno = ELOOP;
  return false;
}

// The mode a new file gets: read and write for all, less the umask.
mode_t new_file_mode() {
  mode_t mask = umask(0);
  (void)umask(mask);
  return 0666 & ~mask;
}

void discard_temp(struct file *file) {
  sigset_t old;
  block_end_signals(&old);
  (void)unlink(file->temp_name);
  active_temp = nullptr;
  restore_signals(&old);
  file->out_temp = false;
}

// "<file>: <what><output>: <why>", both names escaped.
void output_note(struct file *file, const char *what, const char *why) {
  emit_name(file->file_name, stderr);
  std::fprintf(stderr, ": %s", what);
  emit_name(file->out_name, stderr);
  std::fprintf(stderr, ": %s\n", why);
}

void output_refused(struct file *file, int err) {
  file->write_errno = err;
  file->status_code |= WRITE_ERROR;
  output_note(file, "cannot create the output ", std::strerror(err));
}

// Creates the output stream, or reports why there is none; the input is
// read either way.
void open_output(struct file *file) {
  const char *out_name = file->out_name;
  if (std::strcmp(out_name, "-") == 0) {
    // Written whole at the end, so that a pipe never gets half a copy.
    if (isatty(STDOUT_FILENO)) {
      name_note("-", "standard output is a terminal: no copy is written to it");
      file->status_code |= WRITE_ERROR;
      return;
    }
    errno = 0;
    file->out = nameless_file();
    if (file->out == nullptr) output_refused(file, errno != 0 ? errno : EIO);
    file->out_stdout = file->out != nullptr;
    return;
  }
  if (output_is_input(file, out_name)) {
    name_note(out_name, "output file is the input file");
    file->status_code |= WRITE_ERROR;
    return;
  }

  if (out_name[0] == '\0') {
    output_refused(file, ENOENT);  // as opening the empty name fails
    return;
  }
  struct stat st;
  bool exists = stat(out_name, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    errno = 0;
    file->out = std::fopen(out_name, "wb");
    if (file->out == nullptr) output_refused(file, errno != 0 ? errno : EIO);
    return;
  }

  errno = 0;
  if (!resolve_target(file, out_name)) {
    output_refused(file, errno != 0 ? errno : EIO);
    return;
  }
  const char *target = file->target_name;
  std::size_t dir_len = dir_length(target);
  std::memcpy(file->temp_name, target, dir_len);
  file->temp_name[dir_len] = '.';
  (void)copy_name(file->temp_name + dir_len + 1, OUT_PATH_SIZE - dir_len - 1, "", 0,
                  target + dir_len);
  std::strcat(file->temp_name, ".XXXXXX");

  sigset_t old;
  block_end_signals(&old);
  errno = 0;
  int fd = mkostemp(file->temp_name, O_CLOEXEC);
  int err = errno;
  if (fd >= 0) active_temp = file->temp_name;
  restore_signals(&old);
  if (fd < 0) {
    output_refused(file, err != 0 ? err : EIO);
    return;
  }
  file->out_temp = true;
  // The mode of the file replaced, or of a new file: not mkostemp's 0600.
  (void)fchmod(fd, exists ? st.st_mode & 07777 : new_file_mode());
  errno = 0;
  file->out = fdopen(fd, "wb");
  if (file->out == nullptr) {
    err = errno;
    (void)close(fd);
    discard_temp(file);
    output_refused(file, err != 0 ? err : EIO);
  }
}

// Flushes and closes the output; a complete temporary file replaces its
// target, an incomplete one is removed.  Every failure is reported as a
// write failure of the file.
void finish_output(struct file *file) {
  std::FILE *out = file->out;
  if (out == nullptr) return;
  file->out = nullptr;
  const bool complete = file->read_complete;
  const char *what = nullptr;
  int err = 0;
  if (std::ferror(out)) {
    what = "output write";
    err = file->write_errno;
  }
  errno = 0;
  if (std::fflush(out) != 0 && what == nullptr) {
    what = "output flush";
    err = errno;
  }
  // A copy for standard output is complete: now it is sent.
  if (file->out_stdout && complete && what == nullptr) {
    errno = 0;
    if (std::fseek(out, 0, SEEK_SET) != 0 || !copy_stream(out, stdout) || std::fflush(stdout) != 0) {
      what = "output write";
      err = errno;
    }
  }
  errno = 0;
  if (std::fclose(out) != 0 && what == nullptr) {
    what = "output close";
    err = errno;
  }
  if (file->out_stdout) {
    file->out_stdout = false;
    if (!complete) return;
  } else if (file->out_temp) {
    if (complete && what == nullptr) {
      sigset_t old;
      block_end_signals(&old);
      errno = 0;
      if (std::rename(file->temp_name, file->target_name) == 0) {
        active_temp = nullptr;
        file->out_temp = false;
      } else {
        what = "output rename";
        err = errno;
      }
      restore_signals(&old);
    }
    if (file->out_temp) discard_temp(file);
    // An incomplete copy was never going to be kept: its faults are moot.
    if (!complete) return;
  }
  if (what != nullptr) {
    file->write_errno = err != 0 ? err : EIO;
    output_failed(file, what);
  }
}

// Opens the input for binary reading.  A FIFO without a writer would make a
// plain open wait for ever, so the open does not wait; reads then wait as
// usual (a FIFO that nobody writes to reads as empty).  A folder opens but
// cannot be read: it is refused here with EISDIR.
std::FILE *open_input(const char *name) {
  errno = 0;
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  int err = 0;
  struct stat st;
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 || fstat(fd, &st) != 0)
    err = errno != 0 ? errno : EIO;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  std::FILE *in = err == 0 ? fdopen(fd, "rb") : nullptr;
  if (in == nullptr) {
    if (err == 0) err = errno != 0 ? errno : EIO;
    close(fd);
    errno = err;
  }
  return in;
}

}  // namespace

void install_signal_handlers() {
  for (int sig : end_signals) {
    struct sigaction sa;
    // A signal ignored when the run started stays ignored.
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) continue;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_end_signal;
    sigemptyset(&sa.sa_mask);
    for (int other : end_signals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = int(SA_RESETHAND);
    (void)sigaction(sig, &sa, nullptr);
  }
}

void output_failed(struct file *file, const char *what) {
  file->status_code |= WRITE_ERROR;
  emit_error(file, WRITE_CODE, what);
  err_line(file, WRITE_CODE, what);
  if (file->out != nullptr) {
    (void)std::fclose(file->out);
    file->out = nullptr;
  }
  file->out_stdout = false;
  if (file->out_temp) discard_temp(file);
}

int file_init(struct file *file, struct global *global, const char *file_name,
              const char *out_name, void *alloc_ptr, void (*alloc)(struct file *, alloc_kind)) {
  clear(file);
  file->global = global;
  file->file_name = file_name;
  file->out_name = out_name;
  file->status_code = 0;
  file->read_errno = 0;
  file->write_errno = 0;
  file->in = nullptr;
  file->out = nullptr;
  file->out_temp = false;
  file->out_stdout = false;
  file->read_complete = false;
  file->idat_ended = false;
  file->stop_code = 0;
  file->read_count = 0;
  file->state = STATE_SIGNATURE;
  file->serve_phase = SERVE_START;
  file->serve_offset = 0;
  file->chunk = nullptr;
  file->idat = nullptr;
  file->zlib = nullptr;
  file->alloc_ptr = alloc_ptr;
  file->alloc = alloc;
  // No chunk header has been read yet: an ERR line names "HEAD".
  file->type = 0;
  file->end_missing = false;
  file->sync_budget = SYNC_BUDGET_UNSET;
  file->patch_left = 0;
  file->patch_mask = 0;
  animation_init(&file->animation);

  file->in = std::strcmp(file_name, "-") == 0 ? spool_stdin() : open_input(file_name);
  if (file->in == nullptr) {
    file->read_errno = errno;
    if (errno == EISDIR)
      name_note(file_name, "is a directory (use -r)");
    else if (errno == ENOTTY && std::strcmp(file_name, "-") == 0)
      name_note(file_name, "standard input is a terminal");
    else
      errno_note(file_name, errno);
    // Every file named gets a line: this one cannot be read at all.
    err_line(file, READ_CODE, "cannot open input");
    file->status_code |= UNREADABLE;
    return UNREADABLE;
  }

  if (out_name != nullptr) {
    open_output(file);
    if (file->out == nullptr) return WRITE_ERROR;
  }
  return 0;
}

std::uint32_t file_end(struct file *file) {
  if (file->zlib != nullptr) zlib_release(file->zlib);
  if (file->idat != nullptr) IDAT_end(&file->idat);
  if (file->chunk != nullptr) chunk_end(&file->chunk);
  finish_output(file);
  std::uint32_t rc = file->status_code;
  if (file->in != nullptr) {
    (void)std::fclose(file->in);
    file->in = nullptr;
  }
  file->global->status_code |= rc;
  clear(file);
  return rc;
}

// ---------------------------------------------------------------------------
// The libpng read driver.

void error_handler(png_structp png_ptr, png_const_charp message) {
  stop(get_control(png_ptr), LIBPNG_CODE, message);
}

void warning_handler(png_structp png_ptr, png_const_charp message) {
  struct file *file = get_control(png_ptr);
  log_warning(file, message);
}

int read_png(struct control *control) {
  struct file *file = &control->file;
  png_structp png_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, control,
                                               error_handler, warning_handler);
  if (png_ptr == nullptr) {
    log_error(file, LIBPNG_CODE, "OOM allocating png_struct");
    file->status_code |= UNEXPECTED_ERROR;
    return LIBPNG_CODE;
  }

  // These are set after the jump point and released after a jump back.
  png_infop volatile info_ptr = nullptr;
  png_bytep volatile row = nullptr;
  png_bytep volatile display = nullptr;

  int rc = 0;
  if (setjmp(file->jmpbuf) == 0) {
    png_set_read_fn(png_ptr, control, read_callback);
    info_ptr = png_create_info_struct(png_ptr);
    if (info_ptr == nullptr) png_error(png_ptr, "OOM allocating info structure");

    if (file->global->verbose >= 1) std::fputs(" INFO\n", stderr);
    png_read_info(png_ptr, info_ptr);

    std::size_t rowbytes = png_get_rowbytes(png_ptr, info_ptr);
    row = static_cast<png_bytep>(std::malloc(rowbytes));
    display = static_cast<png_bytep>(std::malloc(rowbytes));
    if (row == nullptr || display == nullptr) png_error(png_ptr, "OOM allocating row buffers");

    png_uint_32 height = png_get_image_height(png_ptr, info_ptr);
    int passes = png_set_interlace_handling(png_ptr);
    png_start_read_image(png_ptr);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png_ptr, row, display);

    if (file->global->verbose >= 1) std::fputs(" END\n", stderr);
    png_read_end(png_ptr, info_ptr);
    file->read_complete = true;
  } else {
    rc = file->stop_code;
  }

  png_infop info = info_ptr;
  png_destroy_read_struct(&png_ptr, &info, nullptr);
  std::free(row);
  std::free(display);
  return rc;
}

}  // namespace chunkcure
