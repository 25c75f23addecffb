// SPDX-License-Identifier: MIT
// The repaired copy: written to a temporary file beside the output and
// renamed over it only when the input was read to its end, so a failed run
// leaves an existing output exactly as it was and no stub or temporary file
// behind; signals, full file systems, links, devices and outputs that name
// an input.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chunkcure.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::temp_dir;

namespace {

const std::string prog = CHUNKCURE_BIN;
const bytes precious = "precious\n";

std::vector<std::string> folder(const std::string &path) { return testkit::folder_names(path); }

mode_t mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicOutput, AFailedRunLeavesTheOldOutputAndNothingElse) {
  const bytes good = testkit::grey_png(6, 6);
  const struct {
    const char *name;
    bytes in;
    int status;
  } cases[] = {
      {"not a PNG", "hello, this is no PNG file\n", UNREADABLE},
      {"cut in the IDAT data", good.substr(0, good.size() - 20), UNREADABLE | TRUNCATED},
      {"empty", "", UNREADABLE | TRUNCATED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    const std::string in = d.write("in.dat", c.in);
    const std::string old_out = d.write("old.png", precious);
    const std::string new_out = d.file("new.png");
    run_result r = run(prog, {"-q", "--out=" + old_out, in, "--out=" + new_out, in});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(testkit::read_file(old_out), precious);
    EXPECT_FALSE(testkit::file_exists(new_out));
    EXPECT_EQ(folder(d.path()), (std::vector<std::string>{"in.dat", "old.png"}));
  }
}

TEST(AtomicOutput, ACompleteCopyReplacesTheOutputKeepingItsMode) {
  temp_dir d;
  const bytes good = testkit::grey_png(6, 6);
  const std::string in = d.write("in.png", good);
  const std::string old_out = d.write("old.png", precious);
  ASSERT_EQ(chmod(old_out.c_str(), 0640), 0);
  const std::string new_out = d.file("new.png");
  run_result r = run(prog, {"-q", "--out=" + old_out, in, "--out=" + new_out, in});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testkit::read_file(old_out), good);
  EXPECT_EQ(testkit::read_file(new_out), good);
  EXPECT_EQ(mode_of(old_out), 0640u);
  // A new file gets the mode any new file gets.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode_of(new_out), 0666u & ~mask);
  EXPECT_EQ(folder(d.path()), (std::vector<std::string>{"in.png", "new.png", "old.png"}));
}

