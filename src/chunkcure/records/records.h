// SPDX-License-Identifier: MIT
// The records: the status bits a file collects, the counters, the IDAT
// length list and its cursor, and the global, file, chunk, IDAT, zlib and
// control records with their set-up and release.
//
// Every record here is a plain struct: records are scrubbed with pseudo-random
// bytes on set-up and release (zeroed in release builds), and the reading of a file is abandoned with a
// longjmp through libpng's frames, so nothing here may own a resource through
// a constructor or destructor.
#ifndef CHUNKCURE_RECORDS_H
#define CHUNKCURE_RECORDS_H

#include <pthread.h>
#include <sys/types.h>

#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include <zlib.h>

#include "format/format.h"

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

// The status bit of a wrong sequence number, frame count or frame layout:
// like a wrong length, a fault in how the chunk stream is framed.
constexpr std::uint32_t SEQUENCE_ERROR = 0x04;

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

// File states, and the flags that go with them:
//
//   STATE_SIGNATURE  file_init: nothing read yet
//      | the read callback serves the signature and reads IHDR's header
//   STATE_CHUNKS     each chunk read, judged and served in turn
//      | an IDAT (or a frame's fdAT) chunk: its stream is recorded and checked
//   STATE_IDAT       the stream is served; idat_ended is set once the IDAT
//      |             stream (not a frame's) has been checked
//      | leave_idat at the end of the stream
//   STATE_CHUNKS     the chunks after it, to IEND
//
// end_missing: the file ends after its last whole chunk and the IEND chunk
// the reader looks for is made up (make_up_end, cut_in_crc,
// drop_cut_chunk); read_complete: libpng's png_read_end returned, so the
// copy is whole and may replace the output (or a salvage wrote it).
enum file_state : int { STATE_SIGNATURE = 0, STATE_CHUNKS = 1, STATE_IDAT = 2 };

// Where the read callback stands in what it serves (map in engine_serve.cpp).
enum serve_phase_code : int {
  SERVE_START = 0,
  SERVE_SIGNATURE = 1,
  SERVE_NEXT = 2,
  SERVE_HEADER = 3,
  SERVE_DATA = 4,
  SERVE_CRC = 5,
  SERVE_STORED = 6  // a sound IDAT stream's stored copy, to libpng only
};
// The file record's search budget before the first search measures the file.
constexpr std::uint64_t SYNC_BUDGET_UNSET = ~std::uint64_t(0);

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
struct json_capture;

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
  // Feed inflate and serve libpng one byte at a time, and read every input
  // through a plain stream: the reference path the fast paths are tested
  // against.  Set only by tests and fuzzers.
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
  std::uint64_t resync_work_base;    // decoder steps of the salvage's search after
  std::uint32_t resync_work_per_byte;  // damage, and as many more for each byte searched
  std::size_t salvage_held_limit;    // bytes it decodes again and holds (above 32 KiB)
  // Stream bytes fed to inflate one at a time over the run: the work of the
  // exact path, which the tests bound.
  std::uint64_t one_byte_fed;
  std::uint32_t status_code;
  struct IDAT_list idat_cache;
  std::uint32_t idat_slots[IDAT_FIRST_CAPACITY];
  // The files named as inputs, or found in folders: no output may replace
  // one.
  const char **inputs;
  int input_count;
  // Those inputs as a set of (device, inode), made at the first output
  // check of the run (see input_set.cpp).
  struct input_set *input_set;
  // Workers that share the files of the run (-j): 0 for one per online CPU.
  unsigned int jobs;
  // Largest input file held whole in memory (output/input.cpp); tests set 0
  // to read every file through a plain stream.
  std::uint64_t input_memory_max;
  // The summary lines go to standard error, not standard output: a copy
  // goes there (report_stream).
  bool report_stderr;
  // With --json, the capture of each file's report (see capture.cpp); else
  // null.
  struct json_capture *json;
  // The analysis of a sound IDAT stream may run on a second thread while
  // libpng decodes it (struct ahead), for inputs of at least ahead_min
  // bytes, where the thread pays for itself, and only while a core is
  // free: `ahead_slots`, when not null, counts the threads that may still
  // start, shared by every worker of the run (taken and given back
  // atomically); null sets no limit.
  bool ahead;
  std::uint64_t ahead_min;
  int *ahead_slots;
  // Streams served ahead of their analysis over the run, of those the ones
  // read again after all, and of these the ones whose check started where
  // the thread's inflate failed (tests check which way a file went).
  std::uint64_t ahead_runs;
  std::uint64_t ahead_restarts;
  std::uint64_t ahead_accepted;
  // A small sound IDAT stream may be served to libpng as stored blocks of
  // the bytes its analysis inflated (struct stored); tests turn it off to
  // compare.  The streams so served over the run.
  bool stored;
  std::uint64_t stored_runs;
};

