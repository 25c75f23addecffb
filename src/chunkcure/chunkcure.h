// SPDX-License-Identifier: MIT
// Shared records and operations of chunkcure: the constants, then the
// records, then the operations of each subsystem under its heading.
//
// Every record here is a plain struct: records are scrubbed with pseudo-random
// bytes on set-up and release, and the reading of a file is abandoned with a
// longjmp through libpng's frames, so nothing here may own a resource through
// a constructor or destructor.
#ifndef CHUNKCURE_H
#define CHUNKCURE_H

#include <sys/types.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include <png.h>
#include <zlib.h>

#include "resync.h"

#include "animation.h"

namespace chunkcure {

// ---------------------------------------------------------------------------
// Status bits (the exit code is their union over all files).  Whenever the
// copy differs from the input, one of the four low bits says why; two of
// them carry a second name for what else they stand for.
enum status_bit : std::uint32_t {
  TOO_FAR_BACK = 0x01,
  // Compressed data that no decoder uses were left out of the copy: an IDAT
  // chunk repeated so that the stream breaks, bytes after a stream's end,
  // IDAT chunks after the image data.
  DATA_DROPPED = 0x01,
  CRC_ERROR = 0x02,
  LENGTH_ERROR = 0x04,
  TRUNCATED = 0x08,
  // The file goes on after its IEND chunk; the copy ends with IEND.
  TAIL_DROPPED = 0x08,
  UNREADABLE = 0x10,
  WRITE_ERROR = 0x20,
  UNEXPECTED_ERROR = 0x40,
  SALVAGED = 0x80  // the copy was salvaged: it is not the original image
};

// The exit status of a run: the union of the files' status bits, except
// that 255 belongs to the usage error, so a union of all eight bits leaves
// out TOO_FAR_BACK.
std::uint32_t exit_status(std::uint32_t status_code);

// Error codes: why a message was given or a file abandoned.
enum error_code : int {
  WARNING_CODE = 1,
  LIBPNG_CODE = 2,
  ZLIB_CODE = 3,
  INVALID_CODE = 4,
  READ_CODE = 5,
  WRITE_CODE = 6,
  UNEXPECTED_CODE = 7
};

// Strip levels.
enum skip_level : unsigned int {
  SKIP_NONE = 0,
  SKIP_BAD_CRC = 1,
  SKIP_UNSAFE = 2,
  SKIP_UNUSED = 3,
  SKIP_TRANSFORM = 4,
  SKIP_COLOR = 5,
  SKIP_ALL = 6
};

// File states.
enum file_state : int { STATE_SIGNATURE = 0, STATE_CHUNKS = 1, STATE_IDAT = 2 };

// Where the read callback stands in what it serves (map in engine_serve.cpp).
enum serve_phase_code : int {
  SERVE_START = 0,
  SERVE_SIGNATURE = 1,
  SERVE_NEXT = 2,
  SERVE_HEADER = 3,
  SERVE_DATA = 4,
  SERVE_CRC = 5
};

// Chunk types as 32-bit values, first letter most significant.
constexpr std::uint32_t type_code(const char (&name)[5]) {
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) code = (code << 8) | std::uint8_t(name[i]);
  return code;
}
constexpr std::uint32_t png_IHDR = type_code("IHDR");
constexpr std::uint32_t png_PLTE = type_code("PLTE");
constexpr std::uint32_t png_IDAT = type_code("IDAT");
constexpr std::uint32_t png_IEND = type_code("IEND");
constexpr std::uint32_t png_tRNS = type_code("tRNS");
constexpr std::uint32_t png_zTXt = type_code("zTXt");
constexpr std::uint32_t png_iCCP = type_code("iCCP");
constexpr std::uint32_t png_iTXt = type_code("iTXt");

// The eight bytes every PNG file starts with.
constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

// The largest chunk data length PNG allows.
constexpr std::uint32_t PNG_MAX_LENGTH = 0x7fffffffU;

// Adam7 interlacing: the columns and rows of pass 0 to 6 of an image of
// `width` by `height` pixels (0 when the pass is empty).
constexpr std::uint32_t adam7_columns(std::uint32_t width, unsigned int pass) {
  const unsigned int shift = pass <= 1 ? 3 : (7 - pass) >> 1;
  const unsigned int start = ((pass & 1) << (3 - ((pass + 1) >> 1))) & 7;
  return (width + (1U << shift) - 1 - start) >> shift;
}
constexpr std::uint32_t adam7_rows(std::uint32_t height, unsigned int pass) {
  const unsigned int shift = pass <= 2 ? 3 : (8 - pass) >> 1;
  const unsigned int start = ((~pass & 1) << (3 - (pass >> 1))) & 7;
  return (height + (1U << shift) - 1 - start) >> shift;
}

