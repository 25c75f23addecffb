// SPDX-License-Identifier: MIT
// Diagnostics: error codes, the error line on standard error, stop and its
// ERR summary line, the escaped output helpers, the CRC and the scrubbing
// generator.
#include <gtest/gtest.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <zlib.h>

#include "chunkcure.h"
#include "stopkit.h"

using namespace chunkcure;

namespace {

using stopkit::catch_stop;
using stopkit::stderr_of;
using stopkit::stdout_of;
using stopkit::word;

// A file record filled by hand with just what the diagnostics read.
struct diag_rec {
  struct global g;
  struct file f;
  // Stays unlinked until a test stores its address in f.chunk; diag_setup leaves that pointer
  // null.
  struct chunk ch;
};

// Zeroes the whole record first, so quiet, errors, both errno fields and the status start at 0 and
// a test sets just what it varies. The record then points into itself through f.global, so it must
// be filled in place and not copied afterwards. The name is kept as a pointer and has to outlive
// the record.
void diag_setup(diag_rec &r, const char *name) {
  std::memset(&r, 0, sizeof r);
  r.f.global = &r.g;
  r.f.file_name = name;
  r.f.type = png_IHDR;
}




// Packs the arguments of stop behind one pointer, since catch_stop hands its callback a single
// void pointer.
struct stop_args {
  struct file *f;
  int code;
  const char *message;
};

// The callback for catch_stop. Control leaves through the jump made by stop, and catch_stop then
// returns the code, which the tests store in `jumped`. The file comes from the arguments, so the
// first parameter stays unnamed.
void call_stop(struct file *, void *p) {
  stop_args *a = static_cast<stop_args *>(p);
  stop(a->f, a->code, a->message);
}


}  // namespace

TEST(Diag, StrcodeNamesEveryCodeAndInvalidOtherwise) {
  const struct {
    int code;
    const char *text;
  } cases[] = {{WARNING_CODE, "warning"}, {LIBPNG_CODE, "libpng"},  {ZLIB_CODE, "zlib"},
               {INVALID_CODE, "invalid"}, {READ_CODE, "read"},      {WRITE_CODE, "write"},
               {UNEXPECTED_CODE, "unexpected"}, {0, "INVALID"},     {8, "INVALID"},
               {-1, "INVALID"}};
  // The values 0, 8 and -1 lie outside the named codes, and get the upper-case INVALID, distinct
  // from the lower-case "invalid" of INVALID_CODE.
  for (const auto &c : cases) EXPECT_STREQ(strcode(c.code), c.text) << "code " << c.code;
}

TEST(Diag, EmitErrorLineFormatPerCode) {
  // Copied into strings at once, because a later strerror call may reuse the buffer that an
  // earlier one returned.
  const std::string noent = std::strerror(ENOENT);
  const std::string acces = std::strerror(EACCES);
  const struct {
    int code;
    int read_errno;
    int write_errno;
    std::string line;
  } cases[] = {
      // Codes without an errno ignore both errno fields.
      {WARNING_CODE, ENOENT, EACCES, "a b.png: libpng warning: bad  thing\n"},
      {LIBPNG_CODE, ENOENT, EACCES, "a b.png: libpng error: bad  thing\n"},
      {ZLIB_CODE, ENOENT, EACCES, "a b.png: zlib error: bad  thing\n"},
      {INVALID_CODE, ENOENT, EACCES, "a b.png: invalid bad  thing\n"},
      // READ shows read_errno only.
      {READ_CODE, ENOENT, EACCES, "a b.png: read failure: bad  thing [" + noent + "]\n"},
      {READ_CODE, 0, EACCES, "a b.png: read failure: bad  thing\n"},
      // WRITE shows write_errno only.
      {WRITE_CODE, ENOENT, EACCES, "a b.png: write error bad  thing [" + acces + "]\n"},
      {WRITE_CODE, ENOENT, 0, "a b.png: write error bad  thing\n"},
      // UNEXPECTED prefers read_errno, falls back on write_errno.
      {UNEXPECTED_CODE, ENOENT, EACCES, "a b.png: unexpected error: bad  thing [" + noent + "]\n"},
      {UNEXPECTED_CODE, 0, EACCES, "a b.png: unexpected error: bad  thing [" + acces + "]\n"},
      {UNEXPECTED_CODE, 0, 0, "a b.png: unexpected error: bad  thing\n"},
      // Anything else is an internal error without errno.
      {0, ENOENT, EACCES, "a b.png: INVALID (internal error): bad  thing\n"},
      {8, ENOENT, EACCES, "a b.png: INVALID (internal error): bad  thing\n"},
  };
  for (const auto &c : cases) {
    diag_rec r;
    diag_setup(r, "a b.png");
    r.g.quiet = 2;  // emit_error prints whatever the options say
    r.f.read_errno = c.read_errno;
    r.f.write_errno = c.write_errno;
    std::string out;
    // The two captures are nested so that one call to emit_error yields both streams. The double
    // space in "bad  thing" and the space in the file name must come through unchanged: this line
    // is meant for people and is not escaped, unlike the ERR line.
    std::string err = stderr_of([&] { out = stdout_of([&] { emit_error(&r.f, c.code, "bad  thing"); }); });
    EXPECT_EQ(err, c.line) << "code " << c.code;
    EXPECT_EQ(out, "");
  }
}

