// SPDX-License-Identifier: MIT
// A run whose files are shared among worker processes (-j, --jobs).
#ifndef CHUNKCURE_JOBS_H
#define CHUNKCURE_JOBS_H

#include "cli/options.h"

namespace chunkcure {

// Checks the files named in argv as walk_arguments does, with `jobs`
// workers (0: one per online CPU), never more than there are files: the
// same lines, messages, files written and status bits as one worker gives,
// in the same order.  `copies` tells whether the line names an output
// option (the input set is then made before the workers start).  Returns
// what walk_arguments returns.
int run_jobs(int argc, char **argv, struct global *global, struct walk *walk, unsigned int jobs,
             bool copies, arg_kind *bad);

// The online CPUs, at least 1 and at most JOBS_MAX.
unsigned int online_cpus();

}  // namespace chunkcure

#endif
