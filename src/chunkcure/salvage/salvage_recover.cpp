// SPDX-License-Identifier: MIT
// Rows after the damage: decoding again where deflate can start anew.
//
//   gather      the IDAT data from the first chunk not decoded directly
//               (resync_at) to the end of the IDAT run, read into `rest`:
//               chunks with a wrong CRC included, bytes between a damaged
//               chunk header and the next intact IDAT chunk included, chunk
//               headers and CRCs left out.  Each damaged place is named.
//   search      from bit 0 of `rest`, the first start where decoding runs
//               validly far (resync_find); decoding goes on from there with
//               the history before it unknown.  Where it fails again, the
//               search goes back to the end of the start's block header (a
//               start out of step passes true headers by), a bounded number
//               of times, and else goes on after the failure; where it
//               reaches the end
//               of the final block with the check value just after it, the
//               bytes decoded are the end of the image's filtered bytes.
//   place       those bytes end where the image's bytes end (the image's
//               byte count follows from its header).  From the end back,
//               every row start must hold a filter type of 0 to 4; at the
//               first that does not, the decoding began before the real
//               start and the rows from there back are not used.
//   write       each row from rows_kept on is written decoded again when
//               all its bytes are known and its filter needs nothing
//               unknown (None and Sub need no row above; Up, Average and
//               Paeth need the row above exact, or none: the first row of a
//               pass), else as fill.
//
// Memory: `rest` up to SALVAGE_REST_LIMIT bytes, the bytes decoded again up
// to the global record's salvage_held_limit (SALVAGE_HELD_LIMIT; older ones
// are dropped past it, and their rows filled), one trial output of
// RESYNC_ACCEPT bytes and two rows.  Work: the decoder's steps are bounded
// by the global record's resync_work_per_byte (SALVAGE_WORK_PER_BYTE) for
// each byte of `rest`; past that the rows left are filled.
#include "salvage/salvage_recover.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "salvage/resync.h"
#include "salvage/salvage_place.h"
#include "salvage/salvage_resume.h"

