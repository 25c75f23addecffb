// SPDX-License-Identifier: MIT
// zlib stream analysis: one compressed stream inflated with its two-byte
// header rewritten, the summary and error lines, and the search for the
// smallest window that decodes it.
#ifndef CHUNKCURE_ZLIB_H
#define CHUNKCURE_ZLIB_H

#include <cstddef>
#include <cstdint>

#include "records/records.h"

namespace chunkcure {

// Results of one inflate run.  ZLIB_UNDECIDED never leaves zlib_run: a bulk
// run whose result may differ from the one-byte run's, which then follows.
enum zlib_result : int {
  ZLIB_TOO_FAR_BACK = -1,
  ZLIB_OK = 0,
  ZLIB_STREAM_END = 1,
  ZLIB_FATAL = 2,
  ZLIB_UNDECIDED = 3
};

bool zlib_init(struct zlib *zlib, struct IDAT *idat, struct chunk *chunk,
              int window_bits, std::uint32_t offset);
bool zlib_reset(struct zlib *zlib, int window_bits);
void zlib_end(struct zlib *zlib);
// Ends inflate and unlinks the record from its file, without a summary line.
void zlib_release(struct zlib *zlib);
zlib_result zlib_run(struct zlib *zlib);
const char *zlib_rc(struct zlib *zlib);
bool zlib_check(struct file *file, std::uint32_t offset);
int max_window_bits(const counter *size);
// The summary line of an IDAT stream whose analysis ran on the second
// thread and was clean: the records left as zlib_check leaves them for a
// stream decoded at the window its header states.
void zlib_report_ahead(struct file *file, const struct ahead *a);

// The stored copy of a sound IDAT stream (stored.cpp; the states are in
// records.h).  stored_init takes the buffer for an image of `image`
// filtered bytes (none above STORED_MAX: the copy is then dropped from the
// start); stored_put puts the next n inflated bytes in place, or drops the
// copy when they are more than the image holds; stored_drop frees the
// buffer, and the stream is served as it is; stored_end releases the
// record.  stored_offset is the place of image byte `index` in the buffer.
void stored_init(struct stored *s, std::uint64_t image);
void stored_put(struct stored *s, const std::uint8_t *bytes, std::uint32_t n);
void stored_drop(struct stored *s);
void stored_end(struct stored *s);
std::size_t stored_offset(std::uint64_t index);

// The analysis on a second thread (ahead.cpp; the states are in records.h).
void ahead_init(struct ahead *a);
bool ahead_start(struct ahead *a);
bool ahead_finished(const struct ahead *a);
void ahead_join(struct ahead *a);
void ahead_end_thread(struct ahead *a);
void ahead_release(struct ahead *a);

}  // namespace chunkcure

#endif
