// SPDX-License-Identifier: MIT
#include "testkit.h"

#include <dirent.h>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <chrono>

#include <png.h>
#include <zlib.h>

namespace testkit {

namespace {

// Runs the program under test as a child process, and makes, damages, splits and decodes PNG files
// held in memory as byte strings. Small builders (be32, crc, chunk, deflate) are joined into whole
// files by the functions that return lists of examples, while encode_png, read_stored and
// decode_png go through libpng. System and zlib failures on the building side are thrown as
// exceptions; the libpng functions instead jump back to their own setjmp and return false or an
// empty string. The generated pixels come from fixed seeds, so repeated calls make the same rows.
void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// Options already in ASAN_OPTIONS are kept in front, joined by a colon: "a=1" becomes
// "a=1:verify_asan_link_order=0". The added option is needed because AddressSanitizer otherwise
// refuses to start when a preloaded library comes before its runtime.
std::vector<std::string> fault_shim_env(const std::string &shim, const std::vector<std::string> &variables) {
  const char *asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env = variables;
  env.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0");
  env.push_back("LD_PRELOAD=" + shim);
  return env;
}

// The child gets its standard input from a file or a pipe, and the parent collects both output
// streams until they close or the time is up. In the result, 126 can mean that a redirection file
// did not open and 127 that execv failed; death by a signal gives 128 plus its number.
run_result run(const std::string &program, const std::vector<std::string> &args,
               const bytes &input, const std::string &stdin_path,
               const std::string &stdout_path, const std::vector<std::string> &env) {
  temp_dir tmp;
  std::string in_path = stdin_path;
  const bool piped = stdin_path == PIPE_STDIN;
  if (in_path.empty()) in_path = tmp.write("stdin", input);

  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) fail("pipe");
  if (piped && pipe(in_pipe) != 0) fail("pipe");

  // These pointers borrow the strings of `program` and `args`, which outlive the fork and the
  // execv. execv finds the end of the list by the null pointer.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // The child must also close its copy of the write end; while it held one, its own standard
    // input would never reach end of file.
    if (piped) {
      dup2(in_pipe[0], 0);
      close(in_pipe[0]);
      close(in_pipe[1]);
    } else {
      int in = open(in_path.c_str(), O_RDONLY);
      if (in < 0) _exit(126);
      dup2(in, 0);
      close(in);
    }
    if (!stdout_path.empty()) {
      int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0) _exit(126);
      dup2(out, 1);
      close(out);
    } else {
      dup2(out_pipe[1], 1);
    }
    // Once descriptors 1 and 2 are in place the originals are closed. When output goes to
    // stdout_path, nothing holds the output pipe's write end any more, so the parent sees its end
    // at once and r.out stays empty.
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // putenv keeps the pointer it is given and makes no copy; the strings in `env` stay alive
    // until execv replaces the process.
    for (const std::string &v : env) putenv(const_cast<char *>(v.c_str()));
    execv(program.c_str(), argv.data());
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise write the parent's pending output twice.
    _exit(127);
  }
  // The parent gives up its write ends, or the reads below would never see end of file after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::thread writer;
  if (piped) {
    close(in_pipe[0]);
    int fd = in_pipe[1];
    // With the signal ignored, writing to a pipe nobody reads returns -1 and ends the writer's
    // loop, where the default action would kill the test process.
    std::signal(SIGPIPE, SIG_IGN);  // the program may stop reading early
    // Writing has its own thread because a large input fills the pipe: the parent would block in
    // write while the child blocks on output that nobody reads. The lambda holds `input` by
    // reference, so the thread is joined before run returns.
    writer = std::thread([fd, &input] {
      std::size_t at = 0;
      while (at < input.size()) {
        ssize_t n = write(fd, input.data() + at, input.size() - at);
        if (n <= 0) break;
        at += std::size_t(n);
      }
      // This close is what gives the child end of file on its standard input.
      close(fd);
    });
  }

  run_result r;
  // The deadline is a fixed point in time and the wait is worked out anew on each pass, so a
  // program that keeps writing small pieces does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(RUN_TIMEOUT_SECONDS);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    int ready = poll(fds, 2, left > 0 ? left : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    // A child ended here is reported as 128 + 9 = 137. Its death also breaks the input pipe, which
    // lets a blocked writer thread finish.
    if (ready == 0) {  // hung: kill it and collect what it wrote
      kill(pid, SIGKILL);
      for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0) close(fds[i].fd);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished stream can keep its slot as -1. The test is
      // for any event and not just POLLIN, because a closed pipe may report only POLLHUP and must
      // still be read to find its end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated; the child has to be reaped here both to
  // learn its status and to leave no zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (writer.joinable()) writer.join();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, hence the
// writable, NUL-terminated copy of the template.
temp_dir::temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cc-test-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) fail("mkdtemp");
  path_ = name.data();
}

temp_dir::~temp_dir() {
  // The overload with an error code reports a failed removal there and does not throw, as an
  // exception must not leave a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string &name, const bytes &data) const {
  std::string p = file(name);
  write_file(p, data);
  return p;
}

bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  // Inserting an empty file's buffer only sets the failure bit of `ss`, so an empty file reads as
  // an empty string and not as an error.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const bytes &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(data.data(), std::streamsize(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

tmpfs_mount::tmpfs_mount(const std::string &path, const char *size) : path_(path) {
  const std::string options = std::string("size=") + size;
  // The steps run in this order and stop at the first failure: a path that already exists, a user
  // other than root or a refused mount all leave mounted_ false. The folder may then exist without
  // being a mount, and the destructor unmounts only when mounted_ is true.
  mounted_ = mkdir(path.c_str(), 0755) == 0 && geteuid() == 0 &&
             mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

tmpfs_mount::~tmpfs_mount() {
  if (mounted_) umount(path_.c_str());
}

// A folder that cannot be opened gives the same empty list as an empty one. Sorting makes results
// comparable, since readdir promises no order.
std::vector<std::string> folder_names(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent *e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool file_exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is missing still counts as
  // existing.
  return lstat(path.c_str(), &st) == 0;
}

bytes be32(std::uint32_t v) {
  bytes b(4, '\0');
  // The highest byte comes first: for 0x01020304 the shifts 24, 16, 8 and 0 give 01 02 03 04.
  for (int i = 0; i < 4; ++i) b[std::size_t(i)] = char((v >> (24 - 8 * i)) & 0xff);
  return b;
}

std::uint32_t get_be32(const bytes &b, std::size_t at) {
  std::uint32_t v = 0;
  // at() throws when fewer than four bytes remain. The cast to unsigned char keeps a byte such as
  // 0xff from being sign-extended over the bytes already gathered.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// PNG's check covers the chunk type and its data but not the length field, so callers pass those
// two joined.
std::uint32_t crc(const bytes &type_and_data) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, reinterpret_cast<const Bytef *>(type_and_data.data()), uInt(type_and_data.size()));
  return std::uint32_t(c);
}

bytes signature() { return bytes("\x89PNG\r\n\x1a\n", 8); }

// The length is true but the check value is the caller's, which lets a test store a wrong one.
// chunk passes the right value through here.
bytes chunk_crc(const std::string &type, const bytes &data, std::uint32_t crc_value) {
  return be32(std::uint32_t(data.size())) + type + data + be32(crc_value);
}

bytes chunk(const std::string &type, const bytes &data) {
  return chunk_crc(type, data, crc(type + data));
}

// The reverse of chunk_crc: the stated length is the caller's, while the check value still matches
// the real type and data.
bytes chunk_len(const std::string &type, const bytes &data, std::uint32_t length) {
  return be32(length) + type + data + be32(crc(type + data));
}

// Gives the 13 data bytes of IHDR: two four-byte sizes, then five single bytes. The two zeros are
// the compression and filter methods, for which PNG defines only 0.
bytes ihdr_data(std::uint32_t width, std::uint32_t height, int bit_depth,
                int color_type, int interlace) {
  return be32(width) + be32(height) + char(bit_depth) + char(color_type) +
         char(0) + char(0) + char(interlace);
}

bytes ihdr(std::uint32_t width, std::uint32_t height, int bit_depth,
           int color_type, int interlace) {
  return chunk("IHDR", ihdr_data(width, height, bit_depth, color_type, interlace));
}

bytes iend() { return chunk("IEND", bytes()); }

namespace {

// Deflates `data` whole with a stream set up by the caller, and ends it.
bytes deflate_all(z_stream *z, const bytes &data) {
  // deflateBound is an upper limit for the whole output, so a single call with Z_FINISH is enough
  // and any result but Z_STREAM_END is an error. The stream is ended before that test so that its
  // memory is freed on the throwing path too.
  bytes out(deflateBound(z, uLong(data.size())) + 64, '\0');
  z->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z->avail_in = uInt(data.size());
  z->next_out = reinterpret_cast<Bytef *>(out.data());
  z->avail_out = uInt(out.size());
  int rc = ::deflate(z, Z_FINISH);
  out.resize(z->total_out);
  deflateEnd(z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

bytes deflate(const bytes &data, int level, int window_bits, int strategy, int mem_level) {
  z_stream z;
  // Zeroed allocator fields make zlib use its own default allocation functions.
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2");
  return deflate_all(&z, data);
}

bytes deflate_with_dictionary(const bytes &data, const bytes &dict) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit(&z, 6) != Z_OK) throw std::runtime_error("deflateInit");
  // The dictionary has to be set after the stream is initialised and before any data is
  // compressed. zlib then marks the stream header as needing a dictionary, and a reader must
  // supply the same one.
  if (deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(dict.data()), uInt(dict.size())) != Z_OK) {
    deflateEnd(&z);
    throw std::runtime_error("deflateSetDictionary");
  }
  return deflate_all(&z, data);
}

// Unlike folder_names, this tells an unreadable folder (false, *names untouched) from one without
// images (true, *names empty). The suffix test is case-sensitive.
bool png_names(const std::string &dir, std::vector<std::string> *names) {
  DIR *dp = opendir(dir.c_str());
  if (dp == nullptr) return false;
  names->clear();
  while (dirent *de = readdir(dp)) {
    std::string n = de->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".png") names->push_back(n);
  }
  closedir(dp);
  std::sort(names->begin(), names->end());
  return true;
}

