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
    "  OUTPUT",
    "      Without options no file is written.",
    "    --out=<file>:",
    "      Write the corrected or optimized copy of the next PNG file to <file>;",
    "      for that file this takes the place of the two options below.",
    "    --suffix=<suffix>:",
    "      Every following file is written to its own name followed by <suffix>,",
    "      unless an --out= is given for it.",
    "    --prefix=<prefix>:",
    "      Every following file is written to <prefix> followed by its name,",
    "      unless an --out= is given for it.  Prefix and suffix may be combined.",
    "    --salvage[=approximate]:",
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
    "      With =approximate, rows after the damage that do not come back",
    "      exactly are written from the bytes decoded again, where those reach:",
    "      unknown bytes taken as zero, the row written last as the row above.",
    "  INFORMATION",
    "    --help (-h):",
    "      Print this text on standard output and exit with status 0.",
    "    --version:",
    "      Print the program's name and version and exit with status 0.",
    "  Short options may be combined and repeated: -vv, -qq, -ew.  An argument",
    "  -- ends the options: every argument after it is a file name.",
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

void usage_error(const char *prog, const char *reason, const char *arg) {
  if (arg != nullptr)
    std::fprintf(stderr, "%s: %s: %s\n", prog, reason, arg);
  else
    std::fprintf(stderr, "%s: %s\n", prog, reason);
  print_usage(stderr, prog);
  std::exit(255);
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
  global->salvage_approximate = false;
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

// Options whose whole text is compared; `letter` is the short form, which
// may be combined with others in one argument (-vv, -ew).
struct exact_option {
  const char *name;
  char letter;  // or 0
  void (*apply)(struct global *);
};

void raise_skip_for_max(struct global *g) {
  if (g->skip < SKIP_UNSAFE) g->skip = SKIP_UNSAFE;
}

const exact_option exact_options[] = {
    {"--debug", 0,
     [](struct global *g) {
       g->errors = true;
       g->warnings = true;
       g->quiet = 0;
       g->verbose = 7;
     }},
    {"--max", 0,
     [](struct global *g) {
       g->idat_max = PNG_MAX_LENGTH;
       raise_skip_for_max(g);
     }},
    {"--optimize", 'o', [](struct global *g) { g->optimize = true; }},
    {"--salvage", 0, [](struct global *g) { g->salvage = true; }},
    {"--salvage=approximate", 0,
     [](struct global *g) {
       g->salvage = true;
       g->salvage_approximate = true;
     }},
    {"--strip=none", 0, [](struct global *g) { g->skip = SKIP_NONE; }},
    {"--strip=crc", 0, [](struct global *g) { g->skip = SKIP_BAD_CRC; }},
    {"--strip=unsafe", 0, [](struct global *g) { g->skip = SKIP_UNSAFE; }},
    {"--strip=unused", 0, [](struct global *g) { g->skip = SKIP_UNUSED; }},
    {"--strip=transform", 0, [](struct global *g) { g->skip = SKIP_TRANSFORM; }},
    {"--strip=color", 0, [](struct global *g) { g->skip = SKIP_COLOR; }},
    {"--strip=all", 0, [](struct global *g) { g->skip = SKIP_ALL; }},
    {"--errors", 'e', [](struct global *g) { g->errors = true; }},
    {"--warnings", 'w', [](struct global *g) { g->warnings = true; }},
    {"--quiet", 'q', [](struct global *g) { g->quiet = g->quiet == 0 ? 1 : 2; }},
    {"--verbose", 'v', [](struct global *g) { g->verbose = (g->verbose + 1) & 7; }},
};

// The short letter of --help; it has no entry above because it ends the run.
constexpr char HELP_LETTER = 'h';

const exact_option *short_option(char letter) {
  for (const exact_option &o : exact_options)
    if (o.letter != 0 && o.letter == letter) return &o;
  return nullptr;
}

// The short letter of --jobs: the rest of its argument, when there is
// any, is its number (-j8, -ej8).
constexpr char JOBS_LETTER = 'j';

// Reads a worker count: one or more decimal digits and nothing else; larger
// numbers than JOBS_MAX are taken as JOBS_MAX, 0 as one per online CPU.
bool jobs_value(const char *text, unsigned int *value) {
  if (*text == '\0') return false;
  unsigned long v = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*text - '0');
    if (v > JOBS_MAX) v = JOBS_MAX;
  }
  *value = static_cast<unsigned int>(v);
  return true;
}