TEST(Diag, LogErrorPrintsOnlyWithErrors) {
  diag_rec r;
  diag_setup(r, "x.png");
  r.f.read_errno = ENOENT;
  EXPECT_EQ(stderr_of([&] { log_error(&r.f, READ_CODE, "gone"); }), "");
  // The same call as before with just this option changed, so the option alone accounts for the
  // new output.
  r.g.errors = 1;
  EXPECT_EQ(stderr_of([&] { log_error(&r.f, READ_CODE, "gone"); }),
            "x.png: read failure: gone [" + std::string(std::strerror(ENOENT)) + "]\n");
}

TEST(Diag, StopWritesErrLineAddsUnreadableAndJumpsWithCode) {
  const struct {
    std::uint32_t type;
    // Printed in hexadecimal with at least two digits: 0 gives "00", 0x4a gives "4a" and 0x1ab
    // grows to "1ab".
    std::uint32_t status;
    int read_errno;
    int write_errno;
    int code;
    const char *message;
    const char *name;
    std::string line_start;  // chunk, ERR, status and code fields
    const char *escaped;     // the message as the ERR line shows it
  } cases[] = {
      {png_IHDR, 0, 0, 0, INVALID_CODE, "IHDR: width", "my file.png", "IHDR ERR 00 invalid ",
       "IHDR:_width"},
      {0, CRC_ERROR, ENOENT, 0, LIBPNG_CODE, "bad\tdata\r", "b.png", "HEAD ERR 02 libpng ",
       "bad_data_"},
      {type_code("tEXt"), 0x4a, 0, EACCES, WRITE_CODE, "x\x01y\x7f", "c.png",
       "tEXt ERR 4a write ", "x\\001y\\177"},
      {png_IEND, 0x1ab, EINTR, EACCES, UNEXPECTED_CODE, "back\\slash", "d d d",
       "IEND ERR 1ab unexpected ", "back\\slash"},
      {type_code("\x89P \0"), 0, 0, 0, 9, "odd", "e.png", "IP!@ ERR 00 INVALID ", "odd"},
  };
  for (const auto &c : cases) {
    diag_rec r;
    diag_setup(r, c.name);
    r.f.type = c.type;
    r.f.status_code = c.status;
    r.f.read_errno = c.read_errno;
    r.f.write_errno = c.write_errno;
    stop_args a = {&r.f, c.code, c.message};
    int jumped = 0;
    std::string err;
    std::string out = stdout_of([&] { err = stderr_of([&] { jumped = catch_stop(&r.f, call_stop, &a); }); });
    // The file name comes last and unescaped, so its spaces ("my file.png") cannot shift the
    // fields before it. The message sits in the middle and therefore has its white space turned
    // into underscores. The last row also runs a strange type through the line: bytes 0x89, 'P',
    // space and 0 appear as "IP!@".
    EXPECT_EQ(out, c.line_start + word(c.read_errno) + " " + word(c.write_errno) + " " + c.escaped +
                       " " + c.name + "\n");
    EXPECT_EQ(err, "") << "without errors stop writes nothing on standard error";
    EXPECT_EQ(jumped, c.code);
    // UNREADABLE is or-ed in, so earlier status bits survive. It is added after the line is
    // printed: a file with status 0 shows "00" there, yet ends with UNREADABLE set.
    EXPECT_EQ(r.f.status_code, c.status | UNREADABLE);
  }
}

