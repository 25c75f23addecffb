// SPDX-License-Identifier: MIT
// Runs with several workers (-j): the same lines, messages, files written and
// exit status as with one worker, over every test corpus and the cases where
// the order of files matters (one output named twice, an output read later
// as an input, a device as output, a bad argument after some files), and
// signals that end the run leave no temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chunkcure.h"
#include "cli/jobs.h"
#include "cli/options.h"
#include "conformance.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::bytes;
using testkit::run_result;
using testkit::temp_dir;

namespace {

const std::string prog = CHUNKCURE_BIN;

// Single-quoted for sh.
std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// chunkcure in folder `dir` with `args` (relative names), through sh so that
// `tail` (a redirection) can be added.
run_result in_folder(const std::string &dir, const std::vector<std::string> &args,
                     const std::string &tail = "", const std::vector<std::string> &env = {}) {
  std::string script = "cd " + quoted(dir) + " && exec " + quoted(prog);
  for (const std::string &a : args) script += " " + quoted(a);
  return testkit::run("/bin/sh", {"-c", script + tail}, testkit::bytes(), "", "", env);
}

// Every file below `dir` with its bytes, by relative name.
void snapshot(const std::string &dir, const std::string &rel,
              std::vector<std::pair<std::string, bytes>> *files) {
  for (const std::string &n : testkit::folder_names(dir + rel)) {
    const std::string path = dir + rel + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      snapshot(dir, rel + "/" + n, files);
    else
      files->push_back({rel + "/" + n, S_ISREG(st.st_mode) ? testkit::read_file(path) : bytes()});
  }
}

// A corpus folder "in" with every kind of file the tests know: the sample
// and seed files (each kind of damage), the benchmark pair, the salvage
// images cut in half, the kept crash inputs, the conformance images when
// they are there, a missing name and a folder.  Returns the names, in
// "in/"; *conformance tells whether the conformance images were found.
std::vector<std::string> make_corpus(const temp_dir &d, bool *conformance) {
  const std::string in = d.file("in");
  mkdir(in.c_str(), 0755);
  std::vector<std::string> names;
  auto add = [&](const std::string &name, const bytes &data) {
    testkit::write_file(in + "/" + name, data);
    names.push_back("in/" + name);
  };
  for (const testkit::example &e : testkit::seed_files()) add(e.name, e.data);
  for (const testkit::example &e : testkit::bench_files()) add(e.name, e.data);
  for (const testkit::example &e : testkit::salvage_files())
    add("cut-" + e.name, e.data.substr(0, e.data.size() / 2));
  std::vector<std::string> kept;
  const std::string regressions = std::string(SOURCE_DIR) + "/tests/regressions";
  if (testkit::png_names(regressions, &kept))
    for (const std::string &n : kept) add("regression-" + n, testkit::read_file(regressions + "/" + n));
  std::vector<testkit::suite_image> suite;
  *conformance = testkit::conformance_images(&suite);
  for (const testkit::suite_image &image : suite) add(image.name, testkit::read_file(image.path));
  names.push_back("in/missing.png");
  mkdir((in + "/folder.png").c_str(), 0755);
  names.push_back("in/folder.png");
  return names;
}

struct option_set {
  std::vector<std::string> options;
  bool writes;  // takes a --prefix= for its copies
};

const option_set option_sets[] = {
    {{"-e", "-w"}, false},
    {{"-q"}, false},
    {{"-e", "-w", "-v", "-v", "-v"}, true},
    {{"-e", "-o", "--max=1000", "--strip=all"}, true},
    {{"-e", "-w", "--salvage"}, true},
};

TEST(Jobs, EightWorkersGiveWhatOneGivesOverEveryCorpus) {
  temp_dir d;
  bool conformance = false;
  const std::vector<std::string> names = make_corpus(d, &conformance);
  if (!conformance)
    std::printf("%s (their part of the comparison)\n", testkit::conformance_absent().c_str());
  int copies = 0;
  for (const option_set &set : option_sets) {
    std::string label;
    for (const std::string &o : set.options) label += o + " ";
    SCOPED_TRACE(label);
    run_result r[2];
    std::vector<std::pair<std::string, bytes>> written[2];
    for (int k = 0; k < 2; ++k) {
      // One folder for both runs, as its name is in the messages.
      const std::string out = "out";
      std::vector<std::string> args;
      args.insert(args.end(), set.options.begin(), set.options.end());
      if (set.writes) {
        mkdir(d.file(out).c_str(), 0755);
        mkdir(d.file(out + "/in").c_str(), 0755);
        args.push_back("--prefix=" + out + "/");
      }
      args.insert(args.end(), names.begin(), names.end());
      args.insert(args.begin(), k == 0 ? "-j1" : "-j8");
      r[k] = in_folder(d.path(), args);
      if (set.writes) {
        snapshot(d.file(out), "", &written[k]);
        testkit::run("/bin/rm", {"-rf", d.file(out)});
      }
    }
    EXPECT_EQ(r[0].status, r[1].status);
    EXPECT_EQ(r[0].out, r[1].out);
    EXPECT_EQ(r[0].err, r[1].err);
    ASSERT_EQ(written[0].size(), written[1].size());
    for (std::size_t i = 0; i < written[0].size(); ++i) {
      EXPECT_EQ(written[0][i].first, written[1][i].first);
      EXPECT_TRUE(written[0][i].second == written[1][i].second) << written[0][i].first;
    }
    copies += int(written[0].size());
    if (set.options[0] != "-q") {
      EXPECT_GT(testkit::lines(r[0].out).size() + testkit::lines(r[0].err).size(), names.size());
    }
  }
  // Without the conformance images the sample and seed files alone give 80
  // copies over the option sets.
  EXPECT_GT(copies, conformance ? 100 : 60);

  // Both streams into one: each file's lines and messages stay together,
  // in the order one worker writes them.
  std::vector<std::string> args = {"-e", "-w", "-v"};
  args.insert(args.end(), names.begin(), names.end());
  std::vector<std::string> args8 = args;
  args8.insert(args8.begin(), "--jobs=8");
  const run_result one = in_folder(d.path(), args, " 2>&1");
  const run_result eight = in_folder(d.path(), args8, " 2>&1");
  EXPECT_EQ(one.status, eight.status);
  EXPECT_TRUE(one.out == eight.out);
}

// A long batch of small files with large ones among them: workers hold many
// small files at once and send their ends in batches, large files go one or
// two at a time, and a long trace fills several frames.  Lines, messages and
// their interleaving stay those of one worker.
TEST(Jobs, ABatchOfSmallAndLargeFilesKeepsTheOrderOfOneWorker) {
  temp_dir d;
  const std::vector<testkit::example> small = testkit::example_files();
  for (const testkit::example &e : small) d.write(e.name, e.data);
  // Large enough to be sent alone (over a megabyte).
  const std::uint32_t w = 1200, h = 1000;
  const bytes big = testkit::signature() + testkit::ihdr(w, h, 8, 0) +
                    testkit::idat_chunks(testkit::deflate(testkit::grey_rows(w, h), 0), {1 << 16}) +
                    testkit::iend();
  ASSERT_GT(big.size(), std::size_t(1) << 20);
  d.write("big.png", big);
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i)
    names.push_back(i % 97 == 50 ? std::string("big.png") : small[std::size_t(i) % small.size()].name);
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"-e", "-w"}, std::vector<std::string>{"-e", "-w", "-v", "-v", "-v"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), names.begin(), names.end());
    run_result r[3];
    const char *counts[3] = {"-j1", "-j3", "-j8"};
    for (int k = 0; k < 3; ++k) {
      std::vector<std::string> a = args;
      a.insert(a.begin(), counts[k]);
      r[k] = in_folder(d.path(), a, " 2>&1");
    }
    EXPECT_GE(testkit::lines(r[0].out).size(), names.size());
    for (int k = 1; k < 3; ++k) {
      SCOPED_TRACE(counts[k]);
      EXPECT_EQ(r[k].status, r[0].status);
      EXPECT_TRUE(r[k].out == r[0].out);
    }
  }
}