// An argument of short letters, "-" and one or more of them.  Nothing is
// applied unless every letter is known.
arg_kind apply_short(struct global *global, const char *letters) {
  bool help = false;
  const char *jobs = nullptr;  // the -j, when there is one
  for (const char *c = letters; *c != '\0'; ++c)
    if (*c == JOBS_LETTER) {
      unsigned int n;
      if (c[1] != '\0' && !jobs_value(c + 1, &n)) return ARG_BAD_JOBS;
      jobs = c;
      break;
    } else if (*c == HELP_LETTER) {
      help = true;
    } else if (short_option(*c) == nullptr) {
      return ARG_UNKNOWN;
    }
  if (help) return ARG_HELP;
  for (const char *c = letters; *c != '\0' && c != jobs; ++c) short_option(*c)->apply(global);
  if (jobs == nullptr) return ARG_OPTION;
  if (jobs[1] == '\0') return ARG_JOBS_NEXT;
  (void)jobs_value(jobs + 1, &global->jobs);
  return ARG_OPTION;
}

bool has_prefix(const char *arg, const char *prefix, const char **value) {
  std::size_t n = std::strlen(prefix);
  if (std::strncmp(arg, prefix, n) != 0) return false;
  *value = arg + n;
  return true;
}

// Reads a --max= value: one or more decimal digits and nothing else.  PNG
// allows no chunk longer than 2^31-1 bytes, so larger numbers are taken as
// that length.  Returns false for any other text.
bool max_value(const char *text, std::uint32_t *value) {
  if (*text == '\0') return false;
  std::uint64_t v = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + std::uint64_t(*text - '0');
    if (v > PNG_MAX_LENGTH) v = std::uint64_t(PNG_MAX_LENGTH) + 1;  // stays small
  }
  *value = v > PNG_MAX_LENGTH ? PNG_MAX_LENGTH : std::uint32_t(v);
  return true;
}

}  // namespace

arg_kind apply_option(struct global *global, const char *arg, struct walk *walk) {
  const char *value;
  if (walk->options_ended) return ARG_FILE;
  if (std::strcmp(arg, "--") == 0) {
    walk->options_ended = true;
    return ARG_OPTION;
  }
  if (has_prefix(arg, "--max=", &value)) {
    if (!max_value(value, &global->idat_max)) return ARG_BAD_MAX;
    raise_skip_for_max(global);
    return ARG_OPTION;
  }
  if (has_prefix(arg, "--jobs=", &value))
    return jobs_value(value, &global->jobs) ? ARG_OPTION : ARG_BAD_JOBS;
  if (std::strcmp(arg, "--jobs") == 0) {
    global->jobs = 0;
    return ARG_OPTION;
  }
  if (std::strcmp(arg, "--help") == 0) return ARG_HELP;
  if (std::strcmp(arg, "--version") == 0) return ARG_VERSION;
  for (const exact_option &o : exact_options) {
    if (std::strcmp(arg, o.name) == 0) {
      o.apply(global);
      return ARG_OPTION;
    }
  }
  if (has_prefix(arg, "--out=", &value)) {
    walk->pending_out = value;
    return ARG_OPTION;
  }
  if (has_prefix(arg, "--suffix=", &value)) {
    walk->suffix = value;
    return ARG_OPTION;
  }
  if (has_prefix(arg, "--prefix=", &value)) {
    walk->prefix = value;
    return ARG_OPTION;
  }
  if (arg[0] == '-' && arg[1] != '-' && arg[1] != '\0') return apply_short(global, arg + 1);
  if (arg[0] == '-') return ARG_UNKNOWN;
  return ARG_FILE;
}