namespace chunkcure {

namespace {

// A message with numbers: "<file>: salvage: <text>".
__attribute__((format(printf, 2, 3))) void note(struct salvage *s, const char *format, ...) {
  char text[200];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  salvage_message(s, text, "");
}

// ---------------------------------------------------------------------------
// Gathering the data after the damage.

// Appends `n` bytes read from the input at file offset `at` to `rest`;
// false when the bound is reached or memory runs out.
bool append(struct salvage *s, off_t at, std::size_t n) {
  if (s->rest_size + n > SALVAGE_REST_LIMIT) {
    note(s, "only the first %zu MiB of IDAT data after the damage are searched",
         SALVAGE_REST_LIMIT >> 20);
    n = SALVAGE_REST_LIMIT - s->rest_size;
  }
  if (s->rest_size + n > s->rest_capacity) {
    std::size_t capacity = s->rest_capacity < 65536 ? 65536 : s->rest_capacity;
    while (capacity < s->rest_size + n) capacity *= 2;
    if (capacity > SALVAGE_REST_LIMIT) capacity = SALVAGE_REST_LIMIT;
    void *grown = std::realloc(s->rest, capacity);
    if (grown == nullptr) return false;
    s->rest = static_cast<std::uint8_t *>(grown);
    s->rest_capacity = capacity;
  }
  if (s->piece_count == s->piece_capacity) {
    const std::size_t capacity = s->piece_capacity < 64 ? 64 : 2 * s->piece_capacity;
    void *grown = std::realloc(s->pieces, capacity * sizeof *s->pieces);
    if (grown == nullptr) return false;
    s->pieces = static_cast<struct salvage_piece *>(grown);
    s->piece_capacity = capacity;
  }
  s->pieces[s->piece_count++] = {s->rest_size, at};
  if (fseeko(s->file->in, at, SEEK_SET) != 0) return false;
  const std::size_t got = std::fread(s->rest + s->rest_size, 1, n, s->file->in);
  s->rest_size += got;
  return got == n && s->rest_size < SALVAGE_REST_LIMIT;
}

// Notes bytes `from` to `to` of `rest` as damaged; false when memory runs
// out.
bool note_damaged(struct salvage *s, std::uint64_t from, std::uint64_t to) {
  if (s->damaged_count == s->damaged_capacity) {
    const std::size_t capacity = s->damaged_capacity < 16 ? 16 : 2 * s->damaged_capacity;
    void *grown = std::realloc(s->damaged, capacity * sizeof *s->damaged);
    if (grown == nullptr) return false;
    s->damaged = static_cast<struct resync_span *>(grown);
    s->damaged_capacity = capacity;
  }
  s->damaged[s->damaged_count++] = {from * 8, to * 8};
  return true;
}

// The file offset of byte `at` of `rest`.
off_t file_offset(const struct salvage *s, std::uint64_t at) {
  std::size_t lo = 0, hi = s->piece_count;
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    (s->pieces[mid].rest_at <= at ? lo : hi) = mid;
  }
  if (s->piece_count == 0) return 0;
  return s->pieces[lo].file_at + off_t(at - s->pieces[lo].rest_at);
}

// How the chunk whose header is at `at` stands: its data and CRC read.
enum gathered : int { GATHER_INTACT, GATHER_DAMAGED, GATHER_CUT };
gathered check_chunk(struct salvage *s, off_t at, std::uint32_t length, std::uint32_t type) {
  if (fseeko(s->file->in, at + 8, SEEK_SET) != 0) return GATHER_CUT;
  std::uint32_t crc = crc_init_4(type);
  for (std::uint32_t left = length; left > 0;) {
    const std::size_t want = left < SALVAGE_BLOCK ? left : SALVAGE_BLOCK;
    const std::size_t got = std::fread(s->block, 1, want, s->file->in);
    crc = crc_span(crc, s->block, std::uint32_t(got));
    if (got < want) return GATHER_CUT;
    left -= std::uint32_t(want);
  }
  std::uint8_t stored[4];
  if (std::fread(stored, 1, 4, s->file->in) != 4) return GATHER_CUT;
  return be32(stored) == ~crc ? GATHER_INTACT : GATHER_DAMAGED;
}

// The header offset of the next IDAT chunk after `from` whose CRC matches,
// or -1; a bounded number of candidates is checked.
off_t next_intact_idat(struct salvage *s, off_t from) {
  std::FILE *in = s->file->in;
  if (fseeko(in, from, SEEK_SET) != 0) return -1;
  std::uint8_t ring[8];
  std::uint64_t seen = 0;
  for (int candidates = 0; candidates < SALVAGE_RESYNC_TRIES;) {
    const int c = std::getc(in);
    if (c == EOF) return -1;
    ring[seen++ & 7] = std::uint8_t(c);
    if (seen < 8) continue;
    std::uint8_t header[8];
    for (unsigned int i = 0; i < 8; ++i) header[i] = ring[(seen + i) & 7];
    const std::uint32_t length = be32(header);
    if (be32(header + 4) != png_IDAT || length > PNG_MAX_LENGTH) continue;
    ++candidates;
    const off_t here = ftello(in);
    if (here < 0) return -1;
    if (check_chunk(s, here - 8, length, png_IDAT) == GATHER_INTACT) return here - 8;
    if (fseeko(in, here, SEEK_SET) != 0) return -1;
  }
  return -1;
}

// Reads the data of the intact IDAT chunks before s->resync_at from the
// byte of the last block header the second inflater reached (or, when it
// reached none and the damage is in the first chunk, from the stream's first
// block header); notes where that header is in `rest`.
void gather_block_start(struct salvage *s) {
  std::uint64_t from = 0;  // stream byte where the block header is
  unsigned int shift = 0;
  if (s->block_seen) {
    from = s->block_stream_bit / 8;
    shift = unsigned(s->block_stream_bit % 8);
  } else if (s->resync_at == s->first_idat_at && s->first_idat_at >= 0) {
    from = 2;
  } else {
    return;
  }
  std::uint64_t stream = 0;  // stream byte at the chunk's data
  for (off_t at = s->first_idat_at; at >= 0 && at < s->resync_at;) {
    std::uint8_t header[8];
    if (fseeko(s->file->in, at, SEEK_SET) != 0 || std::fread(header, 1, 8, s->file->in) != 8) return;
    const std::uint32_t length = be32(header);
    if (be32(header + 4) != png_IDAT || length > PNG_MAX_LENGTH) return;
    if (stream + length > from) {
      const std::uint64_t skip = from > stream ? from - stream : 0;
      if (s->rest_size + (length - skip) > SALVAGE_BLOCK_START_LIMIT) return;
      if (!append(s, at + 8 + off_t(skip), std::size_t(length - skip))) return;
    }
    stream += length;
    at += off_t(length) + 12;
  }
  s->rest_from = s->rest_size;
  s->block_bit = from >= stream ? (s->rest_from + (from - stream)) * 8 + shift : shift;
}

// Reads the IDAT data from s->resync_at to the end of the IDAT run, after
// those of the block the damage lies in.
void gather(struct salvage *s) {
  std::FILE *in = s->file->in;
  off_t at = s->resync_at;
  gather_block_start(s);
  if (s->block_bit == ~std::uint64_t(0)) {
    // Without the block's start the data from resync_at on are all.
    s->rest_size = 0;
    s->piece_count = 0;
    s->rest_from = 0;
  }
  for (;;) {
    std::uint8_t header[8];
    if (fseeko(in, at, SEEK_SET) != 0 || std::fread(header, 1, 8, in) != 8) return;
    const std::uint32_t length = be32(header), type = be32(header + 4);
    gathered state = GATHER_DAMAGED;
    if (length <= PNG_MAX_LENGTH && chunk_type_valid(type)) {
      state = check_chunk(s, at, length, type);
      if (type != png_IDAT && state == GATHER_INTACT) return;  // the chunk after the image data
    }
    if (type == png_IDAT && state != GATHER_DAMAGED) {
      if (!append(s, at + 8, length) || state == GATHER_CUT) return;
      at += off_t(length) + 12;
      continue;
    }
    if (type == png_IDAT && length <= PNG_MAX_LENGTH) {
      note(s, "damaged IDAT data: file bytes %jd to %jd (wrong CRC)", std::intmax_t(at + 8),
           std::intmax_t(at + 8 + off_t(length) - 1));
      const std::uint64_t from = s->rest_size;
      const bool more = append(s, at + 8, length);
      if (!note_damaged(s, from, s->rest_size) || !more) return;
      at += off_t(length) + 12;
      continue;
    }
    // A chunk header that cannot be right: what lies between it and the
    // next intact IDAT chunk may be the damaged chunk's data.
    const off_t next = next_intact_idat(s, at + 1);
    if (next < 0) {
      note(s, "damaged chunk header at file byte %jd: no intact IDAT chunk after it",
           std::intmax_t(at));
      return;
    }
    note(s, "damaged chunk header: file bytes %jd to %jd passed over", std::intmax_t(at),
         std::intmax_t(next - 1));
    if (next - 4 > at + 8) {
      const std::uint64_t from = s->rest_size;
      const bool more = append(s, at + 8, std::size_t(next - 4 - (at + 8)));
      if (!note_damaged(s, from, s->rest_size) || !more) return;
    }
    at = next;
  }
}

// ---------------------------------------------------------------------------
// Decoding again.

// Keeps the bytes of `out` decoded in step since its output count `from`
// (dropped bytes included) as a waiting stretch, decoded from bits
// `start_bit` to `end_bit` with `lead` bytes out of step before `from`: its
// place is found later (salvage_place).
// Past SALVAGE_SEGMENTS stretches or the held bound, what does not fit is
// left out (its rows filled) and --errors says so.
void keep_waiting(struct salvage *s, const resync_output *out, std::uint64_t from, std::uint64_t lead,
                  std::uint64_t start_bit, std::uint64_t end_bit) {
  const std::uint64_t total = out->dropped + out->length;
  if (total <= from) return;
  std::uint64_t n = std::min<std::uint64_t>(total - from, out->length);
  const std::size_t limit = s->global->salvage_held_limit;
  const std::uint64_t room = s->waiting_bytes < limit ? limit - s->waiting_bytes : 0;
  if (s->segment_count == SALVAGE_SEGMENTS || n > room) {
    if (!s->waiting_full)
      note(s, "bytes decoded again that wait for their place are held up to %zu stretches and %zu bytes: "
              "the rows of those past the bound are filled",
           SALVAGE_SEGMENTS, limit);
    s->waiting_full = true;
    if (s->segment_count == SALVAGE_SEGMENTS || room == 0) return;
    n = room;
  }
  salvage_segment *seg = &s->segments[s->segment_count];
  seg->value = static_cast<std::uint8_t *>(std::malloc(std::size_t(n)));
  seg->known = static_cast<std::uint8_t *>(std::malloc(std::size_t(n)));
  ++s->segment_count;  // freed with the others, also when an allocation failed
  seg->held = 0;
  seg->placement = SALVAGE_UNPLACED;
  if (seg->value == nullptr || seg->known == nullptr) return;
  std::memcpy(seg->value, out->value + (out->length - n), std::size_t(n));
  std::memcpy(seg->known, out->known + (out->length - n), std::size_t(n));
  seg->held = std::size_t(n);
  seg->skipped = total - from - n;
  seg->lead = lead;
  seg->whole = from == 0 && seg->skipped == 0;
  seg->start_bit = start_bit;
  seg->end_bit = end_bit;
  seg->at = 0;
  seg->fits = 0;
  s->waiting_bytes += n;
}

// The known value at image offset `o`, in `*value`: from the bytes decoded
// before the damage (up to offset `before`, within the last 32 KiB of
// them), or from a stretch placed for certain.
bool known_at(const struct salvage *s, std::uint64_t o, std::uint64_t before, std::uint8_t *value) {
  if (o < before && o < s->filtered && o + RESYNC_WINDOW >= s->filtered) {
    *value = s->window[o % RESYNC_WINDOW];
    return true;
  }
  for (std::size_t i = 0; i < s->segment_count; ++i) {
    const salvage_segment &seg = s->segments[i];
    if (seg.placement != SALVAGE_CERTAIN || o < seg.at || o >= seg.at + seg.held || seg.known[o - seg.at] == 0)
      continue;
    *value = seg.value[o - seg.at];
    return true;
  }
  return false;
}

// Where the bytes decoded in step since the last damaged span began: the
// bit the decoding of them started at, and the output count (dropped bytes
// included) there.
struct piece_mark {
  std::uint64_t bit, count;
};

// How decode_from treats what it decoded before a damaged span: `keep` it
// as a waiting stretch, and in the output (but for its first `prefix`
// bytes, a window already in place) make it unknown, or, when `placed`,
// give it the bytes known at the image offsets that the stream's end gives
// the output (output count c at offset `at` + c - RESYNC_WINDOW), below
// offset `before` from the bytes decoded before the damage.
struct decode_mode {
  bool keep;
  std::size_t prefix;
  bool placed;
  std::uint64_t at, before;
};

// Decodes from the new start at in->bit on, over the damaged spans after it
// (what is decoded from them is unknown), stopping before each: what was
// decoded in step up to it is kept and then replaced as `mode` says.  What
// was decoded over the damage has no known length, so a copy from after it
// into what came before it would take the bytes of another place; only
// offsets placed from the end are right for it.  Returns how the decoding
// ended, in->size left whole, and in `*mark` where the bytes decoded since
// the last stretch kept began.
resync_result decode_from(struct salvage *s, resync_input *in, resync_state *state, resync_output *out,
                          std::uint64_t *budget, const decode_mode *mode, piece_mark *mark) {
  std::size_t k = salvage_spans_after(s, in->bit, budget);
  in->suspect = s->damaged + k;
  in->suspect_count = s->damaged_count - k;
  *mark = {in->bit, 0};
  for (;; ++k) {
    while (k < s->damaged_count && s->damaged[k].from / 8 <= in->bit / 8) ++k;  // decoded over already
    const bool stop = k < s->damaged_count;
    in->size = stop ? std::size_t(s->damaged[k].from / 8) : s->rest_size;
    const resync_result r = resync_inflate(state, in, out, budget);
    in->size = s->rest_size;
    if (r != RESYNC_CUT || !stop) return r;
    if (mode->keep && !state->suspect) {
      keep_waiting(s, out, state->in_step, state->in_step - mark->count, mark->bit, in->bit);
      *mark = {in->bit, out->dropped + out->length};
    }
    const std::size_t prefix = mode->prefix;
    const std::size_t from =
        prefix > out->dropped ? std::size_t(std::min<std::uint64_t>(prefix - out->dropped, out->length)) : 0;
    for (std::size_t i = from; i < out->length; ++i) {
      const std::uint64_t o = mode->at + out->dropped + i;  // RESYNC_WINDOW above the offset
      out->value[i] = 0;
      out->known[i] = mode->placed && o >= RESYNC_WINDOW &&
                              known_at(s, o - RESYNC_WINDOW, mode->before, &out->value[i])
                          ? 1
                          : 0;
    }
  }
}

// Drops the waiting stretches s->segments[from, to), and says so when
// `out_of_step`: the decoding that kept them began out of step.
void drop_waiting(struct salvage *s, std::size_t from, std::size_t to, bool out_of_step) {
  if (out_of_step && from < to)
    note(s, "the decoding again from file byte %jd on began out of step: its bytes are not used",
         std::intmax_t(file_offset(s, s->segments[from].start_bit / 8)));
  for (std::size_t i = from; i < to; ++i) {
    s->waiting_bytes -= s->segments[i].held;
    std::free(s->segments[i].value);
    std::free(s->segments[i].known);
  }
  for (std::size_t i = to; i < s->segment_count; ++i) s->segments[from + (i - to)] = s->segments[i];
  s->segment_count -= to - from;
}

// A decoding begun out of step passes the true block headers after its
// start by without reading them, so after a decoding that fails the search
// goes back to the bit after its first block header (the other starts
// inside that header mostly read the same block), at most GO_BACK times for
// a file (each time the decoding may run as far again).  `fail`: the bit where
// the decoding gone back for failed, NO_FAILURE when none is; it kept the
// stretches s->segments[from, to).
constexpr std::uint64_t NO_FAILURE = ~std::uint64_t(0);
constexpr unsigned int GO_BACK = 8;
struct going_back {
  std::uint64_t fail;
  std::size_t from, to;
  unsigned int left;
};

// The bit after the block header at `start`; start + 1 when none is read
// there.
std::uint64_t header_end(struct salvage *s, std::uint64_t start, std::uint64_t *budget) {
  resync_input in = {s->rest, s->rest_size, start, nullptr, 0};
  resync_output counted = {nullptr, nullptr, 0, ~std::size_t(0) >> 1, 0, 0, 0, false};
  resync_state state;
  resync_state_init(&state);
  state.pause = true;
  return resync_inflate(&state, &in, &counted, budget) == RESYNC_BLOCK && in.bit > start ? in.bit : start + 1;
}

// After the decoding from `start` failed at `fail` (having kept the
// stretches from `first` on): the bit the search goes on from, `resume` (the
// end of its first block header) when it goes back.  A start
// found before the failure gone back for, whose decoding fails there too
// or before, proves nothing (two starts out of step can fall in step with
// each other): its stretches are dropped, and the search goes on after it.
// One that fails after it passed that failure in step where the earlier one
// was not: the earlier one's stretches are dropped, and the search goes
// back for the new failure.  Once no going back is left, the search goes on
// from the failure.
std::uint64_t after_failure(struct salvage *s, going_back *back, std::uint64_t resume, std::uint64_t fail,
                            std::size_t first) {
  if (back->fail != NO_FAILURE && fail <= back->fail) {
    drop_waiting(s, first, s->segment_count, false);
    if (back->left == 0) {
      fail = back->fail;
      back->fail = NO_FAILURE;
      return fail;
    }
    --back->left;
    return resume;
  }
  if (back->fail != NO_FAILURE) {
    drop_waiting(s, back->from, back->to, true);
    first -= back->to - back->from;
  }
  back->fail = NO_FAILURE;
  if (back->left == 0) return fail;
  *back = {fail, first, s->segment_count, back->left - 1};
  return resume;
}

// Decodes again from each new start: true when the decoding reaches the
// stream's end, with `*start` the bit it began at and `*length` the bytes it
// gave; what is decoded in step and does not reach the end waits for its
// place (s->segments).
bool decode_again(struct salvage *s, const salvage_geometry *g, std::uint64_t *start_bit,
                  std::uint64_t *length) {
  const std::size_t stride = g->passes == 1 ? g->bytes[0] + 1 : 0;
  resync_rows rows = {stride <= RESYNC_ACCEPT ? stride : 0, s->row_flags};
  resync_output trial = {s->trial, s->trial_known, 0, RESYNC_ACCEPT, 0, 0, 0, false};
  resync_state state;
  resync_input in = {s->rest, s->rest_size, std::uint64_t(s->rest_from) * 8, nullptr, 0};
  std::uint64_t budget =
      s->global->resync_work_per_byte * std::uint64_t(s->rest_size - s->rest_from) + s->global->resync_work_base;
  going_back back = {NO_FAILURE, 0, 0, GO_BACK};
  while (resync_find(&in, 4, &rows, &trial, &state, &budget)) {
    const std::uint64_t start = in.bit;
    // Nothing found before the failure gone back for: its stretches stay.
    if (start >= back.fail) back.fail = NO_FAILURE;
    const std::size_t first = s->segment_count;
    ++s->resync_points;
    note(s, "decoding starts again at file byte %jd, bit %u",
         std::intmax_t(file_offset(s, start / 8)), unsigned(start % 8));
    const std::size_t held_limit = s->global->salvage_held_limit;
    resync_output out = {s->decoded, s->decoded_known, 0, held_limit, held_limit - RESYNC_WINDOW, 0, 0, false};
    resync_state_init(&state);
    piece_mark mark;
    const decode_mode mode = {true, 0, false, 0, 0};
    const resync_result r = decode_from(s, &in, &state, &out, &budget, &mode, &mark);
    const std::uint64_t total = out.dropped + out.length;
    const bool ends = r == RESYNC_END && resync_ends_stream(&in, 4) && total <= g->total;
    // Past the failure gone back for, that decoding began out of step.
    if ((ends || r == RESYNC_CUT) && back.fail != NO_FAILURE) drop_waiting(s, back.from, back.to, true);
    if (ends) {
      if (out.dropped > 0)
        note(s, "only the last %zu MiB decoded again are placed", held_limit >> 20);
      *start_bit = start;
      *length = total;
      return true;
    }
    if (!state.suspect) keep_waiting(s, &out, state.in_step, state.in_step - mark.count, mark.bit, in.bit);
    if (r != RESYNC_INVALID && r != RESYNC_END) {
      if (r == RESYNC_CUT)
        note(s, "the data end at file byte %jd, before the end of the stream",
             std::intmax_t(file_offset(s, s->rest_size)));
      break;
    }
    note(s, "decoding fails again at file byte %jd", std::intmax_t(file_offset(s, in.bit / 8)));
    const std::uint64_t fail = std::max(in.bit, start + 1);
    in.bit = after_failure(s, &back, std::min(header_end(s, start, &budget), fail), fail, first);
    in.suspect = nullptr;
    in.suspect_count = 0;
  }
  if (budget == 0) note(s, "%s", "the search for a new start ran out of its work bound");
  return false;
}

// Undoes a row's filter into `out` from its `n` bytes, with the row above
// `prior` (null: the first row of a pass, taken as zero).
void unfilter(std::uint8_t *out, const std::uint8_t *in, std::size_t n, int filter,
              const std::uint8_t *prior, unsigned int bpp) {
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? out[i - bpp] : 0, b = prior != nullptr ? prior[i] : 0,
              c = i >= bpp && prior != nullptr ? prior[i - bpp] : 0;
    int x = 0;
    switch (filter) {
      case 1: x = a; break;
      case 2: x = b; break;
      case 3: x = (a + b) / 2; break;
      case 4: {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        x = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        break;
      }
      default: break;
    }
    out[i] = std::uint8_t(in[i] + x);
  }
}

