// SPDX-License-Identifier: MIT
// A run whose files are shared among worker processes (-j, --jobs).
#ifndef CHUNKCURE_JOBS_H
#define CHUNKCURE_JOBS_H

#include "chunkcure.h"
#include "options.h"

namespace chunkcure {

// The most workers a run starts; a larger -j is taken as this many.
constexpr unsigned int JOBS_MAX = 256;

// Checks the files named in argv as walk_arguments does, with `jobs`
// workers (0: one per online CPU), never more than there are files: the
// same lines, messages, files written and status bits as one worker gives,
// in the same order.  Returns what walk_arguments returns.
int run_jobs(int argc, char **argv, struct global *global, struct walk *walk, unsigned int jobs,
             arg_kind *bad);

// For a signal handler that ends the run: sends `sig` to every worker and
// waits for each to end, so that each has removed its temporary file first.
// Async-signal-safe; does nothing in a worker or a run without workers.
void end_workers(int sig);

}  // namespace chunkcure

#endif