// The file record's search budget before the first search measures the file.
constexpr std::uint64_t SYNC_BUDGET_UNSET = ~std::uint64_t(0);

// ---------------------------------------------------------------------------
// Records.

// Arbitrary-precision unsigned numbers: 16-bit digits, least significant
// first; their operations (under "Image size") take the digit count apart.
typedef std::uint16_t udigit;
typedef udigit *uarb;
typedef const udigit *uarbc;


// A counter: five digits, more than a count of 32-bit additions can fill,
// and how many of them are in use.
struct counter {
  udigit digits[5];
  int ndigits;
};

// One block of recorded IDAT chunk lengths: a header and `capacity` slots
// at `lengths`.  The first block of the chain is the global record's
// `idat_cache`, its slots `idat_slots` beside it; further blocks come from
// the heap, header and slots allocated apart, each twice the capacity of the
// one before.
struct IDAT_list {
  struct IDAT_list *next;
  unsigned int capacity;
  unsigned int count;
  std::uint32_t *lengths;
};

// A place in a file's IDAT length list: a block and a slot in it.
struct IDAT_cursor {
  struct IDAT_list *block;
  unsigned int index;
};

// Slots of the first block.
constexpr unsigned int IDAT_FIRST_CAPACITY = 16;

struct input_set;

struct global {
  bool errors : 1;
  bool warnings : 1;
  bool optimize : 1;
  unsigned int quiet : 2;
  unsigned int verbose : 3;
  unsigned int skip : 3;
  bool salvage : 1;
  // --salvage=approximate: rows after the damage that are not exact are
  // written from what was decoded again, unknown bytes taken as zero.
  bool salvage_approximate : 1;
  // Feed inflate and serve libpng one byte at a time: the reference path the
  // fast span paths are tested against.  Set only by tests and fuzzers.
  bool reference : 1;
  std::uint32_t idat_max;
  // Largest image, in filtered bytes, that --salvage writes: a damaged
  // header may claim terabytes that would all be fill.
  std::uint64_t salvage_limit;
  // Bounds on the work one file may cause, set by global_init from the
  // constants under "Work bounds"; the fuzz targets make them smaller.
  std::uint64_t text_work_base;      // steps of the CR restoration of a file,
  std::uint32_t text_work_per_byte;  // and as many more for each of its bytes
  std::uint64_t fill_base;           // bytes of fill a salvaged copy may have,
  std::uint32_t fill_per_byte;       // and as many more for each input byte
  // Stream bytes fed to inflate one at a time over the run: the work of the
  // exact path, which the tests bound.
  std::uint64_t one_byte_fed;
  std::uint32_t status_code;
  struct IDAT_list idat_cache;
  std::uint32_t idat_slots[IDAT_FIRST_CAPACITY];
  // The arguments that may name an input file: no output may replace one.
  const char **inputs;
  int input_count;
  // Those inputs as a set of (device, inode), made at the first output
  // check of the run (see input_set.cpp).
  struct input_set *input_set;
  // Workers that share the files of the run (-j): 0 for one per online CPU.
  unsigned int jobs;
};

struct chunk;
struct IDAT;
struct zlib;

// Room for an output path: the name the output replaces after links are
// followed, and the temporary file beside it.
constexpr std::size_t OUT_PATH_SIZE = 4096 + 32;

// What `alloc` sets up.
enum alloc_kind : int { ALLOC_CHUNK = 0, ALLOC_IDAT = 1, ALLOC_ZLIB = 2 };

struct file {
  struct global *global;
  const char *file_name;
  const char *out_name;
  std::uint32_t status_code;
  int read_errno;
  int write_errno;
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t bit_depth;
  std::uint8_t color_type;
  std::uint8_t compression_method;
  std::uint8_t filter_method;
  std::uint8_t interlace_method;
  counter image_bytes;
  std::FILE *in;
  std::FILE *out;
  bool out_temp;       // `out` is the temporary file `temp_name`
  bool read_complete;  // libpng has read the file to its end
  bool idat_ended;     // the IDAT stream has been checked and served
  int stop_code;      // the code of the last stop, for the jump point
  std::jmp_buf jmpbuf;
  std::fpos_t data_pos;
  std::uint32_t length;
  std::uint32_t type;
  std::uint32_t crc;
  std::uint32_t read_count;
  std::uint32_t write_count;
  file_state state;
  serve_phase_code serve_phase;
  std::uint32_t serve_offset;  // bytes of the current phase served
  struct chunk *chunk;
  struct IDAT *idat;
  struct zlib *zlib;
  void *alloc_ptr;
  void (*alloc)(struct file *, alloc_kind);
  char target_name[OUT_PATH_SIZE];  // the file a temporary output replaces
  char temp_name[OUT_PATH_SIZE];
  // Repairs that only damage sets going.
  bool end_missing;           // the look-ahead IEND is not in the file: it is made up
  std::uint64_t sync_budget;  // bytes the searches of chunks with a bad CRC may still read
  std::uint32_t patch_left;   // re-read bytes to pass before the one corrected
  std::uint8_t patch_mask;    // bit to flip back in that byte; 0 when none is armed
  struct animation animation;  // what the chunks have said of an animation
};

