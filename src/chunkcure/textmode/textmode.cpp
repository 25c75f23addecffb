// SPDX-License-Identifier: MIT
// Text-mode restoration: a file whose line endings a text-mode transfer
// converted is restored into a temporary file, which becomes the input.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "textmode/textmode.h"
#include "io/io.h"
#include "messages/messages.h"
#include "output/output.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// Text-mode transfer damage.
//
// A transfer in text mode turns every LF into CR LF, or every CR LF into LF;
// the signature, which holds both, shows which.  The first is undone by
// taking out the CR in front of every LF.  The second loses which LFs had a
// CR in front; chunk by chunk, the stored length says how many, and the
// stored CRC which: the CRC of each choice is a few XORs of contributions
// worked out once per chunk, and the choices are tried up to a bound.  Either
// way the restored file goes to a temporary file that becomes the input.

namespace {

constexpr int CR = 0x0d, LF = 0x0a;

// The second half of the signature, CR LF ^Z LF, after a text-mode transfer
// turned every LF into CR LF (its first four bytes), or every CR LF into LF
// (its three bytes, the top of the word).
constexpr std::uint32_t LF_BECAME_CR_LF = 0x0d0d0a1aU;
constexpr std::uint32_t CR_LF_BECAME_LF = 0x0a1a0aU;

// The signature's bytes after every CR LF became LF: the first chunk starts
// there.
constexpr std::size_t TEXT_SIGNATURE_BYTES = PNG_SIGNATURE_BYTES - 1;

// Bounds of the search per chunk: choices of LFs tried, CRs restored, LFs.
constexpr std::uint64_t TEXT_CHOICES_MAX = std::uint64_t(1) << 22;
constexpr unsigned int TEXT_RESTORE_MAX = 64;
constexpr std::size_t TEXT_LFS_MAX = std::size_t(1) << 24;

// The outcome of a restoration: a repair of the whole file when `repaired`.
void ascii_message(struct file *file, const char *what, bool repaired) {
  static const char prefix[] = "PNG file corrupted by ASCII conversion: ";
  if (!repaired) {
    file_note(file, GATE_ERRORS, prefix, what);
    return;
  }
  char text[256];
  std::snprintf(text, sizeof text, "%s%s", prefix, what);
  repair_note(file, REPAIR_TEXT_MODE, 0, 0, text);
}

// The input turned into a temporary file without the CR in front of each
// LF; null when that fails or an LF has no CR in front.
std::FILE *strip_crs(struct file *file) {
  if (std::fseek(file->in, 0, SEEK_SET) != 0) return nullptr;
  std::FILE *out = std::tmpfile();
  if (out == nullptr) return nullptr;
  bool held = false, exact = true;  // held: a CR waits for the byte after it
  int ch;
  errno = 0;
  while ((ch = getc_unlocked(file->in)) != EOF) {
    if (ch == LF && !held) exact = false;
    if (held && ch != LF) putc_unlocked(CR, out);
    held = ch == CR;
    if (!held) putc_unlocked(ch, out);
  }
  if (std::ferror(file->in)) {
    const int err = errno;
    std::fclose(out);
    read_failed(file, err);
  }
  if (held) putc_unlocked(CR, out);
  if (!exact || std::ferror(file->in) || std::ferror(out) || std::fflush(out) != 0 ||
      std::fseek(out, 0, SEEK_SET) != 0) {
    std::fclose(out);
    return nullptr;
  }
  return out;
}

// The zero-byte step of the CRC register d times, as powers of two of its
// matrix: column j is the image of bit j.
struct crc_powers {
  std::uint32_t m[32][32];  // m[i]: the step 2^i times
};

std::uint32_t matrix_apply(const std::uint32_t *m, std::uint32_t v) {
  std::uint32_t r = 0;
  for (int j = 0; v != 0; ++j, v >>= 1)
    if (v & 1) r ^= m[j];
  return r;
}

void crc_powers_init(crc_powers *p) {
  for (int j = 0; j < 32; ++j) p->m[0][j] = crc_one_byte(1U << j, 0);
  for (int i = 1; i < 32; ++i)
    for (int j = 0; j < 32; ++j) p->m[i][j] = matrix_apply(p->m[i - 1], p->m[i - 1][j]);
}

std::uint32_t crc_zeros(const crc_powers *p, std::uint32_t v, std::uint64_t d) {
  for (int i = 0; d != 0 && i < 32; ++i, d >>= 1)
    if (d & 1) v = matrix_apply(p->m[i], v);
  return v;
}

// The zero-byte step a few times.
std::uint32_t crc_steps(std::uint32_t v, unsigned int times) {
  while (times-- > 0) v = crc_one_byte(v, 0);
  return v;
}

// One chunk header read from converted bytes: LFs in the length may have
// lost a CR.
struct text_header {
  std::uint8_t bytes[CHUNK_HEADER_BYTES];
  std::uint32_t length;
  std::uint32_t type;
  unsigned int size;  // converted bytes it takes
};

// The most readings of one chunk header kept: each of the length's four
// bytes may be an LF that lost a CR, or not.
constexpr unsigned int TEXT_HEADERS_MAX = 16;

// The plausible readings of a chunk header at c[p] (at most
// TEXT_HEADERS_MAX) into out; returns how many.
unsigned int text_headers(const std::uint8_t *c, std::size_t n, std::size_t p, text_header *out) {
  unsigned int found = 0;
  for (unsigned int lost = 0; lost <= 4; ++lost) {
    if (p + CHUNK_HEADER_BYTES - lost > n) break;
    const unsigned int width = 4 - lost;  // converted bytes of the length
    for (unsigned int mask = 0; mask < (1U << width); ++mask) {
      unsigned int count = 0;
      bool fits = true;
      for (unsigned int i = 0; i < width; ++i)
        if (mask & (1U << i)) {
          ++count;
          fits = fits && c[p + i] == LF;
        }
      if (!fits || count != lost) continue;
      text_header h;
      unsigned int k = 0;
      for (unsigned int i = 0; i < width; ++i) {
        if (mask & (1U << i)) h.bytes[k++] = CR;
        h.bytes[k++] = c[p + i];
      }
      for (unsigned int i = 0; i < 4; ++i) h.bytes[4 + i] = c[p + width + i];
      h.length = be32(h.bytes);
      h.type = be32(h.bytes + 4);
      h.size = CHUNK_HEADER_BYTES - lost;
      if (h.length <= PNG_MAX_LENGTH && chunk_type_valid(h.type) && found < TEXT_HEADERS_MAX)
        out[found++] = h;
    }
  }
  return found;
}

// The search for the CRs of one chunk's data.  Segment 0 of the converted
// data runs up to its first LF, segment k + 1 from LF k up to the next.
// With i CRs restored in front of it a segment has restore - i fewer bytes
// after it, so its contribution to the CRC is a few steps from the one it
// has with none: px holds, for each i, the XOR of the contributions of
// segments 1..k; crs the contribution of a CR in front of LF k with i CRs
// in front of that.  A choice of LFs then costs one XOR per CR.
struct cr_search {
  const std::uint32_t *px;   // (restore + 1) rows of lfs + 1
  const std::uint32_t *crs;  // restore rows of lfs
  unsigned int lfs, restore;
  std::uint32_t target;
  unsigned int fits;
  unsigned int chosen[TEXT_RESTORE_MAX], first_fit[TEXT_RESTORE_MAX];
};

std::uint32_t px_of(const cr_search *s, unsigned int i, unsigned int k) {
  return s->px[std::size_t(i) * (s->lfs + 1) + k];
}

// Tries every choice of the remaining CRs, the i-th one at an LF after the
// one chosen last (`base`, or from the first for i 0); v is the XOR so far.
// Stops once two choices fit.
void cr_try(cr_search *s, unsigned int i, unsigned int base, std::uint32_t v) {
  if (i == s->restore) {
    if ((v ^ px_of(s, i, s->lfs) ^ px_of(s, i, base)) == s->target && s->fits++ == 0)
      for (unsigned int k = 0; k < i; ++k) s->first_fit[k] = s->chosen[k];
    return;
  }
  for (unsigned int k = i == 0 ? 0 : base + 1; k + (s->restore - i) <= s->lfs && s->fits < 2; ++k) {
    s->chosen[i] = k;
    cr_try(s, i + 1, k, v ^ px_of(s, i, k) ^ px_of(s, i, base) ^ s->crs[std::size_t(i) * s->lfs + k]);
  }
}

// What is left of the file's work budget; `spent` once a charge did not fit.
struct text_budget {
  std::uint64_t left;
  bool spent;
};

// Takes `steps` from the budget: false, and spent, when they are not left.
bool charge(text_budget *b, std::uint64_t steps) {
  if (b->spent || b->left < steps) {
    b->spent = true;
    return false;
  }
  b->left -= steps;
  return true;
}

// Steps charged for a shift of the CRC register by many zero bytes.
constexpr std::uint64_t CRC_SHIFT_STEPS = 32;

std::uint64_t choices(std::uint64_t m, unsigned int r) {
  std::uint64_t c = 1;
  for (unsigned int i = 0; i < r; ++i) {
    c = c * (m - i) / (i + 1);
    if (c > TEXT_CHOICES_MAX) return TEXT_CHOICES_MAX + 1;
  }
  return c;
}

// One restored chunk: its header, its converted data with the places that
// get a CR back, and its stored CRC as written.
struct text_chunk {
  text_header header;
  std::size_t data, dlen, next;  // converted data start and size; the next chunk
  unsigned int restore;
  std::size_t at[TEXT_RESTORE_MAX];  // offsets in the data of the LFs that get a CR;
                                     // dlen: a CR after the data, before the CRC's LF
  std::uint8_t crc[CHUNK_CRC_BYTES];
  unsigned int crc_lost;  // CRs restored in the CRC
};

enum restore_result : int { TEXT_TRIED, TEXT_TOO_MANY, TEXT_NO_MEMORY, TEXT_SPENT };

// The largest file whose CRs are restored: it is held in memory.
constexpr std::uint64_t TEXT_FILE_MAX = std::uint64_t(1) << 28;

enum text_failure : int { TEXT_RESTORED, TEXT_CANNOT_HOLD, TEXT_NO_FIT, TEXT_SEVERAL_FIT, TEXT_TOO_MANY_WAYS,
                          TEXT_OVER_BUDGET };

struct text_outcome {
  text_failure why;
  std::uint32_t type;   // the chunk that could not be restored
  std::uint64_t restored;
  std::uint64_t budget;  // the file's steps, for TEXT_OVER_BUDGET
};

// Counts of LFs in the converted bytes, every LF_MARK_BYTES bytes, so that
// the LFs after any place are counted in a few steps.
constexpr unsigned int LF_MARK_SHIFT = 12;
constexpr std::size_t LF_MARK_BYTES = std::size_t(1) << LF_MARK_SHIFT;
struct lf_counts {
  const std::uint8_t *c;
  std::size_t n;
  std::uint32_t *every;  // LFs in front of offset LF_MARK_BYTES * i
};

// The search for the one restoration of the chunk that starts at one place
// of the converted bytes: every header, CR count and stored CRC tried there,
// and what fitted.
struct chunk_search {
  const crc_powers *pw;
  const lf_counts *lc;
  text_budget *budget;
  text_outcome *o;        // why the file's restoration ended, when it did
  unsigned int fits;      // restorations that make the stored CRC right
  std::uint64_t too_many; // the most choices of a try that had too many; 0: none
  std::uint64_t ways;     // the choices of the last try
  text_chunk t;           // the first restoration that fitted
};

// Where restore_chunk looks: the chunk's header, its converted data
// c[q, q + dlen), the stored CRC as written, and the CRs to restore.
struct text_try {
  const text_header *h;
  std::size_t q, dlen;
  std::uint32_t stored;
  bool cr_at_end;       // a CR may end the data, the CRC starting with its LF
  unsigned int restore;
};

// The tables of one try (see cr_search) over its m LFs and r CRs: pos[k]
// the offset of LF k in the data (pos[m] the data's end).
struct cr_tables {
  std::size_t *pos;
  std::uint32_t *px, *crs;
  unsigned int m, r;
};

// The zero-register CRC of the converted bytes d[from, to), as it adds to
// the CRC of data that has `after` more bytes after them.
std::uint32_t contribution(const crc_powers *pw, const std::uint8_t *d, std::size_t from,
                           std::size_t to, std::uint64_t after) {
  std::uint32_t lin = 0;
  for (std::size_t i = from; i < to; ++i) lin = crc_one_byte(lin, d[i]);
  return crc_zeros(pw, lin, after);
}

// Fills the tables of the try over data d[0, dlen); returns the
// contribution of segment 0, which every choice shares.
std::uint32_t fill_tables(const crc_powers *pw, const std::uint8_t *d, const text_try &at,
                          const cr_tables *tb) {
  const std::size_t dlen = at.dlen;
  const unsigned int m = tb->m, r = tb->r;
  std::size_t *pos = tb->pos;
  unsigned int k = 0;
  for (std::size_t i = 0; i < dlen; ++i)
    if (d[i] == LF) pos[k++] = i;
  if (at.cr_at_end) pos[k++] = dlen;  // an empty segment after it
  pos[m] = dlen;

  const std::uint32_t first = crc_steps(contribution(pw, d, 0, pos[0], dlen - pos[0]), r);
  for (unsigned int s = 0; s <= r; ++s) tb->px[std::size_t(s) * (m + 1)] = 0;
  for (k = 0; k < m; ++k) {
    const std::size_t to = k + 1 < m ? pos[k + 1] : dlen;
    const std::uint32_t seg = contribution(pw, d, pos[k], to, dlen - to);
    for (unsigned int s = 0; s <= r; ++s)
      tb->px[std::size_t(s) * (m + 1) + k + 1] = tb->px[std::size_t(s) * (m + 1) + k] ^ crc_steps(seg, r - s);
    // A CR in front of LF k with t CRs in front of it has dlen - 1 - pos
    // + r - t bytes after it.
    const std::uint32_t cr = r > 0 ? crc_zeros(pw, crc_table[CR], dlen - pos[k]) : 0;
    for (unsigned int t = 0; t < r; ++t) tb->crs[std::size_t(t) * m + k] = crc_steps(cr, r - 1 - t);
  }
  return first;
}

// Runs the search over filled tables: counts its fits into s->fits, and
// keeps the first in s->t when none fitted before.
void search_tables(chunk_search *s, const text_try &at, const cr_tables *tb, std::uint32_t first) {
  cr_search cs;
  cs.px = tb->px;
  cs.crs = tb->crs;
  cs.lfs = tb->m;
  cs.restore = tb->r;
  // The register after the type, run over the data, must end as the
  // complement of the stored CRC.
  cs.target = ~at.stored ^ crc_zeros(s->pw, crc_init_4(at.h->type), at.dlen + tb->r) ^ first;
  cs.fits = 0;
  cr_try(&cs, 0, 0, 0);
  if (cs.fits > 0 && s->fits == 0) {
    s->t.header = *at.h;
    s->t.data = at.q;
    s->t.dlen = at.dlen;
    s->t.restore = tb->r;
    for (unsigned int i = 0; i < tb->r; ++i) s->t.at[i] = tb->pos[cs.first_fit[i]];
  }
  s->fits += cs.fits;
}

// Counts into s->fits the choices of `at.restore` LFs of the converted data
// whose CRs make the stored CRC right for a chunk of type at.h->type; keeps
// the first that fits in s->t when none fitted before.  s->ways is the
// number of choices.  The work is charged to the budget first: every
// choice, every byte read, every CRC shift; TEXT_SPENT when it does not
// hold them.
restore_result restore_chunk(chunk_search *s, const text_try &at) {
  const std::uint8_t *d = s->lc->c + at.q;
  const std::size_t dlen = at.dlen;
  if (!charge(s->budget, dlen)) return TEXT_SPENT;
  std::size_t lf_count = at.cr_at_end ? 1 : 0;
  for (std::size_t i = 0; i < dlen; ++i) lf_count += d[i] == LF;
  s->ways = lf_count < at.restore ? 0 : choices(lf_count, at.restore);
  if (s->ways == 0) return TEXT_TRIED;
  if (s->ways > TEXT_CHOICES_MAX || at.restore > TEXT_RESTORE_MAX || lf_count > TEXT_LFS_MAX)
    return TEXT_TOO_MANY;
  const unsigned int m = unsigned(lf_count), r = at.restore;
  if (!charge(s->budget, dlen + s->ways + (std::uint64_t(m) + 2) * (CRC_SHIFT_STEPS + r + 1)))
    return TEXT_SPENT;

  cr_tables tb;
  tb.m = m;
  tb.r = r;
  tb.pos = static_cast<std::size_t *>(std::malloc(sizeof(std::size_t) * (m + 1)));
  tb.px = static_cast<std::uint32_t *>(std::malloc(sizeof(std::uint32_t) * (r + 1) * (m + 1)));
  tb.crs = static_cast<std::uint32_t *>(std::malloc(sizeof(std::uint32_t) * (r * m + 1)));
  restore_result rc = TEXT_NO_MEMORY;
  if (tb.pos != nullptr && tb.px != nullptr && tb.crs != nullptr) {
    search_tables(s, at, &tb, fill_tables(s->pw, d, at, &tb));
    rc = TEXT_TRIED;
  }
  std::free(tb.pos);
  std::free(tb.px);
  std::free(tb.crs);
  return rc;
}

// Writes chunk t, with its CRs back, to out.
void write_text_chunk(const std::uint8_t *c, const text_chunk &t, std::FILE *out) {
  std::fwrite(t.header.bytes, 1, sizeof t.header.bytes, out);
  unsigned int next = 0;
  for (std::size_t i = 0; i <= t.dlen; ++i) {
    if (next < t.restore && t.at[next] == i) {
      putc_unlocked(CR, out);
      ++next;
    }
    if (i < t.dlen) putc_unlocked(c[t.data + i], out);
  }
  std::fwrite(t.crc, 1, sizeof t.crc, out);
}

std::size_t lfs_before(const lf_counts *lc, std::size_t x) {
  std::size_t count = lc->every[x >> LF_MARK_SHIFT];
  for (std::size_t i = x & ~(LF_MARK_BYTES - 1); i < x; ++i) count += lc->c[i] == LF;
  return count;
}

// True when a chunk header can start at c[at]: its type plausible and its
// chunk no longer than the rest of the file with a CR back at every LF.
bool header_follows(const lf_counts *lc, std::size_t at) {
  text_header next[TEXT_HEADERS_MAX];
  const unsigned int found = text_headers(lc->c, lc->n, at, next);
  const std::uint64_t room = std::uint64_t(lc->n - at) + (lfs_before(lc, lc->n) - lfs_before(lc, at));
  for (unsigned int i = 0; i < found; ++i)
    if (std::uint64_t(next[i].length) + CHUNK_FRAME_BYTES <= room) return true;
  return false;
}

// Ends the file's restoration: false, with the reason in the outcome.
bool text_ended(chunk_search *s, text_failure why) {
  s->o->why = why;
  return false;
}

// A chunk as one try sees it: header h, its converted data from c[q], r
// CRs restored in its data and stored CRC, which end at c[end].
struct text_span {
  const text_header *h;
  std::size_t q, end, r;
};

// Tries the span's stored CRC as its last 4 - lost converted bytes with a
// CR back in front of the LFs `mask` marks; false when the file's
// restoration ends (the outcome says why).
bool try_stored_crc(chunk_search *s, const text_span &sp, unsigned int lost, unsigned int mask) {
  const std::uint8_t *c = s->lc->c;
  const std::size_t from = sp.end - (CHUNK_CRC_BYTES - lost);
  std::uint8_t crc[CHUNK_CRC_BYTES];
  unsigned int n_crs = 0, w = 0;
  bool fits_mask = true;
  for (unsigned int i = 0; i < CHUNK_CRC_BYTES - lost; ++i) {
    if (mask & (1U << i)) {
      fits_mask = fits_mask && c[from + i] == LF && n_crs < lost;
      ++n_crs;
      if (w < CHUNK_CRC_BYTES) crc[w++] = CR;
    }
    if (w < CHUNK_CRC_BYTES) crc[w++] = c[from + i];
  }
  if (!fits_mask || n_crs != lost) return true;
  text_try at;
  at.h = sp.h;
  at.q = sp.q;
  at.dlen = from - sp.q;
  at.stored = be32(crc);
  at.cr_at_end = c[from] == LF && (mask & 1U) == 0;
  at.restore = unsigned(sp.r - lost);
  s->ways = TEXT_CHOICES_MAX + 1;  // more CRs than a choice holds
  const unsigned int before = s->fits;
  const int rc = sp.r - lost > TEXT_RESTORE_MAX ? TEXT_TOO_MANY : restore_chunk(s, at);
  if (rc == TEXT_SPENT) return text_ended(s, TEXT_OVER_BUDGET);
  if (rc == TEXT_NO_MEMORY) return text_ended(s, TEXT_CANNOT_HOLD);
  if (rc == TEXT_TOO_MANY) {
    s->too_many = s->ways > s->too_many ? s->ways : s->too_many;
    s->o->type = sp.h->type;
  }
  if (before == 0 && s->fits > 0) {
    for (unsigned int i = 0; i < CHUNK_CRC_BYTES; ++i) s->t.crc[i] = crc[i];
    s->t.crc_lost = lost;
    s->t.next = sp.end;
  }
  return true;
}

// Tries chunk h with its data at c[q] and r CRs restored in its data and
// stored CRC; false when the file's restoration ends.
bool try_restored(chunk_search *s, const text_header &h, std::size_t q, std::size_t r) {
  const std::size_t span = std::size_t(h.length) + CHUNK_CRC_BYTES - r;
  if (q + span > s->lc->n) return true;
  const std::size_t end = q + span;
  if (h.type != png_IEND && !charge(s->budget, LF_MARK_BYTES))  // LFs counted from the last mark
    return text_ended(s, TEXT_OVER_BUDGET);
  const bool follows = h.type == png_IEND ? end == s->lc->n : header_follows(s->lc, end);
  if (!follows) return true;
  // The stored CRC may itself have lost up to two CRs: its 4 bytes as
  // written come from the last 4 - lost converted bytes of the span.
  const text_span sp = {&h, q, end, r};
  for (unsigned int lost = 0; lost <= 2 && lost <= r && CHUNK_CRC_BYTES - lost <= span; ++lost)
    for (unsigned int mask = 0; mask < (1U << (CHUNK_CRC_BYTES - lost)); ++mask)
      if (!try_stored_crc(s, sp, lost, mask)) return false;
  return true;
}

// Tries chunk header h read at c[p] with every count of CRs its data may
// have lost; false when the file's restoration ends.
bool try_header(chunk_search *s, const text_header &h, std::size_t p) {
  const std::uint8_t *c = s->lc->c;
  const std::size_t n = s->lc->n;
  const std::size_t q = p + h.size;
  if (q > n) return true;
  const std::size_t stored = std::size_t(h.length) + CHUNK_CRC_BYTES;  // data and CRC
  const std::size_t scan = stored < n - q ? stored : n - q;
  if (!charge(s->budget, scan)) return text_ended(s, TEXT_OVER_BUDGET);
  std::size_t lfs = 0;  // LFs that may have lost a CR
  for (std::size_t i = q; i < n && i - q < stored; ++i) lfs += c[i] == LF;
  for (std::size_t r = 0; r <= lfs && r <= std::size_t(h.length); ++r)
    if (!try_restored(s, h, q, r)) return false;
  return true;
}

// Restores the converted bytes c[0, n) chunk by chunk into out, within the
// work budget; once it is spent nothing is restored (TEXT_OVER_BUDGET).
void restore_file(const crc_powers *pw, const lf_counts *lc, std::FILE *out, text_outcome *o,
                  text_budget *budget) {
  std::fwrite(PNG_SIGNATURE, 1, sizeof PNG_SIGNATURE, out);
  o->restored = 1;  // the signature's
  o->type = 0;
  for (std::size_t p = TEXT_SIGNATURE_BYTES;;) {
    text_header hs[TEXT_HEADERS_MAX];
    const unsigned int nh = text_headers(lc->c, lc->n, p, hs);
    chunk_search s;
    s.pw = pw;
    s.lc = lc;
    s.budget = budget;
    s.o = o;
    s.fits = 0;
    s.too_many = 0;
    s.ways = 0;
    o->type = nh > 0 ? hs[0].type : 0;
    for (unsigned int j = 0; j < nh; ++j)
      if (!try_header(&s, hs[j], p)) return;
    if (s.too_many > 0 && s.fits <= 1) {
      o->why = TEXT_TOO_MANY_WAYS;
      return;
    }
    if (s.fits != 1) {
      o->why = s.fits == 0 ? TEXT_NO_FIT : TEXT_SEVERAL_FIT;
      return;
    }
    write_text_chunk(lc->c, s.t, out);
    o->restored += s.t.restore + s.t.crc_lost;
    if (s.t.header.type == png_IEND) break;
    p = s.t.next;
  }
  o->why = TEXT_RESTORED;
}

// The input restored into a temporary file; null with o->why saying why not.
std::FILE *restore_crs(struct file *file, text_outcome *o) {
  o->why = TEXT_CANNOT_HOLD;
  o->type = 0;
  o->restored = 0;
  o->budget = 0;
  struct stat st;
  if (fstat(input_fd(file), &st) != 0 || !S_ISREG(st.st_mode) ||
      std::uint64_t(st.st_size) > TEXT_FILE_MAX || std::fseek(file->in, 0, SEEK_SET) != 0)
    return nullptr;
  const std::size_t n = std::size_t(st.st_size);
  std::uint8_t *c = static_cast<std::uint8_t *>(std::malloc(n + 1));
  std::uint32_t *every = static_cast<std::uint32_t *>(std::malloc(sizeof(std::uint32_t) * ((n >> LF_MARK_SHIFT) + 1)));
  // The powers of the zero-byte step are worked out once per process.
  static const crc_powers *const pw = [] {
    static crc_powers table;
    crc_powers_init(&table);
    return &table;
  }();
  std::FILE *out = c != nullptr && every != nullptr ? std::tmpfile() : nullptr;
  errno = 0;
  const std::size_t got = out != nullptr ? std::fread(c, 1, n, file->in) : 0;
  if (got < n && std::ferror(file->in)) {
    const int err = errno;
    std::free(c);
    std::free(every);
    std::fclose(out);
    read_failed(file, err);
  }
  if (out != nullptr && got == n) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if ((i & (LF_MARK_BYTES - 1)) == 0) every[i >> LF_MARK_SHIFT] = count;
      count += c[i] == LF;
    }
    if ((n & (LF_MARK_BYTES - 1)) == 0) every[n >> LF_MARK_SHIFT] = count;
    const lf_counts lc = {c, n, every};
    const struct global *g = file->global;
    text_budget budget = {g->text_work_base + std::uint64_t(g->text_work_per_byte) * n, false};
    o->budget = budget.left;
    restore_file(pw, &lc, out, o, &budget);
  }
  std::free(c);
  std::free(every);
  if (out != nullptr && (o->why != TEXT_RESTORED || std::ferror(out) || std::fflush(out) != 0 ||
                         std::fseek(out, 0, SEEK_SET) != 0)) {
    if (o->why == TEXT_RESTORED) o->why = TEXT_CANNOT_HOLD;
    std::fclose(out);
    out = nullptr;
  }
  return out;
}