struct chunk;
struct IDAT;
struct zlib;

// A place in the input with the single-bit correction as it stood there,
// so that re-reading from it gives the same bytes (io.h: mark_input).
struct input_mark {
  std::fpos_t pos;
  std::uint32_t patch_left;
  std::uint8_t patch_mask;
};

// Room for an output path: the name the output replaces after links are
// followed, and the temporary file beside it.
constexpr std::size_t OUT_PATH_SIZE = PATH_MAX + 32;
// The symbolic links followed from one name at most, as the system's own
// path lookup follows (ELOOP beyond).
constexpr int SYMLINK_DEPTH_MAX = 40;

// What `alloc` sets up.
enum alloc_kind : int {
  ALLOC_CHUNK = 0,
  ALLOC_IDAT = 1,
  ALLOC_ZLIB = 2,
  ALLOC_AHEAD = 3,
  ALLOC_STORED = 4
};

struct ahead;
struct stored;

// What a file's chunk stream has said of its animation (acTL, fcTL and
// fdAT chunks; animation/animation.h).
struct animation {
  bool actl_seen;              // an acTL chunk before the image data
  std::uint32_t frames_stated;  // its frame count
  std::uint32_t frames_served;  // the frame count the copy's acTL states
  bool count_fix;              // the acTL about to be served gets frames_served
  std::uint32_t fctl_count;    // fcTL chunks met
  bool frame_open;             // an fcTL after the image data awaits its fdAT chunks
  bool frame_known;            // frame_width and frame_height hold the frame's size
  std::uint32_t frame_width;
  std::uint32_t frame_height;
  // An fcTL or fdAT chunk whose bad CRC was not explained by one flipped
  // bit: its sequence number may itself be damaged, so none is renumbered.
  bool crc_doubt;
  std::uint32_t serve_next;    // the sequence number the next fcTL or fdAT served gets
  std::uint32_t serve_stored;  // the stored sequence number being served
  std::uint64_t actl_offset;   // the input offset of the acTL's frame count
};

// A small regular input file held whole (output/input.cpp).
constexpr std::uint64_t INPUT_MEMORY_MAX = std::uint64_t(1) << 20;
struct memory_input {
  std::uint8_t *bytes;  // null when the input is a plain stream
  std::size_t size;
  off64_t at;
};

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
  int in_fd;                   // the input's descriptor when `in` has none (input_fd)
  struct memory_input memory;  // the input's bytes when held whole
  std::FILE *out;
  bool out_temp;       // `out` is the temporary file `temp_name`
  bool out_stdout;     // `out` is a nameless file copied to standard output at the end
  bool out_done;       // the output has been written whole
  const char *out_problem;  // why the output was refused or dropped, or null
  bool read_complete;  // libpng has read the file to its end
  bool idat_ended;     // the IDAT stream has been checked and served
  int stop_code;      // the code of the last stop, for the jump point
  std::jmp_buf jmpbuf;
  std::fpos_t data_pos;
  std::uint64_t data_offset;  // data_pos as a byte offset in the input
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
  // The analysis running ahead of the decode, or null (struct ahead).
  struct ahead *ahead;
  // Set while libpng is served an IDAT stream whose analysis has not
  // ended: every message, stop and write failure calls it first, so that
  // the analysis's own lines come out before them (chunks/ahead.cpp).
  void (*settle)(struct file *);
  // The stored copy of the IDAT stream being made or served, or null.
  struct stored *stored;
};