TEST(Diag, StopHonoursQuietAndErrors) {
  const std::string line = "IHDR ERR 00 zlib " + word(0) + " " + word(0) + " broken f.png\n";
  const struct {
    unsigned quiet;
    unsigned errors;
    bool err_line;
  } cases[] = {{0, 0, true}, {1, 0, true}, {2, 0, false}, {0, 1, true}, {1, 1, true}, {2, 1, false}};
  // The two options act independently: quiet 2 drops the ERR line on standard output while 0 and 1
  // keep it, and errors decides about the line on standard error. The jump and the status change
  // happen in all six combinations.
  for (const auto &c : cases) {
    diag_rec r;
    diag_setup(r, "f.png");
    r.g.quiet = c.quiet & 3;
    r.g.errors = c.errors & 1;
    stop_args a = {&r.f, ZLIB_CODE, "broken"};
    int jumped = 0;
    std::string err;
    std::string out = stdout_of([&] { err = stderr_of([&] { jumped = catch_stop(&r.f, call_stop, &a); }); });
    EXPECT_EQ(out, c.err_line ? line : "") << "quiet " << c.quiet;
    EXPECT_EQ(err, c.errors ? "f.png: zlib error: broken\n" : "") << "errors " << c.errors;
    EXPECT_EQ(jumped, ZLIB_CODE);
    EXPECT_EQ(r.f.status_code, UNREADABLE);
  }
}

TEST(Diag, StopInvalidUsesInvalidCode) {
  diag_rec r;
  diag_setup(r, "g.png");
  // The lambda below captures nothing, so the file has to reach it through the void pointer.
  struct ctx_t {
    struct file *f;
  } ctx = {&r.f};
  int jumped = 0;
  std::string out = stdout_of([&] {
    jumped = catch_stop(
        &r.f, [](struct file *, void *p) { stop_invalid(static_cast<ctx_t *>(p)->f, "IHDR: height"); }, &ctx);
  });
  EXPECT_EQ(out, "IHDR ERR 00 invalid " + word(0) + " " + word(0) + " IHDR:_height g.png\n");
  EXPECT_EQ(jumped, INVALID_CODE);
}

TEST(Diag, CurrentTypeNamesChunkRecordOrLastHeader) {
  const std::uint32_t tEXt = type_code("tEXt");
  // The result is 0, which the ERR line shows as HEAD, when three things meet: the chunk is IDAT,
  // write_count is exactly 8, and the code is libpng or warning. Counts 7 and 9 both give IDAT, so
  // this is an equality and not a threshold.
  const struct {
    bool chunk_in_use;
    std::uint32_t chunk_type;
    std::uint32_t write_count;
    std::uint32_t file_type;
    int code;
    std::uint32_t result;
  } cases[] = {
      // libpng complaints at the very start of the IDAT stream name HEAD.
      {true, png_IDAT, 8, png_IEND, LIBPNG_CODE, 0},
      {true, png_IDAT, 8, png_IEND, WARNING_CODE, 0},
      // Once data was handed over, or for other codes, the chunk type.
      {true, png_IDAT, 9, png_IEND, LIBPNG_CODE, png_IDAT},
      {true, png_IDAT, 7, png_IEND, LIBPNG_CODE, png_IDAT},
      {true, png_IDAT, 8, png_IEND, ZLIB_CODE, png_IDAT},
      {true, png_IDAT, 8, png_IEND, INVALID_CODE, png_IDAT},
      {true, tEXt, 8, png_IEND, LIBPNG_CODE, tEXt},
      // Without a chunk record: the type of the header read last.
      {false, 0, 8, png_IEND, LIBPNG_CODE, png_IEND},
      {false, 0, 8, 0, READ_CODE, 0},
  };
  for (const auto &c : cases) {
    diag_rec r;
    diag_setup(r, "h.png");
    r.ch.chunk_type = c.chunk_type;
    r.f.chunk = c.chunk_in_use ? &r.ch : nullptr;
    r.f.write_count = c.write_count;
    // In the rows with a chunk record this is png_IEND, different from the chunk's type, so a
    // result taken from the wrong record would show.
    r.f.type = c.file_type;
    EXPECT_EQ(current_type(&r.f, c.code), c.result)
        << std::hex << "chunk " << c.chunk_type << " count " << c.write_count << " code " << c.code;
  }
}

