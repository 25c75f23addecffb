// SPDX-License-Identifier: MIT
// The command line: its options, read with getopt_long in command-line order
// (an option applies to the files after it), the output name each file
// gets, and the survey of the whole line made before any file is read.
#ifndef CHUNKCURE_OPTIONS_H
#define CHUNKCURE_OPTIONS_H

#include "records/records.h"

namespace chunkcure {

// What one step of the walk met: an option (applied), a file name, the end
// of the line, --help, --version, or a fault of the line (already reported
// when the walk reports, see walk_init).
enum arg_kind : int {
  ARG_END = 0,
  ARG_OPTION = 1,
  ARG_FILE = 2,
  ARG_HELP = 3,
  ARG_VERSION = 4,
  ARG_BAD = 5
};

// Room for an output name formed from prefix, file name and suffix.
constexpr std::size_t NAME_MAX_FORMED = 1024;

// State of the argument walk.  getopt_long's own state is global: one walk
// at a time, each started by walk_init.
struct walk {
  int argc;
  char **argv;
  const char *prog;         // the program's name, without its folder
  bool report;              // faults of the line are printed as they are met
  bool options_ended;       // after "--": every argument is a file name
  int tail;                 // after "--": the next argument
  int arg_index;            // argv index of what the last step met
  int option;               // ARG_OPTION: its getopt value
  char option_text[40];     // ARG_OPTION: as given, "-q" or "--quiet"
  const char *file;         // ARG_FILE: the name
  const char *pending_out;  // null when no --out is pending
  const char *prefix;       // null when never set
  const char *suffix;       // null when never set
  bool recursive;           // directories named are searched (-r)
  bool json;                // one JSON object per file (--json)
  int count;                // files processed
  char name[NAME_MAX_FORMED + 1];  // output name formed from prefix and suffix
};

// Starts a walk over argv; with `report` set, faults are printed ("<prog>:
// <fault>") as they are met.  argv[0] becomes the program's name.
void walk_init(struct walk *walk, int argc, char **argv, bool report = false);
// The next step of the walk; options are applied to `global` and `walk`.
arg_kind next_argument(struct global *global, struct walk *walk);

// Forms the output name of file name F into `walk`; returns true and sets
// *out (null when nothing is written), or false after the name-too-long
// report (none when `quiet`, which also leaves the status alone).
// Standard input ("-") is written only to an --out.
bool output_name(struct global *global, struct walk *walk, const char *name,
                 const char **out, bool quiet = false);

// What the argument walk does with a file name: `at` is the index of its
// argument (of the folder, for a file found with -r).  Returns true when
// the name could be given an output name.
typedef bool (*file_visit)(void *context, struct global *global, struct walk *walk,
                           const char *name, int at);
// Walks the arguments in order, applying every option to `global` and
// `walk` and handing every file name, and every file found in a folder
// named after -r, to `visit`.  Returns 0 at the end of the arguments, or the
// index of the argument that ends the run with a usage error, its kind in
// *bad.  The walk starts afresh from walk_init's state.
int walk_arguments(int argc, char **argv, struct global *global, struct walk *walk,
                   file_visit visit, void *context, arg_kind *bad);
// The walk's visit in a run with one worker: forms the output name and
// checks the file at once.
bool check_file(void *context, struct global *global, struct walk *walk, const char *name, int at);

// What the survey found that the run needs.
struct command_line_survey {
  bool copy_to_stdout;  // some --out=- names standard output
  unsigned int jobs;    // the workers asked for (-j); 0 for one per CPU
  bool json;            // --json, wherever it stands
  bool copies;          // some file has an output (--out, --prefix, --suffix)
};
// Answers --help and --version, wherever they stand, before any file is
// read, and prints a warning for each option that does nothing.  Stops
// where the walk would stop: at "--" and at the first fault.
struct command_line_survey survey_command_line(int argc, char **argv);
// Prints the line that names the first fault of the command line.
void report_fault(int argc, char **argv);

// Ends the run with status 255: "<prog>: <fault>" (unless it is null,
// when getopt has printed it) and "Try '<prog> --help'." on standard error.
[[noreturn]] void usage_error(const char *prog, const char *fault);

// ---------------------------------------------------------------------------
// Folders (-r).

// A list of file names, each allocated on its own.
struct file_list {
  char **names;
  std::size_t count;
  std::size_t capacity;
};
// Lists every folder named after -r on the command line, once for the run,
// so that every walk of the line (and every worker of -j, forked after it)
// meets the same files; false when memory ran out.
bool folders_list(int argc, char **argv);
// The files found in the folder of argument `at`; false when that argument
// is no folder searched with -r.
bool folder_files(int at, char *const **names, std::size_t *count);
// Frees the listings.
void folders_end();
// Makes the folders that file name `path` needs (mode 0777 less the umask);
// false (errno set) when one cannot be made.  Names longer than
// NAME_MAX_FORMED are left alone.
bool make_parents(const char *path);

}  // namespace chunkcure

#endif
