// SPDX-License-Identifier: MIT
// Where the bytes decoded again after damage belong in the image: the rows
// in stored order, and the placement of the stretches that the stream's end
// does not place, by the bounds around them and the row structure.
#ifndef CHUNKCURE_SALVAGE_PLACE_H
#define CHUNKCURE_SALVAGE_PLACE_H

#include "salvage/salvage.h"

namespace chunkcure {

// The rows of the image in the order they are stored: seven passes of
// reduced images when interlaced, else one.
struct salvage_geometry {
  int passes;
  std::uint32_t rows[7];
  std::size_t bytes[7];    // of a row, without its filter byte
  std::uint64_t begin[8];  // filtered offset of each pass's first row; begin[passes] = total
  unsigned int bpp;        // bytes per complete pixel, at least 1
  std::uint64_t total;     // filtered bytes of the image
};

// Fills `g` from the reader's image header.
void salvage_geometry_get(struct salvage *s, struct salvage_geometry *g);

// Where row `index` (in stored order) lies: its pass, its filter byte's
// offset, and whether it is its pass's first.
struct salvage_row_place {
  int pass;
  std::uint64_t offset;
  bool first;
};
salvage_row_place salvage_row_at(const struct salvage_geometry *g, std::uint32_t index);

// Places the waiting stretches s->segments (in the order of the data) in
// the image: each lies after filtered offset `lo` and the stretches before
// it, and ends before offset `hi` and the stretches after it, whatever was
// lost between them.  A stretch is placed (SALVAGE_CERTAIN) when exactly
// one offset within those bounds puts a filter type of 0 to 4 at every row
// start whose byte is known; placing one narrows the bounds of the others,
// until nothing changes.  With `approximate`, each stretch left is placed
// (SALVAGE_LIKELY) at the fitting offset nearest to its estimate: its lower
// bound, plus the compressed bits lost before it at its own ratio of bytes
// to bits, plus the bytes decoded over damage just before it.  Work: one unit per row start tested, from `*budget`; where it
// runs out, the stretches left stay unplaced.
void salvage_place(struct salvage *s, const struct salvage_geometry *g, std::uint64_t lo,
                   std::uint64_t hi, bool approximate, std::uint64_t *budget);

}  // namespace chunkcure

#endif
