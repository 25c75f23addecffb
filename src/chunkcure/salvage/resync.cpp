// SPDX-License-Identifier: MIT
// Raw deflate with unknown history, and the search for a new start.
//
// The decoder follows the deflate format block by block:
//
//   RESYNC_HEADER  three bits: the final flag and the block type.  Stored
//                  goes to RESYNC_STORED after its length pair is checked;
//                  fixed and dynamic build their codes and go to
//                  RESYNC_CODES; type 3 is invalid.
//   RESYNC_STORED  `stored_left` bytes copied as known.
//   RESYNC_CODES   literal/length and distance codes until end-of-block.
//                  A copy from before the first output byte gives unknown
//                  bytes (or is invalid when the history is known to be
//                  empty); a copy from unknown bytes stays unknown.
//   after a block  RESYNC_END if it was the final one, else RESYNC_HEADER.
//
// Codes are decoded a bit at a time over canonical code counts, so a table
// costs only its construction, and a trial at a wrong bit mostly ends within
// a few dozen bits: at a reserved block type, a stored length pair that does
// not match, a code-length code that is incomplete or over-subscribed, or a
// literal/length or distance code that does not exist.  The code sets are
// checked as zlib checks them: complete, except a set of one code.
#include "salvage/resync.h"

#include <cstring>