// Each row is a filter byte of 0 followed by `width` samples, so the result holds height * (width
// + 1) bytes. A sample is a gradient plus noise from 0 to 3: at x = 2, y = 1 it lies between 17
// and 20. The generator relies on unsigned arithmetic wrapping.
bytes grey_rows(std::uint32_t width, std::uint32_t height, unsigned seed) {
  bytes rows;
  std::uint32_t s = seed * 2654435761u + 12345u;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows += '\0';
    for (std::uint32_t x = 0; x < width; ++x) {
      s = s * 1103515245u + 12345u;
      rows += char((x * 7 + y * 3 + ((s >> 16) & 3)) & 0xff);
    }
  }
  return rows;
}

bytes idat_chunks(const bytes &stream, const std::vector<std::size_t> &lengths) {
  bytes out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // The last entry's value is ignored and its chunk takes whatever remains, so {50, 0} on a
    // 120-byte stream gives chunks of 50 and 70 bytes. The earlier lengths must not add up to more
    // than the stream, or substr throws.
    std::size_t n = (i + 1 == lengths.size()) ? stream.size() - at : lengths[i];
    out += chunk("IDAT", stream.substr(at, n));
    at += n;
  }
  return out;
}

bytes grey_png(std::uint32_t width, std::uint32_t height, const bytes &extra_before_idat) {
  return signature() + ihdr(width, height, 8, 0) + extra_before_idat +
         chunk("IDAT", deflate(grey_rows(width, height))) + iend();
}

// Makes `period` rows of noise and repeats them, so equal rows lie period * (width + 1) bytes
// apart in the result.
bytes repeating_rows(std::uint32_t width, std::uint32_t height, std::uint32_t period) {
  bytes base = grey_rows(width, period, 7);
  std::uint32_t s = 99;
  for (char &c : base) {
    s = s * 1103515245u + 12345u;
    // Zero bytes are left alone because the first byte of each row is its filter type, which has
    // to stay 0; samples that happen to be zero are kept as well.
    if (c != '\0') c = char((s >> 16) & 0xff);
  }
  bytes rows;
  for (std::uint32_t y = 0; y < height; ++y)
    rows += base.substr(std::size_t(y % period) * (width + 1), width + 1);
  return rows;
}

// Rewrites only the two-byte zlib header; the compressed data, with its match distances, stays as
// it was. The window size is stored as its exponent less 8 in the high four bits, so stored_bits =
// 9 turns 0x78 into 0x18.
bytes restate_window(const bytes &stream, int stored_bits, bool fix_check) {
  bytes out = stream;
  unsigned cmf = (unsigned(stored_bits - 8) << 4) | (static_cast<unsigned char>(out[0]) & 0x0f);
  out[0] = char(cmf);
  if (fix_check) {
    unsigned flg = static_cast<unsigned char>(out[1]) & 0xe0;
    // The two header bytes read as one big-endian number must be a multiple of 31. After 0x78 0xda
    // is restated for 9 bits, 0x18c0 = 6336 leaves 12, so 19 is added and the second byte becomes
    // 0xd3. A remainder of 0 adds 31, which still fits the low five bits.
    flg += 31 - (cmf * 256 + flg) % 31;
    out[1] = char(flg);
  }
  return out;
}

std::vector<parsed_chunk> parse_chunks(const bytes &png) {
  std::vector<parsed_chunk> out;
  // Reading starts after the eight signature bytes, whose content is not checked here.
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    std::uint32_t length = get_be32(png, at);
    // A chunk whose stated length runs past the end is left out together with all that follows. A
    // wrong check value does not end the walk; it is only noted in crc_ok.
    if (at + 12 + length > png.size()) break;
    parsed_chunk c;
    c.type = png.substr(at + 4, 4);
    c.data = png.substr(at + 8, length);
    c.crc_ok = crc(c.type + c.data) == get_be32(png, at + 8 + length);
    out.push_back(c);
    at += 12 + length;
    if (c.type == "IEND") break;
  }
  return out;
}

std::vector<std::size_t> chunk_lengths(const bytes &png, const std::string &type) {
  std::vector<std::size_t> out;
  for (const parsed_chunk &c : parse_chunks(png))
    if (c.type == type) out.push_back(c.data.size());
  return out;
}