// Bytes decoded again at their place in the image: `length` of them from
// filtered offset `at` on; `certain` unless placed only as the likeliest.
struct span {
  std::uint64_t at;
  std::size_t length;
  const std::uint8_t *value, *known;
  bool certain;
};

bool allocate(struct salvage *s, std::size_t row_bytes) {
  s->decoded = static_cast<std::uint8_t *>(std::malloc(s->global->salvage_held_limit + RESYNC_SLACK));
  s->decoded_known = static_cast<std::uint8_t *>(std::malloc(s->global->salvage_held_limit + RESYNC_SLACK));
  s->trial = static_cast<std::uint8_t *>(std::malloc(RESYNC_ACCEPT + RESYNC_SLACK));
  s->trial_known = static_cast<std::uint8_t *>(std::malloc(RESYNC_ACCEPT + RESYNC_SLACK));
  s->row_flags = static_cast<std::uint8_t *>(std::malloc(RESYNC_ACCEPT + 1));
  s->row = static_cast<png_bytep>(std::malloc(row_bytes));
  s->line = static_cast<std::uint8_t *>(std::malloc(row_bytes + 1));
  s->line_known = static_cast<std::uint8_t *>(std::malloc(row_bytes + 1));
  return s->decoded != nullptr && s->decoded_known != nullptr && s->trial != nullptr &&
         s->trial_known != nullptr && s->row_flags != nullptr && s->row != nullptr && s->line != nullptr &&
         s->line_known != nullptr;
}

