// SPDX-License-Identifier: MIT
// --salvage: a valid image from what can still be decoded of a damaged file.
//
// Images of several layouts are cut, lose a middle IDAT chunk or have a run
// of bytes overwritten; the salvaged copy must decode with libpng, keep the
// size and layout, hold the original's rows up to the damage and fill rows
// after what was kept, and the SLV line must count them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "chunkcure.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::stored_image;

namespace {

const std::string prog = CHUNKCURE_BIN;

// ---------------------------------------------------------------------------
// The images.

struct kind {
  const char *name;
  std::uint32_t width, height;
  int bit_depth, color_type, interlace;
  bytes fill;  // the stored bytes of one fill pixel (a whole byte below 8 bits)
};

// Palettes: entry 0 is opaque white, entry 5 the only fully transparent one.
bytes palette(int entries) {
  bytes p;
  for (int i = 0; i < entries; ++i) p += {char(255 - 3 * i), char(255 - 5 * i), char(255 - 7 * i)};
  return p;
}

bytes palette_trns(int entries) {
  bytes t;
  for (int i = 0; i < entries; ++i) t += char(i == 5 ? 0 : 255 - i);
  return t;
}

const kind kinds[] = {
    {"grey8", 60, 50, 8, 0, 0, bytes(1, '\0')},
    {"grey8-interlaced", 60, 50, 8, 0, 1, bytes(1, '\0')},
    {"rgba16", 40, 36, 16, 6, 0, bytes(8, '\0')},
    {"rgba16-interlaced", 40, 36, 16, 6, 1, bytes(8, '\0')},
    {"rgb16-interlaced", 33, 29, 16, 2, 1, bytes(6, '\0')},
    {"palette8-trns", 50, 40, 8, 3, 0, bytes(1, '\5')},
    {"palette4-trns-interlaced", 61, 47, 4, 3, 1, bytes(1, '\x55')},
    // Narrower than a pass: some passes have no pixels at all.
    {"grey8-interlaced-narrow", 3, 400, 8, 0, 1, bytes(1, '\0')},
    // tRNS names the transparent colour, which then fills.
    {"grey16-trns", 30, 40, 16, 0, 0, bytes("\x12\x34", 2)},
    {"rgb8-trns-interlaced", 31, 30, 8, 2, 1, bytes("\x07\x08\x09", 3)},
};

// Pixels that compress a little, as photographs do.
stored_image make_image(const kind &k) {
  stored_image image;
  image.width = k.width;
  image.height = k.height;
  image.bit_depth = k.bit_depth;
  image.color_type = k.color_type;
  image.interlace = k.interlace;
  if (k.color_type == 3) {
    image.palette = palette(12);
    image.trns = palette_trns(12);
  } else if (std::string(k.name).find("trns") != std::string::npos) {
    // The stored tRNS samples are 16 bits wide whatever the depth.
    for (char c : k.fill) image.trns += k.bit_depth == 16 ? bytes(1, c) : bytes({'\0', c});
  }
  std::mt19937 random(k.width * 131 + k.height);
  for (std::uint32_t pixels : testkit::stored_row_widths(image)) {
    bytes row(testkit::stored_row_bytes(image, pixels), '\0');
    for (char &c : row) {
      if (k.color_type == 3) {
        int a = int(random() % 12), b = int(random() % 12);
        c = char(k.bit_depth == 8 ? a : (a << 4) | b);
      } else {
        c = char((random() % 24) * 9);
      }
    }
    image.rows.push_back(row);
  }
  return image;
}

// ---------------------------------------------------------------------------
// The damage.

struct located_chunk {
  std::size_t at;  // offset of its length field
  std::uint32_t length;
  std::string type;
};

std::vector<located_chunk> locate(const bytes &png) {
  std::vector<located_chunk> chunks;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    std::uint32_t length = testkit::get_be32(png, at);
    chunks.push_back({at, length, png.substr(at + 4, 4)});
    at += 12 + length;
  }
  return chunks;
}