struct chunk {
  struct file *file;
  struct global *global;
  counter uncompressed_bytes;
  counter compressed_bytes;
  std::fpos_t chunk_data_pos;
  std::uint64_t data_offset;  // chunk_data_pos as a byte offset in the input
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
// The window bits of no window: above the largest, MAX_WBITS.
constexpr std::int32_t NO_WINDOW = MAX_WBITS + 1;
// The smallest window a zlib header states (256 bytes), and the bytes of
// the largest.
constexpr std::int32_t MIN_WINDOW_BITS = 8;
constexpr std::uint32_t WINDOW_MAX_BYTES = std::uint32_t(1) << MAX_WBITS;

// zlib stream states.
enum zstream_state : std::int32_t {
  ZSTATE_UNINITIALIZED = -1,
  ZSTATE_CMF = 0,
  ZSTATE_FLG = 1,
  ZSTATE_DATA = 2,
  ZSTATE_DONE = 3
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
  // A bulk run sums the Adler-32 here, inflate's own check turned off:
  // `check` of the bytes inflated, `trailer` the last four bytes used.
  bool own_check;
  std::uint32_t check;
  std::uint32_t trailer;
  bool tfb_in_bulk;  // the last run's too-far-back came from a bulk run
  struct input_mark run_start;  // the stream's first byte, for a bulk run
  // The blocks of the window confirmation (inflateBack's input state and
  // window), held here so that a stop cannot lose them; null when none.
  void *back_input;
  std::uint8_t *back_window;
  // Where a bulk run and a one-byte run agree.  After every span inflate
  // has used all its input and written all it can, as one byte at a time
  // it would have, so the two runs stand the same there as long as the bulk
  // run has met no back-reference that the one-byte run would refuse: at
  // 15 bits, or while the output still fits the window.
  std::uint64_t stream_in;   // stream bytes used in this run
  std::uint64_t agreed_in;   // the last such place of a bulk run: a span start
  std::uint64_t span_in;     // the start of the bulk run's last span (agreed
                             // too when inflateBack finds no reference beyond
                             // the window before it)
  std::uint64_t bulk_until;  // a run that decides goes in bulk up to here
  // The stored copy that the first bulk run fills, or null (struct stored).
  struct stored *capture;
};

// The analysis of a sound IDAT stream on a second thread while libpng
// decodes it.  A file whose stream needs nothing of the analysis before it
// is served (no repair so far, a valid header stating the largest window,
// no --optimize) is served at once, with the records as they stood kept;
// every line the analysis would have printed before the stream is held
// until it has ended, and nothing else is printed meanwhile (file->settle).
//
//   keeping   the bytes served before the image data are kept (kept), at
//             most AHEAD_KEEP_MAX
//   running   the thread inflates the stream as the check's bulk run would
//      | a clean result (the stream ends with its last data byte and
//      | inflates to at least the image's bytes): the summary line is
//      | printed and the serving goes on
//      | anything else: a restart
//   restart   the records are put back as they were kept, the copy cut
//             back to its length then, libpng started afresh on the kept
//             bytes (replaying, its warnings dropped: they were printed),
//             and the stream checked as without the thread (resume); when
//             the thread's inflate failed inside the deflate data or its
//             Adler-32 (`accepted` set), the check's first run starts from
//             what the thread found instead of a bulk run of its own
//
// The thread touches only the fields under "thread"; the main thread reads
// them after `finished` is set (acquire) or the thread is joined.
// Below about half a megabyte of input the thread's start and its wait for
// a core cost more than the analysis it takes off the decode.
constexpr std::uint64_t AHEAD_MIN = std::uint64_t(512) << 10;
constexpr std::size_t AHEAD_KEEP_MAX = std::size_t(1) << 20;
struct ahead {
  // The bytes served before the image data, for libpng again after a
  // restart.
  std::uint8_t *kept;
  std::size_t kept_size;
  std::size_t kept_room;
  bool keeping;
  bool replaying;        // libpng is served the kept bytes again
  std::size_t replay_at;
  bool resume;           // at the kept bytes' end the stream is checked
  bool thread_live;      // the thread was started and not yet joined
  pthread_t thread;
  int finished;          // the thread's result is in (atomic)
  int cancel;            // the thread is to stop at once (atomic)
  int *slots;            // the run's free threads (global.ahead_slots), or null
  // Thread: the stream's chunks, from the input held whole or its
  // descriptor; its state and result.
  const std::uint8_t *memory;
  std::size_t memory_size;
  int fd;
  std::int64_t first;    // offset of the stream's first byte
  const struct IDAT *idat;
  z_stream z;            // inflateBack's, its window in `buffer`
  bool z_live;
  std::uint8_t *buffer;
  IDAT_cursor cursor;    // the chunk being read, `done` of its bytes,
  std::uint32_t done;    // the next of which is at offset `at`
  std::int64_t at;
  bool failed;           // a read failed or a chunk header was not listed
  std::uint64_t passed;  // stream bytes of the chunks before the cursor's
  // A failing stream's first bytes that inflate at 15 bits takes without
  // error (the zlib header on, a little short of where the thread's inflate
  // failed), or 0: not known.  Taken once, by the check after a restart.
  std::uint64_t accepted;
  std::uint32_t adler;   // of the bytes inflated
  bool clean;
  counter compressed_bytes;
  counter uncompressed_bytes;
  std::uint8_t header[2];
  // The records as they stood before the stream was served.
  struct file file_was;
  struct chunk chunk_was;
  struct IDAT idat_was;
  std::int64_t out_was;      // the copy's length then
  std::int64_t out_written;  // of which in its file (the rest in its buffer)
};
// The jump code of a restart (beside the error codes).
constexpr int AHEAD_RESTART = 16;

// A sound IDAT stream inflated once.  libpng inflates the stream row by
// row; for small rows zlib never reaches its fast loop, so the decode
// costs about as much again as the analysis's inflate.  So, for a stream
// whose analysis decoded it in bulk, at the window its header states, to
// exactly the image's filtered bytes, ending with the data of the last
// IDAT chunk, with nothing in it repaired or changed, libpng is served in
// its place one IDAT chunk holding those bytes in stored blocks: the same
// zlib header, the Adler-32 of the same bytes, the right CRC.  It decodes
// the same rows and meets the same filter bytes; storing is a copy.  The
// copy still gets the original chunks: the first chunk header goes to
// both, libpng's to libpng, the input's to the copy; the rest of the input's
// chunks are written, as served, once libpng asks for the stored chunk's
// last byte (so a write failure is met, and named, where it was).
//
//   capturing  the analysis's first bulk run puts every byte it inflates
//      |       in place among the block headers
//      | the check found the stream sound and its filter bytes valid
//   ready      `bytes` holds the chunk: 8 header bytes, the zlib header,
//      |       the blocks, the Adler-32 and the CRC
//      | the first IDAT chunk header served
//   serving    libpng gets `bytes` from `served` on (SERVE_STORED)
//
// Anything else leaves the stream as it is served without the copy.  Only
// for files held whole in memory (re-reads cannot fail), of at most
// STORED_MAX filtered bytes (the buffer's bound), and never for a file the
// analysis thread may take (file->ahead).
constexpr std::uint64_t STORED_MAX = std::uint64_t(8) << 20;
// Bytes of a stored block's data at most, and of its header.
constexpr std::uint32_t STORED_BLOCK_MAX = 65535;
constexpr std::uint32_t STORED_BLOCK_HEADER = 5;
enum stored_state : int { STORED_CAPTURING = 0, STORED_READY = 1, STORED_SERVING = 2, STORED_DROPPED = 3 };
struct stored {
  stored_state state;
  std::uint8_t *bytes;     // the chunk being made, from the heap
  std::size_t size;        // its bytes
  std::uint64_t image;     // filtered bytes the image holds
  std::uint64_t filled;    // of which put in place
  bool ends_last;          // the stream ended with the last chunk's data
  std::uint8_t header[2];  // the stream's zlib header, as fed
  std::uint32_t adler;     // its Adler-32, as stored and checked
  std::size_t served;      // bytes of the chunk served to libpng
  bool adler_unchecked;    // libpng's inflate is told not to sum its bytes
};

struct control {
  struct file file;  // first, so that a control pointer is a file pointer
  struct chunk chunk;
  struct IDAT idat;
  struct zlib zlib;
  struct ahead ahead;
  struct stored stored;
};

// ---------------------------------------------------------------------------
// Work bounds: what one input may make the program do, as a base and a
// share per input byte, so that no small file causes much work.
//
// The restoration of CRs lost in a text-mode transfer charges a step for
// each choice of CRs it tries and each byte it searches (a few for a CRC
// shift); past the file's steps it restores nothing.  A salvaged copy's
// fill rows (the rows not decoded) are compressed like every other row, so
// their bytes are bounded too; past the bound no copy is salvaged.  The
// salvage's search for a new start after damage inside the image data
// counts its decoder's steps; past them the rows left are filled.
constexpr std::uint64_t TEXT_WORK_BASE = std::uint64_t(1) << 25;
constexpr std::uint32_t TEXT_WORK_PER_BYTE = 32;
constexpr std::uint64_t FILL_BASE = std::uint64_t(1) << 26;
constexpr std::uint32_t FILL_PER_BYTE = 1024;
constexpr std::uint64_t SALVAGE_WORK_BASE = std::uint64_t(1) << 22;
constexpr std::uint32_t SALVAGE_WORK_PER_BYTE = 64;  // decoder steps per byte searched
// Bytes that search decodes again and holds until their place is known.
constexpr std::size_t SALVAGE_HELD_LIMIT = std::size_t(32) << 20;

// The largest image, in filtered bytes, that --salvage writes by default.
constexpr std::uint64_t SALVAGE_LIMIT = std::uint64_t(1) << 32;

// ---------------------------------------------------------------------------
// Counters.  Every counter operation returns the normalised digit count of
// its result; over a `counter`, it keeps the count.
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
// The count's value, or the largest 64-bit value when it does not fit.
inline std::uint64_t uarb_value(const counter *c) {
  if (c->ndigits > 4) return ~std::uint64_t(0);
  std::uint64_t v = 0;
  for (int i = c->ndigits; i-- > 0;) v = v << 16 | c->digits[i];
  return v;
}

// ---------------------------------------------------------------------------
// Scrubbing.
extern std::uint32_t clear_seed[2];
void make_random_bytes(std::uint32_t *seed, void *pv, std::size_t size);
// Fills `size` bytes with the generator's next bytes where CHUNKCURE_SCRUB
// is defined, and with zeros elsewhere.
void clear(void *pv, std::size_t size);
// Scrubs a whole record.
template <typename T>
inline void clear(T *record) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>,
                "records are plain structs");
  clear(static_cast<void *>(record), sizeof *record);
}