// Large sound and damaged inputs at every worker count: while CPUs are free
// a worker checks a large stream on a second thread (clean, or read again
// after all), and with as many workers as CPUs none does; the lines,
// messages, copies and status are those of one worker every way.
TEST(Jobs, LargeFilesGiveWhatOneWorkerGivesWithOrWithoutASecondThread) {
  temp_dir d;
  // Over half a megabyte each: stored, so that the stream is as large as
  // the image.
  const std::uint32_t w = 800, h = 700;
  const bytes rows = testkit::grey_rows(w, h, 3);
  const bytes stream = testkit::deflate(rows, 0);
  const std::vector<std::size_t> lengths(stream.size() / 65536 + 1, 65536);
  bytes flipped = stream;
  flipped[stream.size() / 2] = char(flipped[stream.size() / 2] ^ 0x10);
  const bytes head = testkit::signature() + testkit::ihdr(w, h, 8, 0);
  const bytes kinds[] = {
      head + testkit::idat_chunks(stream, lengths) + testkit::iend(),
      head + testkit::idat_chunks(stream + "tail", lengths) + testkit::iend(),
      head + testkit::idat_chunks(flipped, lengths) + testkit::iend(),
      head + testkit::idat_chunks(stream.substr(0, stream.size() - 100), lengths) + testkit::iend(),
      testkit::signature() + testkit::ihdr(w, h + 3, 8, 0) + testkit::idat_chunks(stream, lengths) +
          testkit::iend(),
      head + testkit::chunk_crc("IDAT", stream, 0x12345678U) + testkit::iend(),
  };
  ASSERT_GT(kinds[0].size(), std::size_t(512) << 10);
  // More files than CPUs, so that one worker per file leaves none free.
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t count = std::size_t(cpus + 1 > 18 ? (cpus + 1 < 64 ? cpus + 1 : 64) : 18);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("in" + std::to_string(i) + ".png");
    d.write(names.back(), kinds[i % (sizeof kinds / sizeof kinds[0])]);
  }
  const std::string all = "-j" + std::to_string(count);
  for (bool copies : {false, true}) {
    SCOPED_TRACE(copies ? "copies" : "check");
    std::vector<std::string> args = {"-e", "-w"};
    if (copies) args.push_back("--prefix=out/");
    args.insert(args.end(), names.begin(), names.end());
    run_result r[4];
    std::vector<std::pair<std::string, bytes>> written[4];
    const std::string counts[4] = {"-j1", "-j2", "-j8", all};
    for (int k = 0; k < 4; ++k) {
      mkdir(d.file("out").c_str(), 0755);
      std::vector<std::string> a = args;
      a.insert(a.begin(), counts[k]);
      r[k] = in_folder(d.path(), a, " 2>&1");
      snapshot(d.file("out"), "", &written[k]);
      testkit::run("/bin/rm", {"-rf", d.file("out")});
    }
    EXPECT_GE(testkit::lines(r[0].out).size(), names.size());
    EXPECT_NE(r[0].status, 0);
    // The sound files and those whose stream can be mended get copies.
    EXPECT_EQ(written[0].empty(), !copies);
    for (int k = 1; k < 4; ++k) {
      SCOPED_TRACE(counts[k]);
      EXPECT_EQ(r[k].status, r[0].status);
      EXPECT_TRUE(r[k].out == r[0].out);
      EXPECT_TRUE(written[k] == written[0]);
    }
  }
}

