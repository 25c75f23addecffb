// SPDX-License-Identifier: MIT
#include "cli/cli.h"

int main(int argc, char **argv) { return chunkcure::chunkcure_main(argc, argv); }
