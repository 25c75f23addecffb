// SPDX-License-Identifier: MIT
// Helpers shared by the tests: running the built programs, temporary folders,
// and PNG streams built byte by byte.
#ifndef TESTKIT_H
#define TESTKIT_H

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

typedef std::string bytes;  // binary data; may hold zero bytes

struct run_result {
  int status;  // exit status, or 128 + signal number when killed
  std::string out;
  std::string err;
};

// Runs `program` with `args`, feeding `input` on standard input (from a
// temporary file unless `stdin_path` names another source, or through a pipe
// when it is PIPE_STDIN).  Standard output goes to `stdout_path` when that is
// given, and is then not captured.  A program still running after
// RUN_TIMEOUT_SECONDS is killed (status 128 + SIGKILL).
constexpr const char *PIPE_STDIN = "|";
constexpr int RUN_TIMEOUT_SECONDS = 120;
// `env` holds NAME=value entries set in the child alone.
run_result run(const std::string &program, const std::vector<std::string> &args,
               const bytes &input = bytes(), const std::string &stdin_path = "",
               const std::string &stdout_path = "", const std::vector<std::string> &env = {});
// The entries that load the fault injection library `shim` into a child,
// with `variables` (NAME=value) and the sanitizers' check that their
// runtime comes first among the libraries turned off.
std::vector<std::string> fault_shim_env(const std::string &shim, const std::vector<std::string> &variables);

// A fresh folder under the system's temporary folder, removed by the destructor.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Writes `data` to the named file in the folder and returns its path.
  std::string write(const std::string &name, const bytes &data) const;

 private:
  std::string path_;
};

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
bool file_exists(const std::string &path);
// A tmpfs of `size` (as mount takes it, e.g. "64k") mounted on a new folder
// at `path` for the object's life; mounted() is false when that cannot be
// done (mounting needs root).
class tmpfs_mount {
 public:
  tmpfs_mount(const std::string &path, const char *size);
  ~tmpfs_mount();
  tmpfs_mount(const tmpfs_mount &) = delete;
  tmpfs_mount &operator=(const tmpfs_mount &) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_;
};

// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> folder_names(const std::string &path);

// --- PNG building -----------------------------------------------------------
bytes be32(std::uint32_t v);
std::uint32_t get_be32(const bytes &b, std::size_t at);
std::uint32_t crc(const bytes &type_and_data);
bytes signature();
// A chunk: length, type, data and the correct CRC (or `crc_value` when given).
bytes chunk(const std::string &type, const bytes &data);
bytes chunk_crc(const std::string &type, const bytes &data, std::uint32_t crc_value);
// A chunk whose length field says `length` whatever the data.
bytes chunk_len(const std::string &type, const bytes &data, std::uint32_t length);
bytes ihdr_data(std::uint32_t width, std::uint32_t height, int bit_depth,
                int color_type, int interlace = 0);
bytes ihdr(std::uint32_t width, std::uint32_t height, int bit_depth,
           int color_type, int interlace = 0);
bytes iend();
// zlib stream of `data` made with the given deflate settings.
bytes deflate(const bytes &data, int level = 9, int window_bits = 15,
              int strategy = 0, int mem_level = 8);
// zlib stream of `data` made with the preset dictionary `dict` (FDICT set,
// the dictionary's id after the header).
bytes deflate_with_dictionary(const bytes &data, const bytes &dict);
// The names of the .png files in `dir`, sorted; false when it cannot be
// read.
bool png_names(const std::string &dir, std::vector<std::string> *names);
// Filtered 8-bit greyscale rows (filter byte 0) of a width x height image.
bytes grey_rows(std::uint32_t width, std::uint32_t height, unsigned seed = 1);
// The IDAT stream cut into chunks of the given lengths (the rest in the last).
bytes idat_chunks(const bytes &stream, const std::vector<std::size_t> &lengths);
// A whole non-interlaced 8-bit greyscale PNG file with one IDAT chunk.
bytes grey_png(std::uint32_t width, std::uint32_t height, const bytes &extra_before_idat = bytes());

