// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/cli.h"
#include "cli/options.h"

namespace {

// Opens /dev/null on each of descriptors 0 to 2 that is closed, before
// anything else is opened: a file opened later would take the descriptor,
// and the summary lines would go into it (into a repaired copy, for one).
// Without /dev/null the run cannot be made safe and does not start.
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) std::_Exit(int(chunkcure::UNEXPECTED_ERROR));
  }
}

}  // namespace

int main(int argc, char **argv) {
  open_closed_standard_descriptors();
  const struct chunkcure::command_line_survey survey = chunkcure::survey_command_line(argc, argv);
  chunkcure::process_setup(survey);
  return chunkcure::chunkcure_run(argc, argv, survey);
}