std::vector<example> example_files() {
  // 48x48 greyscale whose rows repeat 12 rows apart: the stream reaches back
  // 12 * 49 = 588 bytes, more than a 512-byte window holds.
  const std::uint32_t w = 48, h = 48;
  const bytes rows = repeating_rows(w, h, 12);
  const bytes stream = deflate(rows, 9);
  const bytes head = signature() + ihdr(w, h, 8, 0);
  // Keyword, NUL, text: the text itself holds no NUL.
  const bytes text("Comment\0A sample image made for chunkcure", 41);
  const bytes ztxt = bytes("Title\0\0", 7) + deflate("Repeating rows, repeating rows, repeating rows");
  const bytes itxt = bytes("Author\0\0\0en\0Author\0", 20) + "The chunkcure developers";
  const bytes idat = idat_chunks(stream, {stream.size() / 2, 0});

  bytes bad_check = stream;
  // Flipping the lowest bit moves the header away from a multiple of 31, so only the header check
  // fails and the compressed data is unchanged.
  bad_check[1] = char(bad_check[1] ^ 1);

  // bad-length.png states 3 bytes too many and itxt-length.png 3 too few, so a reader that trusts
  // the field looks for the check value in the wrong place. too-far-back.png claims a 512-byte
  // window for matches that reach back 588 bytes.
  return {
      {"good.png", head + chunk("tEXt", text) + chunk("zTXt", ztxt) + idat + iend(), 0},
      {"bad-crc.png", head + chunk_crc("tEXt", text, crc(bytes("tEXt") + text) ^ 0x55) + idat + iend(),
       0x02},
      {"bad-length.png", head + chunk_len("tEXt", text, std::uint32_t(text.size()) + 3) + idat + iend(),
       0x04},
      {"too-far-back.png", head + chunk("tEXt", text) + idat_chunks(restate_window(stream, 9), {100, 0}) +
                               iend(),
       0x01},
      {"bad-zlib-check.png", head + chunk("IDAT", bad_check) + iend(), 0x01},
      {"itxt-length.png", head + chunk_len("iTXt", itxt, std::uint32_t(itxt.size()) - 3) + idat + iend(),
       0x04},
  };
}

