// SPDX-License-Identifier: MIT
// Decoding again inside the damaged block.
//
//   note     the second inflater stops at every block boundary (Z_BLOCK);
//            the bit of the header after it is kept.  The gathering
//            (salvage_recover.cpp) then reads the IDAT data from that
//            header on, so `rest` holds the block the damage lies in.
//   codes    from that header the data are decoded again up to the first
//            damaged span: the codes in use there, and those of each block
//            header read inside the span, are the candidates (most recent
//            first: a header read inside the span may come from the
//            damage, and then its decoding fails).
//   merge    for a candidate, resync_merge decodes from every bit of the
//            span and a little after it; once all of those decodings have
//            fallen into step with one that runs to the end of the stream,
//            the decoding from the bit where the last of them joined is
//            the true one (the true decoding begins somewhere after the
//            damage, inside that range).
//
// The span is the whole of the chunk whose CRC failed: where inside it the
// damage lies is not known, so nothing decoded from the span is trusted.
#include "salvage/salvage_resume.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "salvage/resync.h"
#include "salvage/salvage_recover.h"

namespace chunkcure {

namespace {

constexpr int CANDIDATES = 4;  // code sets tried, at most
// The longest code with its extra bits: a range of starts this much longer
// than the damage holds a true code start.
constexpr std::uint64_t LONGEST_CODE = 48;
// A start inside a damaged span is trusted only with this many bytes of
// data after it: a false start that decodes validly that far, to the end
// of the stream, is not met; over a few hundred bytes it is.
constexpr std::size_t TRUST_AFTER = 16384;

// The damaged stretch beginning with spans[0]: that span and those that
// follow it with no data between; *count is how many.
resync_span stretch(const resync_span *spans, std::size_t n, std::size_t *count) {
  resync_span whole = spans[0];
  std::size_t k = 1;
  while (k < n && spans[k].from <= whole.to) whole.to = std::max(whole.to, spans[k++].to);
  *count = k;
  return whole;
}

// The code sets in use from the first damaged span on; returns how many.
int candidates(struct salvage *s, resync_span span, resync_state *found, std::uint64_t *budget) {
  resync_input in = {s->rest, std::size_t(span.from / 8), s->block_bit, nullptr, 0};
  resync_output counted = {nullptr, nullptr, 0, ~std::size_t(0) >> 1, 0, 0, 0, false};
  resync_state state;
  resync_state_init(&state);
  // Up to the span: the data there are intact, the decoding in step.
  resync_result r = resync_inflate(&state, &in, &counted, budget);
  if (r != RESYNC_CUT) return 0;
  int n = 0;
  if (state.block == RESYNC_CODES) found[n++] = state;
  // Inside the span: each block header read is a candidate.
  in.size = s->rest_size;
  state.pause = true;
  while (n < CANDIDATES && in.bit < span.to) {
    r = resync_inflate(&state, &in, &counted, budget);
    if (r != RESYNC_BLOCK || in.bit >= span.to) break;
    if (state.block == RESYNC_CODES) found[n++] = state;
  }
  return n;
}

// The decoding from before the first damaged span: true when it reads a
// block header at bit `start`.
bool reads_header_at(struct salvage *s, std::uint64_t start, std::uint64_t *budget) {
  resync_input in = {s->rest, s->rest_size, s->block_bit, nullptr, 0};
  resync_output counted = {nullptr, nullptr, 0, ~std::size_t(0) >> 1, 0, 0, 0, false};
  resync_state state;
  resync_state_init(&state);
  state.pause = true;
  while (resync_inflate(&state, &in, &counted, budget) == RESYNC_BLOCK) {
    if (state.block_at == start) return true;
    if (state.block_at > start) return false;
  }
  return false;
}

// Takes up the codes of `state` after the span `span`: true with in->bit
// the bit found.
bool merge_after(const resync_state *state, resync_input *in, std::uint64_t *budget) {
  std::size_t spans = 0;
  const resync_span span = stretch(in->suspect, in->suspect_count, &spans);
  const std::uint64_t to = span.to + LONGEST_CODE;
  if (state->block != RESYNC_CODES || to + 32 >= std::uint64_t(in->size) * 8) return false;
  std::uint8_t *map = static_cast<std::uint8_t *>(std::malloc(2 * resync_merge_map(span.from, to)));
  if (map == nullptr) return false;
  const resync_input whole = {in->data, in->size, 0, in->suspect + spans, in->suspect_count - spans};
  std::uint64_t join = 0;
  const bool found = resync_merge(&whole, state, span.from, to, 4, map, &join, budget);
  std::free(map);
  if (found) {
    in->bit = join;
    in->suspect += spans;
    in->suspect_count -= spans;
  }
  return found;
}

}  // namespace

std::size_t salvage_spans_after(struct salvage *s, std::uint64_t start, std::uint64_t *budget) {
  std::size_t first = 0;
  while (first < s->damaged_count && s->damaged[first].to <= start) ++first;
  if (first == 0 && s->damaged_count > 0 && s->damaged[0].from <= start &&
      s->rest_size - start / 8 >= TRUST_AFTER && s->block_bit < start && !reads_header_at(s, start, budget))
    first = 1;
  return first;
}

bool salvage_take_up(struct salvage *s, std::size_t k, resync_state *state, resync_input *in,
                     resync_output *out, std::uint64_t *budget, bool report) {
  if (k >= s->damaged_count || state->block != RESYNC_CODES) return false;
  resync_input at = {in->data, in->size, in->bit, s->damaged + k, s->damaged_count - k};
  if (!merge_after(state, &at, budget)) return false;
  in->bit = at.bit;
  state->suspect = false;
  state->in_step = out->dropped + out->length;
  if (report) {
    ++s->resync_points;
    char text[120];
    std::snprintf(text, sizeof text, "decoding starts again at file byte %jd, bit %u",
                  std::intmax_t(salvage_rest_offset(s, in->bit / 8)), unsigned(in->bit % 8));
    salvage_message(s, text, "");
  }
  return true;
}

void salvage_note_block(struct salvage *s) {
  const int type = s->history.data_type;
  if ((type & 128) == 0 || (type & 64) != 0) return;
  s->block_seen = true;
  s->block_stream_bit = std::uint64_t(s->history.total_in) * 8 - unsigned(type & 7);
}

bool salvage_resume(struct salvage *s, std::size_t tail, std::uint64_t *start, std::uint64_t *budget) {
  if (s->damaged_count == 0 || s->block_bit == ~std::uint64_t(0)) return false;
  std::size_t spans = 0;
  const resync_span span = stretch(s->damaged, s->damaged_count, &spans);
  const std::uint64_t bits = std::uint64_t(s->rest_size) * 8;
  if (span.from < s->block_bit || span.to + LONGEST_CODE + 8 * tail >= bits) return false;
  resync_state *found = static_cast<resync_state *>(std::malloc(CANDIDATES * sizeof(resync_state)));
  const std::uint64_t to = span.to + LONGEST_CODE;
  std::uint8_t *map = nullptr;
  bool resumed = false;
  const int n = found != nullptr ? candidates(s, span, found, budget) : 0;
  for (int i = n; i-- > 0 && !resumed;) {
    const std::uint64_t from = span.from;
    if (map == nullptr) map = static_cast<std::uint8_t *>(std::malloc(2 * resync_merge_map(from, to)));
    if (map == nullptr) break;
    const resync_input in = {s->rest, s->rest_size, 0, s->damaged + spans, s->damaged_count - spans};
    std::uint64_t join = 0;
    if (resync_merge(&in, &found[i], from, to, tail, map, &join, budget)) {
      s->resume = found[i];
      s->resume.pause = false;
      s->resume.span = 0;
      s->resume.suspect = false;
      s->resume.in_step = 0;
      *start = join;
      resumed = true;
    }
  }
  std::free(map);
  std::free(found);
  return resumed;
}

}  // namespace chunkcure
