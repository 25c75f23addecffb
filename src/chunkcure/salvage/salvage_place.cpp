// SPDX-License-Identifier: MIT
// Placing the bytes decoded again that the stream's end does not place.
//
// A stretch decoded in step from one place of the data on, up to a cut, a
// failure or further damage, has a known length but no known offset: the
// damage before it lost an unknown count of bytes.  What fixes the offset:
//
//   bounds      it lies after the bytes decoded before the damage and after
//               the stretches before it; it ends before the stretches after
//               it and the bytes that the stream's end places, or the end of
//               the image.  These bounds are exact.
//   rows        every row start holds a filter type of 0 to 4.  Within one
//               pass this fixes only the offset's phase, the row it begins
//               in staying open; across a pass boundary, where the row size
//               changes, it mostly fixes the offset itself.
//
// An offset is certain when it is the only one within the bounds that fits
// the rows: the stretch's bytes are the original's, so the true offset fits,
// and no other does.  Where more than one fits, the stretch is not placed
// (or, approximately, at the one nearest to an estimate of the bytes lost).
#include "salvage/salvage_place.h"

namespace chunkcure {

void salvage_geometry_get(struct salvage *s, salvage_geometry *g) {
  const png_uint_32 width = png_get_image_width(s->read_ptr, s->read_info);
  const png_uint_32 height = png_get_image_height(s->read_ptr, s->read_info);
  const bool interlaced = png_get_interlace_type(s->read_ptr, s->read_info) != PNG_INTERLACE_NONE;
  const unsigned int bits = unsigned(png_get_channels(s->read_ptr, s->read_info)) *
                            unsigned(png_get_bit_depth(s->read_ptr, s->read_info));
  g->bpp = (bits + 7) / 8;
  g->passes = interlaced ? 7 : 1;
  g->total = 0;
  for (int p = 0; p < g->passes; ++p) {
    const std::uint32_t cols = interlaced ? adam7_columns(width, unsigned(p)) : width;
    g->rows[p] = cols == 0 ? 0 : interlaced ? adam7_rows(height, unsigned(p)) : height;
    g->bytes[p] = std::size_t((std::uint64_t(cols) * bits + 7) / 8);
    g->begin[p] = g->total;
    g->total += std::uint64_t(g->rows[p]) * (g->bytes[p] + 1);
  }
  g->begin[g->passes] = g->total;
}

salvage_row_place salvage_row_at(const salvage_geometry *g, std::uint32_t index) {
  for (int p = 0; p < g->passes; ++p) {
    if (index < g->rows[p]) return {p, g->begin[p] + std::uint64_t(index) * (g->bytes[p] + 1), index == 0};
    index -= g->rows[p];
  }
  return {g->passes, g->total, false};
}

namespace {

// The first row start at or after filtered offset `at`, and the pass it
// is in; g->total when there is none.
struct row_start {
  std::uint64_t offset;
  int pass;
};
row_start first_row_start(const salvage_geometry *g, std::uint64_t at) {
  for (int p = 0; p < g->passes; ++p) {
    if (g->rows[p] == 0 || at >= g->begin[p + 1]) continue;
    const std::uint64_t stride = g->bytes[p] + 1;
    const std::uint64_t from = at > g->begin[p] ? at - g->begin[p] : 0;
    const std::uint64_t offset = g->begin[p] + (from + stride - 1) / stride * stride;
    if (offset < g->begin[p + 1]) return {offset, p};
  }
  return {g->total, g->passes};
}

// True when the stretch, its first byte held at offset `at`, fits the
// rows: a filter type of 0 to 4 at every row start whose byte is known.
// False too when the budget runs out.
bool fits(const salvage_geometry *g, const salvage_segment *seg, std::uint64_t at,
          std::uint64_t *budget) {
  if (at + seg->held > g->total) return false;
  row_start r = first_row_start(g, at);
  while (r.offset < at + seg->held) {
    if (*budget == 0) return false;
    --*budget;
    const std::size_t i = std::size_t(r.offset - at);
    if (seg->known[i] != 0 && seg->value[i] > 4) return false;
    r.offset += g->bytes[r.pass] + 1;
    if (r.offset >= g->begin[r.pass + 1]) r = first_row_start(g, r.offset);
  }
  return true;
}

// The offsets the first held byte of stretch `i` may have: [*low, *high],
// from the bounds and the stretches already placed (those placed LIKELY
// count only when `likely`).  False when none is left.
bool bounds(const struct salvage *s, std::size_t i, std::uint64_t lo, std::uint64_t hi, bool likely,
            std::uint64_t *low, std::uint64_t *high) {
  const auto placed = [likely](const salvage_segment &seg) {
    return seg.placement == SALVAGE_CERTAIN || (likely && seg.placement == SALVAGE_LIKELY);
  };
  std::uint64_t begin = lo;  // the least offset stretch j may begin at
  for (std::size_t j = 0; j < i; ++j) {
    const salvage_segment &seg = s->segments[j];
    begin = placed(seg) ? seg.at + seg.held : begin + seg.skipped + seg.held;
  }
  std::uint64_t end = hi;  // the greatest offset stretch j may end at
  for (std::size_t j = s->segment_count; j-- > i + 1;) {
    const salvage_segment &seg = s->segments[j];
    const std::uint64_t length = seg.skipped + seg.held;
    if (placed(seg)) {
      end = seg.at >= seg.skipped ? seg.at - seg.skipped : 0;
    } else if (end >= length) {
      end -= length;
    } else {
      return false;
    }
  }
  const salvage_segment &seg = s->segments[i];
  *low = begin + seg.skipped;
  if (end < seg.held || end - seg.held < *low) return false;
  *high = end - seg.held;
  return true;
}

// Counts the offsets in [low, high] where stretch `i` fits, up to two;
// `*at` is the first.  The budget may end the count early: then 2.
unsigned int count_fits(const struct salvage *s, const salvage_geometry *g, std::size_t i,
                        std::uint64_t low, std::uint64_t high, std::uint64_t *at, std::uint64_t *budget) {
  unsigned int found = 0;
  for (std::uint64_t o = low; o <= high && found < 2; ++o) {
    if (*budget == 0) return 2;
    --*budget;  // the offset itself, even where it tests no row start
    if (fits(g, &s->segments[i], o, budget)) {
      if (found++ == 0) *at = o;
    }
    if (*budget == 0) return 2;
  }
  return found;
}

// One round over the stretches not placed yet; true when one was placed.
bool place_certain(struct salvage *s, const salvage_geometry *g, std::uint64_t lo, std::uint64_t hi,
                   std::uint64_t *budget) {
  bool placed = false;
  for (std::size_t i = 0; i < s->segment_count; ++i) {
    salvage_segment *seg = &s->segments[i];
    if (seg->placement == SALVAGE_CERTAIN) continue;
    std::uint64_t low, high, at = 0;
    seg->fits = bounds(s, i, lo, hi, false, &low, &high) ? count_fits(s, g, i, low, high, &at, budget) : 0;
    if (seg->fits == 1) {
      seg->placement = SALVAGE_CERTAIN;
      seg->at = at;
      placed = true;
    }
  }
  return placed;
}

// The fitting offset in [low, high] nearest to `guess`; false when none is
// found within the budget.
bool nearest_fit(const struct salvage *s, const salvage_geometry *g, std::size_t i, std::uint64_t low,
                 std::uint64_t high, std::uint64_t guess, std::uint64_t *at, std::uint64_t *budget) {
  guess = guess < low ? low : guess > high ? high : guess;
  for (std::uint64_t d = 0; d <= high - low && *budget > 0; ++d) {
    --*budget;
    if (guess + d <= high && fits(g, &s->segments[i], guess + d, budget)) {
      *at = guess + d;
      return true;
    }
    if (d > 0 && guess >= low + d && fits(g, &s->segments[i], guess - d, budget)) {
      *at = guess - d;
      return true;
    }
  }
  return false;
}

// The approximate placement of the stretches left.
void place_likely(struct salvage *s, const salvage_geometry *g, std::uint64_t lo, std::uint64_t hi,
                  std::uint64_t *budget) {
  for (std::size_t i = 0; i < s->segment_count; ++i) {
    salvage_segment *seg = &s->segments[i];
    std::uint64_t low, high;
    if (seg->placement != SALVAGE_UNPLACED || !bounds(s, i, lo, hi, true, &low, &high)) continue;
    const std::uint64_t after = i > 0 ? s->segments[i - 1].end_bit : 0;
    const std::uint64_t lost = seg->start_bit > after ? seg->start_bit - after : 0;
    const std::uint64_t bits = seg->end_bit > seg->start_bit ? seg->end_bit - seg->start_bit : 1;
    const double ratio = double(seg->lead + seg->skipped + seg->held) / double(bits);
    const double estimate = double(low) + double(lost) * ratio + double(seg->lead);
    const std::uint64_t guess = estimate >= double(high) ? high : std::uint64_t(estimate);
    std::uint64_t at = 0;
    if (nearest_fit(s, g, i, low, high, guess, &at, budget)) {
      seg->placement = SALVAGE_LIKELY;
      seg->at = at;
    }
  }
}

}  // namespace

void salvage_place(struct salvage *s, const salvage_geometry *g, std::uint64_t lo, std::uint64_t hi,
                   bool approximate, std::uint64_t *budget) {
  while (place_certain(s, g, lo, hi, budget)) {
  }
  if (approximate) place_likely(s, g, lo, hi, budget);
}

}  // namespace chunkcure