std::vector<example> seed_files() {
  std::vector<example> seeds = example_files();
  const bytes text = deflate("text that repeats, text that repeats, text that repeats");

  // Interlaced truecolour: three bytes per pixel, every pass present.
  bytes rgb;
  for (std::uint32_t y = 0; y < 9; ++y) {
    rgb += '\0';
    for (std::uint32_t x = 0; x < 9 * 3; ++x) rgb += char((x * 11 + y * 29) & 0xff);
  }
  bytes passes;  // Adam7 sub-images of a 9x9 image, 3 bytes per pixel
  static const int cs[7] = {0, 4, 0, 2, 0, 1, 0}, cstep[7] = {8, 8, 4, 4, 2, 2, 1};
  static const int rs[7] = {0, 0, 4, 0, 2, 0, 1}, rstep[7] = {8, 8, 8, 4, 4, 2, 2};
  for (int p = 0; p < 7; ++p) {
    // Collects the pixels of one pass, each row behind its own filter byte. A row of `rgb` is 1 +
    // 9 * 3 = 28 bytes, so the pixel at x = 4, y = 8 starts at 8 * 28 + 1 + 12 = 237.
    for (int y = rs[p]; y < 9; y += rstep[p]) {
      bytes row;
      for (int x = cs[p]; x < 9; x += cstep[p]) row += rgb.substr(std::size_t(y) * 28 + 1 + std::size_t(x) * 3, 3);
      if (!row.empty()) passes += '\0' + row;
    }
  }
  seeds.push_back({"interlaced-rgb.png",
                   signature() + ihdr(9, 9, 8, 2, 1) + chunk("IDAT", deflate(passes)) + iend(), 0});

  // Palette image with tRNS, and every kind of compressed text.
  const bytes pal_rows = grey_rows(8, 8, 3);
  bytes indices;
  // Keeping the low two bits limits each index to the four palette entries; the filter bytes are 0
  // and stay 0.
  for (char c : pal_rows) indices += char(static_cast<unsigned char>(c) & 3);
  seeds.push_back({"palette-text.png",
                   signature() + ihdr(8, 8, 8, 3) + chunk("PLTE", bytes("\0\0\0\x40\x40\x40\x80\x80\x80\xff\xff\xff", 12)) +
                       chunk("tRNS", bytes("\0\x80", 2)) + chunk("zTXt", bytes("Title\0\0", 7) + text) +
                       chunk("iTXt", bytes("Author\0\x01\0en\0Auteur\0", 19) + text) +
                       chunk("iCCP", bytes("icc\0\0", 5) + deflate(bytes(128, 'p'))) +
                       chunk("IDAT", deflate(indices)) + iend(),
                   0});

  // Many IDAT chunks, some of them empty.
  const bytes stream = deflate(grey_rows(16, 16));
  std::vector<std::size_t> lengths;
  // Entries 0, 4, 8, 12 and 16 are empty, so the image data begins with an empty chunk. The last
  // of the 20 takes the rest of the stream.
  for (std::size_t i = 0; i < 20; ++i) lengths.push_back(i % 4 == 0 ? 0 : stream.size() / 20);
  seeds.push_back({"many-idat.png", signature() + ihdr(16, 16, 8, 0) + idat_chunks(stream, lengths) + iend(), 0});

  // Text after the image data, as some writers put it.
  seeds.push_back({"text-after.png",
                   signature() + ihdr(16, 16, 8, 0) + chunk("IDAT", stream) +
                       chunk("tEXt", bytes("Comment\0written after the image", 31)) +
                       chunk("zTXt", bytes("Title\0\0", 7) + text) + iend(),
                   0});

  // An animation: the default image is the first of three frames; the
  // second frame's stream is cut into two fdAT chunks.
  {
    // Control and data chunks of an animation share one run of sequence numbers, here 0 to 5 in
    // file order. The last six bytes set a delay of 1/10 second and leave the disposal and blend
    // modes at 0.
    auto fctl = [](std::uint32_t seq, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
      return chunk("fcTL", be32(seq) + be32(w) + be32(h) + be32(x) + be32(y) + bytes("\0\x01\0\x0a\0\0", 6));
    };
    const bytes second = deflate(grey_rows(6, 5, 5)), third = deflate(grey_rows(12, 10, 6));
    seeds.push_back({"animated.png",
                     signature() + ihdr(12, 10, 8, 0) + chunk("acTL", be32(3) + be32(0)) + fctl(0, 12, 10, 0, 0) +
                         chunk("IDAT", deflate(grey_rows(12, 10, 4))) + fctl(1, 6, 5, 3, 2) +
                         chunk("fdAT", be32(2) + second.substr(0, 20)) + chunk("fdAT", be32(3) + second.substr(20)) +
                         fctl(4, 12, 10, 0, 0) + chunk("fdAT", be32(5) + third) + iend(),
                     0});
  }

  // The damage the exact repairs undo, each made to the good sample file:
  // a length whose shifted read finds a plausible header, a lost end, a
  // flipped bit in the image data, both text-mode transfers, and a repeated
  // IDAT chunk.
  const bytes good = seeds[0].data;
  bytes shifted = good;
  // Offset 33 is the length field of the chunk after IHDR: 8 signature bytes plus the 25 bytes of
  // the IHDR chunk. The text chunk's 41 becomes 44.
  shifted.replace(33, 4, be32(get_be32(good, 33) + 3));
  seeds.push_back({"damage-length.png", shifted, 0x04});
  // The last 12 bytes are the whole IEND chunk, which has no data.
  seeds.push_back({"damage-end.png", good.substr(0, good.size() - 12), 0x08});
  bytes flipped = good;
  // The name follows the four-byte length, so `idat` is the chunk's start and its data begins 8
  // bytes later. The stored check value is not updated, so it no longer matches.
  const std::size_t idat = good.find("IDAT") - 4;
  flipped[idat + 8 + 40] = char(flipped[idat + 8 + 40] ^ 0x10);
  seeds.push_back({"damage-bit.png", flipped, 0x02});
  const std::vector<std::size_t> three = {stream.size() / 3, stream.size() / 3, stream.size()};
  const bytes idats = idat_chunks(stream, three);
  // Equal to the first chunk that idat_chunks makes, so that chunk stands twice in
  // damage-repeat.png, each copy with a valid check value.
  const bytes first = chunk("IDAT", stream.substr(0, three[0]));
  seeds.push_back({"damage-lf-to-crlf.png", lf_to_crlf(good), 0x04});
  seeds.push_back({"damage-crlf-to-lf.png", crlf_to_lf(good), 0x04});
  seeds.push_back({"damage-repeat.png",
                   signature() + ihdr(16, 16, 8, 0) + first + idats + iend(), 0});

  // Files to salvage: an interlaced palette image with tRNS cut in its
  // image data, and 16-bit RGBA without its third IDAT chunk.
  stored_image palette_image;
  palette_image.width = 13;
  palette_image.height = 11;
  palette_image.bit_depth = 4;
  palette_image.color_type = 3;
  palette_image.interlace = 1;
  palette_image.palette = bytes(3 * 6, '\x40');
  palette_image.trns = bytes("\xff\x80\0", 3);
  // With 4-bit samples the filler 0x25 holds the indices 2 and 5, both within the six palette
  // entries.
  for (std::uint32_t pixels : stored_row_widths(palette_image))
    palette_image.rows.push_back(bytes(stored_row_bytes(palette_image, pixels), '\x25'));
  const bytes palette_png = encode_png(palette_image, 16);
  seeds.push_back({"cut-interlaced-palette.png", palette_png.substr(0, palette_png.size() * 2 / 3), 0x1c});
  stored_image rgba;
  rgba.width = 9;
  rgba.height = 9;
  rgba.bit_depth = 16;
  rgba.color_type = 6;
  // A row is 9 pixels of 4 channels and 2 bytes, 72 bytes. substr(1) drops the filter byte,
  // because libpng writes its own.
  for (std::uint32_t y = 0; y < 9; ++y) rgba.rows.push_back(grey_rows(72, 1, y + 1).substr(1));
  const bytes rgba_png = encode_png(rgba, 64);
  std::vector<parsed_chunk> parts = parse_chunks(rgba_png);
  bytes dropped = signature();
  int idat_seen = 0;
  // The counter moves only on IDAT chunks, since || stops at the first true operand; just the
  // third IDAT is left out.
  for (const parsed_chunk &c : parts)
    if (c.type != "IDAT" || ++idat_seen != 3) dropped += chunk(c.type, c.data);
  seeds.push_back({"dropped-idat.png", dropped, 0x11});
  return seeds;
}