namespace {

bool all_digits(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// True when `arg` is a -j without a number of its own (-j, -ej): a number
// in the next argument is then its value, as make takes one.
bool jobs_takes_next(const char *arg) {
  std::size_t n = std::strlen(arg);
  return n >= 2 && arg[0] == '-' && arg[1] != '-' && arg[n - 1] == JOBS_LETTER;
}

}  // namespace

arg_kind take_argument(struct global *global, int argc, char **argv, int *at, struct walk *walk) {
  arg_kind kind = apply_option(global, argv[*at], walk);
  if (kind != ARG_JOBS_NEXT) return kind;
  global->jobs = 0;
  if (*at + 1 < argc && all_digits(argv[*at + 1])) (void)jobs_value(argv[++*at], &global->jobs);
  return ARG_OPTION;
}

namespace {

// Reports an output name that would not fit, as its parts were given
// (unless `quiet`).
bool name_too_long(struct global *global, const struct walk *walk, const char *prefix,
                   const char *name, const char *suffix, bool quiet) {
  if (quiet) return false;
  std::fprintf(stderr, "%s: output file name too long: %s%s%s\n", walk->prog, prefix, name,
               suffix);
  global->status_code |= WRITE_ERROR;
  return false;
}

}  // namespace

bool output_name(struct global *global, struct walk *walk, const char *name,
                 const char **out, bool quiet) {
  if (walk->pending_out != nullptr) {
    *out = walk->pending_out;
    return true;
  }
  if (walk->prefix == nullptr && walk->suffix == nullptr) {
    *out = nullptr;
    return true;
  }
  std::size_t len = std::strlen(name);
  std::size_t formed = len;
  if (walk->prefix != nullptr) {
    std::size_t plen = std::strlen(walk->prefix);
    if (plen + len > 1024)
      return name_too_long(global, walk, walk->prefix, name, walk->suffix ? walk->suffix : "",
                           quiet);
    formed = plen + len;
  }
  if (walk->suffix != nullptr && formed + std::strlen(walk->suffix) > 1024)
    return name_too_long(global, walk, "", name, walk->suffix, quiet);
  walk->name[0] = '\0';
  if (walk->prefix != nullptr) std::strcat(walk->name, walk->prefix);
  std::strcat(walk->name, name);
  if (walk->suffix != nullptr) std::strcat(walk->name, walk->suffix);
  *out = walk->name;
  return true;
}

namespace {

// Records in `global` every argument that may name an input: each one not
// starting with '-', and each one after a "--".  Taking a few too many (the
// files after an argument that ends the run) only refuses more outputs.
bool collect_inputs(struct global *global, int argc, char **argv) {
  global->inputs = static_cast<const char **>(std::calloc(std::size_t(argc) + 1, sizeof(char *)));
  if (global->inputs == nullptr) return false;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    if (options && std::strcmp(argv[i], "--") == 0)
      options = false;
    else if (!options || argv[i][0] != '-')
      global->inputs[global->input_count++] = argv[i];
    else if (jobs_takes_next(argv[i]) && i + 1 < argc && all_digits(argv[i + 1]))
      ++i;  // the number of a -j
  }
  return true;
}

}  // namespace

void walk_init(struct walk *walk, int argc, char **argv) {
  walk->prog = argc > 0 && argv[0] != nullptr ? argv[0] : "chunkcure";
  walk->pending_out = walk->prefix = walk->suffix = nullptr;
  walk->count = 0;
  walk->options_ended = false;
}