// Standard output that cannot be written fails the run as with one worker:
// the same message and status, whatever the number of lines gathered for
// one write; standard error, written apart, keeps every message.
TEST(Jobs, AStandardOutputThatFailsFailsTheRunAsWithOneWorker) {
  if (!testkit::file_exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  temp_dir d;
  std::vector<std::string> names;
  for (const testkit::example &e : testkit::example_files()) {
    d.write(e.name, e.data);
    names.push_back(e.name);
  }
  for (int repeat = 0; repeat < 5; ++repeat) names.insert(names.end(), names.begin(), names.end());
  for (const char *count : {"-j4", "-j8"}) {
    SCOPED_TRACE(count);
    std::vector<std::string> args = {"-e", "-w"};
    args.insert(args.end(), names.begin(), names.end());
    std::vector<std::string> many = args;
    args.insert(args.begin(), "-j1");
    many.insert(many.begin(), count);
    const run_result one = in_folder(d.path(), args, " > /dev/full");
    const run_result more = in_folder(d.path(), many, " > /dev/full");
    EXPECT_EQ(one.status & 0x20, 0x20);
    EXPECT_EQ(more.status, one.status);
    EXPECT_EQ(more.err, one.err);
    EXPECT_NE(one.err.find("chunkcure: standard output: "), std::string::npos);
  }
}

// Cases where the order of the files decides what is written: each run at
// -j1 and -j4 must leave the same folder and print the same.
TEST(Jobs, FilesThatShareANameAreHandledInCommandLineOrder) {
  const bytes good = testkit::example_files()[0].data;
  bytes damaged = good;
  damaged[damaged.size() / 2] ^= 0x40;  // in the image data: unreadable
  struct order_case {
    const char *label;
    std::vector<std::string> args;
    std::string tail = "";  // a redirection for the shell
  };
  const std::vector<order_case> cases = {
      // The last complete copy wins; a failed file keeps the one before.
      {"one output thrice",
       {"--out=o.png", "a.png", "--out=o.png", "bad.png", "--out=o.png", "b.png", "--out=o.png",
        "bad.png"}},
      {"the same file twice with a suffix", {"--suffix=.x", "a.png", "b.png", "a.png", "b.png"}},
      // A copy written first, then read as an input; then replaced.
      {"an output read later", {"--out=new.png", "a.png", "new.png", "--out=new.png", "b.png", "new.png"}},
      // Readers of a name that does not exist yet, then the copy that makes it.
      {"readers before a writer", {"c.png", "c.png", "b.png", "c.png", "--out=c.png", "a.png", "c.png"}},
      {"a device as output", {"--out=/dev/stdout", "a.png", "b.png", "--out=/dev/stdout", "b.png", "a.png"}},
      {"a name too long among files",
       {"a.png", "--prefix=" + std::string(1100, 'p'), "b.png", "--prefix=", "--suffix=.y", "a.png"}},
      {"inputs that are missing or folders", {"missing.png", "a.png", ".", "b.png", ""}},
      // The files before a bad argument are checked, then the usage text.
      {"a bad argument after files", {"-e", "a.png", "bad.png", "b.png", "--bogus", "a.png"}},
      {"a bad --max= after files", {"a.png", "b.png", "--max=9k"}},
      {"no file", {"-e", "--suffix=.z"}},
      // Only the first "-" gets the bytes of standard input.
      {"standard input twice", {"a.png", "-", "b.png", "-", "--out=-", "a.png"}, " < b.png"},
      {"folders", {"-r", "--prefix=copies/", ".", "a.png", "."}},
  };
  for (const order_case &c : cases) {
    SCOPED_TRACE(c.label);
    run_result r[2];
    std::vector<std::pair<std::string, bytes>> left[2];
    for (int k = 0; k < 2; ++k) {
      temp_dir d;
      d.write("a.png", good);
      d.write("b.png", testkit::example_files()[1].data);
      d.write("bad.png", damaged);
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), k == 0 ? "-j1" : "-j4");
      r[k] = in_folder(d.path(), args, c.tail);
      snapshot(d.path(), "", &left[k]);
    }
    EXPECT_EQ(r[0].status, r[1].status);
    EXPECT_TRUE(r[0].out == r[1].out) << r[0].out << "\n----\n" << r[1].out;
    EXPECT_EQ(r[0].err, r[1].err);
    ASSERT_EQ(left[0].size(), left[1].size());
    for (std::size_t i = 0; i < left[0].size(); ++i) {
      EXPECT_EQ(left[0][i].first, left[1][i].first);
      EXPECT_TRUE(left[0][i].second == left[1][i].second) << left[0][i].first;
    }
  }
}