struct chunk {
  struct file *file;
  struct global *global;
  counter uncompressed_bytes;
  counter compressed_bytes;
  std::fpos_t chunk_data_pos;
  std::uint32_t chunk_length;
  std::uint32_t chunk_type;
  std::uint32_t out_crc;
  std::uint32_t rewrite_offset;
  std::int32_t rewrite_count;
  std::uint8_t rewrite_bytes[2];
  std::uint8_t patch_mask;      // a single-bit correction: the bit, 0 for none
  std::uint32_t patch_offset;   // its data byte; for the IDAT stream, in the stream
};

// Repeated IDAT chunks tried one at a time, at most this many per stream.
constexpr unsigned int REPEATS_MAX = 8;

struct IDAT {
  struct file *file;
  struct global *global;
  // Bytes at the start of every chunk that are not the stream's: the
  // sequence number of fdAT chunks, none in IDAT.
  std::uint32_t prefix;
  struct IDAT_list *idat_list_start;
  struct IDAT_list *idat_list_tail;
  struct IDAT_cursor idat_cur;  // the input chunk being served
  std::uint32_t idat_index;
  std::uint32_t idat_length;
  // Chunks that repeat the one before them byte for byte, one per run of
  // equal chunks: while recording, the previous chunk's data, length and
  // CRC; the repeats' entries in the list.  A dropped repeat keeps its entry
  // with length 0, and its data bytes are passed over when a walk reaches it.
  std::fpos_t prev_pos;
  std::uint32_t prev_length;
  std::uint32_t prev_crc;     // its stored CRC, which was right
  bool prev_valid;            // the previous chunk may be repeated
  bool prev_repeats;          // the previous chunk repeats the one before it
  bool repeat_next;           // the chunk being recorded starts a repeat
  unsigned int repeat_count;  // repeats found; above REPEATS_MAX, too many
  std::uint32_t *repeats[REPEATS_MAX];
  std::uint32_t *repeat;      // the repeat dropped, or null
  std::uint32_t repeat_length;
  IDAT_cursor out_cur;        // keeping the input's chunking: the input
                              // chunk served last as an output chunk
  z_stream trial;             // the trial inflate of the stream
  bool trial_live;
};

// zlib stream states.
enum zstream_state : std::int32_t {
  ZSTATE_UNINITIALIZED = -1,
  ZSTATE_CMF = 0,
  ZSTATE_FLG = 1,
  ZSTATE_DATA = 2,
  ZSTATE_DONE = 3
};

// Results of one inflate run.  ZLIB_UNDECIDED never leaves zlib_run: a bulk
// run whose result may differ from the one-byte run's, which then follows.
enum zlib_result : int {
  ZLIB_TOO_FAR_BACK = -1,
  ZLIB_OK = 0,
  ZLIB_STREAM_END = 1,
  ZLIB_FATAL = 2,
  ZLIB_UNDECIDED = 3
};

struct zlib {
  struct IDAT *idat;
  struct chunk *chunk;
  struct file *file;
  struct global *global;
  std::uint32_t rewrite_offset;
  counter compressed_bytes;
  counter uncompressed_bytes;
  std::int32_t file_bits;
  std::int32_t ok_bits;
  bool header_check_bad;
  z_stream z;
  std::uint32_t extra_bytes;
  zstream_state state;
  std::int32_t rc;
  std::int32_t window_bits;
  std::uint8_t header[2];
  bool bulk;         // a run feeds inflate whole spans
  bool tfb_in_bulk;  // the last run's too-far-back came from a bulk run
  std::fpos_t run_start;     // input position of the stream, for a bulk run
  std::uint8_t run_patch_mask;   // the file's single-bit correction as it
  std::uint32_t run_patch_left;  // stood at run_start
  // Where a bulk run and a one-byte run agree.  After every span inflate
  // has used all its input and written all it can, as one byte at a time
  // it would have, so the two runs stand the same there as long as the bulk
  // run has met no back-reference that the one-byte run would refuse: at
  // 15 bits, or while the output still fits the window.
  std::uint64_t stream_in;   // stream bytes used in this run
  std::uint64_t agreed_in;   // the last such place of a bulk run: a span start
  std::uint64_t bulk_until;  // a run that decides goes in bulk up to here
};

struct control {
  struct file file;  // first, so that a control pointer is a file pointer
  struct chunk chunk;
  struct IDAT idat;
  struct zlib zlib;
};

