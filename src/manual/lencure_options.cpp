// SPDX-License-Identifier: MIT
// lencure's options: the one description of each (manual.h).
#include "manual/manual.h"

namespace manual {

namespace {

const entry entries[] = {
    {OPTION, "-h, --help", nullptr},
    {TEXT, nullptr, "Print the usage text on standard output and exit with status 0."},
    {OPTION, "--version", nullptr},
    {TEXT, nullptr, "Print the program's name and version and exit with status 0."},
    {OPTION, "--", nullptr},
    {TEXT, nullptr, "End the options: the arguments after it are file names."},
};

}  // namespace

const table lencure_options = {entries, sizeof entries / sizeof entries[0]};

}  // namespace manual
