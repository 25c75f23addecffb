// SPDX-License-Identifier: MIT
#include "chunkcure.h"

// Hands the arguments to chunkcure_main and returns its result as exit status.
int main(int argc, char **argv) { return chunkcure::chunkcure_main(argc, argv); }