namespace chunkcure {

namespace {

constexpr int MAXBITS = 15;
constexpr int CUT = -1;      // the data ended inside a code
constexpr int INVALID = -2;  // no code of 15 bits or less matches

const std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const std::uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                     33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                     1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
const std::uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code lengths are stored.
const std::uint8_t length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// True when `n` more bits are there.
bool have(const resync_input *in, unsigned int n) {
  return in->bit + n <= std::uint64_t(in->size) * 8;
}

// The next `n` bits (n <= 16, have(in, n)), low bit first.
unsigned int take(resync_input *in, unsigned int n) {
  unsigned int v = 0;
  for (unsigned int i = 0; i < n; ++i, ++in->bit)
    v |= ((unsigned(in->data[in->bit >> 3]) >> (in->bit & 7)) & 1U) << i;
  return v;
}

// Builds `h` from the code lengths; returns the codes left unused (0 when
// the set is complete), or a negative count when it is over-subscribed.
int construct(resync_huffman *h, const std::uint8_t *lengths, int n) {
  std::memset(h->count, 0, sizeof h->count);
  for (int s = 0; s < n; ++s) ++h->count[lengths[s]];
  if (h->count[0] == n) return 0;  // no codes: complete, decodes nothing
  int left = 1;
  for (int len = 1; len <= MAXBITS; ++len) {
    left <<= 1;
    left -= h->count[len];
    if (left < 0) return left;
  }
  std::uint16_t offs[MAXBITS + 1];
  offs[1] = 0;
  for (int len = 1; len < MAXBITS; ++len) offs[len + 1] = std::uint16_t(offs[len] + h->count[len]);
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) h->symbol[offs[lengths[s]]++] = std::uint16_t(s);
  return left;
}

// The next symbol of `h`, or CUT or INVALID.
int decode(resync_input *in, const resync_huffman *h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= MAXBITS; ++len) {
    if (!have(in, 1)) return CUT;
    code |= int(take(in, 1));
    const int count = h->count[len];
    if (code - count < first) return h->symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return INVALID;
}

// A code set is usable when complete, or when it is a single code of one
// bit (as zlib allows).
bool usable(int left, const resync_huffman *h) {
  if (left == 0) return true;
  if (left < 0 || h->count[1] != 1) return false;
  for (int len = 2; len <= MAXBITS; ++len)
    if (h->count[len] != 0) return false;
  return true;
}

// The fixed codes are built once: a search tries a block header at every
// bit, and a quarter of those state fixed codes.
void fixed_codes(resync_state *state) {
  struct fixed_tables {
    resync_huffman lencode, distcode;
  };
  static const fixed_tables fixed = [] {
    fixed_tables f{};
    std::uint8_t lengths[288];
    int s = 0;
    for (; s < 144; ++s) lengths[s] = 8;
    for (; s < 256; ++s) lengths[s] = 9;
    for (; s < 280; ++s) lengths[s] = 7;
    for (; s < 288; ++s) lengths[s] = 8;
    construct(&f.lencode, lengths, 288);
    for (s = 0; s < 30; ++s) lengths[s] = 5;
    construct(&f.distcode, lengths, 30);
    return f;
  }();
  state->lencode = fixed.lencode;
  state->distcode = fixed.distcode;
}

// Reads a dynamic block's code sets; RESYNC_CODES, or CUT or INVALID.
int dynamic_codes(resync_state *state, resync_input *in) {
  if (!have(in, 14)) return CUT;
  const int nlen = int(take(in, 5)) + 257, ndist = int(take(in, 5)) + 1,
            ncode = int(take(in, 4)) + 4;
  if (nlen > 286 || ndist > 30) return INVALID;
  std::uint8_t lengths[320];
  std::memset(lengths, 0, 19);
  if (!have(in, unsigned(3 * ncode))) return CUT;
  for (int i = 0; i < ncode; ++i) lengths[length_order[i]] = std::uint8_t(take(in, 3));
  if (construct(&state->lencode, lengths, 19) != 0) return INVALID;
  for (int i = 0; i < nlen + ndist;) {
    int symbol = decode(in, &state->lencode);
    if (symbol < 0) return symbol;
    if (symbol < 16) {
      lengths[i++] = std::uint8_t(symbol);
      continue;
    }
    int value = 0, repeat;
    if (symbol == 16) {
      if (i == 0) return INVALID;
      value = lengths[i - 1];
      if (!have(in, 2)) return CUT;
      repeat = 3 + int(take(in, 2));
    } else if (symbol == 17) {
      if (!have(in, 3)) return CUT;
      repeat = 3 + int(take(in, 3));
    } else {
      if (!have(in, 7)) return CUT;
      repeat = 11 + int(take(in, 7));
    }
    if (i + repeat > nlen + ndist) return INVALID;
    while (repeat-- > 0) lengths[i++] = std::uint8_t(value);
  }
  if (lengths[256] == 0) return INVALID;  // no end-of-block code
  int left = construct(&state->lencode, lengths, nlen);
  if (!usable(left, &state->lencode)) return INVALID;
  left = construct(&state->distcode, lengths + nlen, ndist);
  if (!usable(left, &state->distcode)) return INVALID;
  return RESYNC_CODES;
}

// Makes room for RESYNC_SLACK more bytes: false when the output is full and
// may not slide.
bool room(resync_output *out) {
  if (out->length < out->limit) return true;
  if (out->slide == 0) return false;
  std::memmove(out->value, out->value + out->slide, out->length - out->slide);
  std::memmove(out->known, out->known + out->slide, out->length - out->slide);
  out->length -= out->slide;
  out->dropped += out->slide;
  return true;
}

// True when the code read from bit `at` to in->bit reaches into a suspect
// span, or follows one with no block header since.
bool suspect(resync_state *state, const resync_input *in, std::uint64_t at) {
  if (state->suspect) return true;
  while (state->span < in->suspect_count && in->suspect[state->span].to <= at) ++state->span;
  state->suspect = state->span < in->suspect_count && in->bit > in->suspect[state->span].from;
  return state->suspect;
}

// After a stored or dynamic block header read from bit `at` on: past the
// suspect span, decoding is back in step.
void back_in_step(resync_state *state, const resync_input *in, const resync_output *out,
                  std::uint64_t at) {
  if (state->suspect && at >= in->suspect[state->span].to) {
    state->suspect = false;
    state->in_step = out->dropped + out->length;
    ++state->span;
  }
}

// Turns the last `n` bytes of the output unknown.
void forget(resync_output *out, std::size_t n) {
  for (std::size_t i = out->length - n; i < out->length; ++i) {
    if (out->known[i] != 0) ++out->unknown;
    out->known[i] = 0;
    out->value[i] = 0;
  }
}

// Copies `length` bytes from `dist` back; false when that reaches before a
// history known to be empty.
bool copy(resync_output *out, unsigned int dist, unsigned int length) {
  std::size_t at = out->length;
  if (dist > at && out->history_known && out->dropped == 0) return false;
  for (unsigned int i = 0; i < length; ++i, ++at) {
    if (dist > at) {
      out->value[at] = 0;
      out->known[at] = 0;
      ++out->unknown;
    } else {
      out->value[at] = out->value[at - dist];
      out->known[at] = out->known[at - dist];
      if (out->known[at] == 0) ++out->unknown;
    }
  }
  out->length = at;
  return true;
}

// Decodes codes up to end-of-block: RESYNC_HEADER after it, or an end.
int codes(resync_state *state, resync_input *in, resync_output *out, std::uint64_t *budget) {
  for (;;) {
    if (*budget == 0) return RESYNC_BUDGET;
    --*budget;
    if (!room(out)) return RESYNC_FULL;
    const std::uint64_t at = in->bit;
    int symbol = decode(in, &state->lencode);
    if (symbol == 256) return RESYNC_HEADER;
    int result = RESYNC_INVALID;
    if (symbol < 0) {
      result = symbol == CUT ? RESYNC_CUT : RESYNC_INVALID;
    } else if (symbol < 256) {
      out->value[out->length] = std::uint8_t(symbol);
      out->known[out->length++] = 1;
      if (suspect(state, in, at)) forget(out, 1);
      continue;
    } else if (symbol - 257 < 29) {
      symbol -= 257;
      unsigned int length = length_base[symbol];
      int dist_symbol;
      if (!have(in, length_extra[symbol])) {
        result = RESYNC_CUT;
      } else if (length += take(in, length_extra[symbol]),
                 (dist_symbol = decode(in, &state->distcode)) < 0) {
        result = dist_symbol == CUT ? RESYNC_CUT : RESYNC_INVALID;
      } else if (dist_symbol < 30 && !have(in, dist_extra[dist_symbol])) {
        result = RESYNC_CUT;
      } else if (dist_symbol < 30 &&
                 copy(out, dist_base[dist_symbol] + take(in, dist_extra[dist_symbol]), length)) {
        if (suspect(state, in, at)) forget(out, length);
        continue;
      }
    }
    // The code that failed is not taken.
    in->bit = at;
    return result;
  }
}

// Copies a stored block's bytes: RESYNC_HEADER after it, or an end.
int stored(resync_state *state, resync_input *in, resync_output *out, std::uint64_t *budget) {
  while (state->stored_left > 0) {
    if (*budget == 0) return RESYNC_BUDGET;
    if (!room(out)) return RESYNC_FULL;
    if (!have(in, 8)) return RESYNC_CUT;
    std::size_t n = out->limit - out->length;
    if (n > RESYNC_SLACK) n = RESYNC_SLACK;
    if (n > state->stored_left) n = state->stored_left;
    const std::size_t byte = std::size_t(in->bit >> 3);
    if (n > in->size - byte) n = in->size - byte;
    if (n > *budget) n = std::size_t(*budget);
    std::memcpy(out->value + out->length, in->data + byte, n);
    std::memset(out->known + out->length, 1, n);
    const std::uint64_t at = in->bit;
    out->length += n;
    in->bit += std::uint64_t(n) * 8;
    if (suspect(state, in, at)) forget(out, n);
    state->stored_left -= std::uint32_t(n);
    *budget -= n;
  }
  return RESYNC_HEADER;
}

}  // namespace