// True when a stretch placed for certain ends after the RESYNC_WINDOW bytes
// before image offset `at`: the bytes decoded from there on may copy from it.
bool window_gains(const struct salvage *s, std::uint64_t at) {
  for (std::size_t i = 0; i < s->segment_count; ++i) {
    const salvage_segment &seg = s->segments[i];
    if (seg.placement == SALVAGE_CERTAIN && seg.held > 0 && seg.at + seg.held + RESYNC_WINDOW > at) return true;
  }
  return false;
}

// Decodes a stretch placed for certain once more, from its start, after a
// window of what is known of the image's bytes before it (known_at): its
// copies from there become known.  A failure to allocate leaves it as it
// was.
void resolve(struct salvage *s, salvage_segment *seg, std::uint64_t before) {
  const std::size_t size = RESYNC_WINDOW + seg->held;
  std::uint8_t *value = static_cast<std::uint8_t *>(std::malloc(size + RESYNC_SLACK));
  std::uint8_t *known = static_cast<std::uint8_t *>(std::malloc(size + RESYNC_SLACK));
  if (value != nullptr && known != nullptr) {
    for (std::size_t i = 0; i < RESYNC_WINDOW; ++i) {
      value[i] = 0;
      known[i] = seg->at + i >= RESYNC_WINDOW && known_at(s, seg->at + i - RESYNC_WINDOW, before, &value[i]) ? 1 : 0;
    }
    resync_output out = {value, known, RESYNC_WINDOW, size, 0, 0, 0, false};
    resync_state state;
    resync_state_init(&state);
    resync_input in = {s->rest, std::size_t(std::min<std::uint64_t>(s->rest_size, (seg->end_bit + 7) / 8)),
                       seg->start_bit, nullptr, 0};
    std::uint64_t budget = ~std::uint64_t(0);
    resync_inflate(&state, &in, &out, &budget);
    // Where a byte was known before, it is the same now; the others gain.
    bool same = out.length >= size;
    for (std::size_t k = 0; k < seg->held && same; ++k)
      same = seg->known[k] == 0 || (known[RESYNC_WINDOW + k] != 0 && value[RESYNC_WINDOW + k] == seg->value[k]);
    for (std::size_t k = 0; k < seg->held && same; ++k) {
      seg->value[k] = value[RESYNC_WINDOW + k];
      seg->known[k] = known[RESYNC_WINDOW + k];
    }
  }
  std::free(value);
  std::free(known);
}