// ---------------------------------------------------------------------------
// Set-up and release.
void global_init(struct global *global);
std::uint32_t global_end(struct global *global);
// True when `name` (an output) is a file named as an input of the run.
bool names_an_input(struct global *global, const char *name);
// Makes the run's input set now (it is otherwise made at the first check).
void input_set_make(struct global *global);
void input_set_free(struct input_set *set);
void animation_init(struct animation *animation);

// The capture of one file's report for --json (capture.cpp).  While a file
// is read, its summary lines go into `lines` (report_stream hands it out),
// every message of every route, whatever its gate, is appended to `notes`
// as a record, and file_end copies the file's end; cli/json.cpp builds the
// object from it after the read has returned, outside the frames a stop
// jumps over.
//
// A note record: kind, gate and repair kind (u32: kind | gate << 8 |
// repair << 16), the chunk type (u32), the input offset (u64,
// NO_OFFSET for none), the length of the name it is about (u32, 0 for the
// file itself) and the name, the length of the text (u32) and the text;
// numbers in host order, as only this process reads them.  A repair that
// prints no message (NOTE_REPAIR_UNPRINTED) is no message of the file.
enum json_note_kind : std::uint8_t { NOTE_MESSAGE = 0, NOTE_REPAIR = 1, NOTE_REPAIR_UNPRINTED = 2 };
constexpr std::uint64_t NO_OFFSET = ~std::uint64_t(0);
struct json_capture {
  std::FILE *lines;
  char *lines_text;
  std::size_t lines_size;
  std::FILE *notes;
  char *notes_text;
  std::size_t notes_size;
  bool active;  // a file is being captured
  std::uint32_t status;
  bool read_complete;
  bool out_written;
  const char *out_problem;  // why the output was not written, or null
  int out_errno;
};
// Sets up the run's capture (global->json); false when memory ran out.
bool json_capture_init(struct global *global);
// Frees it (global_end calls this).
void json_capture_end(struct global *global);
// Starts capturing the next file: its lines and notes then go to the
// capture.
void json_capture_begin(struct global *global);
// Ends the capture of the file: both streams are closed, their bytes kept
// in lines_text and notes_text until json_capture_begin or _end; false when
// a stream failed (memory ran out) and the capture is not whole.
bool json_capture_close(struct global *global);
// The stream the summary lines go to while a file is captured, or null.
std::FILE *json_lines(const struct global *global);
// Records a message of the file being captured in this process, if any:
// its kind, its route's gate (message_gate), the chunk type (0 for none),
// the name it is about (null for the file itself) and its text after its
// names; a repair's also its repair kind (messages.h) and input offset.
void json_note(json_note_kind kind, int gate, std::uint32_t type, const char *about,
               const char *text, unsigned int repair = 0, std::uint64_t offset = NO_OFFSET);
// Records the file's end as file_end sees it.
void json_file_status(const struct global *global, std::uint32_t status, bool read_complete,
                      bool out_written, const char *out_problem, int out_errno);

// Chunk and IDAT records.
void chunk_init(struct chunk *chunk, struct file *file);
void chunk_end(struct chunk **chunk_var);
// Sets up a first block over `capacity` slots at `slots`.
void IDAT_list_init(struct IDAT_list *list, std::uint32_t *slots, unsigned int capacity);
// Bytes of the slots of `list`, or of `capacity` slots when it is null.
std::size_t IDAT_list_size(struct IDAT_list *list, unsigned int capacity);
struct IDAT_list *IDAT_list_extend(struct IDAT_list *tail);
void IDAT_init(struct IDAT *idat, struct file *file);
void IDAT_end(struct IDAT **idat_var);
// The cursor over the file's IDAT length list: the first length, the length
// at the cursor, and the step to the next length, which is false at the end
// of the list (the tail block's count).
IDAT_cursor IDAT_first(const struct IDAT *idat);
inline std::uint32_t &IDAT_at(IDAT_cursor at) { return at.block->lengths[at.index]; }
bool IDAT_next(const struct IDAT *idat, IDAT_cursor *at);

}  // namespace chunkcure

#endif