// State of the argument walk.
struct walk {
  const char *prog;
  const char *pending_out;  // null when no --out= is pending
  const char *prefix;       // null when never set
  const char *suffix;       // null when never set
  int count;                // files processed
  bool options_ended;       // after "--": every argument is a file name
  char name[1025];          // output name formed from prefix and suffix
};

// ---------------------------------------------------------------------------
// Work bounds: what one input may make the program do, as a base and a
// share per input byte, so that no small file causes much work.
//
// The restoration of CRs lost in a text-mode transfer charges a step for
// each choice of CRs it tries and each byte it searches (a few for a CRC
// shift); past the file's steps it restores nothing.  A salvaged copy's
// fill rows (the rows not decoded) are compressed like every other row, so
// their bytes are bounded too; past the bound no copy is salvaged.
constexpr std::uint64_t TEXT_WORK_BASE = std::uint64_t(1) << 25;
constexpr std::uint32_t TEXT_WORK_PER_BYTE = 32;
constexpr std::uint64_t FILL_BASE = std::uint64_t(1) << 26;
constexpr std::uint32_t FILL_PER_BYTE = 1024;

// The salvage (--salvage) of one file: its limits, states and record.
constexpr unsigned int SALVAGE_KEEP_MAX = 64;  // ancillary chunks copied, at most
constexpr std::size_t SALVAGE_BLOCK = 4096;    // input bytes handed to libpng at once
constexpr std::uint64_t SALVAGE_LIMIT = std::uint64_t(1) << 32;
constexpr int SALVAGE_RESYNC_TRIES = 16;  // IDAT candidates checked after damage
// Decoded rows held back before they are written, and left out when libpng
// refuses the data after them: it notices damage only some bytes later.
constexpr unsigned int SALVAGE_HOLD_ROWS = 2;

// The decoding again after damage inside the image data (salvage_recover.cpp).
constexpr std::size_t SALVAGE_REST_LIMIT = std::size_t(64) << 20;  // IDAT bytes searched
constexpr std::size_t SALVAGE_HELD_LIMIT = std::size_t(32) << 20;  // decoded bytes held
constexpr std::uint64_t SALVAGE_WORK_PER_BYTE = 64;  // decoder steps per byte searched

// Why the decoding of a salvaged file ended (the SLV line's third field).
enum salvage_end_reason : int {
  SALVAGE_END_ALL = 0,    // every row was decoded; the damage lies after them
  SALVAGE_END_EOF = 1,    // the input ended inside the image data
  SALVAGE_END_CHUNK = 2,  // a damaged chunk header, or a chunk other than IDAT
  SALVAGE_END_DATA = 3    // libpng refused the image data (zlib or filter error)
};

// Where a kept chunk goes in the copy: where it was met in the input.
enum salvage_place : int { SALVAGE_BEFORE_PLTE = 0, SALVAGE_AFTER_PLTE = 1, SALVAGE_AFTER_IDAT = 2 };

// Where the input stands, for the walk over the chunks after the image data.
enum salvage_tail : int {
  SALVAGE_TAIL_LOST = 0,      // unknown: the chunk stream cannot be followed
  SALVAGE_TAIL_AT_CHUNK = 1,  // at a chunk header
  SALVAGE_TAIL_IN_CHUNK = 2,  // `unread` bytes of a chunk (data and CRC) follow
  SALVAGE_TAIL_PENDING = 3    // the header in `header` is the next chunk's
};

// Where a stretch of the IDAT data after the damage lies in the file.
struct salvage_piece {
  std::uint64_t rest_at;  // offset in `rest`
  off_t file_at;
};

// An intact ancillary chunk that the copy keeps.
struct salvage_keep {
  std::fpos_t data_pos;
  std::uint32_t length;
  std::uint32_t type;
  salvage_place place;
};

struct salvage {
  struct file *file;
  struct global *global;
  png_structp read_ptr;  // libpng's progressive reader of the input
  png_infop read_info;
  png_structp write_ptr;  // libpng's writer of the copy
  png_infop write_info;
  png_bytep fill;  // one row of fill pixels, as wide as the image
  png_bytep held;  // SALVAGE_HOLD_ROWS rows decoded and not yet written
  std::size_t row_bytes;  // of a row as wide as the image
  unsigned int held_first;  // slot of the oldest row held
  unsigned int held_count;
  std::uint64_t compressed;  // IDAT data bytes handed to the reader
  std::uint32_t rows_total;  // rows of the image; of its seven passes when interlaced
  std::uint32_t rows_decoded;  // rows libpng decoded
  std::uint32_t rows_kept;     // rows decoded and written
  std::uint32_t rows_filled;
  std::uint64_t fill_left;  // of the file's bound on fill bytes, once fill_started
  bool fill_started;
  bool fill_bounded;        // every row left fits in fill_left
  salvage_end_reason end;
  bool writing;  // the copy has been started
  bool plte_seen;
  std::uint8_t cmf;  // first byte of the IDAT stream, as served
  salvage_tail tail;
  std::uint64_t unread;    // with SALVAGE_TAIL_IN_CHUNK
  std::uint8_t header[8];  // the chunk header read last
  unsigned int keep_count;
  struct salvage_keep keep[SALVAGE_KEEP_MAX];
  char message[160];  // the libpng message that ended the decoding

