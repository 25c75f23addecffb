// SPDX-License-Identifier: MIT
// The file's streams: the input, and the output, written to a temporary
// file renamed over its name only when the copy is complete (or directly
// when it is no regular file); the signals that end the run remove that
// temporary file.
#ifndef CHUNKCURE_OUTPUT_H
#define CHUNKCURE_OUTPUT_H

#include <sys/types.h>

#include <csignal>
#include <cstdint>

#include "records/records.h"

namespace chunkcure {

// Opens the input and the output of a file record; returns 0, UNREADABLE
// (the input cannot be read; its ERR line is written) or WRITE_ERROR (no
// output; the input is still read).  `alloc` sets up the chunk, IDAT and zlib
// records the reading asks for.
int file_init(struct file *file, struct global *global, const char *file_name,
              const char *out_name, void *alloc_ptr,
              void (*alloc)(struct file *, alloc_kind));
std::uint32_t file_end(struct file *file);
// The input: opened (a small regular file read whole, see input.cpp), its
// descriptor for fstat and pread (fileno(file->in) is -1 for an input held
// whole), and closed with everything it holds.
std::FILE *input_open(struct file *file, const char *name);
int input_fd(const struct file *file);
void input_close(struct file *file);
// Sends signals that end the run to a handler that first removes the
// temporary output in use
// (and ends the run's workers).
void install_signal_handlers();

// The most workers a run starts; a larger -j is taken as this many.
constexpr unsigned int JOBS_MAX = 256;
// The process ids of the run's workers, worker_total of them (0 where one
// has ended), kept by the run that starts them for the signal handler: set before a
// worker starts and cleared before it is reaped, with the run's end signals
// blocked.
extern volatile pid_t worker_pids[JOBS_MAX];
extern volatile sig_atomic_t worker_total;

// A write to the output failed: reports it and drops the output, whose
// temporary file is removed; the input is read on without an output.
void output_failed(struct file *file, const char *what);
// Follows symbolic links from `path`, in place (it holds `room` bytes), to
// a name that is not a link; false, with errno, when a link cannot be read,
// the name would not fit, or there are too many levels: `path` then holds
// the last name reached.
bool follow_links(char *path, std::size_t room);

}  // namespace chunkcure

#endif