std::vector<located_chunk> idats(const bytes &png) {
  std::vector<located_chunk> out;
  for (const located_chunk &c : locate(png))
    if (c.type == "IDAT") out.push_back(c);
  return out;
}

struct damaged {
  bytes file;
  bytes intact_stream;  // the IDAT stream as it was, up to the damage
  bool cut;             // the file ends at the damage
  bytes checked_stream;  // the IDAT data of the chunks before a damaged one
};

// The IDAT data that lie before file offset `end`.
bytes stream_before(const bytes &png, std::size_t end) {
  bytes stream;
  for (const located_chunk &c : idats(png)) {
    std::size_t from = c.at + 8;
    if (from >= end) break;
    stream += png.substr(from, std::min<std::size_t>(c.length, end - from));
  }
  return stream;
}

enum damage_kind { CUT_FIRST_IDAT, CUT_MIDDLE, CUT_LAST_IDAT, CUT_IEND, DROP_IDAT, OVERWRITE };
const char *const damage_names[] = {"cut-in-first-idat", "cut-in-middle", "cut-in-last-idat",
                                    "cut-in-iend", "dropped-middle-idat", "overwritten-run"};

damaged damage(const bytes &png, damage_kind how) {
  const std::vector<located_chunk> chunks = idats(png);
  const located_chunk &first = chunks.front(), &last = chunks.back();
  const located_chunk &middle = chunks[chunks.size() / 2];
  auto cut_at = [&](std::size_t at) { return damaged{png.substr(0, at), stream_before(png, at), true, bytes()}; };
  switch (how) {
    case CUT_FIRST_IDAT:
      return cut_at(first.at + 8 + 10);
    case CUT_MIDDLE:
      return cut_at(png.size() / 2);
    case CUT_LAST_IDAT:
      return cut_at(last.at + 8 + last.length / 2);
    case CUT_IEND:
      return cut_at(png.size() - 6);
    case DROP_IDAT:
      return {png.substr(0, middle.at) + png.substr(middle.at + 12 + middle.length),
              stream_before(png, middle.at), false, bytes()};
    case OVERWRITE: {
      std::size_t at = middle.at + 8 + middle.length / 2;
      bytes file = png;
      for (std::size_t i = 0; i < 24; ++i) file[at + i] = char(0xa5 ^ (i * 37));
      return {file, stream_before(png, at), false, stream_before(png, middle.at)};
    }
  }
  return {};
}