  // After damage inside the image data.  The rows are counted as the SLV
  // and RCV lines give them: rows_kept decoded before the damage,
  // rows_recovered decoded again after it, rows_filled; the three add up to
  // rows_total.
  off_t resync_at;  // header of the first IDAT chunk not decoded directly; -1: none
  off_t idat_at;    // header of the IDAT chunk being decoded
  std::uint32_t rows_recovered;
  std::uint32_t resync_points;   // places where decoding started again
  std::uint64_t unknown_bytes;   // bytes decoded again whose value was lost
  std::uint8_t *rest;            // the IDAT data from resync_at on
  std::size_t rest_size;
  std::size_t rest_capacity;
  struct salvage_piece *pieces;  // where `rest` lies in the file
  std::size_t piece_count;
  std::size_t piece_capacity;
  // The bits of `rest` that may be damaged: the data of a chunk whose CRC
  // does not match, or the bytes after a damaged chunk header.
  struct resync_span *damaged;
  std::size_t damaged_count;
  std::size_t damaged_capacity;
  std::uint8_t *decoded;  // values and known flags of the bytes decoded again
  std::uint8_t *decoded_known;
  std::uint8_t *trial;  // the same for a trial start, and the row check's flags
  std::uint8_t *trial_known;
  std::uint8_t *row_flags;
  png_bytep prior;   // the row written last, unfiltered
  png_bytep row;     // a row being unfiltered
  // The last 32 KiB of filtered bytes decoded before the damage, from a
  // second inflater fed what the reader is fed: the history of the bytes
  // decoded again, where it reaches.
  z_stream history;
  bool history_open;
  bool history_failed;
  std::uint8_t *window;
  std::uint64_t filtered;  // filtered bytes the second inflater gave
  std::jmp_buf jmpbuf;
  std::uint8_t block[SALVAGE_BLOCK];
};

// ---------------------------------------------------------------------------
// Run control.

// What one argument is: an option (applied), a file name, an argument that
// ends the run with the usage text (unknown, or a --max= value that is not a
// number), or a request for the usage text or the version.
// ARG_JOBS_NEXT is a -j without a number of its own: a number in the next
// argument is its value (take_argument).
enum arg_kind : int { ARG_OPTION = 1, ARG_FILE = 0, ARG_UNKNOWN = -1, ARG_BAD_MAX = -2, ARG_HELP = 2,
       ARG_VERSION = 3, ARG_BAD_JOBS = -3, ARG_JOBS_NEXT = 4 };

arg_kind apply_option(struct global *global, const char *arg, struct walk *walk);
// apply_option on argv[*at], which also takes a -j's number from the next
// argument (advancing *at); never returns ARG_JOBS_NEXT.
arg_kind take_argument(struct global *global, int argc, char **argv, int *at, struct walk *walk);
// Forms the output name of file name F into `walk`; returns true and sets
// *out (null when nothing is written), or false after the name-too-long
// report (none when `quiet`, which also leaves the status alone).
bool output_name(struct global *global, struct walk *walk, const char *name,
                const char **out, bool quiet = false);
// What the argument walk does with a file name (argv[at]): returns true
// when the name counted as a file.
typedef bool (*file_visit)(void *context, struct global *global, struct walk *walk,
                           const char *name, int at);
// Walks the arguments in order, applying every option to `global` and
// `walk` and handing every file name to `visit`.  Returns 0 at the end of
// the arguments, or the index of the argument that ends the run with the
// usage text, its kind in *bad.
int walk_arguments(int argc, char **argv, struct global *global, struct walk *walk,
                   file_visit visit, void *context, arg_kind *bad);
void walk_init(struct walk *walk, int argc, char **argv);
// The whole program; `reference` set takes the one-byte paths (for tests).
int chunkcure_main(int argc, char **argv, bool reference = false);
// The usage text, headed by "Usage: <prog> ...".
void print_usage(std::FILE *to, const char *prog);
// Ends the run with status 255: "<prog>: <reason>: <arg>" (without the
// argument when it is null), then the usage text, on standard error.
[[noreturn]] void usage_error(const char *prog, const char *reason, const char *arg);
void global_init(struct global *global);
std::uint32_t global_end(struct global *global);
int one_file(struct global *global, const char *file_name, const char *out_name);

int control_init(struct control *control, struct global *global,
                 const char *file_name, const char *out_name);
