// SPDX-License-Identifier: MIT
// The structure-aware mutator.
//
// An input is taken apart as: the control bytes, the 8-byte signature, the
// whole chunks that follow (length, type, data, stored CRC) and a tail (a
// chunk cut by the end, or bytes that are no chunk).  One mutation is
// chosen per call:
//
//   bytes      libFuzzer's own mutation of the whole input (the dictionary's
//              words among them): a share of inputs keeps no structure
//   data       libFuzzer's mutation of one chunk's data
//   insert, drop, repeat, move   whole chunks; inserted ones are copies of
//              others or small chunks of known types
//   length     a chunk's length field made wrong (its CRC stays right)
//   flip       one bit of a chunk's data with its CRC left as it was
//   stream     the zlib stream of the IDAT chunks, or of one zTXt, iCCP or
//              compressed iTXt chunk: inflated, its bytes mutated, deflated
//              again with other settings (a window stated too small among
//              them) and, for IDAT, cut into chunks of other sizes
//   overwrite  a run of bytes inside a compressed stream
//   image      a new header (size, depth, colour type, interlacing) with
//              image data that fit it
//   cut        the file cut short
//   text mode  every CR LF turned into LF, or every LF into CR LF
//   control    the control bytes changed
//
// After most mutations the CRCs of changed chunks are made right, so that
// the input reaches past the CRC checks; some keep a wrong CRC.
#include "png_mutator.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t max_size);

namespace png_mutator {

std::size_t control_bytes = 0;

namespace {

typedef std::string bytes;

struct chunk {
  bytes type;  // 4 bytes
  bytes data;
  std::uint32_t stored_crc;
  std::uint32_t length_field;
  bool length_set;  // length_field replaces the data's length
  bool crc_fixed;   // the CRC is computed when written
};

struct png {
  bytes control, signature, tail;
  std::vector<chunk> chunks;
};

std::uint32_t be32(const char *p) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
}

bytes put32(std::uint32_t v) {
  bytes b(4, '\0');
  for (int i = 0; i < 4; ++i) b[std::size_t(i)] = char(v >> (24 - 8 * i));
  return b;
}

void append32(bytes *out, std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out->append(b, 4);
}

std::uint32_t crc_of(const bytes &type, const bytes &data) {
  uLong c = crc32(0, reinterpret_cast<const Bytef *>(type.data()), 4);
  return std::uint32_t(crc32(c, reinterpret_cast<const Bytef *>(data.data()), uInt(data.size())));
}

png parse(const std::uint8_t *data, std::size_t size) {
  png p;
  const char *in = reinterpret_cast<const char *>(data);
  std::size_t at = std::min(control_bytes, size);
  p.control.assign(in, at);
  p.signature.assign(in + at, std::min<std::size_t>(8, size - at));
  at = std::min(at + 8, size);
  p.chunks.reserve((size - at) / 12);
  while (size - at >= 12) {
    const std::uint32_t length = be32(in + at);
    if (length > size - at - 12) break;
    chunk c;
    c.type.assign(in + at + 4, 4);
    c.data.assign(in + at + 8, length);
    c.stored_crc = be32(in + at + 8 + length);
    c.length_field = length;
    c.length_set = false;
    c.crc_fixed = false;
    p.chunks.push_back(std::move(c));
    at += 12 + length;
  }
  p.tail.assign(in + at, size - at);
  return p;
}

bytes serialize(const png &p) {
  std::size_t size = p.control.size() + p.signature.size() + p.tail.size();
  for (const chunk &c : p.chunks) size += 12 + c.data.size();
  bytes out;
  out.reserve(size);
  out += p.control;
  out += p.signature;
  for (const chunk &c : p.chunks) {
    append32(&out, c.length_set ? c.length_field : std::uint32_t(c.data.size()));
    out += c.type;
    out += c.data;
    append32(&out, c.crc_fixed ? crc_of(c.type, c.data) : c.stored_crc);
  }
  out += p.tail;
  return out;
}

// zlib's blocks for the mutator's streams, from one region kept for the
// process: one stream is open at a time, so each init starts the region
// again.  The largest deflate state (window 2^15, memLevel 9) takes about
// 400 KiB; one allocation per block would map and fault in fresh pages on
// most calls under the sanitizer's allocator.
struct zlib_region {
  alignas(64) unsigned char bytes[1 << 20];
  std::size_t used;
};
zlib_region region;

voidpf region_alloc(voidpf, uInt items, uInt size) {
  const std::size_t n = (std::size_t(items) * size + 63) & ~std::size_t(63);
  if (sizeof region.bytes - region.used < n) return Z_NULL;  // the init fails
  void *p = region.bytes + region.used;
  region.used += n;
  return p;
}

void region_free(voidpf, voidpf) {}

// A stream record that takes its blocks from the region, emptied.
void region_stream(z_stream *z) {
  std::memset(z, 0, sizeof *z);
  region.used = 0;
  z->zalloc = region_alloc;
  z->zfree = region_free;
}

// The largest image data the mutator makes or inflates again: well past
// the 32 KiB window and the 64 KiB of an input, and small enough that the
// targets' one-byte path (one inflate call per byte it gives) stays quick.
constexpr std::size_t IMAGE_BYTES_MAX = std::size_t(1) << 18;

const char *const known_types[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA", "cHRM", "sRGB", "iCCP",
                                   "sBIT", "bKGD", "hIST", "pHYs", "sPLT", "tIME", "tEXt", "zTXt", "iTXt",
                                   "oFFs", "pCAL", "sCAL", "sTER", "eXIf", "cICP", "mDCV", "cLLI", "acTL",
                                   "fcTL", "fdAT", "prVt", "ruSt", "IDAt"};

class mutator {
 public:
  mutator(unsigned int seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::size_t(rng_() % n); }
  bool chance(unsigned int percent) { return below(100) < percent; }

