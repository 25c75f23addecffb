// SPDX-License-Identifier: MIT
// The command line, read with glibc's getopt_long.  Its permutation is off
// (a leading '-' in the short options): every argument is met in the order
// given, since an option applies only to the files after it.  Unique
// abbreviations of long options are taken, and an option's argument may
// follow it as "--out FILE" or "--out=FILE".
//
// State map of one walk:
//   walk_init        getopt restarted (optind 0), argv[0] the program's name
//   next_argument    getopt's options and file names in order;
//                    after "--" (getopt's end) the rest, each a file name
//   ARG_END          the line is used up
#include <getopt.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cli/options.h"
#include "cli/cli.h"
#include "cli/jobs.h"
#include "messages/messages.h"
#include "output/output.h"

namespace chunkcure {

namespace {

// getopt values of the options without a short letter.
enum long_only : int {
  OPT_DEBUG = 256,
  OPT_MAX,
  OPT_SALVAGE,
  OPT_STRIP,
  OPT_OUT,
  OPT_SUFFIX,
  OPT_PREFIX,
  OPT_VERSION,
  OPT_JSON
};

// The short letters; the leading '-' hands file names back in order (as
// getopt value 1).
const char short_options[] = "-oqewvhrj::";

const struct option long_options[] = {
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {"errors", no_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {"jobs", optional_argument, nullptr, 'j'},
    {"json", no_argument, nullptr, OPT_JSON},
    {"max", optional_argument, nullptr, OPT_MAX},
    {"optimize", no_argument, nullptr, 'o'},
    {"out", required_argument, nullptr, OPT_OUT},
    {"prefix", required_argument, nullptr, OPT_PREFIX},
    {"quiet", no_argument, nullptr, 'q'},
    {"recursive", no_argument, nullptr, 'r'},
    {"salvage", optional_argument, nullptr, OPT_SALVAGE},
    {"strip", required_argument, nullptr, OPT_STRIP},
    {"suffix", required_argument, nullptr, OPT_SUFFIX},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"warnings", no_argument, nullptr, 'w'},
    {nullptr, 0, nullptr, 0},
};

// The --strip levels, in the order of their strength.
struct strip_level {
  const char *word;
  skip_level level;
};
const strip_level strip_levels[] = {
    {"none", SKIP_NONE},     {"crc", SKIP_BAD_CRC},       {"unsafe", SKIP_UNSAFE},
    {"unused", SKIP_UNUSED}, {"transform", SKIP_TRANSFORM}, {"color", SKIP_COLOR},
    {"all", SKIP_ALL},
};

// Room for the fault line of an option's argument.
constexpr std::size_t FAULT_SIZE = 160;

void raise_skip_for_max(struct global *g) {
  if (g->skip < SKIP_UNSAFE) g->skip = SKIP_UNSAFE;
}

// Reads a --max value: one or more decimal digits and nothing else.  PNG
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

bool all_digits(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Prints "<prog>: " and the fault when the walk reports; always ARG_BAD.
arg_kind fault(const struct walk *walk, const char *text) {
  if (walk->report) std::fprintf(stderr, "%s: %s\n", walk->prog, text);
  return ARG_BAD;
}

// -j and --jobs: `letter` when it was given by its short letter.
arg_kind apply_jobs(struct global *g, struct walk *walk, const char *arg, bool letter) {
  // A -j without a number of its own takes a number in the next argument,
  // as make does; --jobs alone is one worker per CPU.
  if (arg == nullptr && letter && optind < walk->argc && all_digits(walk->argv[optind]))
    arg = walk->argv[optind++];
  if (arg == nullptr) {
    g->jobs = 0;
  } else if (!jobs_value(arg, &g->jobs)) {
    char text[FAULT_SIZE];
    std::snprintf(text, sizeof text,
                  "invalid --jobs value '%.64s' (a decimal number; 0 is one worker per CPU)", arg);
    return fault(walk, text);
  }
  return ARG_OPTION;
}

arg_kind apply_salvage(struct global *g, struct walk *walk, const char *arg) {
  if (arg != nullptr && std::strcmp(arg, "approximate") != 0) {
    char text[FAULT_SIZE];
    std::snprintf(text, sizeof text, "invalid --salvage value '%.64s' (only 'approximate')", arg);
    return fault(walk, text);
  }
  g->salvage = true;
  g->salvage_approximate = arg != nullptr;
  return ARG_OPTION;
}

arg_kind apply_max(struct global *g, struct walk *walk, const char *arg) {
  if (arg == nullptr) {
    g->idat_max = PNG_MAX_LENGTH;
  } else if (!max_value(arg, &g->idat_max)) {
    char text[FAULT_SIZE];
    std::snprintf(text, sizeof text,
                  "invalid --max value '%.64s' (a decimal number from 0 to 2147483647)", arg);
    return fault(walk, text);
  }
  raise_skip_for_max(g);
  return ARG_OPTION;
}

arg_kind apply_strip(struct global *g, struct walk *walk, const char *arg) {
  for (const strip_level &s : strip_levels)
    if (std::strcmp(arg, s.word) == 0) {
      g->skip = s.level & 7U;  // the field holds every level
      return ARG_OPTION;
    }
  char text[FAULT_SIZE];
  int n = std::snprintf(text, sizeof text, "invalid --strip level '%.32s' (valid levels:", arg);
  for (const strip_level &s : strip_levels)
    n += std::snprintf(text + n, sizeof text - std::size_t(n), "%s %s",
                       &s == strip_levels ? "" : ",", s.word);
  std::snprintf(text + n, sizeof text - std::size_t(n), ")");
  return fault(walk, text);
}

// Applies the option of getopt value `c` with argument `arg`; `letter`
// when it was given by its short letter.
arg_kind apply(struct global *g, struct walk *walk, int c, const char *arg, bool letter) {
  switch (c) {
    case 'j': return apply_jobs(g, walk, arg, letter);
    case 'o': g->optimize = true; break;
    case 'q': g->quiet = g->quiet == 0 ? 1 : 2; break;
    case 'e': g->errors = true; break;
    case 'w': g->warnings = true; break;
    case 'v': g->verbose = (g->verbose + 1) & 7; break;
    case 'r': walk->recursive = true; break;
    case 'h': return ARG_HELP;
    case OPT_VERSION: return ARG_VERSION;
    case OPT_JSON: walk->json = true; break;
    case OPT_DEBUG:
      g->errors = true;
      g->warnings = true;
      g->quiet = 0;
      g->verbose = 7;
      break;
    case OPT_SALVAGE: return apply_salvage(g, walk, arg);
    case OPT_MAX: return apply_max(g, walk, arg);
    case OPT_STRIP: return apply_strip(g, walk, arg);
    case OPT_OUT: walk->pending_out = arg; break;
    case OPT_SUFFIX: walk->suffix = arg; break;
    case OPT_PREFIX: walk->prefix = arg; break;
    default: return ARG_BAD;  // getopt has named the fault ('?')
  }
  return ARG_OPTION;
}

// The text of the option of getopt value `c` as it was given: its short
// letter or its whole long name.
void name_option(struct walk *walk, int c, int long_index) {
  const char *arg = walk->argv[walk->arg_index];
  if (long_index >= 0 && arg[0] == '-' && arg[1] == '-')
    std::snprintf(walk->option_text, sizeof walk->option_text, "--%s",
                  long_options[long_index].name);
  else
    std::snprintf(walk->option_text, sizeof walk->option_text, "-%c", char(c));
}

}  // namespace

void walk_init(struct walk *walk, int argc, char **argv, bool report) {
  std::memset(walk, 0, sizeof *walk);
  const char *path = argc > 0 && argv[0] != nullptr ? argv[0] : "chunkcure";
  const char *slash = std::strrchr(path, '/');
  walk->prog = slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
  // getopt names faults after argv[0].
  if (argc > 0) argv[0] = const_cast<char *>(walk->prog);
  walk->argc = argc;
  walk->argv = argv;
  walk->report = report;
  walk->options_ended = false;
  walk->tail = argc;
  walk->pending_out = walk->prefix = walk->suffix = nullptr;
  walk->recursive = false;
  walk->json = false;
  walk->count = 0;
  optind = 0;  // glibc: start afresh
  opterr = report ? 1 : 0;
}

arg_kind next_argument(struct global *global, struct walk *walk) {
  if (walk->options_ended) {
    if (walk->tail >= walk->argc) return ARG_END;
    walk->arg_index = walk->tail;
    walk->file = walk->argv[walk->tail++];
    return ARG_FILE;
  }
  walk->arg_index = optind > 0 ? optind : 1;
  int long_index = -1;
  int c = getopt_long(walk->argc, walk->argv, short_options, long_options, &long_index);
  if (c == -1) {
    // "--", or the end: whatever is left is file names.
    walk->options_ended = true;
    walk->tail = optind;
    return next_argument(global, walk);
  }
  if (c == 1) {
    walk->file = optarg;
    return ARG_FILE;
  }
  walk->option = c;
  if (c != '?') name_option(walk, c, long_index);
  return apply(global, walk, c, optarg, long_index < 0);
}

void usage_error(const char *prog, const char *fault_line) {
  if (fault_line != nullptr) std::fprintf(stderr, "%s: %s\n", prog, fault_line);
  std::fprintf(stderr, "Try '%s --help'.\n", prog);
  std::exit(255);
}

namespace {

// Reports an output name that would not fit, as its parts were given
// (unless `quiet`).
bool name_too_long(struct global *global, const struct walk *walk, const char *prefix,
                   const char *name, const char *suffix, bool quiet) {
  if (quiet) return false;
  emit_name(walk->prog, stderr);
  std::fputs(": output file name too long: ", stderr);
  for (const char *part : {prefix, name, suffix}) emit_name(part, stderr);
  std::putc('\n', stderr);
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
  if ((walk->prefix == nullptr && walk->suffix == nullptr) || std::strcmp(name, "-") == 0) {
    *out = nullptr;
    return true;
  }
  std::size_t len = std::strlen(name);
  std::size_t formed = len;
  if (walk->prefix != nullptr) {
    std::size_t plen = std::strlen(walk->prefix);
    if (plen + len > NAME_MAX_FORMED)
      return name_too_long(global, walk, walk->prefix, name, walk->suffix ? walk->suffix : "",
                           quiet);
    formed = plen + len;
  }
  if (walk->suffix != nullptr && formed + std::strlen(walk->suffix) > NAME_MAX_FORMED)
    return name_too_long(global, walk, "", name, walk->suffix, quiet);
  walk->name[0] = '\0';
  if (walk->prefix != nullptr) std::strcat(walk->name, walk->prefix);
  std::strcat(walk->name, name);
  if (walk->suffix != nullptr) std::strcat(walk->name, walk->suffix);
  *out = walk->name;
  return true;
}

// ---------------------------------------------------------------------------
// The survey.

namespace {

// Options that do nothing without a copy being written, and what each then
// does instead.
struct output_option {
  int option;
  const char *without;  // the warning's end
};
const output_option output_options[] = {
    {OPT_SALVAGE, "does nothing"},
    {'o', "writes no copy: it only reports the smallest window"},
    {OPT_MAX, "does nothing"},
};
constexpr int OUTPUT_OPTIONS = sizeof output_options / sizeof output_options[0];

// How the options of output_options stand in the survey.
struct output_use {
  bool given;              // met before some file
  bool with_output;        // and some such file gets an output
  char text[40];           // as given, the first time
};

void warn(const char *prog, const char *option, const char *what) {
  std::fprintf(stderr, "%s: warning: '%s' %s\n", prog, option, what);
}

// The survey's first pass: answers --help and --version, ending the
// program, and fills *found; returns the index of the last file named, or
// -1 when there is none or the line has a fault.
int survey_first_pass(int argc, char **argv, struct command_line_survey *found) {
  struct global scratch;
  struct walk walk;
  global_init(&scratch);
  walk_init(&walk, argc, argv, false);
  int last_file = -1;
  bool bad = false;
  for (arg_kind kind; (kind = next_argument(&scratch, &walk)) != ARG_END;) {
    if (kind == ARG_HELP || kind == ARG_VERSION) {
      global_end(&scratch);
      if (kind == ARG_HELP)
        print_usage(stdout, walk.prog);
      else
        std::printf("chunkcure %s\n", CHUNKCURE_VERSION);
      std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
    }
    if (kind == ARG_BAD) {
      bad = true;
      break;
    }
    if (kind == ARG_FILE) {
      last_file = walk.arg_index;
      if (walk.pending_out != nullptr || walk.prefix != nullptr || walk.suffix != nullptr)
        found->copies = true;
    }
    if (kind == ARG_OPTION && walk.option == OPT_OUT && std::strcmp(walk.pending_out, "-") == 0)
      found->copy_to_stdout = true;
  }
  found->jobs = scratch.jobs;
  found->json = walk.json;
  global_end(&scratch);
  return bad ? -1 : last_file;
}

// At a file of the second pass: warns of an --out before a folder that -r
// searches, and records for each option of output_options met before the
// file whether the file gets an output.
void survey_file(struct walk *walk, output_use *use, const bool *active) {
  struct stat st;
  if (walk->pending_out != nullptr && walk->recursive && std::strcmp(walk->file, "-") != 0 &&
      stat(walk->file, &st) == 0 && S_ISDIR(st.st_mode)) {
    char what[NAME_MAX_FORMED + 64];
    std::snprintf(what, sizeof what, "before the folder %s does nothing", walk->file);
    warn(walk->prog, "--out", what);
    walk->pending_out = nullptr;
  }
  const bool has_output = walk->pending_out != nullptr ||
                          ((walk->prefix != nullptr || walk->suffix != nullptr) &&
                           std::strcmp(walk->file, "-") != 0);
  for (int i = 0; i < OUTPUT_OPTIONS; ++i)
    if (active[i]) {
      use[i].given = true;
      use[i].with_output |= has_output;
    }
  walk->pending_out = nullptr;
}

// The survey's second pass: the warnings, in the order of the options.
void survey_warnings(int argc, char **argv, int last_file) {
  struct global scratch;
  struct walk walk;
  global_init(&scratch);
  walk_init(&walk, argc, argv, false);
  output_use use[OUTPUT_OPTIONS] = {};
  bool active[OUTPUT_OPTIONS] = {};
  for (arg_kind kind; (kind = next_argument(&scratch, &walk)) != ARG_END;) {
    if (kind == ARG_FILE) {
      survey_file(&walk, use, active);
      continue;
    }
    // -j and --json hold for the whole run, wherever they stand.
    if (walk.arg_index > last_file && walk.option != 'j' && walk.option != OPT_JSON) {
      warn(walk.prog, walk.option_text, "after the last file does nothing");
      continue;
    }
    for (int i = 0; i < OUTPUT_OPTIONS; ++i)
      if (output_options[i].option == walk.option && !active[i]) {
        active[i] = true;
        std::memcpy(use[i].text, walk.option_text, sizeof use[i].text);
      }
  }
  global_end(&scratch);
  for (int i = 0; i < OUTPUT_OPTIONS; ++i)
    if (use[i].given && !use[i].with_output) {
      char what[120];
      std::snprintf(what, sizeof what, "without an output option (--out, --prefix, --suffix) %s",
                    output_options[i].without);
      warn(walk.prog, use[i].text, what);
    }
}

}  // namespace

struct command_line_survey survey_command_line(int argc, char **argv) {
  struct command_line_survey found = {false, 1, false, false};
  const int last_file = survey_first_pass(argc, argv, &found);
  // A bad line, or one without a file, ends with a usage error instead.
  if (last_file >= 0) survey_warnings(argc, argv, last_file);
  return found;
}

void report_fault(int argc, char **argv) {
  struct global scratch;
  struct walk walk;
  global_init(&scratch);
  walk_init(&walk, argc, argv, true);
  for (arg_kind kind; (kind = next_argument(&scratch, &walk)) != ARG_END && kind != ARG_BAD;) {
  }
  (void)global_end(&scratch);
}

}  // namespace chunkcure
