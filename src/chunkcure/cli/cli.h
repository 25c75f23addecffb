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

struct command_line_survey;

// What the process does once, before its run, and a test that runs the
// program in its own process does not: the report stream the survey chose
// (standard error when a copy goes to standard output) line-buffered, and
// the signal handlers that remove a temporary output.
void process_setup(const struct command_line_survey &survey);
// The run of the command line the survey answered (--help and --version
// never reach it); `reference` set takes the one-byte paths (for tests).
int chunkcure_run(int argc, char **argv, const struct command_line_survey &survey,
                  bool reference = false);
// The survey and the run, without the process set-up: for tests.
int chunkcure_main(int argc, char **argv, bool reference = false);
// The usage text, headed by "Usage: <prog> ...".
void print_usage(std::FILE *to, const char *prog);
int one_file(struct global *global, const char *file_name, const char *out_name);

}  // namespace chunkcure

#endif