// The stored rows that inflating `stream` yields in full.
std::uint32_t rows_in(const stored_image &image, const bytes &stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  bytes out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.data()));
  z.avail_in = uInt(stream.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = uInt(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  std::size_t produced = z.total_out;
  inflateEnd(&z);
  std::uint32_t rows = 0;
  for (std::uint32_t pixels : testkit::stored_row_widths(image)) {
    std::size_t need = 1 + testkit::stored_row_bytes(image, pixels);
    if (need > produced) break;
    produced -= need;
    ++rows;
  }
  return rows;
}

// The passes complete among the first `rows` stored rows.
int passes_in(const stored_image &image, std::uint32_t rows) {
  if (image.interlace == 0) return rows >= image.height ? 1 : 0;
  int passes = 0;
  for (unsigned int pass = 0; pass < 7; ++pass) {
    std::uint32_t n = testkit::pass_columns(image.width, pass) ? testkit::pass_rows(image.height, pass) : 0;
    if (rows < n) break;
    rows -= n;
    ++passes;
  }
  return passes;
}

// A stored row with the padding bits of its last byte cleared: libpng
// leaves them as its caller's buffer had them.
bytes pixel_bits(const stored_image &image, bytes row, std::uint32_t pixels) {
  const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  std::size_t bits = std::size_t(pixels) * std::size_t(channels[image.color_type] * image.bit_depth);
  if (bits % 8 != 0 && !row.empty()) row.back() = char(row.back() & (0xff00 >> (bits % 8)));
  return row;
}

// The SLV line of a run's standard output, split into fields; empty if none.
std::vector<std::string> slv_line(const std::string &out) {
  for (const std::string &line : testkit::lines(out)) {
    std::vector<std::string> f = testkit::fields(line);
    if (f.size() > 1 && f[1] == "SLV") return f;
  }
  return {};
}

struct salvaged {
  run_result run;
  bytes copy;
};

salvaged salvage(const testkit::temp_dir &d, const bytes &file,
                 const std::vector<std::string> &options = {}) {
  const std::string in = d.write("in.png", file), out = d.file("out.png");
  std::remove(out.c_str());
  std::vector<std::string> args = options;
  args.push_back("--salvage");
  args.push_back("--out=" + out);
  args.push_back(in);
  salvaged s{run(prog, args), bytes()};
  if (testkit::file_exists(out)) s.copy = testkit::read_file(out);
  return s;
}

// ---------------------------------------------------------------------------

// The RCV line of a run's standard output, split into fields; empty if none.
std::vector<std::string> rcv_line(const std::string &out) {
  for (const std::string &line : testkit::lines(out)) {
    std::vector<std::string> f = testkit::fields(line);
    if (f.size() > 1 && f[1] == "RCV") return f;
  }
  return {};
}

TEST(Salvage, EveryKindOfDamageToEveryLayout) {
  testkit::temp_dir d;
  // Of the files whose chunks before the damage have good CRCs (a dropped
  // chunk), those whose kept rows are all the original's: the rows decoded
  // just before libpng noticed the damage are left out, which in most files
  // takes every row decoded past it.
  int damaged_inside = 0, kept_only_original = 0;
  for (const kind &k : kinds) {
    const stored_image original = make_image(k);
    const bytes png = testkit::encode_png(original, 97);
    ASSERT_FALSE(png.empty()) << k.name;
    ASSERT_GE(idats(png).size(), 5u) << k.name;
    const std::uint32_t total = std::uint32_t(original.rows.size());

    for (int how = CUT_FIRST_IDAT; how <= OVERWRITE; ++how) {
      SCOPED_TRACE(std::string(k.name) + ", " + damage_names[how]);
      const damaged bad = damage(png, damage_kind(how));
      const salvaged s = salvage(d, bad.file);

      // A file cut inside IEND has all its image data: the exact path ends
      // the copy with an IEND chunk, so it equals the original and no row
      // is salvaged.
      if (how == CUT_IEND) {
        EXPECT_EQ(std::uint32_t(s.run.status) & (TRUNCATED | UNREADABLE | SALVAGED | WRITE_ERROR), TRUNCATED);
        EXPECT_TRUE(slv_line(s.run.out).empty()) << s.run.out;
        EXPECT_TRUE(s.copy == png);
        continue;
      }

      EXPECT_EQ(std::uint32_t(s.run.status) & (UNREADABLE | SALVAGED | WRITE_ERROR), UNREADABLE | SALVAGED);
      const std::vector<std::string> f = slv_line(s.run.out);
      ASSERT_EQ(f.size(), 8u) << s.run.out;
      EXPECT_EQ(f[0], "IDAT");
      EXPECT_EQ(f[4], std::to_string(total));
      EXPECT_EQ(f[7], d.file("in.png"));
      const std::uint32_t kept = std::uint32_t(std::stoul(f[3]));
      EXPECT_EQ(f[5], std::to_string(passes_in(original, kept)));

      stored_image copy;
      ASSERT_TRUE(testkit::read_stored(s.copy, &copy));
      std::vector<unsigned char> rgba;
      EXPECT_TRUE(testkit::decode_png(s.copy, &rgba));
      EXPECT_EQ(copy.width, original.width);
      EXPECT_EQ(copy.height, original.height);
      EXPECT_EQ(copy.bit_depth, original.bit_depth);
      EXPECT_EQ(copy.color_type, original.color_type);
      EXPECT_EQ(copy.interlace, original.interlace);
      EXPECT_EQ(copy.palette, original.palette);
      EXPECT_EQ(copy.trns, original.trns);
      ASSERT_EQ(copy.rows.size(), original.rows.size());

      // The rows the intact data hold are kept as they were; a cut loses
      // none of them, and says how many compressed bytes were left.
      const std::uint32_t intact = rows_in(original, bad.intact_stream);
      // Rows from a chunk the file ends in, unchecked, are not said to be
      // all.
      if (bad.cut) {
        EXPECT_EQ(kept, intact);
        EXPECT_EQ(f[2], "eof");
        if (kept < total) {
          EXPECT_EQ(f[6], std::to_string(bad.intact_stream.size()));
        }
      } else if (how == OVERWRITE) {
        // The damaged chunk's CRC fails: decoding stops before it, and every
        // row kept is the original's.
        EXPECT_EQ(kept, rows_in(original, bad.checked_stream));
        EXPECT_EQ(f[2], "chunk");
        EXPECT_EQ(f[6], std::to_string(bad.checked_stream.size()));
      } else {
        // Past the damage the stream decodes to other bytes until zlib or
        // libpng refuses them; the last rows decoded before that are left
        // out, so the rows kept are mostly all the original's (below).
        EXPECT_GE(kept + SALVAGE_HOLD_ROWS, intact);
        EXPECT_LT(kept, total);
        EXPECT_EQ(f[2], "data");
      }
      const std::vector<std::uint32_t> widths = testkit::stored_row_widths(original);
      for (std::uint32_t y = 0; y < kept && y < intact; ++y)
        ASSERT_EQ(pixel_bits(copy, copy.rows[y], widths[y]),
                  pixel_bits(copy, original.rows[y], widths[y])) << "row " << y;
      if (how == DROP_IDAT) {
        ++damaged_inside;
        bool exact = true;
        for (std::uint32_t y = intact; y < kept; ++y)
          exact = exact && pixel_bits(copy, copy.rows[y], widths[y]) ==
                               pixel_bits(copy, original.rows[y], widths[y]);
        if (exact) ++kept_only_original;
      }
      // What was not kept is the original's row decoded again after the
      // damage, or fill; the RCV line counts them.
      std::uint32_t recovered = 0;
      for (std::uint32_t y = kept; y < total; ++y) {
        bytes expect;
        while (expect.size() < copy.rows[y].size()) expect += k.fill;
        expect.resize(copy.rows[y].size());
        const bytes row = pixel_bits(copy, copy.rows[y], widths[y]);
        if (row == pixel_bits(copy, original.rows[y], widths[y]) && row != pixel_bits(copy, expect, widths[y]))
          ++recovered;
        else
          ASSERT_EQ(row, pixel_bits(copy, expect, widths[y])) << "row " << y;
      }
      const std::vector<std::string> r = rcv_line(s.run.out);
      ASSERT_EQ(r.size(), 8u) << s.run.out;
      EXPECT_EQ(r[2], f[3]);
      EXPECT_EQ(r[3], std::to_string(recovered));
      EXPECT_EQ(r[4], std::to_string(total - kept - recovered));
      EXPECT_EQ(r[7], f[7]);
    }
  }
  EXPECT_GE(kept_only_original * 10, damaged_inside * 8)
      << kept_only_original << " of " << damaged_inside;
}

TEST(Salvage, CopiesThatNeedNoSalvageAreUnchanged) {
  testkit::temp_dir d;
  for (const testkit::example &e : testkit::example_files()) {
    SCOPED_TRACE(e.name);
    const std::string in = d.write(e.name, e.data);
    run_result plain = run(prog, {"--out=" + d.file("plain.png"), in});
    run_result with = run(prog, {"--salvage", "--out=" + d.file("with.png"), in});
    EXPECT_EQ(with.status, plain.status);
    EXPECT_EQ(with.out, plain.out);
    EXPECT_EQ(testkit::read_file(d.file("with.png")), testkit::read_file(d.file("plain.png")));
  }
}

TEST(Salvage, NothingIsSalvagedWithoutAnImageHeaderOrPalette) {
  testkit::temp_dir d;
  const stored_image image = make_image(kinds[5]);  // palette
  const bytes png = testkit::encode_png(image, 97);
  const std::vector<located_chunk> chunks = locate(png);
  bytes no_plte = png;
  for (const located_chunk &c : chunks)
    if (c.type == "PLTE") no_plte = png.substr(0, c.at) + png.substr(c.at + 12 + c.length);
  const struct {
    const char *name;
    bytes file;
  } cases[] = {
      {"cut inside IHDR", png.substr(0, 20)},
      {"IHDR with a bit depth of 3", png.substr(0, 8) +
                                         testkit::ihdr(image.width, image.height, 3, 3) +
                                         png.substr(33)},
      {"palette image without PLTE", no_plte.substr(0, no_plte.size() / 2)},
      {"not a PNG", bytes("GIF89a and more bytes than a signature")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const salvaged s = salvage(d, c.file, {"-e"});
    EXPECT_EQ(std::uint32_t(s.run.status) & (UNREADABLE | SALVAGED), UNREADABLE);
    EXPECT_NE(s.run.out.find(" ERR "), std::string::npos);
    EXPECT_TRUE(slv_line(s.run.out).empty()) << s.run.out;
    EXPECT_NE(s.run.err.find("salvage: no copy"), std::string::npos) << s.run.err;
  }
}

TEST(Salvage, AFileCutBeforeItsImageDataGivesAFilledImage) {
  testkit::temp_dir d;
  const stored_image image = make_image(kinds[5]);
  const bytes png = testkit::encode_png(image, 97);
  const salvaged s = salvage(d, png.substr(0, idats(png).front().at + 3));
  EXPECT_EQ(std::uint32_t(s.run.status) & (UNREADABLE | SALVAGED), UNREADABLE | SALVAGED);
  EXPECT_EQ(slv_line(s.run.out),
            (std::vector<std::string>{"IDAT", "SLV", "eof", "0", "40", "0", "0", d.file("in.png")}));
  stored_image copy;
  ASSERT_TRUE(testkit::read_stored(s.copy, &copy));
  EXPECT_EQ(copy.palette, image.palette);
  for (const bytes &row : copy.rows) EXPECT_EQ(row, bytes(row.size(), '\5'));
}

TEST(Salvage, KeepsIntactAncillaryChunksKnownToBeSafe) {
  testkit::temp_dir d;
  const stored_image image = make_image(kinds[0]);
  const bytes before = testkit::chunk("gAMA", testkit::be32(45455)) +
                       testkit::chunk("tEXt", bytes("Title\0kept", 10)) +
                       testkit::chunk_crc("tEXt", bytes("Title\0damaged", 13), 1) +
                       testkit::chunk("tIME", bytes(7, '\1')) +
                       testkit::chunk("prVt", bytes("private")) +
                       testkit::chunk("pHYs", testkit::be32(2835) + testkit::be32(2835) + bytes(1, '\1'));
  const bytes png = testkit::encode_png(image, 97, before, false);
  const bytes cut = png.substr(0, png.size() / 2);

  auto types = [](const bytes &copy) {
    std::vector<std::string> t;
    for (const testkit::parsed_chunk &c : testkit::parse_chunks(copy))
      if (c.type != "IDAT") t.push_back(c.type + (c.crc_ok ? "" : "(bad CRC)"));
    return t;
  };
  const salvaged s = salvage(d, cut);
  EXPECT_EQ(types(s.copy), (std::vector<std::string>{"IHDR", "gAMA", "tEXt", "pHYs", "IEND"}));
  for (const testkit::parsed_chunk &c : testkit::parse_chunks(s.copy))
    if (c.type == "tEXt") {
      EXPECT_EQ(c.data, bytes("Title\0kept", 10));
    }

  // The strip level holds for salvaged copies too.
  const salvaged stripped = salvage(d, cut, {"--strip=unused"});
  EXPECT_EQ(types(stripped.copy), (std::vector<std::string>{"IHDR", "gAMA", "IEND"}));

  // Chunks stay on their side of PLTE; after the image data, which stay
  // readable past a dropped IDAT chunk, only text chunks may stand.
  const bytes with_plte = testkit::encode_png(make_image(kinds[5]), 97,
                                              testkit::chunk("gAMA", testkit::be32(45455)), false);
  const bytes tail = testkit::chunk("tEXt", bytes("Note\0after", 10)) +
                     testkit::chunk("gAMA", testkit::be32(1)) +
                     testkit::chunk_crc("zTXt", bytes("Note\0\0x", 8), 7);
  const bytes dropped = damage(with_plte.substr(0, with_plte.size() - 12) + tail + testkit::iend(),
                               DROP_IDAT).file;
  EXPECT_EQ(types(salvage(d, dropped).copy),
            (std::vector<std::string>{"IHDR", "gAMA", "PLTE", "tRNS", "tEXt", "IEND"}));
}

TEST(Salvage, SummaryLineFollowsQuietAndTheOutput) {
  testkit::temp_dir d;
  const bytes png = testkit::encode_png(make_image(kinds[0]), 97);
  const std::string in = d.write("cut.png", png.substr(0, png.size() / 2));
  // One --quiet keeps the SLV line, as it keeps the ERR line; two drop both.
  run_result q = run(prog, {"-q", "--salvage", "--out=" + d.file("o.png"), in});
  EXPECT_FALSE(slv_line(q.out).empty());
  run_result qq = run(prog, {"-q", "-q", "--salvage", "--out=" + d.file("o.png"), in});
  EXPECT_EQ(qq.out, "");
  EXPECT_EQ(std::uint32_t(qq.status) & SALVAGED, SALVAGED);
  // Without an output nothing is salvaged.
  run_result none = run(prog, {"--salvage", in});
  EXPECT_TRUE(slv_line(none.out).empty());
  EXPECT_EQ(std::uint32_t(none.status) & SALVAGED, 0);
  // The file name is escaped as in every summary line.
  const std::string odd = d.write("cut\nname.png", png.substr(0, png.size() / 2));
  run_result escaped = run(prog, {"--salvage", "--out=" + d.file("o.png"), odd});
  EXPECT_EQ(slv_line(escaped.out).back(), d.file("cut\\012name.png"));
  // Without --salvage the option changes nothing.
  run_result off = run(prog, {"--out=" + d.file("o.png"), in});
  EXPECT_TRUE(slv_line(off.out).empty());
  EXPECT_EQ(std::uint32_t(off.status) & SALVAGED, 0);
}

TEST(Salvage, DamageBeforeTheImageDataIsPassedOverToTheNextIntactIdat) {
  testkit::temp_dir d;
  const stored_image image = make_image(kinds[2]);  // RGBA, 16 bits
  const bytes text = testkit::chunk("tEXt", bytes("Comment\0", 8) + bytes(200, 't'));
  const bytes png = testkit::encode_png(image, 97, text);
  const std::size_t at = locate(png)[1].at;  // the tEXt chunk, after IHDR
  ASSERT_EQ(png.substr(at + 4, 4), "tEXt");
  bytes overwritten = png;
  for (std::size_t i = 0; i < 16; ++i) overwritten[at + i] = char(0xa5);  // its header
  // A length that runs past the end, on a chunk whose data are damaged too,
  // so that no CRC confirms where it really ends.
  bytes too_long = png;
  too_long.replace(at, 4, testkit::be32(0x40000000));
  too_long[at + 20] = 'T';
  for (const bytes &file : {overwritten, too_long}) {
    const salvaged s = salvage(d, file, {"-e"});
    const std::vector<std::string> f = slv_line(s.run.out);
    ASSERT_EQ(f.size(), 8u) << s.run.out << s.run.err;
    EXPECT_EQ(f[2], "all");
    EXPECT_EQ(f[3], std::to_string(image.rows.size()));
    EXPECT_NE(s.run.err.find("decoding from the next intact IDAT chunk"), std::string::npos);
    stored_image copy;
    ASSERT_TRUE(testkit::read_stored(s.copy, &copy));
    EXPECT_EQ(copy.rows, image.rows);
  }
}

TEST(Salvage, TheCopyReplacesTheOutputOnlyWhenTheSalvageSucceeds) {
  testkit::temp_dir d;
  const bytes png = testkit::encode_png(make_image(kinds[0]), 97);
  const std::string in = d.write("in.png", png.substr(0, png.size() / 2));
  const std::string headless = d.write("headless.png", png.substr(0, 20));
  const std::string out = d.write("out.png", "precious\n");
  run_result failed = run(prog, {"--salvage", "--out=" + out, headless});
  EXPECT_EQ(std::uint32_t(failed.status) & SALVAGED, 0);
  EXPECT_EQ(testkit::read_file(out), "precious\n");
  run_result done = run(prog, {"--salvage", "--out=" + out, in});
  EXPECT_EQ(std::uint32_t(done.status) & SALVAGED, SALVAGED);
  stored_image copy;
  EXPECT_TRUE(testkit::read_stored(testkit::read_file(out), &copy));
  EXPECT_EQ(testkit::folder_names(d.path()),
            (std::vector<std::string>{"headless.png", "in.png", "out.png"}));
}

TEST(Salvage, AFullFileSystemFailsTheSalvageLikeAnyWrite) {
  testkit::temp_dir d;
  const std::string mnt = d.file("mnt");
  testkit::tmpfs_mount tmpfs(mnt, "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): skipped";
  // The exact read stops before serving the IDAT stream it cannot check, so
  // only the salvage writes the rows: more than the file system holds.
  bytes noise;
  std::mt19937 random(5);
  for (int y = 0; y < 300; ++y) {
    noise += '\0';
    for (int x = 0; x < 300; ++x) noise += char(random() & 0xff);
  }
  const bytes big = testkit::signature() + testkit::ihdr(300, 300, 8, 0) +
                    testkit::chunk("IDAT", testkit::deflate(noise, 0)) + testkit::iend();
  const std::string in = d.write("big.png", big.substr(0, big.size() * 9 / 10));
  testkit::write_file(mnt + "/out.png", "precious\n");
  run_result r = run(prog, {"-e", "--salvage", "--out=" + mnt + "/out.png", in});
  EXPECT_EQ(std::uint32_t(r.status) & (WRITE_ERROR | SALVAGED | UNREADABLE), WRITE_ERROR | UNREADABLE);
  EXPECT_TRUE(slv_line(r.out).empty()) << r.out;
  EXPECT_NE(r.out.find(" write Success No_space_left_on_device output_write " + in + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find(in + ": write error output write [No space left on device]\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testkit::read_file(mnt + "/out.png"), "precious\n");
  EXPECT_EQ(testkit::folder_names(mnt), (std::vector<std::string>{"out.png"}));
}

TEST(Salvage, AnImageTooLargeToFillIsNotSalvaged) {
  testkit::temp_dir d;
  // 100000 x 100000 RGBA would be 40 GB of fill.
  const bytes file = testkit::signature() + testkit::ihdr(100000, 100000, 8, 6) +
                     testkit::chunk("IDAT", testkit::deflate(bytes(4000, '\0')).substr(0, 30));
  const salvaged s = salvage(d, file, {"-e"});
  EXPECT_EQ(std::uint32_t(s.run.status) & SALVAGED, 0);
  EXPECT_NE(s.run.err.find("too large to salvage"), std::string::npos) << s.run.err;
}

TEST(Salvage, AWrongIdatCrcIsNamedOnStandardError) {
  testkit::temp_dir d;
  const bytes png = testkit::encode_png(make_image(kinds[0]), 97);
  const damaged bad = damage(png, OVERWRITE);
  const salvaged s = salvage(d, bad.file, {"-e"});
  const std::vector<located_chunk> chunks = idats(png);
  const located_chunk &middle = chunks[chunks.size() / 2];
  const std::string range = "salvage: damaged IDAT data: file bytes " + std::to_string(middle.at + 8) +
                            " to " + std::to_string(middle.at + 8 + middle.length - 1) + " (wrong CRC)";
  EXPECT_NE(s.run.err.find(range), std::string::npos) << s.run.err;
}

TEST(Salvage, ExitStatusNeverReadsAsAUsageError) {
  EXPECT_EQ(exit_status(0xff), 0xfeu);
  EXPECT_EQ(exit_status(0x90), 0x90u);
  EXPECT_EQ(exit_status(0x7f), 0x7fu);
}

}  // namespace
