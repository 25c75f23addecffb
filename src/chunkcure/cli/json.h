// SPDX-License-Identifier: MIT
// --json: one JSON object per file, on the stream of the summary lines,
// built from the file's capture (records.h) with nlohmann::json.
#ifndef CHUNKCURE_CLI_JSON_H
#define CHUNKCURE_CLI_JSON_H

#include "records/records.h"

namespace chunkcure {

// The version of the object's fields: within a version no field changes
// its meaning or goes; new fields may come.
constexpr int JSON_VERSION = 1;

// Ends the capture of the file `name` (output `out_name`, or null) and
// prints its object; does nothing in a run without --json.
void json_file_end(struct global *global, const char *name, const char *out_name);

}  // namespace chunkcure

#endif