int control_end(struct control *control);
void allocate(struct file *file, alloc_kind which);
struct file *get_control(png_const_structrp png_ptr);
int file_init(struct file *file, struct global *global, const char *file_name,
              const char *out_name, void *alloc_ptr,
              void (*alloc)(struct file *, alloc_kind));
std::uint32_t file_end(struct file *file);
// Sends signals that end the run to a handler that first removes the
// temporary output in use (and ends the run's workers, jobs.h).
void install_signal_handlers();
// True when `name` (an output) is a file named as an input of the run.
bool names_an_input(struct global *global, const char *name);
// Makes the run's input set now (it is otherwise made at the first check).
void input_set_make(struct global *global);
void input_set_free(struct input_set *set);
// The walk's visit in a run with one worker: forms the output name and
// checks the file at once.
bool check_file(void *context, struct global *global, struct walk *walk, const char *name, int at);
// A write to the output failed: reports it and drops the output, whose
// temporary file is removed; the input is read on without an output.
void output_failed(struct file *file, const char *what);

int read_png(struct control *control);
void error_handler(png_structp png_ptr, png_const_charp message);
void warning_handler(png_structp png_ptr, png_const_charp message);

// ---------------------------------------------------------------------------
// Diagnostics.  Every message on standard error goes by one of these
// routes, and each route has one gate (see gate_open):
//   emit_error     "<file>: <reason> <what>[ [<errno text>]]"  always
//   log_error      the same                                    --errors
//   log_warning    the same, as a libpng warning               --warnings
//   type_note      "<file>: <type>: <what>"                    always
//   type_message   the same                                    --errors
//   type_warning   the same                                    --warnings
//   chunk_message  type_message of the chunk in use            --errors
//   zlib_message   "<file>: <type>: [unexpected ]zlib error: ..." --errors
//   name_note      "<name>: <text>"                            always
//   errno_note     name_note with an errno's text, as perror   always
//   ascii_message  "<file>: PNG file corrupted by ASCII conversion: <what>"
//                  (the text-mode repair)                      --errors
//   salvage_message "<file>: salvage: <what>" (the salvage)     --errors
//   stop           log_error, the ERR line (unless -qq), the jump back
// The summary and ERR lines go to standard output; the traces of --verbose
// to standard error, each at its level.
enum message_gate : int { GATE_ALWAYS, GATE_ERRORS, GATE_WARNINGS };
bool gate_open(const struct global *global, message_gate gate);

const char *strcode(int code);
void emit_error(struct file *file, int code, const char *what);
void log_error(struct file *file, int code, const char *what);
void log_warning(struct file *file, const char *what);
void name_note(const char *name, const char *text);
void errno_note(const char *name, int err);
// The ERR summary line (unless quiet twice); the reading may go on.
void err_line(struct file *file, int code, const char *what);
[[noreturn]] void stop(struct file *file, int code, const char *what);
[[noreturn]] void stop_invalid(struct file *file, const char *what);
// A read failed: the file is TRUNCATED when the failure was its end.
[[noreturn]] void stop_read(struct file *file, const char *what);
// A read of the input failed with the system error `err` (EIO for 0): the
// ERR line says "read" and the error, and no damage bit is set.
[[noreturn]] void read_failed(struct file *file, int err);
std::uint32_t current_type(struct file *file, int code);

void emit_string(const char *str, std::FILE *out);
// The file-name field: raw except control bytes and backslash, as \ooo.
void emit_name(const char *name, std::FILE *out);
int type_char(std::uint32_t value);
void type_name(std::uint32_t type, std::FILE *out);
void type_sep(std::FILE *out);
void type_note(struct file *file, std::uint32_t type, const char *what);
void type_message(struct file *file, std::uint32_t type, const char *what);
void type_warning(struct file *file, std::uint32_t type, const char *what);
void chunk_message(struct chunk *chunk, const char *message);

extern const std::uint32_t (&crc_table)[256];
std::uint32_t crc_one_byte(std::uint32_t crc, int b);
std::uint32_t crc_init_4(std::uint32_t value);
extern std::uint32_t clear_seed[2];
void make_random_bytes(std::uint32_t *seed, void *pv, std::size_t size);
void clear(void *pv, std::size_t size);
// Scrubs a whole record.
template <typename T>
inline void clear(T *record) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>,
                "records are plain structs");
  clear(static_cast<void *>(record), sizeof *record);
}

