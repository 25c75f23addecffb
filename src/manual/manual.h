// SPDX-License-Identifier: MIT
// The option descriptions of both programs, written once: --help prints
// them as text, and the OPTIONS section of each manual page is made from
// them at build time (make_manual).
//
// A table is a list of entries, each one of:
//   SECTION  a group of options: "  TITLE" / .SS Title
//   OPTION   its names, short first ("-o, --optimize"): "    --optimize (-o):" / .TP
//   TEXT     a paragraph of the option (or of the section, right after it)
//   ITEM     a tagged item inside an option, e.g. one --strip level
//   NOTE     a paragraph of the section after its options
// In names and texts "<word>" is an argument: as it stands in the text,
// italic in the page.
#ifndef CHUNKCURE_MANUAL_H
#define CHUNKCURE_MANUAL_H

#include <cstddef>
#include <cstdio>

namespace manual {

enum entry_kind { SECTION, OPTION, TEXT, ITEM, NOTE };

struct entry {
  entry_kind kind;
  const char *head;  // SECTION's title, OPTION's names, ITEM's tag; else null
  const char *text;  // TEXT's, ITEM's and NOTE's paragraph; else null
};

struct table {
  const entry *entries;
  std::size_t count;
};

extern const table chunkcure_options;
extern const table lencure_options;

// The table as --help shows it, wrapped to 79 columns.
void print_text(const table &t, std::FILE *to);
// The table as the body of a manual page's OPTIONS section.
void print_roff(const table &t, std::FILE *to);

}  // namespace manual

#endif
