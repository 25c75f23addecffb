// SPDX-License-Identifier: MIT
// The command line: the usage text, the options, the argument walk and the
// run over the files named.
#ifndef CHUNKCURE_CLI_H
#define CHUNKCURE_CLI_H

#include <cstdint>
#include <cstdio>

#include "records/records.h"

namespace chunkcure {

// The exit status of a run: the union of the files' status bits, except
// that 255 belongs to the usage error, so a union of all eight bits leaves
// out TOO_FAR_BACK.
std::uint32_t exit_status(std::uint32_t status_code);

// State of the argument walk.
struct walk {
  const char *prog;
  const char *pending_out;  // null when no --out= is pending
  const char *prefix;       // null when never set
  const char *suffix;       // null when never set
  int count;                // files processed
  bool options_ended;       // after "--": every argument is a file name
  char name[1025];          // output name formed from prefix and suffix
};
// What one argument is: an option (applied), a file name, an argument that
// ends the run with the usage text (unknown, or a --max= value that is not a
// number), or a request for the usage text or the version.
// ARG_JOBS_NEXT is a -j without a number of its own: a number in the next
// argument is its value (take_argument).
enum arg_kind : int { ARG_OPTION = 1, ARG_FILE = 0, ARG_UNKNOWN = -1, ARG_BAD_MAX = -2, ARG_HELP = 2,
       ARG_VERSION = 3, ARG_BAD_JOBS = -3, ARG_JOBS_NEXT = 4 };

arg_kind apply_option(struct global *global, const char *arg, struct walk *walk);
// apply_option on argv[*at], which also takes a -j's number from the next
// argument (advancing *at); never returns ARG_JOBS_NEXT.
arg_kind take_argument(struct global *global, int argc, char **argv, int *at, struct walk *walk);
// Forms the output name of file name F into `walk`; returns true and sets
// *out (null when nothing is written), or false after the name-too-long
// report (none when `quiet`, which also leaves the status alone).
bool output_name(struct global *global, struct walk *walk, const char *name,
                const char **out, bool quiet = false);
// What the argument walk does with a file name (argv[at]): returns true
// when the name counted as a file.
typedef bool (*file_visit)(void *context, struct global *global, struct walk *walk,
                           const char *name, int at);
// Walks the arguments in order, applying every option to `global` and
// `walk` and handing every file name to `visit`.  Returns 0 at the end of
// the arguments, or the index of the argument that ends the run with the
// usage text, its kind in *bad.
int walk_arguments(int argc, char **argv, struct global *global, struct walk *walk,
                   file_visit visit, void *context, arg_kind *bad);
void walk_init(struct walk *walk, int argc, char **argv);
// The whole program; `reference` set takes the one-byte paths (for tests).
int chunkcure_main(int argc, char **argv, bool reference = false);
// The usage text, headed by "Usage: <prog> ...".
void print_usage(std::FILE *to, const char *prog);
// Ends the run with status 255: "<prog>: <reason>: <arg>" (without the
// argument when it is null), then the usage text, on standard error.
[[noreturn]] void usage_error(const char *prog, const char *reason, const char *arg);
int one_file(struct global *global, const char *file_name, const char *out_name);
// The walk's visit in a run with one worker: forms the output name and
// checks the file at once.
bool check_file(void *context, struct global *global, struct walk *walk, const char *name, int at);

}  // namespace chunkcure

#endif