namespace {

// --help and --version answer at once, before any file is read, wherever
// they stand among the options; the walk below would otherwise have checked
// the files named before them.  The number of workers (-j) is the run's, so
// it is taken here too, wherever it stands.  This pass stops where the walk
// would: at "--" and at the first bad argument.  Returns the workers asked
// for.
unsigned int answer_information_options(int argc, char **argv) {
  struct global scratch;
  struct walk walk;
  walk_init(&walk, argc, argv);
  global_init(&scratch);
  for (int i = 1; i < argc && !walk.options_ended; ++i) {
    arg_kind kind = take_argument(&scratch, argc, argv, &i, &walk);
    if (kind == ARG_HELP || kind == ARG_VERSION) {
      global_end(&scratch);
      if (kind == ARG_HELP)
        print_usage(stdout, walk.prog);
      else
        std::printf("chunkcure %s\n", CHUNKCURE_VERSION);
      std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
    }
    if (kind == ARG_UNKNOWN || kind == ARG_BAD_MAX || kind == ARG_BAD_JOBS) break;
  }
  unsigned int jobs = scratch.jobs;
  global_end(&scratch);
  return jobs;
}

}  // namespace

bool check_file(void *, struct global *global, struct walk *walk, const char *name, int) {
  const char *out;
  if (!output_name(global, walk, name, &out)) return false;
  one_file(global, name, out);
  return true;
}

namespace {

}  // namespace

int walk_arguments(int argc, char **argv, struct global *global, struct walk *walk,
                   file_visit visit, void *context, arg_kind *bad) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const int at = i;
    switch (arg_kind kind = take_argument(global, argc, argv, &i, walk)) {
      case ARG_UNKNOWN:
      case ARG_BAD_MAX:
      case ARG_BAD_JOBS:
        *bad = kind;
        return at;
      case ARG_FILE:
        if (!visit(context, global, walk, arg, at)) break;
        ++walk->count;
        walk->pending_out = nullptr;
        break;
      default:  // options; --help and --version were answered before the walk
        break;
    }
  }
  return 0;
}

int chunkcure_main(int argc, char **argv, bool reference) {
  const unsigned int jobs = answer_information_options(argc, argv);

  struct global global;
  struct walk walk;
  walk_init(&walk, argc, argv);
  // Each summary line reaches standard output whole before the next one
  // starts, so that lines written before a signal ends the run stay written.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  install_signal_handlers();
  global_init(&global);
  global.reference = reference;
  if (!collect_inputs(&global, argc, argv)) {
    name_note(walk.prog, "out of memory");
    (void)global_end(&global);
    return int(UNEXPECTED_ERROR);
  }

  arg_kind bad = ARG_OPTION;
  const int bad_at = jobs == 1 ? walk_arguments(argc, argv, &global, &walk, check_file, nullptr, &bad)
                               : run_jobs(argc, argv, &global, &walk, jobs, &bad);
  if (bad_at != 0) {
    (void)global_end(&global);
    if (bad == ARG_UNKNOWN) usage_error(walk.prog, "unknown option", argv[bad_at]);
    if (bad == ARG_BAD_MAX)
      usage_error(walk.prog, "--max= needs a decimal number from 0 to 2147483647", argv[bad_at]);
    usage_error(walk.prog, "-j and --jobs= need a decimal number", argv[bad_at]);
  }

  std::uint32_t rc = global_end(&global);
  if (walk.count == 0) usage_error(walk.prog, "no PNG file named", nullptr);
  // The summary lines are the run's report: failing to write them fails
  // the run.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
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
  if (global->verbose >= 1)
    std::fprintf(stderr, "FILE %s -> %s\n", file_name, out_name ? out_name : "<none>");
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

void output_refused(struct file *file, int err) {
  file->write_errno = err;
  file->status_code |= WRITE_ERROR;
  errno_note(file->out_name, err);
}

// Creates the output stream, or reports why there is none; the input is
// read either way.
void open_output(struct file *file) {
  const char *out_name = file->out_name;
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
  errno = 0;
  if (std::fclose(out) != 0 && what == nullptr) {
    what = "output close";
    err = errno;
  }
  if (file->out_temp) {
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

  file->in = open_input(file_name);
  if (file->in == nullptr) {
    file->read_errno = errno;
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