// The bytes decoded again, from `start` on, into s->decoded after a window
// of RESYNC_WINDOW bytes that holds what is known of the image's bytes
// before them (known_at) and is unknown elsewhere;
// they end at filtered offset `end` of the image.  Returns how many of them
// are held; those from image offset `*placed` on follow the last damage
// decoded over, and only they are surely where they belong.  `*unknown`:
// how many were decoded unknown.  (The window is where the bytes after the
// last damage decoded over place it, which is right for every reference
// from them; the bytes before those are not used.)
std::size_t decode_placed(struct salvage *s, std::uint64_t start, std::uint64_t length, std::uint64_t end,
                          std::uint64_t before, std::uint64_t *placed, std::uint64_t *unknown) {
  const std::uint64_t at = end - length;  // where they begin
  for (std::size_t i = 0; i < RESYNC_WINDOW; ++i) {
    const std::uint64_t o = at + i - RESYNC_WINDOW;  // below 0: unknown
    s->decoded[i] = 0;
    s->decoded_known[i] = at + i >= RESYNC_WINDOW && known_at(s, o, before, &s->decoded[i]) ? 1 : 0;
  }
  const std::size_t held_limit = s->global->salvage_held_limit;
  resync_output out = {s->decoded, s->decoded_known, RESYNC_WINDOW, held_limit, held_limit - RESYNC_WINDOW, 0, 0,
                       false};
  resync_state state;
  resync_state_init(&state);
  // Damage after the start may have been decoded over, validly but to
  // other bytes: what is decoded from it is unknown.
  resync_input in = {s->rest, s->rest_size, start, nullptr, 0};
  std::uint64_t budget = ~std::uint64_t(0);
  piece_mark mark;
  const decode_mode mode = {false, RESYNC_WINDOW, true, at, before};
  decode_from(s, &in, &state, &out, &budget, &mode, &mark);
  *unknown = out.unknown;
  *placed = state.suspect ? end : at + (state.in_step > RESYNC_WINDOW ? state.in_step - RESYNC_WINDOW : 0);
  // Move what is held of the bytes decoded again to the start.
  const std::size_t held = std::size_t(std::min<std::uint64_t>(out.length, length));
  std::memmove(s->decoded, s->decoded + (out.length - held), held);
  std::memmove(s->decoded_known, s->decoded_known + (out.length - held), held);
  return held;
}

