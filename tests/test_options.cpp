// SPDX-License-Identifier: MIT
// The command line as users type it, through the built program: long
// options by abbreviation and with their argument apart, warnings for
// options that do nothing, standard input and output as files, and folders
// searched with -r.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "chunkcure.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::temp_dir;

namespace {

const std::string prog = CHUNKCURE_BIN;
const std::string examples = EXAMPLES_DIR;

// A file whose tEXt chunk has a bad CRC: its copy differs from it, status 2.
bytes bad_crc_file() { return testkit::read_file(examples + "/bad-crc.png"); }

// The summary line of bad_crc_file() under `name`.
std::string bad_crc_line(const std::string &name) {
  return "IDAT OK  maximum 15 15 646 2352 " + name + "\n";
}

// Runs `prog args` through the shell with TMPDIR set to `tmp`: stdin from
// `in_cmd` piped in when that is not empty.
run_result run_with_tmpdir(const std::string &tmp, const std::vector<std::string> &args,
                           const bytes &input = bytes(), const std::string &stdin_path = "",
                           const std::string &stdout_path = "") {
  std::vector<std::string> sh = {"-c", "TMPDIR=$1; export TMPDIR; shift; exec \"$@\"", "sh", tmp,
                                 prog};
  sh.insert(sh.end(), args.begin(), args.end());
  return run("/bin/sh", sh, input, stdin_path, stdout_path);
}

// A pseudo-terminal's name, with its master end kept open in `*master`; ""
// when none can be had.
std::string terminal(int *master) {
  *master = posix_openpt(O_RDWR | O_NOCTTY);
  if (*master < 0) return "";
  if (grantpt(*master) != 0 || unlockpt(*master) != 0) {
    close(*master);
    return "";
  }
  const char *name = ptsname(*master);
  return name != nullptr ? name : "";
}

// Runs `prog args` in folder `dir`, so that names are relative to it.
run_result run_in(const std::string &dir, const std::vector<std::string> &args) {
  std::vector<std::string> sh = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, prog};
  sh.insert(sh.end(), args.begin(), args.end());
  return run("/bin/sh", sh);
}

TEST(Options, LongOptionsTakeAbbreviationsAndTheirArgumentApart) {
  temp_dir d;
  d.write("in.png", bad_crc_file());
  const std::string want = run_in(d.path(), {"--out=want.png", "in.png"}).out;
  const bytes copy = testkit::read_file(d.file("want.png"));
  // Each line writes the same copy to its own name.
  const std::vector<std::pair<std::vector<std::string>, std::string>> lines = {
      {{"--out", "a.png", "in.png"}, "a.png"},
      {{"--ou=b.png", "in.png"}, "b.png"},
      {{"--ou", "c.png", "in.png"}, "c.png"},
      {{"--prefix", "p-", "in.png"}, "p-in.png"},
      {{"--pre=q-", "in.png"}, "q-in.png"},
      {{"--suffix", ".s", "in.png"}, "in.png.s"},
      {{"--suf=.t", "in.png"}, "in.png.t"},
      {{"--strip", "none", "--out", "d.png", "in.png"}, "d.png"},
      {{"--prefix", "p-", "--suffix", "-s", "in.png"}, "p-in.png-s"},
  };
  for (const auto &[args, name] : lines) {
    SCOPED_TRACE(name);
    run_result r = run_in(d.path(), args);
    EXPECT_EQ(r.status, int(CRC_ERROR));
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testkit::read_file(d.file(name)), copy);
  }
}

// --debug is -e, -w and seven -v, and cancels an earlier -q: the same lines
// on both streams and the same copy as those options spelled out.
TEST(Options, DebugIsEveryMessageAndTheFullestTrace) {
  temp_dir d;
  const std::string in = d.write("in.png", bad_crc_file());
  const run_result spelled = run(prog, {"-e", "-w", "-vvvvvvv", "--out=" + d.file("a.png"), in});
  const run_result debug = run(prog, {"-q", "--debug", "--out=" + d.file("b.png"), in});
  EXPECT_EQ(debug.status, 2);
  EXPECT_EQ(debug.status, spelled.status);
  EXPECT_EQ(debug.out, spelled.out);
  EXPECT_EQ(debug.out, bad_crc_line(in));
  // The messages name the output, which differs; the rest is the same.
  std::string err = spelled.err;
  for (std::size_t at; (at = err.find("a.png")) != std::string::npos;) err.replace(at, 5, "b.png");
  EXPECT_EQ(debug.err, err);
  EXPECT_NE(debug.err.find("tEXt: bad CRC"), std::string::npos);
  EXPECT_EQ(testkit::read_file(d.file("a.png")), testkit::read_file(d.file("b.png")));
  // Abbreviated, as every long option.
  EXPECT_EQ(run(prog, {"--deb", in}).err, run(prog, {"--debug", in}).err);
}

