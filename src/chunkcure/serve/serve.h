// SPDX-License-Identifier: MIT
// The read callback: serves libpng the repaired chunk stream and writes
// every byte served to the output.
#ifndef CHUNKCURE_SERVE_H
#define CHUNKCURE_SERVE_H

#include <cstddef>

#include <png.h>

#include "records/records.h"

namespace chunkcure {

// The file record a libpng reader serves: its error and read pointers.
struct file *get_control(png_const_structrp png_ptr);
// The read callback.
void read_callback(png_structp png_ptr, png_bytep buffer, std::size_t count);

}  // namespace chunkcure

#endif