// From the end back, every row start must hold a filter type: at the first
// that does not, the decoding began before the real start, and the bytes
// up to that row's end are not used.  Returns the image offset from which
// the bytes decoded again (held from `from` on, surely placed from
// `trusted` on) are used.
std::uint64_t trusted_from(struct salvage *s, const salvage_geometry *g, std::uint64_t from,
                           std::uint64_t trusted, std::uint32_t first_row) {
  for (std::uint32_t index = s->rows_total; index-- > first_row;) {
    const salvage_row_place at = salvage_row_at(g, index);
    if (at.offset < from) break;
    const std::size_t i = std::size_t(at.offset - from);
    if (s->decoded_known[i] != 0 && s->decoded[i] > 4)
      return std::max(trusted, at.offset + g->bytes[at.pass] + 1);
  }
  return trusted;
}

// Says where a waiting stretch went.
void tell_segment(struct salvage *s, const salvage_segment *seg) {
  if (seg->held == 0) return;
  const char *how = seg->placement == SALVAGE_CERTAIN ? "the only place that fits the rows"
                    : seg->placement == SALVAGE_LIKELY ? "the likeliest place that fits the rows (not counted as recovered)"
                    : seg->fits == 0 ? "not placed: no place fits the rows"
                                     : "not placed: more than one place fits the rows";
  if (seg->placement == SALVAGE_UNPLACED)
    note(s, "%zu bytes decoded again from file byte %jd on, which the stream's end does not place: %s",
         seg->held, std::intmax_t(file_offset(s, seg->start_bit / 8)), how);
  else
    note(s, "%zu bytes decoded again from file byte %jd on, which the stream's end does not place: "
            "image byte %" PRIu64 ", %s",
         seg->held, std::intmax_t(file_offset(s, seg->start_bit / 8)), seg->at, how);
}