// Rows of 8-bit greyscale pixels in which every row repeats the row `period`
// rows above it: the stream's matches reach back period * (width + 1) bytes.
bytes repeating_rows(std::uint32_t width, std::uint32_t height, std::uint32_t period);
// A zlib stream whose header states `stored_bits` as its window (CINFO) with
// the check bits made right again, or left as they were when `fix_check` is
// false.
bytes restate_window(const bytes &stream, int stored_bits, bool fix_check = true);

// One chunk of a parsed PNG stream.
struct parsed_chunk {
  std::string type;
  bytes data;
  bool crc_ok;
};
// The chunks after the signature; stops at the end of the data or after IEND.
std::vector<parsed_chunk> parse_chunks(const bytes &png);
// The lengths of the chunks of one type, in order.
std::vector<std::size_t> chunk_lengths(const bytes &png, const std::string &type);

// The sample files under examples/: one good file and one for each kind of
// damage the programs repair, made from the same image.
struct example {
  std::string name;
  bytes data;
  int status;  // chunkcure's exit status for it
};
std::vector<example> example_files();
// The fuzzers' seeds: the sample files and a few more layouts (interlaced
// colour, palette, every compressed text chunk, many and empty IDAT chunks,
// an animation).
std::vector<example> seed_files();
// The benchmark's pair of files: 400 pixels wide, noisy greyscale in IDAT
// chunks of 8192 bytes; "large.png" has 50 times the rows of "small.png".
std::vector<example> bench_files();
// The salvage measurement's images: 640 x 480, every layout (grey, RGB,
// RGBA, palette; 4, 8 and 16 bits), each plain and interlaced.
std::vector<example> salvage_files();

// Decodes a PNG with libpng; returns false when libpng refuses it.  The rows
// are returned as 8-bit RGBA so that files of different layout compare.
bool decode_png(const bytes &png, std::vector<unsigned char> *rgba,
                std::uint32_t *width = nullptr, std::uint32_t *height = nullptr);

// An image as stored: the header fields, the palette (RGB triples), the tRNS
// data as stored (palette alphas, or 16-bit samples), and the unfiltered
// rows; for an interlaced image the rows of its seven passes in order
// (passes without pixels have none).
struct stored_image {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 8, color_type = 0, interlace = 0;
  bytes palette, trns;
  std::vector<bytes> rows;
};
// The bytes of one stored row of `pixels` pixels.
std::size_t stored_row_bytes(const stored_image &image, std::uint32_t pixels);
// The pixel counts of the stored rows, in order.
std::vector<std::uint32_t> stored_row_widths(const stored_image &image);
// The columns and rows of Adam7 pass 0 to 6, by libpng's macros.
std::uint32_t pass_columns(std::uint32_t width, unsigned int pass);
std::uint32_t pass_rows(std::uint32_t height, unsigned int pass);
// Encodes the image with libpng, the IDAT stream in chunks of `idat_size`
// bytes, with `ancillary` chunks written after IHDR (and after PLTE when
// `after_plte`).  Empty when libpng refuses it.
bytes encode_png(const stored_image &image, std::size_t idat_size, const bytes &ancillary = bytes(),
                 bool after_plte = true);
// Reads the stored rows of a PNG with libpng (no transforms), and then the
// chunks up to IEND; false when libpng refuses the file.
bool read_stored(const bytes &png, stored_image *image);

// The damage of a text-mode transfer: every LF made CR LF, or every CR LF
// made LF.
bytes lf_to_crlf(const bytes &png);
bytes crlf_to_lf(const bytes &png);

// Splits text into lines (without their newlines).
std::vector<std::string> lines(const std::string &text);
// The blank-separated fields of a line.
std::vector<std::string> fields(const std::string &line);

}  // namespace testkit

#endif