// ---------------------------------------------------------------------------
// Chunk stream engine: byte layer.
int read_byte(struct file *file);
unsigned int read_4(struct file *file, std::uint32_t *pu);
bool crc_read_many(struct file *file, std::uint32_t length);
// The CRC register advanced over n bytes, as n calls of crc_one_byte.
std::uint32_t crc_span(std::uint32_t crc, const std::uint8_t *bytes, std::uint32_t n);
int reread_byte(struct file *file);
// Re-reads up to n bytes; fewer only where a read failed, and the caller
// then meets that failure with reread_byte.
std::uint32_t reread_span(struct file *file, std::uint8_t *bytes, std::uint32_t n);
std::uint32_t reread_4(struct file *file);
void skip_12(struct file *file);
void write_byte(struct file *file, int b);
// Writes n bytes as write_byte does each: counted, and a failure drops the
// output.
void write_span(struct file *file, const std::uint8_t *bytes, std::uint32_t n);
void file_getpos(struct file *file, std::fpos_t *pos);
void file_setpos(struct file *file, const std::fpos_t *pos);
void getpos(struct file *file);
void setpos(struct chunk *chunk);

// Chunk and IDAT records.
void chunk_init(struct chunk *chunk, struct file *file);
void chunk_end(struct chunk **chunk_var);
// Sets up a first block over `capacity` slots at `slots`.
void IDAT_list_init(struct IDAT_list *list, std::uint32_t *slots, unsigned int capacity);
// Bytes of the slots of `list`, or of `capacity` slots when it is null.
std::size_t IDAT_list_size(struct IDAT_list *list, unsigned int capacity);
void IDAT_list_end(struct IDAT_list *list);
struct IDAT_list *IDAT_list_extend(struct IDAT_list *tail);
void IDAT_init(struct IDAT *idat, struct file *file);
void IDAT_end(struct IDAT **idat_var);
// The cursor over the file's IDAT length list: the first length, the length
// at the cursor, and the step to the next length, which is false at the end
// of the list (the tail block's count).
IDAT_cursor IDAT_first(const struct IDAT *idat);
inline std::uint32_t &IDAT_at(IDAT_cursor at) { return at.block->lengths[at.index]; }
bool IDAT_next(const struct IDAT *idat, IDAT_cursor *at);

// Chunk reader, processing and IDAT tracking.
void read_chunk(struct file *file);
// The search for the end of the chunk being read; `idat_data_read` says that
// its data were all there, as for an IDAT chunk cut inside its CRC.
bool sync_stream(struct file *file, bool idat_data_read);
bool chunk_type_valid(std::uint32_t c);
std::uint32_t get32(const std::uint8_t *buffer, unsigned int offset);
bool process_chunk(struct file *file, std::uint32_t file_crc,
                  std::uint32_t next_length, std::uint32_t next_type);
bool skip_chunk_type(const struct global *global, std::uint32_t type);
bool process_zTXt_iCCP(struct file *file);
bool process_iTXt(struct file *file);
bool process_IDAT(struct file *file);
// The data length of the next output IDAT chunk, or RECHUNK_END when the
// stream has been served.
constexpr std::uint32_t RECHUNK_END = ~std::uint32_t(0);
std::uint32_t rechunk_length(struct IDAT *idat);

// Repairs of damage that the reader and chunk processing meet.
enum search_result : int { SEARCH_FOUND = 1, SEARCH_INPUT_ENDED = 0, SEARCH_HEADER_CUT = 2 };
// A chunk end found by search_end: the data length, the CRC register over
// type and data, the stored CRC there and the header after it.
struct chunk_found {
  std::uint32_t length;
  std::uint32_t crc;
  std::uint32_t window;
  std::uint32_t next_length;
  std::uint32_t next_type;
};
// A single flipped bit that explains a chunk's bad CRC: the data byte and
// the bit (mask 0 when none is to be corrected).
struct bit_fix {
  std::uint32_t offset;
  std::uint8_t mask;
};
// How search_end ends without a find: SEARCH_STOPS stops the file as the
// plain resynchronisation does; the others return, SEARCH_BUDGETED also
// when the file's search budget is used up.  Both of those also want the
// header after a candidate end to fit in the file.
enum search_mode : int { SEARCH_STOPS = 0, SEARCH_RETURNS = 1, SEARCH_BUDGETED = 2 };
search_result search_end(struct file *file, search_mode mode, std::uint32_t limit, struct chunk_found *found);
bool found_end(struct file *file, const struct chunk_found *found);
void sync_trace(struct file *file);
bool check_length(struct file *file, std::uint32_t file_crc, std::uint32_t next_length,
                 std::uint32_t next_type);