// Gathers the filtered row of `n` bytes at image offset `at` from the
// spans (sorted, not overlapping) into s->line and s->line_known: unknown
// and zero where no span reaches.  `*covered`: some byte comes from a span;
// `*placed`: every byte from a certain span; `*certain`: every byte known
// too.
void gather_row(struct salvage *s, const span *spans, std::size_t count, std::uint64_t at, std::size_t n,
                bool *covered, bool *placed, bool *certain) {
  std::memset(s->line, 0, n);
  std::memset(s->line_known, 0, n);
  std::size_t placed_bytes = 0, certain_bytes = 0;
  *covered = false;
  for (std::size_t i = 0; i < count; ++i) {
    const span &sp = spans[i];
    if (sp.at >= at + n || sp.at + sp.length <= at) continue;
    const std::uint64_t lo = std::max(sp.at, at), hi = std::min(sp.at + sp.length, at + n);
    *covered = true;
    for (std::uint64_t o = lo; o < hi; ++o) {
      const std::uint8_t known = sp.known[o - sp.at];
      s->line[o - at] = sp.value[o - sp.at];
      s->line_known[o - at] = known;
      placed_bytes += sp.certain ? 1 : 0;
      certain_bytes += sp.certain && known != 0 ? 1 : 0;
    }
  }
  *placed = placed_bytes == n;
  *certain = certain_bytes == n;
}

// Writes every row from `first_row` on: recovered when its bytes are all
// known, from certain places, and its filter needs nothing unknown (None
// and Sub need no row above; Up, Average and Paeth need the row above
// exact, or none: the first row of a pass); with --salvage=approximate,
// from whatever bytes reach it (counted as filled); else fill.
void write_rows(struct salvage *s, const salvage_geometry *g, const span *spans, std::size_t count,
                std::uint32_t first_row) {
  bool prior_exact = first_row > 0 && s->rows_filled == 0;
  std::uint32_t placed_rows = 0, known_rows = 0;
  for (std::uint32_t index = first_row; index < s->rows_total; ++index) {
    const salvage_row_place at = salvage_row_at(g, index);
    const std::size_t n = g->bytes[at.pass];
    bool covered = false, placed = false, certain = false;
    gather_row(s, spans, count, at.offset, n + 1, &covered, &placed, &certain);
    placed_rows += placed ? 1 : 0;
    known_rows += certain ? 1 : 0;
    const int filter = s->line[0];
    const bool exact = certain && filter <= 4 && (filter <= 1 || at.first || prior_exact);
    if (exact) {
      unfilter(s->row, s->line + 1, n, filter, at.first ? nullptr : s->prior, g->bpp);
      png_write_row(s->write_ptr, s->row);
      std::memcpy(s->prior, s->row, n);
      ++s->rows_recovered;
    } else if (s->global->salvage_approximate && covered) {
      // Unknown bytes are zero (their values were cleared as they were
      // decoded), an unknown filter type None, and the row above is the row
      // written last.
      const int guess = s->line_known[0] != 0 && filter <= 4 ? filter : 0;
      unfilter(s->row, s->line + 1, n, guess, at.first || index == 0 ? nullptr : s->prior, g->bpp);
      png_write_row(s->write_ptr, s->row);
      std::memcpy(s->prior, s->row, n);
      ++s->rows_filled;
    } else {
      salvage_write_fill(s);
      ++s->rows_filled;
    }
    prior_exact = exact;
  }
  note(s, "rows decoded again: %" PRIu32 " placed, %" PRIu32 " of them with every byte known, %" PRIu32
       " of those with no filter over a lost row",
       placed_rows, known_rows, s->rows_recovered);
}

// The spans of bytes decoded again at their places, sorted: those the
// stream's end places from offset `hi` on (held in s->decoded from offset
// `from` on), and the waiting stretches placed.  Says where each of those
// went, and counts their unknown bytes.
std::size_t collect_spans(struct salvage *s, const salvage_geometry *g, std::uint64_t hi, std::uint64_t from,
                          span *spans) {
  std::size_t count = 0;
  if (hi < g->total)
    spans[count++] = {hi, std::size_t(g->total - hi), s->decoded + (hi - from), s->decoded_known + (hi - from),
                      true};
  for (std::size_t i = 0; i < s->segment_count; ++i) {
    const salvage_segment &seg = s->segments[i];
    tell_segment(s, &seg);
    if (seg.placement == SALVAGE_UNPLACED || seg.held == 0) continue;
    spans[count++] = {seg.at, seg.held, seg.value, seg.known, seg.placement == SALVAGE_CERTAIN};
    for (std::size_t k = 0; k < seg.held; ++k) s->unknown_bytes += seg.known[k] == 0 ? 1 : 0;
  }
  std::sort(spans, spans + count, [](const span &x, const span &y) { return x.at < y.at; });
  return count;
}