std::vector<example> salvage_files() {
  struct layout {
    const char *name;
    int bit_depth, color_type;
  };
  const layout layouts[] = {
      {"grey8", 8, 0},  {"grey16", 16, 0}, {"rgb8", 8, 2},      {"rgba8", 8, 6},
      {"rgba16", 16, 6}, {"palette8-trns", 8, 3}, {"palette4", 4, 3},
  };
  std::vector<example> files;
  // Seven layouts, each plain and interlaced, give 14 files.
  for (const layout &l : layouts) {
    for (int interlace = 0; interlace < 2; ++interlace) {
      stored_image image;
      image.width = 640;
      image.height = 480;
      image.bit_depth = l.bit_depth;
      image.color_type = l.color_type;
      image.interlace = interlace;
      if (l.color_type == 3) {
        // The palette is as long as the sample depth allows, so whatever value the rows hold is a
        // valid index.
        for (int i = 0; i < (l.bit_depth == 4 ? 16 : 256); ++i)
          image.palette += {char(i), char(255 - i), char(i * 7)};
        if (l.bit_depth == 8) image.trns = bytes("\0\x40\x80\xc0", 4);
      }
      // Smooth gradients with a little noise, as in a photograph.
      std::uint32_t seed = 7;
      for (std::uint32_t pixels : stored_row_widths(image)) {
        bytes row(stored_row_bytes(image, pixels), '\0');
        for (std::size_t i = 0; i < row.size(); ++i) {
          seed = seed * 1103515245u + 12345u;
          // rows.size() is the number of rows already stored, so it serves as the vertical
          // position. Byte 70 of row 30 is 10 + 10 plus noise from 0 to 7.
          row[i] = char((i / 7 + image.rows.size() / 3 + ((seed >> 16) & 7)) & 0xff);
        }
        image.rows.push_back(row);
      }
      files.push_back({std::string(l.name) + (interlace ? "-interlaced" : "") + ".png",
                       encode_png(image, 8192), 0});
    }
  }
  return files;
}

std::vector<example> bench_files() {
  std::vector<example> files;
  // The samples are pseudo-random and hardly compress, so the stream stays about as large as the
  // raw rows.
  for (std::uint32_t rows : {100u, 5000u}) {
    bytes raw;
    std::uint32_t s = rows;
    for (std::uint32_t y = 0; y < rows; ++y) {
      raw += '\0';
      for (int x = 0; x < 400; ++x) {
        s = s * 1103515245u + 12345u;
        raw += char((s >> 16) & 0xff);
      }
    }
    const bytes stream = deflate(raw, 1);
    // One entry more than the full 8192-byte pieces: a 20000-byte stream gets three, and the last
    // chunk takes the remaining 3616 bytes.
    std::vector<std::size_t> lengths(stream.size() / 8192 + 1, 8192);
    files.push_back({rows == 100 ? "small.png" : "large.png",
                     signature() + ihdr(400, rows, 8, 0) + idat_chunks(stream, lengths) + iend(), 0});

    // The same pixels interlaced, stored as the rows of the seven passes.
    stored_image image;
    image.width = 400;
    image.height = rows;
    image.interlace = 1;
    for (unsigned int pass = 0; pass < 7; ++pass) {
      std::uint32_t cols = pass_columns(400, pass);
      for (std::uint32_t y = PNG_PASS_START_ROW(pass); y < rows; y += 1u << PNG_PASS_ROW_SHIFT(pass)) {
        bytes row;
        // Column x of a pass is image column start + (x << shift): in the second pass, x = 1 is
        // column 4 + 8 = 12. The 401 and the added 1 step over the filter bytes of `raw`, which
        // encode_png must not be given.
        for (std::uint32_t x = 0; x < cols; ++x)
          row += raw[std::size_t(y) * 401 + 1 + PNG_PASS_START_COL(pass) + (x << PNG_PASS_COL_SHIFT(pass))];
        image.rows.push_back(row);
      }
    }
    files.push_back({rows == 100 ? "small-interlaced.png" : "large-interlaced.png",
                     encode_png(image, 8192), 0});
  }
  return files;
}

namespace {

struct mem_reader {
  const bytes *data;
  std::size_t at;
};

void mem_read(png_structp png, png_bytep out, png_size_t n) {
  mem_reader *r = static_cast<mem_reader *>(png_get_io_ptr(png));
  // png_error does not return; it jumps to the setjmp of the calling function. A file that ends
  // too soon therefore makes decode_png or read_stored return false.
  if (r->at + n > r->data->size()) png_error(png, "end of data");
  std::memcpy(out, r->data->data() + r->at, n);
  r->at += n;
}

// Takes the place of libpng's default handler, which would print warnings to standard error and
// mix them into the tests' output.
void quiet_warning(png_structp, png_const_charp) {}

}  // namespace