TEST(Diag, StopNamesHeadForIdatHeaderAndIdatAfterData) {
  const struct {
    std::uint32_t write_count;
    int code;
    const char *field;
  } cases[] = {{8, LIBPNG_CODE, "HEAD"}, {12, LIBPNG_CODE, "IDAT"}, {8, READ_CODE, "IDAT"}};
  for (const auto &c : cases) {
    diag_rec r;
    diag_setup(r, "i.png");
    r.ch.chunk_type = png_IDAT;
    r.f.chunk = &r.ch;
    r.f.type = png_IEND;
    r.f.write_count = c.write_count;
    stop_args a = {&r.f, c.code, "m"};
    std::string out = stdout_of([&] { catch_stop(&r.f, call_stop, &a); });
    // Twelve characters are the four of the type plus the eight of " ERR 00 "; the rest of the
    // line is covered by the tests above.
    EXPECT_EQ(out.substr(0, 12), std::string(c.field) + " ERR 00 ") << out;
  }
}

TEST(Diag, EmitStringEscapesEverythingButGraphicCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"invalid distance too far back", "invalid_distance_too_far_back"},
      {"a\tb\rc", "a_b_c"},
      {" \t\n\v\f\r", "______"},
      {"!~{}\\[]", "!~{}\\[]"},
      {"\x01", "\\001"},
      {"\x1f", "\\037"},
      {"\x7f", "\\177"},
      {"\x80", "\\200"},
      {"caf\xe9", "caf\\351"},
      {"\xff", "\\377"},
      {"\xff" "7", "\\3777"},
      {"", ""},
  };
  // Six white-space characters become one underscore apiece, graphic characters stay, and other
  // bytes become a backslash and three octal digits: 0xe9 is 3*64 + 5*8 + 1, so "\351". The fixed
  // width keeps a following digit apart, as in 0xff then '7', giving "\3777". A backslash in the
  // input is not doubled, so the escaping cannot be reversed with certainty.
  for (const auto &c : cases)
    EXPECT_EQ(stdout_of([&] { emit_string(c.in.c_str(), stdout); }), c.out) << c.out;
}