TEST(Jobs, TheWorkerCountIsTakenInEveryForm) {
  struct jobs_case {
    std::vector<std::string> args;
    std::vector<arg_kind> kinds;  // what the walk meets, up to a fault
    unsigned int jobs;
  };
  const arg_kind O = ARG_OPTION, F = ARG_FILE, B = ARG_BAD;
  const std::vector<jobs_case> cases = {
      {{"-j8"}, {O}, 8},
      {{"-j", "8"}, {O}, 8},
      {{"-j", "a.png"}, {O, F}, 0},
      {{"-j"}, {O}, 0},
      {{"-ej", "3"}, {O, O}, 3},
      {{"-ej12"}, {O, O}, 12},
      {{"--jobs=0"}, {O}, 0},
      {{"--jobs=5"}, {O}, 5},
      {{"--jo=6"}, {O}, 6},
      {{"--jobs", "7"}, {O, F}, 0},
      {{"--jobs=99999999999999"}, {O}, JOBS_MAX},
      {{"--jobs="}, {B}, 1},
      {{"--jobs=4x"}, {B}, 1},
      {{"-j4v"}, {B}, 1},
      {{"-jv"}, {B}, 1},
  };
  for (const jobs_case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> words = {"chunkcure"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    struct global g;
    struct walk w;
    global_init(&g);
    walk_init(&w, int(words.size()), argv.data());
    std::vector<arg_kind> kinds;
    for (arg_kind k = O; k != B && (k = next_argument(&g, &w)) != ARG_END;) kinds.push_back(k);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(g.jobs, c.jobs);
    (void)global_end(&g);
  }
  // A cluster applies its other letters as well.
  temp_dir d;
  bytes bad_crc;
  for (const testkit::example &e : testkit::example_files())
    if (e.name == "bad-crc.png") bad_crc = e.data;
  d.write("a.png", bad_crc);
  const run_result r = in_folder(d.path(), {"-qj", "2", "a.png", "a.png"});
  EXPECT_EQ(r.status, 0x02);
  EXPECT_EQ(r.out, "");
  // A number after -j is not a file name; a bad one names itself.
  const run_result bad = in_folder(d.path(), {"a.png", "--jobs=x"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_EQ(bad.err, "chunkcure: invalid --jobs value 'x' (a decimal number; 0 is one worker per CPU)\n"
                     "Try 'chunkcure --help'.\n");
  EXPECT_EQ(bad.out, "IDAT OK  maximum 15 15 646 2352 a.png\n");  // the file before it was checked
}

// A worker that crashes ends the run as one worker would: the files before
// its file are written out, nothing after, and the run ends by its signal.
TEST(Jobs, AWorkerThatCrashesEndsTheRunAsOneWorkerWould) {
  temp_dir d;
  const bytes good = testkit::example_files()[0].data;
  std::vector<std::string> args;
  for (int i = 0; i < 12; ++i) {
    const std::string name = (i == 6 ? "crash" : "f" + std::to_string(i)) + ".png";
    d.write(name, good);
    args.push_back(name);
  }
  run_result r[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> a = args;
    a.insert(a.begin(), k == 0 ? "-j1" : "-j4");
    r[k] = in_folder(d.path(), a, "", testkit::fault_shim_env(FAULT_SHIM, {"CC_CRASH_OPEN=crash.png"}));
  }
  // The shell reports the signal as 128 + its number.
  EXPECT_EQ(r[0].status, 128 + SIGSEGV);
  EXPECT_EQ(r[1].status, r[0].status);
  EXPECT_EQ(r[1].out, r[0].out);
  EXPECT_EQ(testkit::lines(r[0].out).size(), 12u);  // two lines for each of six files
}

// Starts chunkcure (standard output to `out_path`) with `args` in `dir`,
// sends `sig` to it once a temporary file in `dir`/out has grown, and
// returns the wait status; *seen tells whether one was seen.
int signal_mid_run(const std::string &dir, const std::vector<std::string> &args,
                   const std::string &out_path, int sig, bool *seen) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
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
  const std::string out = dir + "/out";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!*seen && std::chrono::steady_clock::now() < deadline) {
    for (const std::string &n : testkit::folder_names(out)) {
      struct stat st;
      if (n[0] == '.' && stat((out + "/" + n).c_str(), &st) == 0 && st.st_size > 0) *seen = true;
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

TEST(Jobs, ASignalToTheRunEndsEveryWorkerAndLeavesNoTemporaryFile) {
  // Stored image data, 8 MB a file: every copy takes long enough to be
  // caught while several are being written.
  const std::uint32_t w = 2000, h = 4000;
  const bytes stream = testkit::deflate(testkit::grey_rows(w, h), 0);
  const bytes big = testkit::signature() + testkit::ihdr(w, h, 8, 0) +
                    testkit::idat_chunks(stream, {1 << 20}) + testkit::iend();
  temp_dir d;
  std::vector<std::string> args = {"-j4", "--prefix=out/"};
  for (int i = 0; i < 12; ++i) {
    const std::string name = "big" + std::to_string(i) + ".png";
    d.write(name, big);
    args.push_back(name);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string out = d.file("out");
    mkdir(out.c_str(), 0755);
    bool seen = false;
    const int status = signal_mid_run(d.path(), args, d.file("lines"), sig, &seen);
    ASSERT_TRUE(seen) << "the run ended before a temporary file grew";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    // What is left is complete copies only, and no worker is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const std::string &n : testkit::folder_names(out)) {
      EXPECT_NE(n[0], '.') << n;
      EXPECT_TRUE(testkit::read_file(out + "/" + n) == big) << n;
      std::remove((out + "/" + n).c_str());
    }
    // Every line written before the signal is whole.
    const bytes lines = testkit::read_file(d.file("lines"));
    EXPECT_TRUE(lines.empty() || lines.back() == '\n');
    rmdir(out.c_str());
  }
}

}  // namespace