// Whatever the stored format, the result is 8-bit RGBA, four bytes per pixel without filter bytes.
// The outputs are written only after the whole file has been read, so a failure leaves them
// untouched.
bool decode_png(const bytes &png, std::vector<unsigned char> *rgba,
                std::uint32_t *width, std::uint32_t *height) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
  if (p == nullptr) return false;
  png_infop info = png_create_info_struct(p);
  mem_reader reader{&png, 0};
  // Nothing with a destructor lives between here and the png_error jumps.
  std::vector<png_bytep> *rows_holder = new std::vector<png_bytep>();
  // Reached a second time when libpng reports an error. rows_holder itself is not reassigned after
  // setjmp, so its value is still defined here and the rows made so far can be freed.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    for (png_bytep r : *rows_holder) delete[] r;
    delete rows_holder;
    return false;
  }
  png_set_read_fn(p, &reader, mem_read);
  png_read_info(p, info);
  // Palette, low-depth grey and tRNS are expanded first, 16-bit samples are cut to 8, grey becomes
  // RGB, and opaque alpha is added where the image has none.
  png_set_expand(p);
  png_set_strip_16(p);
  png_set_gray_to_rgb(p);
  png_set_add_alpha(p, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(p);
  // The row size below is right only after this call, which applies the requested conversions to
  // `info`.
  png_read_update_info(p, info);
  png_uint_32 w = png_get_image_width(p, info), h = png_get_image_height(p, info);
  std::size_t rb = png_get_rowbytes(p, info);
  for (png_uint_32 y = 0; y < h; ++y) rows_holder->push_back(new png_byte[rb]);
  png_read_image(p, rows_holder->data());
  png_read_end(p, nullptr);
  rgba->clear();
  for (png_bytep r : *rows_holder) {
    rgba->insert(rgba->end(), r, r + rb);
    delete[] r;
  }
  delete rows_holder;
  png_destroy_read_struct(&p, &info, nullptr);
  if (width) *width = w;
  if (height) *height = h;
  return true;
}

// The table is indexed by PNG colour type; the zeros at 1 and 5 fill types that do not exist. Bits
// are rounded up to whole bytes: 13 palette pixels of 4 bits are 52 bits, 7 bytes.
std::size_t stored_row_bytes(const stored_image &image, std::uint32_t pixels) {
  static const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  std::size_t bits = std::size_t(pixels) * std::size_t(channels[image.color_type] * image.bit_depth);
  return (bits + 7) / 8;
}

// libpng's macros mix int constants with the unsigned width.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
std::uint32_t pass_columns(std::uint32_t width, unsigned int pass) { return PNG_PASS_COLS(width, pass); }
// For a height of 11 the second pass has rows 0 and 8, so 2, and the third has only row 4, so 1.
std::uint32_t pass_rows(std::uint32_t height, unsigned int pass) { return PNG_PASS_ROWS(height, pass); }
#pragma GCC diagnostic pop

// Gives one entry per stored row, in file order, which is also the order of stored_image's rows.
// An interlaced 9x9 image starts 2, 2, 1, 1, 3.
std::vector<std::uint32_t> stored_row_widths(const stored_image &image) {
  std::vector<std::uint32_t> widths;
  if (image.interlace == 0) return std::vector<std::uint32_t>(image.height, image.width);
  for (unsigned int pass = 0; pass < 7; ++pass) {
    std::uint32_t cols = pass_columns(image.width, pass), rows = pass_rows(image.height, pass);
    // PNG stores nothing for a pass without columns, not even filter bytes.
    if (cols == 0) continue;
    for (std::uint32_t y = 0; y < rows; ++y) widths.push_back(cols);
  }
  return widths;
}

namespace {

void mem_write(png_structp png, png_bytep data, png_size_t n) {
  static_cast<bytes *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), n);
}

// Nothing is held back by mem_write, so there is nothing to flush. Without this function libpng
// would use its default, which treats the output pointer as a FILE.
void mem_flush(png_structp) {}

}  // namespace