// Places the bytes decoded again, those that reach the stream's end (when
// `found`: `length` of them, decoded from bit `start`) and the waiting
// stretches, and writes the rows from `first_row` on.
void place_and_write(struct salvage *s, const salvage_geometry *g, bool found, std::uint64_t start,
                     std::uint64_t length, std::uint32_t first_row) {
  // The bytes decoded before the damage are all the original's where the
  // damage was marked; where it was not, only those of the rows kept.
  const std::uint64_t written = salvage_row_at(g, first_row).offset;
  const std::uint64_t before = s->end == SALVAGE_END_DATA ? written : s->filtered;
  std::uint64_t hi = g->total;  // where the bytes the stream's end places are used from
  std::uint64_t placed = 0, unknown = 0, from = g->total;
  if (found) {
    from = g->total - decode_placed(s, start, length, g->total, before, &placed, &unknown);
    hi = trusted_from(s, g, from, std::max(from, placed), first_row);
  }
  std::uint64_t budget = s->global->resync_work_per_byte * s->waiting_bytes + s->global->resync_work_base;
  // The waiting stretches lie after the bytes decoded before the damage
  // (rows written from bytes decoded over a damaged chunk, with
  // =approximate, hold no place: they are approximations).
  salvage_place(s, g, before, hi, s->global->salvage_approximate, &budget);
  for (std::size_t i = 0; i < s->segment_count; ++i)
    if (s->segments[i].placement == SALVAGE_CERTAIN && s->segments[i].whole && s->segments[i].held > 0)
      resolve(s, &s->segments[i], before);
  // A stretch placed for certain gives the bytes the end places more known
  // bytes to copy from: they are decoded once more with it.
  if (found && window_gains(s, g->total - length)) {
    from = g->total - decode_placed(s, start, length, g->total, before, &placed, &unknown);
    hi = trusted_from(s, g, from, std::max(from, placed), first_row);
  }
  s->unknown_bytes += unknown;
  span spans[SALVAGE_SEGMENTS + 1];
  const std::size_t count = collect_spans(s, g, hi, from, spans);
  write_rows(s, g, spans, count, first_row);
}

}  // namespace

void salvage_track(struct salvage *s, const std::uint8_t *data, std::size_t n) {
  if (s->history_failed) return;
  if (!s->history_open) {
    s->window = static_cast<std::uint8_t *>(std::malloc(RESYNC_WINDOW));
    s->history.zalloc = Z_NULL;
    s->history.zfree = Z_NULL;
    s->history.opaque = Z_NULL;
    s->history.next_in = Z_NULL;
    s->history.avail_in = 0;
    if (s->window == nullptr || inflateInit(&s->history) != Z_OK) {
      s->history_failed = true;
      return;
    }
    s->history_open = true;
  }
  s->history.next_in = const_cast<std::uint8_t *>(data);
  s->history.avail_in = uInt(n);
  while (s->history.avail_in > 0) {
    const std::size_t at = std::size_t(s->filtered % RESYNC_WINDOW);
    s->history.next_out = s->window + at;
    s->history.avail_out = uInt(RESYNC_WINDOW - at);
    const uInt in_before = s->history.avail_in;
    const int rc = inflate(&s->history, Z_BLOCK);
    const std::size_t made = RESYNC_WINDOW - at - s->history.avail_out;
    s->filtered += made;
    salvage_note_block(s);
    // Past an error, or the end of the stream, nothing more is followed.
    if (rc != Z_OK || (made == 0 && s->history.avail_in == in_before)) {
      s->history_failed = true;
      return;
    }
  }
}

void salvage_recover_init(struct salvage *s) {
  s->resync_at = -1;
  s->rows_recovered = 0;
  s->resync_points = 0;
  s->unknown_bytes = 0;
  s->rest = nullptr;
  s->rest_size = 0;
  s->rest_capacity = 0;
  s->pieces = nullptr;
  s->piece_count = 0;
  s->piece_capacity = 0;
  s->damaged = nullptr;
  s->damaged_count = 0;
  s->damaged_capacity = 0;
  s->decoded = nullptr;
  s->decoded_known = nullptr;
  s->trial = nullptr;
  s->trial_known = nullptr;
  s->row_flags = nullptr;
  s->segment_count = 0;
  s->waiting_bytes = 0;
  s->waiting_full = false;
  s->line = nullptr;
  s->line_known = nullptr;
  s->row = nullptr;
  s->history_open = false;
  s->history_failed = false;
  s->window = nullptr;
  s->filtered = 0;
  s->first_idat_at = -1;
  s->block_seen = false;
  s->block_stream_bit = 0;
  s->rest_from = 0;
  s->block_bit = ~std::uint64_t(0);
}

void salvage_recover_end(struct salvage *s) {
  if (s->history_open) inflateEnd(&s->history);
  s->history_open = false;
  std::free(s->window);
  std::free(s->rest);
  std::free(s->pieces);
  std::free(s->damaged);
  std::free(s->decoded);
  std::free(s->decoded_known);
  std::free(s->trial);
  std::free(s->trial_known);
  std::free(s->row_flags);
  std::free(s->row);
  std::free(s->line);
  std::free(s->line_known);
  for (std::size_t i = 0; i < s->segment_count; ++i) {
    std::free(s->segments[i].value);
    std::free(s->segments[i].known);
  }
  s->segment_count = 0;
}

void salvage_recover(struct salvage *s) {
  const std::uint32_t first_row = s->rows_kept + s->rows_filled;  // rows written so far
  if (s->resync_at < 0 || first_row >= s->rows_total) return;
  if (!allocate(s, s->row_bytes)) {
    note(s, "%s", "OOM allocating the buffers to decode again: the rows after the damage are filled");
    return;
  }
  salvage_geometry g;
  salvage_geometry_get(s, &g);
  std::fpos_t here;
  if (std::fgetpos(s->file->in, &here) != 0) return;
  gather(s);
  std::uint64_t start = 0, length = 0;
  const bool found = s->rest_size > 0 && decode_again(s, &g, &start, &length);
  std::clearerr(s->file->in);
  if (std::fsetpos(s->file->in, &here) != 0) return;
  if (found || s->segment_count > 0) place_and_write(s, &g, found, start, length, first_row);
}

}  // namespace chunkcure