TEST(Options, AnOutAppliesToTheNextFileAndPrefixAndSuffixToEveryFollowingOne) {
  temp_dir d;
  const std::string a = d.write("a.png", bad_crc_file());
  const std::string b = d.write("b.png", bad_crc_file());
  const std::string c = d.write("c.png", bad_crc_file());
  run_result r = run(prog, {"--out", d.file("one.png"), a, b, "--suffix", ".s", b, "--out",
                            d.file("two.png"), c, a});
  EXPECT_EQ(r.status, int(CRC_ERROR));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testkit::folder_names(d.path()),
            (std::vector<std::string>{"a.png", "a.png.s", "b.png", "b.png.s", "c.png", "one.png",
                                      "two.png"}));
}

TEST(Options, EachOptionThatDoesNothingGetsOneWarningBeforeAnyFileIsRead) {
  temp_dir d;
  const std::string in = d.write("in.png", bad_crc_file());
  const std::string w = "chunkcure: warning: ";
  const std::string no_out = "' without an output option (--out, --prefix, --suffix) ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{in}, ""},
      {{in, "-e", "--strip=crc"}, w + "'-e' after the last file does nothing\n" + w +
                                      "'--strip' after the last file does nothing\n"},
      {{in, "-qe"}, w + "'-q' after the last file does nothing\n" + w +
                        "'-e' after the last file does nothing\n"},
      {{in, "--out", d.file("o.png")}, w + "'--out' after the last file does nothing\n"},
      {{"--salvage", in}, w + "'--salvage" + no_out + "does nothing\n"},
      {{"--sal", "-o", "--max=10", in},
       w + "'--salvage" + no_out + "does nothing\n" + w + "'-o" + no_out +
           "writes no copy: it only reports the smallest window\n" + w + "'--max" + no_out +
           "does nothing\n"},
      {{"--optimize", in}, w + "'--optimize" + no_out +
                               "writes no copy: it only reports the smallest window\n"},
      // Any file after the option with an output is enough.
      {{"--salvage", "-o", "--max", in, "--out=" + d.file("x.png"), in}, ""},
      {{"--salvage", "--suffix=.s", in}, ""},
      // Standard input gets no copy from a suffix.
      {{"--salvage", "--suffix=.s", "-"}, w + "'--salvage" + no_out + "does nothing\n"},
      // A bad line or one without a file gets the usage error alone.
      {{"-e"}, "chunkcure: no PNG file named\nTry 'chunkcure --help'.\n"},
      {{in, "-e", "--bogus"},
       "chunkcure: unrecognized option '--bogus'\nTry 'chunkcure --help'.\n"},
  };
  for (const auto &[args, warnings] : cases) {
    std::string trace;
    for (const std::string &a : args) trace += a + " ";
    SCOPED_TRACE(trace);
    run_result r = run(prog, args, bad_crc_file());
    EXPECT_EQ(r.err.substr(0, warnings.size()), warnings);
    // Only the messages the run asked for follow.
    if (r.status != 255) {
      EXPECT_EQ(r.out.rfind("IDAT ", 0), 0u);
      std::string rest = r.err.substr(warnings.size());
      EXPECT_TRUE(rest.empty() || rest == in + ": tEXt: bad CRC\n") << rest;
    }
  }
}

