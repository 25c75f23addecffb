// SPDX-License-Identifier: MIT
// The libpng read driver: the control record that owns one file's records,
// and the exact read of the file through libpng.
#ifndef CHUNKCURE_DRIVER_H
#define CHUNKCURE_DRIVER_H

#include <png.h>

#include "records/records.h"

namespace chunkcure {

int control_init(struct control *control, struct global *global,
                 const char *file_name, const char *out_name);
int control_end(struct control *control);

int read_png(struct control *control);

}  // namespace chunkcure

#endif
