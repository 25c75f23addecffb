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
  std::uint8_t bytes[8];
  std::uint32_t length;
  std::uint32_t type;
  unsigned int size;  // converted bytes it takes
};

unsigned int text_headers(const std::uint8_t *c, std::size_t n, std::size_t p, text_header *out) {
  unsigned int found = 0;
  for (unsigned int lost = 0; lost <= 4; ++lost) {
    if (p + 8 - lost > n) break;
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
      h.size = 8 - lost;
      if (h.length <= PNG_MAX_LENGTH && chunk_type_valid(h.type) && found < 16) out[found++] = h;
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
  std::uint8_t crc[4];
  unsigned int crc_lost;  // CRs restored in the CRC
};

enum restore_result : int { TEXT_TRIED, TEXT_TOO_MANY, TEXT_NO_MEMORY, TEXT_SPENT };

// Where restore_chunk looks: the data, the stored CRC as written.
struct text_try {
  std::size_t q, dlen;  // the converted data c[q, q + dlen)
  std::uint32_t stored;
  bool cr_at_end;       // a CR may end the data, the CRC starting with its LF
};

// Counts into *fits the choices of `restore` LFs of the converted data
// whose CRs make the stored CRC right for a chunk of type h.type; keeps the
// first that fits in *out when none fitted before.  *ways is the number of
// choices.  The work is charged to *budget first: every choice, every byte
// read, every CRC shift; TEXT_SPENT when it does not hold them.
restore_result restore_chunk(const crc_powers *pw, const std::uint8_t *c, const text_try &at,
                             const text_header &h, unsigned int restore, text_chunk *out, unsigned int *fits,
                  std::uint64_t *ways, text_budget *budget) {
  const std::size_t q = at.q, dlen = at.dlen;
  if (!charge(budget, dlen)) return TEXT_SPENT;
  std::size_t lf_count = at.cr_at_end ? 1 : 0;
  for (std::size_t i = 0; i < dlen; ++i) lf_count += c[q + i] == LF;
  *ways = lf_count < restore ? 0 : choices(lf_count, restore);
  if (*ways == 0) return TEXT_TRIED;
  if (*ways > TEXT_CHOICES_MAX || restore > TEXT_RESTORE_MAX || lf_count > TEXT_LFS_MAX)
    return TEXT_TOO_MANY;
  const unsigned int m = unsigned(lf_count), r = restore;
  if (!charge(budget, dlen + *ways + (std::uint64_t(m) + 2) * (CRC_SHIFT_STEPS + r + 1)))
    return TEXT_SPENT;

  std::size_t *pos = static_cast<std::size_t *>(std::malloc(sizeof(std::size_t) * (m + 1)));
  std::uint32_t *px = static_cast<std::uint32_t *>(std::malloc(sizeof(std::uint32_t) * (r + 1) * (m + 1)));
  std::uint32_t *crs = static_cast<std::uint32_t *>(std::malloc(sizeof(std::uint32_t) * (r * m + 1)));
  if (pos == nullptr || px == nullptr || crs == nullptr) {
    std::free(pos);
    std::free(px);
    std::free(crs);
    return TEXT_NO_MEMORY;
  }
  unsigned int k = 0;
  for (std::size_t i = 0; i < dlen; ++i)
    if (c[q + i] == LF) pos[k++] = i;
  if (at.cr_at_end) pos[k++] = dlen;  // an empty segment after it
  pos[m] = dlen;

  // The zero-register CRC of the converted bytes [from, to), as it adds to
  // the CRC of data that has `after` more bytes after them.
  auto contribution = [&](std::size_t from, std::size_t to, std::uint64_t after) {
    std::uint32_t lin = 0;
    for (std::size_t i = from; i < to; ++i) lin = crc_one_byte(lin, c[q + i]);
    return crc_zeros(pw, lin, after);
  };
  const std::uint32_t first = crc_steps(contribution(0, pos[0], dlen - pos[0]), r);
  for (unsigned int s = 0; s <= r; ++s) px[std::size_t(s) * (m + 1)] = 0;
  for (k = 0; k < m; ++k) {
    const std::size_t to = k + 1 < m ? pos[k + 1] : dlen;
    const std::uint32_t seg = contribution(pos[k], to, dlen - to);
    for (unsigned int s = 0; s <= r; ++s)
      px[std::size_t(s) * (m + 1) + k + 1] = px[std::size_t(s) * (m + 1) + k] ^ crc_steps(seg, r - s);
    // A CR in front of LF k with t CRs in front of it has dlen - 1 - pos
    // + r - t bytes after it.
    const std::uint32_t cr = r > 0 ? crc_zeros(pw, crc_table[CR], dlen - pos[k]) : 0;
    for (unsigned int t = 0; t < r; ++t) crs[std::size_t(t) * m + k] = crc_steps(cr, r - 1 - t);
  }

  cr_search s;
  s.px = px;
  s.crs = crs;
  s.lfs = m;
  s.restore = r;
  // The register after the type, run over the data, must end as the
  // complement of the stored CRC.
  s.target = ~at.stored ^ crc_zeros(pw, crc_init_4(h.type), dlen + r) ^ first;
  s.fits = 0;
  cr_try(&s, 0, 0, 0);
  if (s.fits > 0 && *fits == 0) {
    out->header = h;
    out->data = q;
    out->dlen = dlen;
    out->restore = r;
    for (unsigned int i = 0; i < r; ++i) out->at[i] = pos[s.first_fit[i]];
  }
  *fits += s.fits;
  std::free(pos);
  std::free(px);
  std::free(crs);
  return TEXT_TRIED;
}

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

// Writes chunk t, with its CRs back, to out.
void write_text_chunk(const std::uint8_t *c, const text_chunk &t, std::FILE *out) {
  std::fwrite(t.header.bytes, 1, 8, out);
  unsigned int next = 0;
  for (std::size_t i = 0; i <= t.dlen; ++i) {
    if (next < t.restore && t.at[next] == i) {
      putc_unlocked(CR, out);
      ++next;
    }
    if (i < t.dlen) putc_unlocked(c[t.data + i], out);
  }
  std::fwrite(t.crc, 1, 4, out);
}

// Counts of LFs in the converted bytes, every 4096 bytes, so that the
// LFs after any place are counted in a few steps.
struct lf_counts {
  const std::uint8_t *c;
  std::size_t n;
  std::uint32_t *every;  // LFs in front of offset 4096 i
};

std::size_t lfs_before(const lf_counts *lc, std::size_t x) {
  std::size_t count = lc->every[x >> 12];
  for (std::size_t i = x & ~std::size_t(4095); i < x; ++i) count += lc->c[i] == LF;
  return count;
}

// True when a chunk header can start at c[at]: its type plausible and its
// chunk no longer than the rest of the file with a CR back at every LF.
bool header_follows(const lf_counts *lc, std::size_t at) {
  text_header next[16];
  const unsigned int found = text_headers(lc->c, lc->n, at, next);
  const std::uint64_t room = std::uint64_t(lc->n - at) + (lfs_before(lc, lc->n) - lfs_before(lc, at));
  for (unsigned int i = 0; i < found; ++i)
    if (std::uint64_t(next[i].length) + 12 <= room) return true;
  return false;
}

// Restores the converted bytes c[0, n) chunk by chunk into out, within the
// work budget; once it is spent nothing is restored (TEXT_OVER_BUDGET).
void restore_file(const crc_powers *pw, const lf_counts *lc, std::FILE *out, text_outcome *o,
                  text_budget *budget) {
  const std::uint8_t *c = lc->c;
  const std::size_t n = lc->n;
  std::fwrite(PNG_SIGNATURE, 1, sizeof PNG_SIGNATURE, out);
  o->restored = 1;  // the signature's
  o->type = 0;
  for (std::size_t p = 7;;) {
    text_header hs[16];
    const unsigned int nh = text_headers(c, n, p, hs);
    unsigned int fits = 0;
    std::uint64_t too_many = 0;
    text_chunk t;
    o->type = nh > 0 ? hs[0].type : 0;
    for (unsigned int j = 0; j < nh; ++j) {
      const text_header &h = hs[j];
      const std::size_t q = p + h.size;
      if (q > n) continue;
      const std::size_t scan = std::size_t(h.length) + 4 < n - q ? std::size_t(h.length) + 4 : n - q;
      if (!charge(budget, scan)) {
        o->why = TEXT_OVER_BUDGET;
        return;
      }
      std::size_t lfs = 0;  // LFs that may have lost a CR
      for (std::size_t i = q; i < n && i - q < std::size_t(h.length) + 4; ++i) lfs += c[i] == LF;
      for (std::size_t r = 0; r <= lfs && r <= std::size_t(h.length); ++r) {
        const std::size_t span = std::size_t(h.length) + 4 - r;
        if (q + span > n) continue;
        const std::size_t end = q + span;
        if (h.type != png_IEND && !charge(budget, 4096)) {  // LFs counted from the last mark
          o->why = TEXT_OVER_BUDGET;
          return;
        }
        const bool follows = h.type == png_IEND ? end == n : header_follows(lc, end);
        if (!follows) continue;
        // The stored CRC may itself have lost up to two CRs: its 4 bytes as
        // written come from the last 4 - lost converted bytes of the span.
        for (unsigned int lost = 0; lost <= 2 && lost <= r && 4 - lost <= span; ++lost) {
          const std::size_t from = end - (4 - lost);
          for (unsigned int mask = 0; mask < (1U << (4 - lost)); ++mask) {
            std::uint8_t crc[4];
            unsigned int n_crs = 0, w = 0;
            bool fits_mask = true;
            for (unsigned int i = 0; i < 4 - lost; ++i) {
              if (mask & (1U << i)) {
                fits_mask = fits_mask && c[from + i] == LF && n_crs < lost;
                ++n_crs;
                if (w < 4) crc[w++] = CR;
              }
              if (w < 4) crc[w++] = c[from + i];
            }
            if (!fits_mask || n_crs != lost) continue;
            text_try at;
            at.q = q;
            at.dlen = from - q;
            at.stored = (std::uint32_t(crc[0]) << 24) | (std::uint32_t(crc[1]) << 16) |
                        (std::uint32_t(crc[2]) << 8) | crc[3];
            at.cr_at_end = c[from] == LF && (mask & 1U) == 0;
            std::uint64_t ways = TEXT_CHOICES_MAX + 1;  // more CRs than a choice holds
            const unsigned int before = fits;
            const int rc = r - lost > TEXT_RESTORE_MAX
                               ? TEXT_TOO_MANY
                               : restore_chunk(pw, c, at, h, unsigned(r - lost), &t, &fits, &ways, budget);
            if (rc == TEXT_SPENT) {
              o->why = TEXT_OVER_BUDGET;
              return;
            }
            if (rc == TEXT_NO_MEMORY) {
              o->why = TEXT_CANNOT_HOLD;
              return;
            }
            if (rc == TEXT_TOO_MANY) {
              too_many = ways > too_many ? ways : too_many;
              o->type = h.type;
            }
            if (before == 0 && fits > 0) {
              for (int i = 0; i < 4; ++i) t.crc[i] = crc[i];
              t.crc_lost = lost;
              t.next = end;
            }
          }
        }
      }
    }
    if (too_many > 0 && fits <= 1) {
      o->why = TEXT_TOO_MANY_WAYS;
      return;
    }
    if (fits != 1) {
      o->why = fits == 0 ? TEXT_NO_FIT : TEXT_SEVERAL_FIT;
      return;
    }
    write_text_chunk(c, t, out);
    o->restored += t.restore + t.crc_lost;
    if (t.header.type == png_IEND) break;
    p = t.next;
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
  std::uint32_t *every = static_cast<std::uint32_t *>(std::malloc(sizeof(std::uint32_t) * ((n >> 12) + 1)));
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
      if ((i & 4095) == 0) every[i >> 12] = count;
      count += c[i] == LF;
    }
    if ((n & 4095) == 0) every[n >> 12] = count;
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

}  // namespace

bool undo_text_mode(struct file *file, std::uint32_t second) {
  char text[160];
  std::FILE *repaired = nullptr;
  if (second == 0x0d0d0a1aU) {
    repaired = strip_crs(file);
    ascii_message(file, repaired != nullptr
                            ? "every LF had become CR LF; the CR in front of each LF removed"
                            : "an LF without a CR in front: the conversion cannot be undone",
                  repaired != nullptr);
  } else if ((second >> 8) == 0x0a1a0aU) {
    text_outcome o;
    repaired = restore_crs(file, &o);
    char type[5];
    for (int i = 0; i < 4; ++i) type[i] = char(type_char(o.type >> (24 - 8 * i)));
    type[4] = '\0';
    switch (o.why) {
      case TEXT_RESTORED:
        std::snprintf(text, sizeof text, "every CR LF had become LF; %" PRIu64 " CRs restored",
                      o.restored);
        break;
      case TEXT_NO_FIT:
        std::snprintf(text, sizeof text, "%s: no choice of CRs to restore matches its CRC", type);
        break;
      case TEXT_SEVERAL_FIT:
        std::snprintf(text, sizeof text, "%s: more than one choice of CRs to restore matches its CRC",
                      type);
        break;
      case TEXT_TOO_MANY_WAYS:
        std::snprintf(text, sizeof text, "%s: more than %" PRIu64 " choices of CRs to restore; none tried",
                      type, TEXT_CHOICES_MAX);
        break;
      case TEXT_OVER_BUDGET:
        std::snprintf(text, sizeof text,
                      "restoring the CRs takes more than the file's %" PRIu64
                      " steps (choices tried, bytes searched); none restored",
                      o.budget);
        break;
      default:
        std::snprintf(text, sizeof text, "the file cannot be held to restore its CRs");
        break;
    }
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