// The line that says how the restoration of CRs went.
void outcome_text(const text_outcome &o, char *text, std::size_t size) {
  char type[5];
  for (int i = 0; i < 4; ++i) type[i] = char(type_char(o.type >> (24 - 8 * i)));
  type[4] = '\0';
  switch (o.why) {
    case TEXT_RESTORED:
      std::snprintf(text, size, "every CR LF had become LF; %" PRIu64 " CRs restored", o.restored);
      return;
    case TEXT_NO_FIT:
      std::snprintf(text, size, "%s: no choice of CRs to restore matches its CRC", type);
      return;
    case TEXT_SEVERAL_FIT:
      std::snprintf(text, size, "%s: more than one choice of CRs to restore matches its CRC", type);
      return;
    case TEXT_TOO_MANY_WAYS:
      std::snprintf(text, size, "%s: more than %" PRIu64 " choices of CRs to restore; none tried", type,
                    TEXT_CHOICES_MAX);
      return;
    case TEXT_OVER_BUDGET:
      std::snprintf(text, size,
                    "restoring the CRs takes more than the file's %" PRIu64
                    " steps (choices tried, bytes searched); none restored",
                    o.budget);
      return;
    case TEXT_CANNOT_HOLD:
      std::snprintf(text, size, "the file cannot be held to restore its CRs");
      return;
  }
}

}  // namespace

bool undo_text_mode(struct file *file, std::uint32_t second) {
  std::FILE *repaired = nullptr;
  if (second == LF_BECAME_CR_LF) {
    repaired = strip_crs(file);
    ascii_message(file, repaired != nullptr
                            ? "every LF had become CR LF; the CR in front of each LF removed"
                            : "an LF without a CR in front: the conversion cannot be undone",
                  repaired != nullptr);
  } else if ((second >> 8) == CR_LF_BECAME_LF) {
    text_outcome o;
    repaired = restore_crs(file, &o);
    char text[160];
    outcome_text(o, text, sizeof text);
    ascii_message(file, text, repaired != nullptr);
  } else {
    return false;
  }
  if (repaired == nullptr) return false;
  std::fclose(file->in);
  file->in = repaired;
  file->status_code |= LENGTH_ERROR;
  return true;
}

}  // namespace chunkcure