TEST(StandardStreams, DashReadsStandardInputFromAPipeOrAFileAndLeavesNoTemporaryFile) {
  temp_dir d, tmp;
  const bytes input = bad_crc_file();
  const std::string named = d.write("in.png", input);
  run(prog, {"--out=" + d.file("want.png"), named});
  const bytes want = testkit::read_file(d.file("want.png"));
  for (const std::string &how : {std::string(testkit::PIPE_STDIN), std::string()}) {
    SCOPED_TRACE(how.empty() ? "file" : "pipe");
    std::remove(d.file("got.png").c_str());
    run_result r = run_with_tmpdir(tmp.path(), {"-e", "--out", d.file("got.png"), "-"}, input, how);
    EXPECT_EQ(r.status, int(CRC_ERROR));
    EXPECT_EQ(r.out, bad_crc_line("-"));
    EXPECT_EQ(r.err, "-: tEXt: bad CRC\n");
    EXPECT_EQ(testkit::read_file(d.file("got.png")), want);
    EXPECT_EQ(testkit::folder_names(tmp.path()), std::vector<std::string>{});
  }
  // After "--" too, and one input among others; the second "-" finds the
  // input used up.
  run_result r = run_with_tmpdir(tmp.path(), {"--", named, "-", "-"}, input, testkit::PIPE_STDIN);
  EXPECT_EQ(r.out, bad_crc_line(named) + bad_crc_line("-") +
                       "HEAD ERR 08 read Success Success not_a_PNG_(too_short) -\n");
  EXPECT_EQ(r.status, int(CRC_ERROR | TRUNCATED | UNREADABLE));
  // A temporary folder that cannot be written to: the input is reported as
  // unopenable, and the run goes on.
  run_result nowhere = run_with_tmpdir(d.file("missing"), {"-", named}, input);
  EXPECT_EQ(nowhere.out, "HEAD ERR 00 read No_such_file_or_directory Success cannot_open_input -\n" +
                             bad_crc_line(named));
  EXPECT_EQ(nowhere.err, "-: No such file or directory\n");
  EXPECT_EQ(nowhere.status, int(CRC_ERROR | UNREADABLE));
}

TEST(StandardStreams, ATerminalIsNeitherReadNorWritten) {
  int master;
  const std::string tty = terminal(&master);
  if (tty.empty()) GTEST_SKIP() << "no pseudo-terminal: skipped";
  temp_dir d;
  const std::string in = d.write("in.png", bad_crc_file());
  run_result r = run(prog, {"-"}, bytes(), tty);
  EXPECT_EQ(r.status, int(UNREADABLE));
  EXPECT_EQ(r.out, "HEAD ERR 00 read Inappropriate_ioctl_for_device Success cannot_open_input -\n");
  EXPECT_EQ(r.err, "-: standard input is a terminal\n");
  // Standard output on the terminal: the copy is refused, the file checked,
  // and the summary line goes to standard error, which is captured.
  run_result out = run(prog, {"--out=-", in}, bytes(), "", tty);
  EXPECT_EQ(out.status, int(WRITE_ERROR | CRC_ERROR));
  EXPECT_EQ(out.err, "-: standard output is a terminal: no copy is written to it\n" +
                         bad_crc_line(in));
  close(master);
}

TEST(StandardStreams, OutDashSendsTheWholeCopyToStandardOutputAndTheLinesToStandardError) {
  temp_dir d, tmp;
  const std::string in = d.write("in.png", bad_crc_file());
  const std::string good = d.write("good.png", testkit::read_file(examples + "/good.png"));
  run(prog, {"--out=" + d.file("want.png"), in});
  const std::string got = d.file("got.png");
  run_result r = run_with_tmpdir(tmp.path(), {"-e", good, "--out=-", in}, bytes(), "", got);
  EXPECT_EQ(r.status, int(CRC_ERROR));
  EXPECT_EQ(r.err, "zTXt OK  maximum 15 15 27 46 " + good + "\n" + "IDAT OK  maximum 15 15 646 2352 " +
                       good + "\n" + in + ": tEXt: bad CRC\n" + bad_crc_line(in));
  EXPECT_EQ(testkit::read_file(got), testkit::read_file(d.file("want.png")));
  EXPECT_EQ(testkit::folder_names(tmp.path()), std::vector<std::string>{});

  // A file that cannot be read to its end sends nothing at all.
  const std::string cut = d.write("cut.png", bad_crc_file().substr(0, 100));
  run_result none = run_with_tmpdir(tmp.path(), {"--out=-", cut}, bytes(), "", got);
  EXPECT_EQ(none.status & int(UNREADABLE), int(UNREADABLE));
  EXPECT_EQ(testkit::read_file(got), "");
  EXPECT_NE(none.err.find(" ERR "), std::string::npos);
  EXPECT_EQ(testkit::folder_names(tmp.path()), std::vector<std::string>{});

  // A filter: from standard input to standard output.
  run_result filter = run_with_tmpdir(tmp.path(), {"--out=-", "-"}, bad_crc_file(),
                                      testkit::PIPE_STDIN, got);
  EXPECT_EQ(filter.status, int(CRC_ERROR));
  EXPECT_EQ(filter.err, bad_crc_line("-"));
  EXPECT_EQ(testkit::read_file(got), testkit::read_file(d.file("want.png")));
}