void resync_state_init(resync_state *state) {
  state->block = RESYNC_HEADER;
  state->final = false;
  state->stored_left = 0;
  state->span = 0;
  state->suspect = false;
  state->in_step = 0;
}

resync_result resync_inflate(resync_state *state, resync_input *in, resync_output *out,
                             std::uint64_t *budget) {
  for (;;) {
    int result = RESYNC_INVALID;
    switch (state->block) {
      case RESYNC_HEADER: {
        if (*budget == 0) return RESYNC_BUDGET;
        --*budget;
        if (!have(in, 3)) return RESYNC_CUT;
        const std::uint64_t at = in->bit;
        state->final = take(in, 1) != 0;
        const unsigned int type = take(in, 2);
        result = RESYNC_INVALID;
        if (type == 0) {
          in->bit = (in->bit + 7) & ~std::uint64_t(7);
          if (!have(in, 32)) {
            result = RESYNC_CUT;
          } else {
            const unsigned int len = take(in, 16), nlen = take(in, 16);
            if (len == (~nlen & 0xffffU)) {
              state->stored_left = len;
              state->block = RESYNC_STORED;
              back_in_step(state, in, out, at);
              continue;
            }
          }
        } else if (type == 1) {
          fixed_codes(state);
          state->block = RESYNC_CODES;
          continue;
        } else if (type == 2) {
          result = dynamic_codes(state, in);
          if (result == RESYNC_CODES) {
            state->block = RESYNC_CODES;
            back_in_step(state, in, out, at);
            continue;
          }
          result = result == CUT ? RESYNC_CUT : RESYNC_INVALID;
        }
        in->bit = at;
        return resync_result(result);
      }
      case RESYNC_STORED:
        result = stored(state, in, out, budget);
        break;
      case RESYNC_CODES:
        result = codes(state, in, out, budget);
        break;
    }
    if (result != RESYNC_HEADER) return resync_result(result);
    state->block = RESYNC_HEADER;
    if (state->final) return RESYNC_END;
  }
}

bool resync_rows_fit(const resync_output *out, const resync_rows *rows) {
  const std::size_t stride = rows->stride;
  if (stride == 0 || out->length < stride) return true;
  std::memset(rows->scratch, 0, stride);
  for (std::size_t i = 0; i < out->length; ++i)
    if (out->known[i] != 0 && out->value[i] > 4) rows->scratch[i % stride] = 1;
  for (std::size_t s = 0; s < stride; ++s)
    if (rows->scratch[s] == 0) return true;
  return false;
}

bool resync_ends_stream(const resync_input *in, std::size_t tail) {
  const std::uint64_t end = (in->bit + 7) / 8;
  return end <= in->size && in->size - end == tail;
}

bool resync_find(resync_input *in, std::size_t tail, const resync_rows *rows,
                 resync_output *trial, resync_state *state, std::uint64_t *budget) {
  const std::uint64_t bits = std::uint64_t(in->size) * 8;
  for (std::uint64_t start = in->bit; start + 3 <= bits; ++start) {
    resync_input at = {in->data, in->size, start, nullptr, 0};
    trial->length = 0;
    trial->limit = RESYNC_ACCEPT;
    trial->slide = 0;
    trial->dropped = 0;
    trial->unknown = 0;
    trial->history_known = false;
    resync_state_init(state);
    const resync_result r = resync_inflate(state, &at, trial, budget);
    if (r == RESYNC_BUDGET) return false;
    const bool far = r == RESYNC_FULL || (r == RESYNC_END && resync_ends_stream(&at, tail));
    if (far && trial->length > 0 && resync_rows_fit(trial, rows)) {
      in->bit = start;
      return true;
    }
  }
  return false;
}

}  // namespace chunkcure
