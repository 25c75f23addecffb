// SPDX-License-Identifier: MIT
// lencure's named output: written to a temporary file beside the file it
// replaces and renamed over it only when the copy is complete, its data
// synced first; a signal that ends the program removes the temporary file.
#ifndef LENCURE_OUTPUT_H
#define LENCURE_OUTPUT_H

#include <climits>
#include <cstddef>
#include <cstdio>

namespace lencure {

// The output being written: the stream, the name it replaces (symbolic links
// followed) and the temporary file's name; `temp` is false when the output is
// no regular file and is written directly.
struct output {
  std::FILE *stream;
  bool temp;
  char target[PATH_MAX + 32];
  char temp_name[PATH_MAX + 32];
};

// Sends every signal whose default action ends the program, save those of
// a fault of the program itself, to a handler that removes the temporary
// file in use and then lets the signal end the program.
void install_signal_handlers();
// Opens the output for `name`: 0, or the errno of the failure.
int output_open(struct output *out, const char *name);
// Ends the output: `keep` renames a complete copy over its target (after
// flushing and syncing it), otherwise it is removed.  Returns 0, or the
// errno of the first failure (the copy is then removed).
int output_close(struct output *out, bool keep);

}  // namespace lencure

#endif