TEST(StandardStreams, ASignalWhileStandardInputIsSpooledLeavesNothingBehind) {
  temp_dir d, tmp;
  const std::string fifo = d.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TMPDIR", tmp.path().c_str(), 1);
    int fd = open(fifo.c_str(), O_RDONLY);
    dup2(fd, 0);
    execl(prog.c_str(), prog.c_str(), "-", static_cast<char *>(nullptr));
    _exit(127);
  }
  // The writer end stays open and half a file waits in the pipe: the run
  // is spooling when the signal comes.
  int w = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  const bytes half = bad_crc_file().substr(0, 300);
  ASSERT_EQ(write(w, half.data(), half.size()), ssize_t(half.size()));
  for (int i = 0; i < 200 && testkit::folder_names(tmp.path()).empty(); ++i) usleep(5000);
  usleep(50000);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(w);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(testkit::folder_names(tmp.path()), std::vector<std::string>{});
}

// A tree of files: PNG files at several depths, a name in capitals, other
// files, symbolic links to a file and to a folder, an empty folder.
void make_tree(const temp_dir &d, const bytes &png) {
  for (const char *dir : {"t", "t/b", "t/b/deep", "t/a", "t/empty", "elsewhere"})
    ASSERT_EQ(mkdir(d.file(dir).c_str(), 0755), 0) << dir;
  for (const char *f : {"t/z.png", "t/b/one.png", "t/b/deep/two.png", "t/a/UP.PNG", "t/a.png",
                        "elsewhere/linked.png"})
    d.write(f, png);
  d.write("t/notes.txt", png);
  d.write("t/b/png", png);
  ASSERT_EQ(symlink(d.file("elsewhere/linked.png").c_str(), d.file("t/link.png").c_str()), 0);
  ASSERT_EQ(symlink(d.file("elsewhere").c_str(), d.file("t/b/linkdir").c_str()), 0);
}

TEST(Folders, RecursiveChecksEveryPngFileBelowInByteOrderWithoutFollowingLinks) {
  temp_dir d;
  const bytes png = bad_crc_file();
  make_tree(d, png);
  const std::string t = d.file("t");
  run_result r = run(prog, {"-r", t + "/"});
  EXPECT_EQ(r.status, int(CRC_ERROR));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, bad_crc_line(t + "/a.png") + bad_crc_line(t + "/a/UP.PNG") +
                       bad_crc_line(t + "/b/deep/two.png") + bad_crc_line(t + "/b/one.png") +
                       bad_crc_line(t + "/z.png"));
  // Named through a link, the folder is searched all the same; a file named
  // beside it is checked in its place.
  ASSERT_EQ(symlink(t.c_str(), d.file("tl").c_str()), 0);
  run_result l = run(prog, {d.file("elsewhere/linked.png"), "--recursive", d.file("tl/b")});
  EXPECT_EQ(l.out, bad_crc_line(d.file("elsewhere/linked.png")) +
                       bad_crc_line(d.file("tl/b") + "/deep/two.png") +
                       bad_crc_line(d.file("tl/b") + "/one.png"));
  // Without -r a folder is refused; an empty folder gives no line.
  run_result plain = run(prog, {t});
  EXPECT_EQ(plain.status, int(UNREADABLE));
  EXPECT_EQ(plain.out, "HEAD ERR 00 read Is_a_directory Success cannot_open_input " + t + "\n");
  EXPECT_EQ(plain.err, t + ": is a directory (use -r)\n");
  run_result empty = run(prog, {"-r", d.file("t/empty")});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
}

