// SPDX-License-Identifier: MIT
// Every layer of chunkcure, for the tests and the fuzz target.  The program's
// own sources include only the headers of the layers they use; each layer's
// header includes only those below it:
//
//   format/format.h      PNG format basics
//   records/records.h    the records, counters and scrubbing
//   messages/messages.h  diagnostics, stop and the ERR line
//   output/output.h      the file's streams and the atomic output
//   io/io.h              the byte layer
//   zlib/zlib.h          zlib stream analysis
//   animation/animation.h  the checks of an animation's chunks
//   repair/repair.h      repairs of damage the reader meets
//   textmode/textmode.h  text-mode restoration
//   chunks/chunks.h      the chunk reader and chunk processing
//   serve/serve.h        the read callback
//   driver/driver.h      the libpng read driver
//   salvage/salvage.h    --salvage
//   cli/cli.h            the command line
#ifndef CHUNKCURE_H
#define CHUNKCURE_H

#include "format/format.h"
#include "records/records.h"
#include "messages/messages.h"
#include "output/output.h"
#include "io/io.h"
#include "zlib/zlib.h"
#include "animation/animation.h"
#include "repair/repair.h"
#include "textmode/textmode.h"
#include "chunks/chunks.h"
#include "serve/serve.h"
#include "driver/driver.h"
#include "salvage/salvage.h"
#include "salvage/salvage_recover.h"
#include "salvage/resync.h"
#include "cli/cli.h"
#include "cli/options.h"
#include "cli/jobs.h"

#endif