TEST(Diag, TypeCharMapsEveryByteToOnePrintableCharacter) {
  for (int v = 0; v < 256; ++v) {
    int ch = type_char(std::uint32_t(v));
    // Excluding space and DEL keeps a printed type a single four-character word.
    EXPECT_TRUE(ch > ' ' && ch < 0x7f) << "byte " << v;
    if ((v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z')) {
      EXPECT_EQ(ch, v);
    }
  }
  // The expected values fit one pattern: drop bit 7, set bit 6, then replace what is not a letter
  // or '@'. So 0x89 becomes 0x09, then 0x49, 'I'; 0x20 becomes 0x60, shown as '!'; 0x1b becomes
  // 0x5b, shown as '0'; and 0x7f is shown as '9'. Several bytes share a character, so the name
  // does not identify the type uniquely.
  const struct {
    std::uint32_t value;
    char ch;
  } cases[] = {{0x00, '@'}, {0x20, '!'}, {'0', 'p'}, {'9', 'y'},  {0x3a, 'z'}, {0x3b, '5'}, {0x3f, '9'},
               {0x40, '@'}, {0x1b, '0'}, {0x5f, '4'}, {0x7f, '9'}, {0xff, '9'}, {0xc1, 'A'}, {0xe1, 'a'},
               {0x89, 'I'}, {0x0d, 'M'}, {0x0a, 'J'}, {0x1a, 'Z'}};
  for (const auto &c : cases) EXPECT_EQ(type_char(c.value), c.ch) << std::hex << c.value;
}

TEST(Diag, TypeNameWritesFourCharactersMostSignificantFirst) {
  const struct {
    std::uint32_t type;
    const char *text;
  } cases[] = {{png_IHDR, "IHDR"},
               {type_code("tEXt"), "tEXt"},
               {0x89504E47, "IPNG"},
               {0x0D0A1A0A, "MJZJ"},
               {0, "@@@@"},
               {type_code("a 0\0"), "a!p@"},
               {0xFFFFFFFF, "9999"}};
  // 0x89504E47 splits into 89, 50, 4E, 47 and prints "IPNG". Type 0 prints "@@@@" here; the HEAD
  // seen on ERR lines is not type_name's doing.
  for (const auto &c : cases) EXPECT_EQ(stdout_of([&] { type_name(c.type, stdout); }), c.text);
}

TEST(Diag, TypeAndChunkMessagesOnlyWithErrors) {
  diag_rec r;
  diag_setup(r, "j k.png");
  // chunk_message receives just the chunk record, so the links to the file and the global record
  // must be in place before it is called.
  r.ch.file = &r.f;
  r.ch.global = &r.g;
  r.ch.chunk_type = type_code("zTXt");
  EXPECT_EQ(stderr_of([&] { type_message(&r.f, png_IHDR, "bad CRC"); }), "");
  EXPECT_EQ(stderr_of([&] { chunk_message(&r.ch, "bad CRC"); }), "");
  r.g.errors = 1;
  EXPECT_EQ(stderr_of([&] { type_message(&r.f, png_IHDR, "bad\tCRC"); }), "j k.png: IHDR: bad\tCRC\n");
  // The bytes 00 20 00 00 map to '@', '!', '@', '@'.
  EXPECT_EQ(stderr_of([&] { type_message(&r.f, 0x00200000, "x"); }), "j k.png: @!@@: x\n");
  EXPECT_EQ(stderr_of([&] { chunk_message(&r.ch, "too long"); }), "j k.png: zTXt: too long\n");
}

TEST(Crc, TableIsTheStandardCrc32Table) {
  // Fixed values pin a few entries independently of zlib; the loop then compares the whole table
  // with the one zlib uses.
  EXPECT_EQ(crc_table[0], 0u);
  EXPECT_EQ(crc_table[1], 0x77073096u);
  EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
  const z_crc_t *reference = get_crc_table();
  for (int n = 0; n < 256; ++n) EXPECT_EQ(crc_table[n], reference[n]) << "entry " << n;
}

TEST(Crc, InitFourGivesUncomplementedRegisterOfType) {
  EXPECT_EQ(crc_init_4(png_IEND), 0x51BD9F7Du);
  EXPECT_EQ(crc_init_4(png_IDAT), 0xCA50F9E1u);
  EXPECT_EQ(crc_init_4(png_IHDR), 0x575E51F5u);
  // The register is kept without the final inversion so that data bytes can follow. Inverting
  // 0x51BD9F7D gives 0xAE426082, the CRC stored in an IEND chunk, which has no data.
  EXPECT_EQ(~crc_init_4(png_IEND), 0xAE426082u);
}

TEST(Crc, RegisterOverDataEqualsZlibCrc32) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const struct {
    std::uint32_t type;
    // Lengths are passed explicitly because the data contains zero bytes, at which a plain literal
    // would end.
    std::string data;
  } cases[] = {{png_IDAT, ""},
               {png_IHDR, std::string("\0\0\0\1\0\0\0\1\10\0\0\0\0", 13)},
               {type_code("tEXt"), std::string("Comment\0hello", 13)},
               {0x89504E47, all + all}};
  for (const auto &c : cases) {
    std::uint32_t reg = crc_init_4(c.type);
    // The cast keeps bytes from 0x80 up in the range 128 to 255 where char is signed; sign
    // extension would otherwise give a negative value.
    for (char b : c.data) reg = crc_one_byte(reg, std::uint8_t(b));
    // A PNG chunk's CRC covers the type and the data. The type is laid out most significant byte
    // first, as in the file, to give zlib the same bytes that crc_init_4 accounts for.
    unsigned char head[4] = {static_cast<unsigned char>(c.type >> 24), static_cast<unsigned char>(c.type >> 16),
                             static_cast<unsigned char>(c.type >> 8), static_cast<unsigned char>(c.type)};
    // crc32 inverts on entry and exit, so its results can be chained directly, whereas `reg` needs
    // one inversion at the very end.
    uLong expect = crc32(0, head, 4);
    expect = crc32(expect, reinterpret_cast<const Bytef *>(c.data.data()), static_cast<uInt>(c.data.size()));
    EXPECT_EQ(~reg, expect) << std::hex << c.type << " length " << c.data.size();
  }
}

