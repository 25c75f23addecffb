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

#include <algorithm>
#include <bit>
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

// The bits from in->bit on, low bit first: at least 56 of them, those past
// the end of the data as zero.
std::uint64_t peek(const resync_input *in) {
  const std::size_t byte = std::size_t(in->bit >> 3);
  std::uint64_t v = 0;
  if (byte + 8 <= in->size) {
    std::memcpy(&v, in->data + byte, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  } else {
    for (std::size_t i = in->size; i-- > byte;) v = v << 8 | in->data[i];
  }
  return v >> (in->bit & 7);
}

// The next `n` bits (n <= 16, have(in, n)), low bit first.
unsigned int take(resync_input *in, unsigned int n) {
  const unsigned int v = unsigned(peek(in)) & ((1U << n) - 1);
  in->bit += n;
  return v;
}

// Fills the fast table of `h` from its counts and symbols.
void fast_table(resync_huffman *h) {
  std::memset(h->fast, 0, sizeof h->fast);
  unsigned int code = 0, index = 0;
  for (unsigned int len = 1; len <= RESYNC_FAST_BITS; ++len, code <<= 1) {
    for (unsigned int k = 0; k < h->count[len]; ++k, ++index, ++code) {
      unsigned int reversed = 0;
      for (unsigned int b = 0; b < len; ++b) reversed |= ((code >> b) & 1U) << (len - 1 - b);
      const std::uint16_t entry = std::uint16_t(unsigned(h->symbol[index]) << 4 | len);
      for (unsigned int i = reversed; i < (1U << RESYNC_FAST_BITS); i += 1U << len) h->fast[i] = entry;
    }
  }
}

// Builds `h` from the code lengths; returns the codes left unused (0 when
// the set is complete), or a negative count when it is over-subscribed.
// The fast table is left to fast_table, once the set is known usable.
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

// The next symbol of `h`, or CUT or INVALID: a code of RESYNC_FAST_BITS
// bits or less from the table, a longer one bit by bit over the counts.
int decode(resync_input *in, const resync_huffman *h) {
  if (in->bit >= std::uint64_t(in->size) * 8) return CUT;
  const std::uint64_t bits = peek(in);
  const std::uint64_t avail = std::uint64_t(in->size) * 8 - in->bit;
  const unsigned int entry = h->fast[bits & ((1U << RESYNC_FAST_BITS) - 1)];
  if (entry != 0) {
    if ((entry & 15U) > avail) return CUT;
    in->bit += entry & 15U;
    return int(entry >> 4);
  }
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= MAXBITS; ++len) {
    if (std::uint64_t(len) > avail) return CUT;
    code |= int((bits >> (len - 1)) & 1U);
    const int count = h->count[len];
    if (code - count < first) {
      in->bit += unsigned(len);
      return h->symbol[index + (code - first)];
    }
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

// The fixed codes, built once: a search tries a block header at every bit,
// and a quarter of those state fixed codes.
struct fixed_tables {
  resync_huffman lencode, distcode;
};
const fixed_tables &fixed_codes() {
  static const fixed_tables fixed = [] {
    fixed_tables f{};
    std::uint8_t lengths[288];
    int s = 0;
    for (; s < 144; ++s) lengths[s] = 8;
    for (; s < 256; ++s) lengths[s] = 9;
    for (; s < 280; ++s) lengths[s] = 7;
    for (; s < 288; ++s) lengths[s] = 8;
    construct(&f.lencode, lengths, 288);
    fast_table(&f.lencode);
    for (s = 0; s < 30; ++s) lengths[s] = 5;
    construct(&f.distcode, lengths, 30);
    fast_table(&f.distcode);
    return f;
  }();
  return fixed;
}

// The code sets of the block being decoded.
const resync_huffman *lencode(const resync_state *state) {
  return state->fixed ? &fixed_codes().lencode : &state->lencode;
}
const resync_huffman *distcode(const resync_state *state) {
  return state->fixed ? &fixed_codes().distcode : &state->distcode;
}

// Reads a dynamic block's code sets; RESYNC_CODES, or CUT or INVALID.
int dynamic_codes(resync_state *state, resync_input *in) {
  if (!have(in, 14)) return CUT;
  const int nlen = int(take(in, 5)) + 257, ndist = int(take(in, 5)) + 1,
            ncode = int(take(in, 4)) + 4;
  if (nlen > 286 || ndist > 30) return INVALID;
  state->fixed = false;
  std::uint8_t lengths[320];
  std::memset(lengths, 0, 19);
  if (!have(in, unsigned(3 * ncode))) return CUT;
  for (int i = 0; i < ncode; ++i) lengths[length_order[i]] = std::uint8_t(take(in, 3));
  if (construct(&state->lencode, lengths, 19) != 0) return INVALID;
  fast_table(&state->lencode);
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
  fast_table(&state->lencode);
  fast_table(&state->distcode);
  return RESYNC_CODES;
}

// Makes room for RESYNC_SLACK more bytes: false when the output is full and
// may not slide.
bool room(resync_output *out) {
  if (out->length < out->limit) return true;
  if (out->value == nullptr) return false;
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
  if (out->value == nullptr) return;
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
  if (out->value == nullptr) {
    out->length += length;
    return true;
  }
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

}  // namespace

// What the search knows of the trials it has made: trials at nearby bits
// fall into step with each other within a few codes (Huffman codes
// synchronise themselves), so most trials in fixed-code blocks soon reach a
// code that an earlier trial decoded, in the same state, and from there
// decode as it did.  For each code start of a failed trial the ring holds
// how many more bytes that trial produced before it failed; a trial that
// reaches such a code with too few bytes to come to RESYNC_ACCEPT before
// the same failure is failed at once.  Only fixed-code blocks are recorded:
// their codes do not depend on the trial.
constexpr std::size_t MEMO_RING = 4096;  // code starts remembered, by bit
constexpr std::size_t MEMO_PATH = 512;   // code starts of one trial recorded
struct resync_memo {
  std::uint64_t key[MEMO_RING];  // bit << 1 | final, or ~0: none
  std::uint32_t rest[MEMO_RING];
  std::uint64_t path[MEMO_PATH];  // this trial's code starts
  std::uint32_t made[MEMO_PATH];  // bytes it had produced at each
  std::size_t count;
};

namespace {

// At a code start of a fixed-code block in a trial: true when an earlier
// trial failed from the same place without room to reach acceptance (the
// trial's count then includes what the earlier one produced); otherwise
// the place is recorded.
bool memo_dead(resync_memo *memo, const resync_state *state, std::uint64_t bit, resync_output *out) {
  const std::uint64_t key = bit << 1 | (state->final ? 1U : 0U);
  const std::size_t slot = std::size_t(bit % MEMO_RING);
  if (memo->key[slot] == key && out->length + memo->rest[slot] < RESYNC_ACCEPT) {
    out->length += memo->rest[slot];
    return true;
  }
  if (memo->count < MEMO_PATH) {
    memo->path[memo->count] = key;
    memo->made[memo->count++] = std::uint32_t(out->length);
  }
  return false;
}

// Decodes codes up to end-of-block: RESYNC_HEADER after it, or an end.
int codes(resync_state *state, resync_input *in, resync_output *out, std::uint64_t *budget) {
  for (;;) {
    if (*budget == 0) return RESYNC_BUDGET;
    --*budget;
    if (!room(out)) return RESYNC_FULL;
    const std::uint64_t at = in->bit;
    if (state->memo != nullptr && state->fixed && memo_dead(state->memo, state, at, out))
      return RESYNC_INVALID;
    int symbol = decode(in, lencode(state));
    if (symbol == 256) return RESYNC_HEADER;
    int result = RESYNC_INVALID;
    if (symbol < 0) {
      result = symbol == CUT ? RESYNC_CUT : RESYNC_INVALID;
    } else if (symbol < 256) {
      if (out->value != nullptr) {
        out->value[out->length] = std::uint8_t(symbol);
        out->known[out->length] = 1;
      }
      ++out->length;
      if (suspect(state, in, at)) forget(out, 1);
      continue;
    } else if (symbol - 257 < 29) {
      symbol -= 257;
      unsigned int length = length_base[symbol];
      int dist_symbol;
      if (!have(in, length_extra[symbol])) {
        result = RESYNC_CUT;
      } else if (length += take(in, length_extra[symbol]),
                 (dist_symbol = decode(in, distcode(state))) < 0) {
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
    if (out->value != nullptr) {
      std::memcpy(out->value + out->length, in->data + byte, n);
      std::memset(out->known + out->length, 1, n);
    }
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
  state->fixed = false;
  state->stored_left = 0;
  state->span = 0;
  state->suspect = false;
  state->in_step = 0;
  state->memo = nullptr;
  state->pause = false;
  state->block_at = 0;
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
        state->block_at = at;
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
              if (state->pause) return RESYNC_BLOCK;
              continue;
            }
          }
        } else if (type == 1) {
          state->fixed = true;
          state->block = RESYNC_CODES;
          if (state->pause) return RESYNC_BLOCK;
          continue;
        } else if (type == 2) {
          result = dynamic_codes(state, in);
          if (result == RESYNC_CODES) {
            state->block = RESYNC_CODES;
            back_in_step(state, in, out, at);
            if (state->pause) return RESYNC_BLOCK;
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

namespace {

// Decodes the one code at in->bit (a literal, or a length with its
// distance) with the codes of `state`, writing nothing: 0 when it is a
// literal or copy (*made: the bytes it gives), 1 at end-of-block, -1 when it
// is invalid or cut.
int step(resync_input *in, const resync_state *state, unsigned int *made) {
  int symbol = decode(in, lencode(state));
  *made = 1;
  if (symbol < 0) return -1;
  if (symbol < 256) return 0;
  if (symbol == 256) return 1;
  symbol -= 257;
  if (symbol >= 29 || !have(in, length_extra[symbol])) return -1;
  *made = length_base[symbol] + take(in, length_extra[symbol]);
  const int dist = decode(in, distcode(state));
  if (dist < 0 || dist >= 30 || !have(in, dist_extra[dist])) return -1;
  in->bit += dist_extra[dist];
  return 0;
}

bool marked(const std::uint8_t *map, std::uint64_t i) { return (unsigned(map[i >> 3]) >> (i & 7) & 1U) != 0; }
void mark(std::uint8_t *map, std::uint64_t i) { map[i >> 3] = std::uint8_t(map[i >> 3] | 1U << (i & 7)); }

// The trunk of resync_merge, from bit `from`: marks its code starts up to
// `limit` in `trunk` (bit b at b - base), then decodes it on; TRUNK_ENDS
// when it ends the stream, or, where data->suspect names damage further
// on, when it reaches that damage validly after RESYNC_TRUNK_NEAR bytes;
// TRUNK_SOON when it fails while marking (a start in the middle of a code
// may do that), TRUNK_LATE when it fails after.
enum trunk_end : int { TRUNK_ENDS, TRUNK_SOON, TRUNK_LATE };
int trunk_ends(const resync_input *data, const resync_state *codes, std::uint64_t base,
               std::uint64_t from, std::uint64_t limit, std::size_t tail, std::uint8_t *trunk,
               std::uint64_t *budget) {
  resync_input in = {data->data, data->size, from, nullptr, 0};
  const bool further = data->suspect_count > 0;
  if (further) {
    // The marking stops a longest code before the data are cut there.
    in.size = std::size_t(data->suspect[0].from / 8);
    limit = std::min<std::uint64_t>(limit, std::uint64_t(in.size) * 8 - std::min<std::uint64_t>(in.size * 8, 64));
  }
  if (from >= std::uint64_t(in.size) * 8) return TRUNK_LATE;
  resync_state state = *codes;
  state.memo = nullptr;
  state.pause = false;
  state.suspect = false;
  std::uint64_t made = 0;
  for (; in.bit < limit; --*budget) {
    if (*budget == 0) return TRUNK_LATE;
    mark(trunk, in.bit - base);
    unsigned int n;
    const int r = step(&in, &state, &n);
    if (r < 0) return TRUNK_SOON;
    made += n;
    if (r == 1) {
      if (state.final) return !further && resync_ends_stream(&in, tail) ? TRUNK_ENDS : TRUNK_LATE;
      state.block = RESYNC_HEADER;
      break;
    }
  }
  resync_output counted = {nullptr, nullptr, 0, ~std::size_t(0) >> 1, 0, 0, 0, false};
  const resync_result r = resync_inflate(&state, &in, &counted, budget);
  const bool ends = further ? r == RESYNC_CUT && made + counted.length >= RESYNC_TRUNK_NEAR
                            : r == RESYNC_END && resync_ends_stream(&in, tail);
  return ends ? TRUNK_ENDS : TRUNK_LATE;
}

}  // namespace

std::size_t resync_merge_map(std::uint64_t from, std::uint64_t to) {
  return std::size_t((to - from + RESYNC_MERGE_MARGIN) / 8 + 1);
}

bool resync_merge(const resync_input *data, const resync_state *codes, std::uint64_t from,
                  std::uint64_t to, std::size_t tail, std::uint8_t *map, std::uint64_t *join,
                  std::uint64_t *budget) {
  const std::uint64_t bits = std::uint64_t(data->size) * 8;
  if (codes->block != RESYNC_CODES || from > to || to + RESYNC_TRUNK_TRIES >= bits) return false;
  const std::uint64_t limit = std::min(to + RESYNC_MERGE_MARGIN, bits);
  const std::size_t map_bytes = resync_merge_map(from, to);
  std::uint8_t *trunk = map, *seen = map + map_bytes;  // bit b at b - from
  std::memset(seen, 0, map_bytes);
  // A trunk begun in the middle of a code may decode falsely and fail soon:
  // the next bit is tried, and the range grows by it.  One that fails
  // later is taken as the codes failing.
  std::uint64_t end = to;
  for (;; ++end) {
    if (end == to + RESYNC_TRUNK_TRIES) return false;
    std::memset(trunk, 0, map_bytes);
    const int r = trunk_ends(data, codes, from, end, limit, tail, trunk, budget);
    if (r == TRUNK_ENDS) break;
    if (r == TRUNK_LATE) return false;
  }
  std::uint64_t last = end;
  resync_input in = *data;
  for (std::uint64_t start = end; start-- > from;) {
    for (in.bit = start;;) {
      if (in.bit >= limit) return false;  // apart from the trunk too long
      if (marked(trunk, in.bit - from)) {
        last = std::max(last, in.bit);
        break;
      }
      if (marked(seen, in.bit - from)) break;  // as a decoding before
      if (*budget == 0) return false;
      --*budget;
      mark(seen, in.bit - from);
      // A decoding that meets an invalid code, or ends its block apart
      // from the trunk, is left out: were it the true one, the trunk would
      // be a false one, which does not run on to the end of the stream.
      unsigned int made;
      if (step(&in, codes, &made) != 0) break;
    }
  }
  *join = last;
  return true;
}

bool resync_ends_stream(const resync_input *in, std::size_t tail) {
  const std::uint64_t end = (in->bit + 7) / 8;
  return end <= in->size && in->size - end == tail;
}

// One trial from `start`: true when it decodes far.  With `dry` no bytes
// are written, only counted: a trial at a wrong bit writes most of its
// output as copies from the unknown window, and dropping them is what
// keeps a trial cheap.
static bool trial_far(resync_input *at, std::uint64_t start, std::size_t tail, resync_output *trial,
                      resync_state *state, std::uint64_t *budget, resync_memo *memo, resync_result *r) {
  const bool dry = memo != nullptr;
  *at = {at->data, at->size, start, nullptr, 0};
  resync_output counted = {nullptr, nullptr, 0, RESYNC_ACCEPT, 0, 0, 0, false};
  resync_output *out = dry ? &counted : trial;
  out->length = 0;
  out->limit = RESYNC_ACCEPT;
  out->slide = 0;
  out->dropped = 0;
  out->unknown = 0;
  out->history_known = false;
  resync_state_init(state);
  state->memo = memo;
  if (memo != nullptr) memo->count = 0;
  *r = resync_inflate(state, at, out, budget);
  state->memo = nullptr;
  const bool far = *r == RESYNC_FULL || (*r == RESYNC_END && resync_ends_stream(at, tail));
  if (memo != nullptr && !far && *r != RESYNC_BUDGET) {
    for (std::size_t i = 0; i < memo->count; ++i) {
      const std::size_t slot = std::size_t((memo->path[i] >> 1) % MEMO_RING);
      memo->key[slot] = memo->path[i];
      memo->rest[slot] = std::uint32_t(out->length - memo->made[i]);
    }
  }
  return far && out->length > 0;
}

bool resync_find(resync_input *in, std::size_t tail, const resync_rows *rows,
                 resync_output *trial, resync_state *state, std::uint64_t *budget) {
  const std::uint64_t bits = std::uint64_t(in->size) * 8;
  resync_memo memo;
  std::memset(memo.key, 0xff, sizeof memo.key);
  for (std::uint64_t start = in->bit; start + 3 <= bits; ++start) {
    resync_input at = *in;
    resync_result r;
    if (!trial_far(&at, start, tail, trial, state, budget, &memo, &r)) {
      if (r == RESYNC_BUDGET) return false;
      continue;
    }
    if (!trial_far(&at, start, tail, trial, state, budget, nullptr, &r)) {
      if (r == RESYNC_BUDGET) return false;
      continue;
    }
    if (resync_rows_fit(trial, rows)) {
      in->bit = start;
      return true;
    }
  }
  return false;
}

}  // namespace chunkcure
