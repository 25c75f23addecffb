// SPDX-License-Identifier: MIT
// Text-mode restoration: a file whose line endings a text-mode transfer
// converted, as its signature shows, is restored into a temporary file that
// becomes the input.
#ifndef CHUNKCURE_TEXTMODE_H
#define CHUNKCURE_TEXTMODE_H

#include <cstdint>

#include "records/records.h"

namespace chunkcure {

bool undo_text_mode(struct file *file, std::uint32_t second);

}  // namespace chunkcure

#endif