namespace {
// The first 16 bytes expected from the state {0x12345678, 0x9ABCDEF0}. Both Scrub tests compare
// against them, so they must start from that same state.
const unsigned char start_bytes[16] = {0x4C, 0x7D, 0xAF, 0xFB, 0xFC, 0xC1, 0x68, 0x31,
                                       0xE8, 0xE3, 0xAA, 0x96, 0xCE, 0xD8, 0xB9, 0xA6};
}  // namespace

TEST(Scrub, GeneratorFromStartStateAndStateStoredBack) {
  std::uint32_t whole[2] = {0x12345678, 0x9ABCDEF0};
  unsigned char buf[16];
  make_random_bytes(whole, buf, 16);
  EXPECT_EQ(std::memcmp(buf, start_bytes, 16), 0);
  // After 16 steps the state is the last eight bytes produced.
  EXPECT_EQ(whole[0], 0xCED8B9A6u);
  // The newest four bytes, CE D8 B9 A6, are in word 0 and the four before them, E8 E3 AA 96, in
  // word 1, the earliest byte in the highest position.
  EXPECT_EQ(whole[1], 0xE8E3AA96u);

  // Two requests of 8 bytes must equal one of 16, which holds only if the state is stored back
  // completely between calls.
  std::uint32_t split[2] = {0x12345678, 0x9ABCDEF0};
  unsigned char parts[16];
  make_random_bytes(split, parts, 8);
  make_random_bytes(split, parts + 8, 8);
  EXPECT_EQ(std::memcmp(parts, start_bytes, 16), 0);
  EXPECT_EQ(split[0], whole[0]);
  EXPECT_EQ(split[1], whole[1]);

  // Size 0 touches neither the state nor the memory.
  unsigned char untouched = 0x5A;
  make_random_bytes(split, &untouched, 0);
  EXPECT_EQ(untouched, 0x5A);
  EXPECT_EQ(split[0], whole[0]);
  EXPECT_EQ(split[1], whole[1]);
}

// Builds that scrub draw from the process's generator; the others zero the
// bytes and leave the generator alone.
TEST(Scrub, ClearDrawsFromProcessSeedOrZeroes) {
  // clear_seed is shared by the whole process, so its value is saved here and put back before the
  // checks, which work on local copies.
  const std::uint32_t saved[2] = {clear_seed[0], clear_seed[1]};
  clear_seed[0] = 0x12345678;
  clear_seed[1] = 0x9ABCDEF0;
  unsigned char buf[16];
  // The filler differs from 0 and from the first expected byte, 0x4C, so a write to buf[0] by the
  // size 0 call would be noticed in either build.
  std::memset(buf, 0x5A, sizeof buf);
  clear(buf, 0);
  const std::uint32_t after_zero[2] = {clear_seed[0], clear_seed[1]};
  const bool untouched = buf[0] == 0x5A;
  // Split in two so that, in a scrubbing build, the second half matches only when the first call
  // advanced the seed.
  clear(buf, 8);
  clear(buf + 8, 8);
  const std::uint32_t after[2] = {clear_seed[0], clear_seed[1]};
  clear_seed[0] = saved[0];
  clear_seed[1] = saved[1];

  EXPECT_TRUE(untouched);
  EXPECT_EQ(after_zero[0], 0x12345678u);
  EXPECT_EQ(after_zero[1], 0x9ABCDEF0u);
#ifdef CHUNKCURE_SCRUB
  EXPECT_EQ(std::memcmp(buf, start_bytes, 16), 0);
  EXPECT_EQ(after[0], 0xCED8B9A6u);
  EXPECT_EQ(after[1], 0xE8E3AA96u);
#else
  const unsigned char zeros[16] = {};
  EXPECT_EQ(std::memcmp(buf, zeros, 16), 0);
  // Zeroing 16 bytes uses no random output, so the seed still holds its starting words.
  EXPECT_EQ(after[0], 0x12345678u);
  EXPECT_EQ(after[1], 0x9ABCDEF0u);
#endif
}