TEST(Folders, RecursiveWithPrefixWritesEachCopyAtItsPathBelowThePrefixMakingFolders) {
  temp_dir d;
  const bytes png = bad_crc_file();
  make_tree(d, png);
  temp_dir fixed;
  run(prog, {"--out=" + d.file("want.png"), d.file("t/z.png")});
  const bytes want = testkit::read_file(d.file("want.png"));
  // Run inside the folder, so that the paths are relative.
  run_result r = run("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" -r --prefix=\"$3\"/ --suffix=.fixed t",
                                 "sh", d.path(), prog, fixed.path()});
  EXPECT_EQ(r.status, int(CRC_ERROR));
  EXPECT_EQ(r.err, "");
  for (const char *f : {"t/z.png", "t/b/one.png", "t/b/deep/two.png", "t/a/UP.PNG", "t/a.png"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(testkit::read_file(fixed.file(std::string(f) + ".fixed")), want);
  }
  EXPECT_EQ(testkit::folder_names(fixed.file("t")),
            (std::vector<std::string>{"a", "a.png.fixed", "b", "z.png.fixed"}));
  EXPECT_EQ(testkit::folder_names(fixed.file("t/b")),
            (std::vector<std::string>{"deep", "one.png.fixed"}));
  // The inputs are as they were.
  EXPECT_EQ(testkit::read_file(d.file("t/b/deep/two.png")), png);

  // A folder the copy needs that cannot be made: that file gets no copy, the
  // others do.
  temp_dir blocked;
  blocked.write("t", "a file where a folder should be");
  run_result b = run_in(d.path(), {"-r", "--prefix=" + blocked.path() + "/", "t/b"});
  EXPECT_EQ(b.status, int(CRC_ERROR | WRITE_ERROR));
  EXPECT_EQ(b.err, "t/b/deep/two.png: cannot create the output " + blocked.path() +
                       "/t/b/deep/two.png: Not a directory\nt/b/one.png: cannot create the output " +
                       blocked.path() + "/t/b/one.png: Not a directory\n");
  EXPECT_EQ(b.out, bad_crc_line("t/b/deep/two.png") + bad_crc_line("t/b/one.png"));
}

TEST(Folders, NoCopyReplacesAFileFoundInAFolder) {
  temp_dir d;
  ASSERT_EQ(mkdir(d.file("t").c_str(), 0755), 0);
  const bytes png = bad_crc_file();
  d.write("t/a.png", png);
  d.write("t/a.png.png", png);
  // a.png's copy would replace a.png.png before it is read.
  run_result r = run(prog, {"-r", "--suffix=.png", d.file("t")});
  EXPECT_EQ(r.status, int(CRC_ERROR | WRITE_ERROR));
  EXPECT_EQ(testkit::read_file(d.file("t/a.png.png")), png);
  EXPECT_NE(r.err.find(d.file("t/a.png.png") + ": output file is the input file\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(Folders, WorkersMeetTheSameFilesAndWriteTheSameCopies) {
  temp_dir d;
  make_tree(d, bad_crc_file());
  d.write("t/b/cut.png", bad_crc_file().substr(0, 200));
  run_result r[2];
  for (int k = 0; k < 2; ++k) {
    const std::string fixed = "fixed" + std::to_string(k) + "/";
    r[k] = run_in(d.path(), {k == 0 ? "-j1" : "-j8", "-e", "--prefix=" + fixed, "-r", "t", "--out",
                             "one.png", "-", "t/z.png"});
  }
  EXPECT_EQ(r[0].status, r[1].status);
  EXPECT_EQ(r[0].status & int(CRC_ERROR | UNREADABLE), int(CRC_ERROR | UNREADABLE));
  EXPECT_EQ(r[0].out, r[1].out);
  EXPECT_EQ(r[0].err, r[1].err);
  // Five files found, the cut one, standard input and t/z.png.
  EXPECT_GE(testkit::lines(r[0].out).size(), 8u);
  for (const char *f : {"t/z.png", "t/b/one.png", "t/b/deep/two.png", "t/a/UP.PNG", "t/a.png"})
    EXPECT_EQ(testkit::read_file(d.file(std::string("fixed0/") + f)),
              testkit::read_file(d.file(std::string("fixed1/") + f)))
        << f;
  EXPECT_FALSE(testkit::file_exists(d.file("fixed0/t/b/cut.png")));
  EXPECT_FALSE(testkit::file_exists(d.file("fixed1/t/b/cut.png")));
}

TEST(Folders, AnOutBeforeAFolderIsWarnedOfAndNamesNoFile) {
  temp_dir d;
  make_tree(d, bad_crc_file());
  run_result r = run_in(d.path(), {"-r", "--out", "x.png", "t/b", "t/a.png"});
  EXPECT_EQ(r.err, "chunkcure: warning: '--out' before the folder t/b does nothing\n");
  EXPECT_EQ(r.out, bad_crc_line("t/b/deep/two.png") + bad_crc_line("t/b/one.png") +
                       bad_crc_line("t/a.png"));
  EXPECT_FALSE(testkit::file_exists(d.file("x.png")));
}

}  // namespace
