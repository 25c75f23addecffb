#include "chunkcure.h"

int main(int argc, char **argv) { return chunkcure_main(argc, argv); }