bool chunk_fits(struct file *file, std::uint32_t length);
bool input_ended(struct file *file);
bool end_may_be_missing(struct file *file, std::uint32_t type);
bool make_up_end(struct file *file, std::uint32_t file_crc);
bool drop_cut_chunk(struct file *file);
// The file ends inside the stored CRC of an IDAT chunk whose data are all
// there: the chunk is taken (the IDAT stream's own check must then pass),
// its CRC computed afresh, and an IEND made up.
bool cut_in_crc(struct file *file);
// The chunk being read has `length` data bytes, not its stated length:
// LENGTH_ERROR and an --errors line.
void length_corrected(struct file *file, std::uint32_t length);
bool ihdr_length_proven(struct file *file);
// What crc_flip_search finds one flipped bit in: nothing, a data byte (the
// fix gives it), the stored CRC (the fix's offset is the bit), the type, or
// more than one place.
enum flip_place : int { FLIP_NONE, FLIP_DATA, FLIP_STORED, FLIP_TYPE, FLIP_SEVERAL };
flip_place crc_flip_search(std::uint32_t syndrome, std::uint32_t length, struct bit_fix *fix);
struct bit_fix find_bit_fix(struct file *file, std::uint32_t file_crc);
void attach_bit_fix(struct file *file, const struct bit_fix *fix);
void note_idat(struct file *file, std::uint32_t file_crc);
void drop_repeated_idat(struct file *file);
void skip_to_idat(struct file *file, struct IDAT *idat, const std::uint32_t *entry);
long idat_gap(const struct IDAT *idat, const std::uint32_t *entry);
bool undo_text_mode(struct file *file, std::uint32_t second);
// At the end of IEND's CRC: bytes after it are left out of the copy, which
// the status and an --errors line say (where, how many, whether a second
// PNG image).  Leaves the input where it was.
void note_after_end(struct file *file);

// The read callback.
void read_callback(png_structp png_ptr, png_bytep buffer, std::size_t count);

// ---------------------------------------------------------------------------
// zlib stream analysis.
bool zlib_init(struct zlib *zlib, struct IDAT *idat, struct chunk *chunk,
              int window_bits, std::uint32_t offset);
bool zlib_reset(struct zlib *zlib, int window_bits);
void zlib_end(struct zlib *zlib);
// Ends inflate and unlinks the record from its file, without a summary line.
void zlib_release(struct zlib *zlib);
zlib_result zlib_advance(struct zlib *zlib, std::uint32_t nbytes);
zlib_result zlib_run(struct zlib *zlib);
const char *zlib_flevel(struct zlib *zlib);
const char *zlib_rc(struct zlib *zlib);
void zlib_message(struct zlib *zlib, bool unexpected);
bool zlib_check(struct file *file, std::uint32_t offset);
int max_window_bits(const counter *size);

// ---------------------------------------------------------------------------
// Salvage (--salvage): a new copy, written with libpng's writer, of what
// still decodes in a file whose exact read stopped.

// Writes a salvaged copy into the file's open output when --salvage is set
// and the exact read stopped; returns true when the copy was written (the
// file then has SALVAGED), false when the file was left as the exact read
// left it.
bool salvage_file(struct file *file);
void salvage_init(struct salvage *salvage, struct file *file);
void salvage_end(struct salvage *salvage);
bool salvage_run(struct salvage *salvage);
// Passes complete among the first `rows` rows of an image (1 or 0 for a
// non-interlaced one), and the rows of all its passes.
int salvage_passes(std::uint32_t width, std::uint32_t height, bool interlaced,
                   std::uint32_t rows);
std::uint32_t salvage_rows(std::uint32_t width, std::uint32_t height, bool interlaced);

// ---------------------------------------------------------------------------
// Image size and its counters.  Every counter operation returns the
// normalised digit count of its result; over a `counter`, it keeps the count.
int uarb_set(uarb result, std::uint32_t val);
int uarb_copy(uarb to, uarbc from, int idigits);
int uarb_inc(uarb num, int in_digits, std::int32_t add);
int uarb_add32(uarb num, int in_digits, std::uint32_t add);
int uarb_mult_digit(uarb acc, int a_digits, uarbc num, int n_digits, udigit val);
int uarb_mult32(uarb acc, int a_digits, uarbc num, int n_digits, std::uint32_t val);
int uarb_shift(uarb inout, int ndigits, unsigned int right_shift);
int uarb_cmp(uarbc a, int adigits, uarbc b, int bdigits);
void uarb_printx(uarbc num, int digits, std::FILE *out);
void uarb_print(uarbc num, int digits, std::FILE *out);

inline void uarb_set(counter *c, std::uint32_t val) { c->ndigits = uarb_set(c->digits, val); }
inline void uarb_copy(counter *to, const counter *from) {
  to->ndigits = uarb_copy(to->digits, from->digits, from->ndigits);
}
inline void uarb_add32(counter *c, std::uint32_t add) {
  c->ndigits = uarb_add32(c->digits, c->ndigits, add);
}
inline int uarb_cmp(const counter *a, const counter *b) {
  return uarb_cmp(a->digits, a->ndigits, b->digits, b->ndigits);
}
inline void uarb_print(const counter *c, std::FILE *out) { uarb_print(c->digits, c->ndigits, out); }

bool calc_image_size(struct file *file);

}  // namespace chunkcure

#endif