  // libFuzzer's mutation of `b`, which may grow to `room` bytes.
  void mutate_bytes(bytes *b, std::size_t room) {
    std::vector<std::uint8_t> buffer(b->begin(), b->end());
    buffer.resize(std::max(room, b->size() + 1));
    const std::size_t n = LLVMFuzzerMutate(buffer.data(), b->size(), buffer.size());
    b->assign(reinterpret_cast<const char *>(buffer.data()), n);
  }

  // The stream inflated, at most `limit` bytes; false when nothing came out.
  static bool inflate_stream(const bytes &stream, std::size_t limit, bytes *out) {
    z_stream z;
    region_stream(&z);
    if (inflateInit2(&z, 47) != Z_OK) return false;  // zlib or gzip, 32 KiB window
    std::vector<unsigned char> buf(1 << 14);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.data()));
    z.avail_in = uInt(stream.size());
    out->clear();
    int rc = Z_OK;
    while (rc == Z_OK && out->size() < limit) {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      out->append(reinterpret_cast<const char *>(buf.data()), buf.size() - z.avail_out);
      if (z.avail_out != 0 && rc == Z_OK) break;
    }
    inflateEnd(&z);
    return !out->empty();
  }

  // `raw` deflated with settings of the mutator's choice; sometimes with
  // the window stated in the header made smaller than the one used.  The
  // levels that search for matches longest (4 to 9) cost several times the
  // others and make streams of the same kinds, so they are picked less often,
  // and more than 64 KiB (a large image) are stored or deflated at level 1,
  // the fastest.  The stream stops at the input's largest size: the file is
  // cut there anyway, and a large image need not be compressed whole.
  bytes deflate_stream(const bytes &raw) {
    const int level = raw.size() > (std::size_t(1) << 16) ? int(chance(90))
                      : chance(85)                         ? int(below(4))
                                                           : 4 + int(below(6));
    const int window = 8 + int(below(8));
    const int strategy = int(below(5));
    const int mem = 1 + int(below(9));
    z_stream z;
    region_stream(&z);
    if (deflateInit2(&z, level, Z_DEFLATED, window == 8 ? 9 : window, mem, strategy) != Z_OK) return raw;
    bytes s(std::min<std::size_t>(deflateBound(&z, uLong(raw.size())), room_) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.data()));
    z.avail_in = uInt(raw.size());
    z.next_out = reinterpret_cast<Bytef *>(s.data());
    z.avail_out = uInt(s.size());
    deflate(&z, Z_FINISH);
    s.resize(s.size() - z.avail_out);
    deflateEnd(&z);
    if (s.size() >= 2 && chance(20)) {  // a window stated too small: a too-far-back repair
      const unsigned int stated = 8 + unsigned(below(8));
      const unsigned int cmf = (unsigned(static_cast<unsigned char>(s[0])) & 0x0fU) | ((stated - 8) << 4);
      unsigned int flg = unsigned(static_cast<unsigned char>(s[1])) & 0xe0U;
      flg += 31U - (cmf * 256U + flg) % 31U;
      s[0] = char(cmf);
      s[1] = char(chance(80) ? flg & 0xffU : flg ^ 1U);
    }
    return s;
  }

  // Where a compressed stream starts in a chunk's data, or npos.
  static std::size_t stream_start(const chunk &c) {
    if (c.type == "IDAT") return 0;
    if (c.type == "fdAT") return c.data.size() >= 4 ? 4 : bytes::npos;
    const std::size_t zero = c.data.find('\0');
    if (zero == bytes::npos) return bytes::npos;
    if (c.type == "zTXt" || c.type == "iCCP") return zero + 2 <= c.data.size() ? zero + 2 : bytes::npos;
    if (c.type != "iTXt" || zero + 3 > c.data.size() || c.data[zero + 1] != 1) return bytes::npos;
    const std::size_t lang = c.data.find('\0', zero + 3);
    const std::size_t key = lang == bytes::npos ? bytes::npos : c.data.find('\0', lang + 1);
    return key == bytes::npos ? bytes::npos : key + 1;
  }

  // The filtered bytes an image header asks for, or 0 when it is no header
  // or asks for more than IMAGE_BYTES_MAX.
  static std::size_t image_bytes(const chunk &ihdr) {
    if (ihdr.data.size() != 13) return 0;
    const std::uint32_t w = be32(ihdr.data.data()), h = be32(ihdr.data.data() + 4);
    const unsigned int depth = static_cast<unsigned char>(ihdr.data[8]);
    const unsigned int colour = static_cast<unsigned char>(ihdr.data[9]);
    const unsigned int channels[] = {1, 0, 3, 1, 2, 0, 4};
    if (w == 0 || h == 0 || w > 4096 || h > 4096 || colour > 6 || channels[colour] == 0) return 0;
    const std::uint64_t bits = std::uint64_t(w) * channels[colour] * depth;
    const std::uint64_t total = ((bits + 7) / 8 + 1) * h;
    return total > IMAGE_BYTES_MAX ? 0 : std::size_t(total);
  }

  // A small chunk of a known type, or of any type with random data.
  chunk new_chunk(const png &p) {
    chunk c;
    c.type = known_types[below(sizeof known_types / sizeof known_types[0])];
    c.length_set = false;
    c.crc_fixed = true;
    c.stored_crc = 0;
    c.length_field = 0;
    if (!p.chunks.empty() && chance(30)) {
      c.data = p.chunks[below(p.chunks.size())].data;
    } else if (c.type == "tEXt") {
      c.data = bytes("Comment\0", 8) + "text\r\nline\n";
    } else if (c.type == "zTXt" || c.type == "iCCP") {
      c.data = bytes("Title\0\0", 7) + deflate_stream(bytes(1 + below(300), 'a' + char(below(26))));
    } else if (c.type == "iTXt") {
      c.data = bytes("Title\0\1\0en\0\0", 12) + deflate_stream("compressed international text");
    } else if (c.type == "PLTE") {
      for (std::size_t i = 0, n = 3 * (1 + below(256)); i < n; ++i) c.data += char(rng_());
    } else {
      for (std::size_t i = 0, n = below(40); i < n; ++i) c.data += char(rng_());
    }
    return c;
  }

  // A header of random size and layout and image data that fit it.
  void new_image(png *p) {
    static const unsigned int layouts[][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                              {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const unsigned int *l = layouts[below(sizeof layouts / sizeof layouts[0])];
    chunk ihdr;
    ihdr.type = "IHDR";
    ihdr.data = put32(1 + std::uint32_t(below(chance(80) ? 64 : 600))) +
                put32(1 + std::uint32_t(below(chance(80) ? 64 : 600)));
    ihdr.data += char(l[1]);
    ihdr.data += char(l[0]);
    ihdr.data += bytes(2, '\0');
    ihdr.data += char(chance(30) ? 1 : 0);
    ihdr.length_set = false;
    ihdr.crc_fixed = true;
    ihdr.stored_crc = 0;
    ihdr.length_field = 0;
    bytes raw(image_bytes(ihdr), '\0');
    const unsigned int style = unsigned(below(3));
    for (std::size_t i = 0; i < raw.size(); ++i)
      raw[i] = style == 0 ? char(rng_()) : style == 1 ? char(i * 7 % 251) : char(i % 5 == 0 ? below(5) : 0);
    std::vector<chunk> chunks = {ihdr};
    if (l[0] == 3) {
      chunk plte = new_chunk(*p);
      plte.type = "PLTE";
      plte.data.clear();
      for (std::size_t i = 0, n = 3 * (1U << std::min(l[1], 8U)); i < n; ++i) plte.data += char(rng_());
      chunks.push_back(plte);
    }
    for (const chunk &c : p->chunks)
      if (c.type != "IHDR" && c.type != "PLTE" && c.type != "IDAT" && c.type != "IEND" && chance(50))
        chunks.push_back(c);
    split_idat(&chunks, deflate_stream(raw));
    chunk iend = ihdr;
    iend.type = "IEND";
    iend.data.clear();
    chunks.push_back(iend);
    p->chunks = std::move(chunks);
  }

  // Appends the stream to `chunks` as IDAT chunks of random sizes.
  void split_idat(std::vector<chunk> *chunks, const bytes &stream) {
    chunk c;
    c.type = "IDAT";
    c.length_set = false;
    c.crc_fixed = true;
    c.stored_crc = 0;
    c.length_field = 0;
    const std::size_t piece = chance(50) ? stream.size() + 1 : 1 + below(chance(50) ? 64 : 8192);
    for (std::size_t at = 0; at < stream.size() || at == 0; at += piece) {
      c.data = stream.substr(at, piece);
      chunks->push_back(c);
      if (chance(3)) {  // an empty chunk between
        c.data.clear();
        chunks->push_back(c);
      }
    }
  }

  // The IDAT stream, inflated, mutated and deflated again, in new chunks.
  void mutate_idat(png *p) {
    bytes stream;
    std::size_t first = bytes::npos, last = 0;
    for (std::size_t i = 0; i < p->chunks.size(); ++i)
      if (p->chunks[i].type == "IDAT") {
        if (first == bytes::npos) first = i;
        last = i;
        stream += p->chunks[i].data;
      }
    if (first == bytes::npos) return;
    bytes raw;
    if (!inflate_stream(stream, IMAGE_BYTES_MAX, &raw)) return;
    std::size_t wanted = 0;
    for (const chunk &c : p->chunks)
      if (c.type == "IHDR") wanted = image_bytes(c);
    if (wanted != 0 && chance(50)) raw.resize(wanted, '\0');  // fits the header again
    if (chance(70)) mutate_bytes(&raw, raw.size() + 64);
    std::vector<chunk> chunks(std::make_move_iterator(p->chunks.begin()),
                              std::make_move_iterator(p->chunks.begin() + long(first)));
    split_idat(&chunks, deflate_stream(raw));
    chunks.insert(chunks.end(), std::make_move_iterator(p->chunks.begin() + long(last) + 1),
                  std::make_move_iterator(p->chunks.end()));
    p->chunks = std::move(chunks);
  }

  void mutate_text_stream(chunk *c, std::size_t start) {
    bytes raw;
    if (!inflate_stream(c->data.substr(start), 1 << 16, &raw)) raw = "text";
    mutate_bytes(&raw, raw.size() + 64);
    c->data = c->data.substr(0, start) + deflate_stream(raw);
  }

  std::size_t run(std::uint8_t *data, std::size_t size, std::size_t max_size) {
    room_ = max_size;
    // The mutation is chosen first: libFuzzer's own needs no parse.
    const std::size_t kind = below(16);
    if (kind < 2) return LLVMFuzzerMutate(data, size, max_size);
    png p = parse(data, size);
    const bool fix = chance(90);
    const std::size_t n = p.chunks.size();
    chunk *c = n > 0 ? &p.chunks[below(n)] : nullptr;
    switch (kind) {
      case 2:
      case 3:
        if (c == nullptr) return LLVMFuzzerMutate(data, size, max_size);
        mutate_bytes(&c->data, c->data.size() + 256);
        c->crc_fixed = fix;
        break;
      case 4:
        p.chunks.insert(p.chunks.begin() + long(below(n + 1)), new_chunk(p));
        break;
      case 5:
        if (n > 0) p.chunks.erase(p.chunks.begin() + long(below(n)));
        break;
      case 6:
        if (c != nullptr) {
          const chunk copy = *c;
          const long at = c - p.chunks.data();
          for (std::size_t k = 0, times = 1 + below(chance(80) ? 1 : 4); k < times; ++k)
            p.chunks.insert(p.chunks.begin() + at, copy);
        }
        break;
      case 7:
        if (n > 1) {
          const std::size_t from = below(n), to = below(n);
          chunk moved = std::move(p.chunks[from]);
          p.chunks.erase(p.chunks.begin() + long(from));
          p.chunks.insert(p.chunks.begin() + long(to), std::move(moved));
        }
        break;
      case 8:
        if (c != nullptr) {
          c->crc_fixed = true;
          c->length_set = true;
          const std::uint32_t length = std::uint32_t(c->data.size());
          switch (below(4)) {
            case 0: c->length_field = length + 1 + std::uint32_t(below(8)); break;
            case 1: c->length_field = length - 1 - std::uint32_t(below(std::min<std::size_t>(length, 8))); break;
            case 2: c->length_field = length ^ (1U << below(32)); break;
            default: c->length_field = std::uint32_t(rng_()); break;
          }
        }
        break;
      case 9:
        if (c != nullptr && !c->data.empty()) {
          if (!c->crc_fixed) c->stored_crc = crc_of(c->type, c->data);
          c->crc_fixed = false;
          c->data[below(c->data.size())] ^= char(1U << below(8));
        }
        break;
      case 10:
      case 11: {
        std::vector<chunk *> texts;
        for (chunk &t : p.chunks)
          if (t.type != "IDAT" && stream_start(t) != bytes::npos) texts.push_back(&t);
        if (!texts.empty() && chance(30)) {
          chunk *t = texts[below(texts.size())];
          mutate_text_stream(t, stream_start(*t));
          t->crc_fixed = fix;
        } else {
          mutate_idat(&p);
        }
        break;
      }
      case 12:
        if (c != nullptr && stream_start(*c) != bytes::npos && stream_start(*c) < c->data.size()) {
          const std::size_t from = stream_start(*c) + below(c->data.size() - stream_start(*c));
          for (std::size_t k = from, end = std::min(c->data.size(), from + 1 + below(16)); k < end; ++k)
            c->data[k] = char(rng_());
          c->crc_fixed = fix;
        }
        break;
      case 13:
        new_image(&p);
        break;
      case 14: {
        bytes all = serialize(p);
        if (!all.empty()) all.resize(below(all.size()));
        const std::size_t m = std::min(all.size(), max_size);
        std::memcpy(data, all.data(), m);
        return m;
      }
      default: {
        bytes all = serialize(p), out;
        const std::size_t skip = p.control.size();
        out = all.substr(0, skip);
        if (!p.control.empty() && chance(30)) {
          out = p.control;
          out[below(out.size())] = char(rng_());
          out += all.substr(skip);
        } else if (chance(50)) {
          for (std::size_t i = skip; i < all.size(); ++i)
            if (!(all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n')) out += all[i];
        } else {
          for (std::size_t i = skip; i < all.size(); ++i) {
            if (all[i] == '\n') out += '\r';
            out += all[i];
          }
        }
        const std::size_t m = std::min(out.size(), max_size);
        std::memcpy(data, out.data(), m);
        return m;
      }
    }
    const bytes out = serialize(p);
    const std::size_t m = std::min(out.size(), max_size);
    std::memcpy(data, out.data(), m);
    return m;
  }

 private:
  std::minstd_rand rng_;
  std::size_t room_ = 0;  // the largest input libFuzzer takes
};

}  // namespace

std::size_t mutate(std::uint8_t *data, std::size_t size, std::size_t max_size, unsigned int seed) {
  mutator m(seed);
  return m.run(data, size, max_size);
}

}  // namespace png_mutator

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size, std::size_t max_size,
                                              unsigned int seed) {
  return png_mutator::mutate(data, size, max_size, seed);
}