// The rows must be as stored_row_widths describes them: interlace handling is not switched on, so
// libpng expects rows already split into passes. An error gives an empty string.
bytes encode_png(const stored_image &image, std::size_t idat_size, const bytes &ancillary,
                 bool after_plte) {
  bytes out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
  if (p == nullptr) return out;
  png_infop info = png_create_info_struct(p);
  // Nothing with a destructor is made between here and the png_error jumps.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    out.clear();
    return out;
  }
  png_set_write_fn(p, &out, mem_write, mem_flush);
  // Image data is written each time this buffer fills, so its size sets the size of the IDAT
  // chunks.
  png_set_compression_buffer_size(p, idat_size);
  png_set_IHDR(p, info, image.width, image.height, image.bit_depth, image.color_type,
               image.interlace, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_color palette[256];
  int entries = int(image.palette.size() / 3);
  for (std::size_t i = 0; i < image.palette.size() / 3; ++i)
    palette[i] = {png_byte(image.palette[3 * i]), png_byte(image.palette[3 * i + 1]),
                  png_byte(image.palette[3 * i + 2])};
  if (entries > 0) png_set_PLTE(p, info, palette, entries);
  png_byte alpha[256];
  png_color_16 colour{};
  if (!image.trns.empty()) {
    for (std::size_t i = 0; i < image.trns.size() && i < 256; ++i) alpha[i] = png_byte(image.trns[i]);
    // The two leading zero bytes let get_be32 read a two-byte sample: 01 02 is read as 00 00 01
    // 02, which is 258.
    if (image.color_type == 0) colour.gray = png_uint_16(get_be32(bytes(2, '\0') + image.trns, 0));
    if (image.color_type == 2) {
      colour.red = png_uint_16((png_byte(image.trns[0]) << 8) | png_byte(image.trns[1]));
      colour.green = png_uint_16((png_byte(image.trns[2]) << 8) | png_byte(image.trns[3]));
      colour.blue = png_uint_16((png_byte(image.trns[4]) << 8) | png_byte(image.trns[5]));
    }
    png_set_tRNS(p, info, alpha, int(image.trns.size()), &colour);
  }
  // Writing the header in two steps leaves a gap before PLTE. mem_write appends straight to `out`,
  // so `ancillary`, which must consist of complete chunks, lands exactly there or, with
  // after_plte, after the rest of the header chunks.
  png_write_info_before_PLTE(p, info);
  if (!after_plte) out += ancillary;
  png_write_info(p, info);
  if (after_plte) out += ancillary;
  for (const bytes &row : image.rows)
    png_write_row(p, reinterpret_cast<png_const_bytep>(row.data()));
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

// No conversions are requested, so samples, passes and palette indices come back as stored, in the
// form encode_png takes. *image may be partly filled when the result is false.
bool read_stored(const bytes &png, stored_image *image) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
  if (p == nullptr) return false;
  png_infop info = png_create_info_struct(p);
  mem_reader reader{&png, 0};
  // `row` is assigned after setjmp; without volatile its value would be indeterminate after a
  // jump. It starts as null because an error may come before the allocation, and free accepts
  // null.
  png_bytep volatile row = nullptr;
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    std::free(row);
    return false;
  }
  png_set_read_fn(p, &reader, mem_read);
  png_read_info(p, info);
  png_uint_32 w, h;
  int depth, ctype, interlace;
  png_get_IHDR(p, info, &w, &h, &depth, &ctype, &interlace, nullptr, nullptr);
  image->width = w;
  image->height = h;
  image->bit_depth = depth;
  image->color_type = ctype;
  image->interlace = interlace;
  png_colorp palette;
  int entries = 0;
  image->palette.clear();
  if (png_get_PLTE(p, info, &palette, &entries))
    for (int i = 0; i < entries; ++i)
      image->palette += {char(palette[i].red), char(palette[i].green), char(palette[i].blue)};
  png_bytep alpha;
  int alphas = 0;
  png_color_16p colour;
  image->trns.clear();
  if (png_get_tRNS(p, info, &alpha, &alphas, &colour)) {
    // A palette image has one alpha byte per entry. Otherwise trns holds one grey or three colour
    // samples of two bytes each, high byte first, as encode_png reads them.
    if (ctype == 3) {
      image->trns.assign(reinterpret_cast<const char *>(alpha), std::size_t(alphas));
    } else {
      const png_uint_16 samples[] = {colour->red, colour->green, colour->blue};
      for (png_uint_16 v : ctype == 0 ? std::vector<png_uint_16>{colour->gray}
                                      : std::vector<png_uint_16>(samples, samples + 3))
        image->trns += {char(v >> 8), char(v & 0xff)};
    }
  }
  // The buffer fits a full-width row, and the rows of a pass are never longer.
  row = static_cast<png_bytep>(std::malloc(png_get_rowbytes(p, info) + 1));
  png_start_read_image(p);
  image->rows.clear();
  for (std::uint32_t pixels : stored_row_widths(*image)) {
    png_read_row(p, row, nullptr);
    image->rows.emplace_back(reinterpret_cast<const char *>(row), stored_row_bytes(*image, pixels));
  }
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  std::free(row);
  return true;
}

bytes lf_to_crlf(const bytes &png) {
  bytes out;
  out.reserve(png.size());
  for (char c : png) {
    // Each LF gains a CR, even one that already follows a CR, so CR LF becomes CR CR LF. Chunk
    // lengths and check values are not adjusted.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bytes crlf_to_lf(const bytes &png) {
  bytes out;
  out.reserve(png.size());
  // Only a CR directly before an LF is dropped; a lone CR or one at the very end stays. This
  // undoes lf_to_crlf exactly, as CR CR LF becomes CR LF.
  for (std::size_t i = 0; i < png.size(); ++i)
    if (!(png[i] == '\r' && i + 1 < png.size() && png[i + 1] == '\n')) out += png[i];
  return out;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // A final newline adds no empty line, while a blank line in the middle is kept: "a\n\nb\n" gives
  // "a", "" and "b".
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Splits at each single blank, so two blanks in a row give an empty field between them and an
// empty line gives one empty field.
std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    std::size_t sp = line.find(' ', at);
    if (sp == std::string::npos) {
      out.push_back(line.substr(at));
      return out;
    }
    out.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
}

}  // namespace testkit