TEST(AtomicOutput, ALinkedOutputReplacesTheLinksTarget) {
  temp_dir d;
  const bytes good = testkit::grey_png(5, 5);
  const std::string in = d.write("in.png", good);
  ASSERT_EQ(mkdir(d.file("sub").c_str(), 0755), 0);
  const std::string target = d.write("sub/target.png", precious);
  ASSERT_EQ(symlink("sub/target.png", d.file("link.png").c_str()), 0);
  ASSERT_EQ(symlink("target.png", d.file("sub/chain.png").c_str()), 0);
  ASSERT_EQ(symlink("sub/chain.png", d.file("chain.png").c_str()), 0);
  ASSERT_EQ(symlink("sub/absent.png", d.file("dangling.png").c_str()), 0);

  for (const char *name : {"link.png", "chain.png"}) {
    SCOPED_TRACE(name);
    testkit::write_file(target, precious);
    run_result r = run(prog, {"-q", "--out=" + d.file(name), in});
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(lstat(d.file(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testkit::read_file(target), good);
  }
  // A failed run leaves the target as it was.
  testkit::write_file(target, precious);
  run_result bad = run(prog, {"-q", "--out=" + d.file("link.png"), d.write("x", "this is no PNG file at all")});
  EXPECT_EQ(bad.status, int(UNREADABLE));
  EXPECT_EQ(testkit::read_file(target), precious);
  // A link to nothing yet: the file it names is created.
  run_result r = run(prog, {"-q", "--out=" + d.file("dangling.png"), in});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testkit::read_file(d.file("sub/absent.png")), good);
  EXPECT_EQ(folder(d.file("sub")),
            (std::vector<std::string>{"absent.png", "chain.png", "target.png"}));
}

TEST(AtomicOutput, AnOutputNamingAnyInputIsRefusedAndEveryInputChecked) {
  temp_dir d;
  const bytes good = testkit::grey_png(4, 4);
  const bytes other = testkit::grey_png(3, 3);
  const std::string a = d.write("a.png", good);
  const std::string later = d.write("a.png.fixed", other);
  run_result r = run(prog, {"--suffix=.fixed", a, later});
  EXPECT_EQ(r.status, int(WRITE_ERROR));
  EXPECT_EQ(r.err, later + ": output file is the input file\n");
  // The later input was not overwritten before it was read, and was read.
  EXPECT_EQ(testkit::read_file(later), other);
  EXPECT_EQ(testkit::lines(r.out).size(), 2u);
  EXPECT_NE(r.out.find(" " + later + "\n"), std::string::npos);
  EXPECT_EQ(testkit::read_file(later + ".fixed"), other);
  // An --out= naming an input further on is refused the same way.
  run_result o = run(prog, {"-q", "--out=" + later, a, later});
  EXPECT_EQ(o.status, int(WRITE_ERROR));
  EXPECT_EQ(testkit::read_file(later), other);
}

TEST(AtomicOutput, OutputsThatAreNotRegularFilesAreWrittenDirectly) {
  if (geteuid() != 0) GTEST_SKIP() << "mknod needs root: skipped";
  temp_dir d;
  const std::string null_node = d.file("null");
  ASSERT_EQ(mknod(null_node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const std::string in = d.write("in.png", testkit::grey_png(4, 4));
  for (const std::string &out : {null_node, std::string("/dev/stdout")}) {
    SCOPED_TRACE(out);
    run_result r = run(prog, {"-q", "--out=" + out, in});
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(stat(null_node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));  // the node is still the device
  }
  // Written through standard output, the copy arrives there.
  run_result r = run(prog, {"-q", "--out=/dev/stdout", in});
  EXPECT_EQ(r.out, testkit::read_file(in));
  EXPECT_EQ(folder(d.path()), (std::vector<std::string>{"in.png", "null"}));
}

// A file system of 64 KiB: the copies that do not fit fail, and none of
// them is left taking the space the others need.
TEST(AtomicOutput, AFullFileSystemKeepsNoPartialCopy) {
  temp_dir d;
  const std::string mnt = d.file("mnt");
  testkit::tmpfs_mount tmpfs(mnt, "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): skipped";
  const bytes big = testkit::signature() + testkit::ihdr(300, 300, 8, 0) +
                    testkit::chunk("IDAT", testkit::deflate(testkit::grey_rows(300, 300), 0)) +
                    testkit::iend();
  const bytes small = testkit::grey_png(8, 8);
  const std::string big_in = d.write("big.png", big);
  const std::string small_in = d.write("small.png", small);
  testkit::write_file(mnt + "/big.png", precious);
  run_result r = run(prog, {"-q", "--out=" + mnt + "/big.png", big_in, "--out=" + mnt + "/b2.png",
                            big_in, "--out=" + mnt + "/small.png", small_in});
  EXPECT_EQ(r.status, int(WRITE_ERROR));
  EXPECT_EQ(testkit::read_file(mnt + "/big.png"), precious);
  EXPECT_EQ(testkit::read_file(mnt + "/small.png"), small);
  EXPECT_EQ(folder(mnt), (std::vector<std::string>{"big.png", "small.png"}));
  const std::vector<std::string> out = testkit::lines(r.out);
  ASSERT_EQ(out.size(), 2u);
  for (const std::string &l : out)
    EXPECT_EQ(l.rfind("IDAT ERR 20 write Success No_space_left_on_device output_write ", 0), 0u);

  // With the file system filled, a copy small enough for the stream's
  // buffer fails at its flush: reported alike, and removed alike.
  {
    int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(512, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }
  run_result flush = run(prog, {"-q", "--out=" + mnt + "/small.png", small_in});
  EXPECT_EQ(flush.status, int(WRITE_ERROR));
  EXPECT_EQ(flush.out, "HEAD ERR 20 write Success No_space_left_on_device output_flush " +
                           small_in + "\n");
  EXPECT_EQ(flush.err, small_in + ": write error output flush [No space left on device]\n");
  EXPECT_EQ(testkit::read_file(mnt + "/small.png"), small);
  EXPECT_EQ(folder(mnt), (std::vector<std::string>{"big.png", "filler", "small.png"}));
}

TEST(AtomicOutput, FailuresAtCloseAndRenameAreReportedLikeAnyWriteFailure) {
  temp_dir d;
  const bytes good = testkit::grey_png(5, 5);
  const std::string in = d.write("in.png", good);
  const std::string out = d.write("out.png", precious);
  const struct {
    const char *variable;
    int err;
    std::string where;
  } cases[] = {{"CC_FAIL_CLOSE", EIO, "close"}, {"CC_FAIL_RENAME", EXDEV, "rename"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.where);
    run_result r = run(prog, {"-q", "--out=" + out, in}, bytes(), "", "",
                       testkit::fault_shim_env(FAULT_SHIM, {c.variable + ("=" + std::to_string(c.err))}));
    std::string text = std::strerror(c.err), word = text;
    for (char &ch : word)
      if (ch == ' ') ch = '_';
    EXPECT_EQ(r.status, int(WRITE_ERROR));
    EXPECT_EQ(r.out, "HEAD ERR 20 write Success " + word + " output_" + c.where + " " + in + "\n");
    EXPECT_EQ(r.err, in + ": write error output " + c.where + " [" + text + "]\n");
    EXPECT_EQ(testkit::read_file(out), precious);
    EXPECT_EQ(folder(d.path()), (std::vector<std::string>{"in.png", "out.png"}));
  }
}

// Runs chunkcure with standard output to `out_path`, sends `sig` once the
// temporary file in `dir` has grown, and returns the
// wait status; *seen tells whether the temporary file was seen.
int signal_mid_copy(const std::vector<std::string> &args, const std::string &out_path,
                    const std::string &dir, int sig, bool *seen) {
  pid_t pid = fork();
  if (pid == 0) {
    // Signals that dump core leave none behind.
    const struct rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  *seen = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!*seen && std::chrono::steady_clock::now() < deadline) {
    for (const std::string &n : folder(dir)) {
      struct stat st;
      if (n[0] == '.' && stat((dir + "/" + n).c_str(), &st) == 0 && st.st_size > 0)
        *seen = true;
    }
    if (!*seen) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(AtomicOutput, SignalsMidCopyRemoveTheTemporaryFileAndEndTheRun) {
  // 20 MB of stored image data: the copy takes long enough to be caught.
  const std::uint32_t w = 4000, h = 5000;
  const bytes rows = testkit::grey_rows(w, h);
  const bytes stream = testkit::deflate(rows, 0);
  temp_dir src;
  const std::string in = src.write("big.png", testkit::signature() + testkit::ihdr(w, h, 8, 0) +
                                                  testkit::idat_chunks(stream, {1 << 20}) +
                                                  testkit::iend());
  // A small file first, whose line comes before the copy starts.
  const bytes small_rows = testkit::grey_rows(8, 8);
  const bytes small_stream = testkit::deflate(small_rows, 9);
  const std::string small = src.write("small.png", testkit::grey_png(8, 8));
  const std::string small_line = "IDAT OK  maximum 15 15 " + std::to_string(small_stream.size()) +
                                 " " + std::to_string(small_rows.size()) + " " + small + "\n";
  // Every signal whose default action ends the process and that does not
  // report a fault of the program itself.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXFSZ, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM,
                  SIGVTALRM, SIGPROF, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(sig));
    temp_dir d;
    const std::string out = d.write("out.png", precious);
    const std::string lines = src.file("lines");
    bool seen = false;
    int status = signal_mid_copy({small, "--out=" + out, in}, lines, d.path(), sig, &seen);
    ASSERT_TRUE(seen) << "the copy ended before the temporary file grew";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(testkit::read_file(out), precious);
    EXPECT_EQ(folder(d.path()), std::vector<std::string>{"out.png"});
    // The summary lines written before the signal stay written, whole.  The
    // large stream is served while a second thread checks it, so its line
    // is printed once the stream has been served: the signal may come
    // before it.
    const std::string line = "IDAT OK  supfast 15 15 " + std::to_string(stream.size()) + " " +
                             std::to_string(rows.size()) + " " + in + "\n";
    const std::string written = testkit::read_file(lines);
    EXPECT_TRUE(written == small_line || written == small_line + line) << written;
  }
}

// Runs `program` with `args` in a child whose standard descriptors in
// `closed` are closed and the others read from or write to /dev/null, with
// the file-size limit `fsize` (0 for none) and no core files; returns the
// wait status.
int run_child(const std::string &program, const std::vector<std::string> &args,
              const std::vector<int> &closed, rlim_t fsize = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    const struct rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    if (fsize != 0) {
      const struct rlimit limit = {fsize, fsize};
      (void)setrlimit(RLIMIT_FSIZE, &limit);
    }
    for (int fd = 0; fd <= 2; ++fd) {
      if (std::find(closed.begin(), closed.end(), fd) != closed.end()) {
        close(fd);
      } else {
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        dup2(null, fd);
        if (null != fd) close(null);
      }
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(AtomicOutput, AFileSizeLimitEndsTheRunWithoutATemporaryFileLeft) {
  temp_dir src;
  const bytes rows = testkit::grey_rows(1000, 1000);
  const std::string in = src.write("big.png", testkit::signature() + testkit::ihdr(1000, 1000, 8, 0) +
                                                  testkit::idat_chunks(testkit::deflate(rows, 0), {1 << 16}) +
                                                  testkit::iend());
  temp_dir d;
  const std::string out = d.write("out.png", precious);
  const int status = run_child(prog, {"--out=" + out, in}, {}, 256 * 1024);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(testkit::read_file(out), precious);
  EXPECT_EQ(folder(d.path()), std::vector<std::string>{"out.png"});
}

TEST(AtomicOutput, ClosedStandardDescriptorsNeverReceiveTheCopyOrTheReport) {
  // Closed, a standard descriptor would be the first one a file opened
  // later gets: the summary lines or messages would go into the copy.
  temp_dir d;
  const bytes good = testkit::grey_png(8, 8, testkit::chunk("tEXt", bytes("Comment\0some words", 18)));
  bytes bad_crc = good;
  bad_crc[33 + 12] = char(bad_crc[33 + 12] ^ 0x01);  // a bit of the tEXt data
  const std::string in = d.write("bad-crc.png", bad_crc);
  bytes itxt_short = testkit::signature() + testkit::ihdr(8, 8, 8, 0) +
                     testkit::chunk_len("iTXt", bytes("Title\0\0\0\0\0a title", 13), 10) +
                     good.substr(33 + 30);
  const bytes itxt_good = testkit::signature() + testkit::ihdr(8, 8, 8, 0) +
                          testkit::chunk("iTXt", bytes("Title\0\0\0\0\0a title", 13)) + good.substr(33 + 30);
  const std::string lin = d.write("itxt.png", itxt_short);
  for (const std::vector<int> &closed :
       {std::vector<int>{0}, {1}, {2}, {1, 2}, {0, 1, 2}}) {
    SCOPED_TRACE(closed.size());
    const std::string out = d.file("out.png");
    std::remove(out.c_str());
    int status = run_child(prog, {"-e", "--out=" + out, in}, closed);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), int(CRC_ERROR));
    EXPECT_EQ(testkit::read_file(out), good);
    std::remove(out.c_str());
    status = run_child(LENCURE_BIN, {lin, out}, closed);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);  // an iTXt length was corrected
    EXPECT_EQ(testkit::read_file(out), itxt_good);
    EXPECT_EQ(folder(d.path()), (std::vector<std::string>{"bad-crc.png", "itxt.png", "out.png"}));
  }
}

}  // namespace
