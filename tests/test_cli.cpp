// SPDX-License-Identifier: MIT
// The command line: options, output names, usage and exit status, and the
// opening and closing of each file's streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include "chunkcure.h"
#include "cli/options.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::run;
using testkit::temp_dir;

namespace {

const std::string prog = CHUNKCURE_BIN;

// The FILE trace lines of a verbose run name each file and its output.
std::vector<std::string> file_lines(const std::string &err) {
  std::vector<std::string> out;
  for (const std::string &l : testkit::lines(err))
    if (l.rfind("FILE ", 0) == 0) out.push_back(l);
  return out;
}

// Messages and the usage line name the program without its folder.
const std::string usage_head = "Usage: chunkcure {[options] png-file}\n";

// The usage text as --help prints it.
std::string usage_text() { return run(prog, {"--help"}).out; }

TEST(CommandLine, UsageEndsTheRunWith255NamingTheFaultInOneLine) {
  const std::string max_rule = "' (a decimal number from 0 to 2147483647)";
  const std::string levels = "(valid levels: none, crc, unsafe, unused, transform, color, all)";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "chunkcure: no PNG file named"},
      {{"-q", "-e"}, "chunkcure: no PNG file named"},
      {{"--out=x.png"}, "chunkcure: no PNG file named"},
      {{"--strip=foo", "a"}, "chunkcure: invalid --strip level 'foo' " + levels},
      {{"--strip", "bogus", "a"}, "chunkcure: invalid --strip level 'bogus' " + levels},
      {{"--str=", "a"}, "chunkcure: invalid --strip level '' " + levels},
      {{"--out"}, "chunkcure: option '--out' requires an argument"},
      {{"--maxx"}, "chunkcure: unrecognized option '--maxx'"},
      {{"--bogus", "a"}, "chunkcure: unrecognized option '--bogus'"},
      // An abbreviation that fits several options names them.
      {{"--ver", "a"}, "chunkcure: option '--ver' is ambiguous; possibilities: '--verbose' '--version'"},
      {{"--s", "a"}, "chunkcure: option '--s' is ambiguous; possibilities: '--salvage' '--strip' '--suffix'"},
      {{"--help=x", "a"}, "chunkcure: option '--help' doesn't allow an argument"},
      {{"-x", "a"}, "chunkcure: invalid option -- 'x'"},
      {{"-ex", "a"}, "chunkcure: invalid option -- 'x'"},
      {{"--helpx"}, "chunkcure: unrecognized option '--helpx'"},
      {{"--max=64k", "a"}, "chunkcure: invalid --max value '64k" + max_rule},
      {{"--max=abc", "a"}, "chunkcure: invalid --max value 'abc" + max_rule},
      {{"--max=-5", "a"}, "chunkcure: invalid --max value '-5" + max_rule},
      {{"--max=", "a"}, "chunkcure: invalid --max value '" + max_rule},
      {{"--max= 150", "a"}, "chunkcure: invalid --max value ' 150" + max_rule},
      {{"--max=+1", "a"}, "chunkcure: invalid --max value '+1" + max_rule},
      {{"--ma=1e3", "a"}, "chunkcure: invalid --max value '1e3" + max_rule},
  };
  const std::string usage = usage_text();
  ASSERT_EQ(usage.rfind(usage_head, 0), 0u);
  EXPECT_NE(usage.find("\n    0x40: An unexpected, potentially internal, error occurred.\n"),
            std::string::npos);
  EXPECT_NE(usage.find("\n    0x02: At least one chunk had a CRC error.\n"), std::string::npos);
  EXPECT_NE(usage.find("\n        \"invalid distance too far back\"\n"), std::string::npos);
  EXPECT_NE(usage.find("\n    --verbose (-v):\n"), std::string::npos);
  EXPECT_EQ(usage.find("INTERNAL OPTIONS"), std::string::npos);
  EXPECT_NE(usage.find("\n    --debug:\n"), std::string::npos);
  for (const auto &[args, first] : cases) {
    testkit::run_result r = run(prog, args);
    SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0]);
    EXPECT_EQ(r.status, 255);
    // The file named after the fault was not looked at.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, first + "\nTry 'chunkcure --help'.\n");
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputBeforeAnyFileIsRead) {
  const std::string usage = usage_text();
  const std::string version = std::string("chunkcure ") + PROJECT_VERSION + "\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"-eh"}, usage},
      // The file before it is not read: no summary line, no open failure.
      {{"missing.png", "-q", "--help", "--bogus"}, usage},
      {{"--version"}, version},
      {{"missing.png", "--version", "--help"}, version},
      {{"--max=7", "--out=x.png", "--version"}, version},
  };
  for (const auto &[args, want] : cases) {
    SCOPED_TRACE(args[0]);
    testkit::run_result r = run(prog, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  // Run in the folder of the files, so that their names begin with '-'.
  temp_dir d;
  const testkit::bytes png = testkit::grey_png(4, 4);
  d.write("-dash.png", png);
  d.write("--help", png);
  testkit::run_result r = run("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" -q -- -dash.png --help -v",
                                          "sh", d.path(), prog});
  EXPECT_EQ(r.status, int(UNREADABLE));  // "-v" is a file that does not exist
  EXPECT_EQ(r.out, "HEAD ERR 00 read No_such_file_or_directory Success cannot_open_input -v\n");
  EXPECT_EQ(r.err, "-v: No such file or directory\n");
  testkit::run_result listed = run("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" -- -dash.png --help",
                                               "sh", d.path(), prog});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(testkit::lines(listed.out).size(), 2u);
  EXPECT_NE(listed.out.find(" -dash.png\n"), std::string::npos);
  EXPECT_NE(listed.out.find(" --help\n"), std::string::npos);
}

TEST(CommandLine, CombinedShortOptionsTraceAsTheSeparateOnes) {
  temp_dir d;
  std::string good = d.write("good.png", testkit::grey_png(4, 4));
  testkit::run_result combined = run(prog, {"-vv", "-ew", good});
  testkit::run_result separate = run(prog, {"-v", "-v", "-e", "-w", good});
  EXPECT_EQ(combined.status, 0);
  EXPECT_EQ(combined.out, separate.out);
  EXPECT_EQ(combined.err, separate.err);
  EXPECT_NE(combined.err.find("FILE " + good + " -> <none>\n"), std::string::npos);
  testkit::run_result quiet = run(prog, {"-qq", d.file("missing.png")});
  EXPECT_EQ(quiet.status, int(UNREADABLE));
}

TEST(CommandLine, FilesBeforeABadOptionAreProcessedAndLaterOnesAreNot) {
  temp_dir d;
  std::string good = d.write("good.png", testkit::grey_png(4, 4));
  std::string later = d.write("later.png", testkit::grey_png(4, 4));
  testkit::run_result r = run(prog, {good, "--bogus", later});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "chunkcure: unrecognized option '--bogus'\nTry 'chunkcure --help'.\n");
  EXPECT_EQ(r.out, "IDAT OK  maximum 15 15 " +
                       std::to_string(testkit::deflate(testkit::grey_rows(4, 4)).size()) +
                       " 20 " + good + "\n");
}

// Walks `args` as a command line after the program's name, into `g` and
// `w`: the kinds met, in order, up to the first fault.  `words` holds the
// line for the walk's life.
std::vector<arg_kind> walk_line(const std::vector<std::string> &args, struct global *g,
                                struct walk *w, std::vector<std::string> *words,
                                std::vector<char *> *argv) {
  *words = {"chunkcure"};
  words->insert(words->end(), args.begin(), args.end());
  argv->clear();
  for (std::string &word : *words) argv->push_back(word.data());
  argv->push_back(nullptr);
  walk_init(w, int(words->size()), argv->data(), false);
  std::vector<arg_kind> kinds;
  for (arg_kind k = ARG_OPTION; k != ARG_BAD && (k = next_argument(g, w)) != ARG_END;)
    kinds.push_back(k);
  return kinds;
}

struct option_case {
  std::vector<std::string> args;
  unsigned errors, warnings, optimize, quiet, verbose, skip;
  std::uint32_t idat_max;
};

TEST(CommandLine, OptionsSetTheGlobalRecord) {
  const option_case cases[] = {
      {{}, 0, 0, 0, 0, 0, SKIP_NONE, 0},
      {{"-q", "-q", "-q"}, 0, 0, 0, 2, 0, SKIP_NONE, 0},
      {{"--quiet"}, 0, 0, 0, 1, 0, SKIP_NONE, 0},
      {{"-v", "-v", "-v", "-v", "-v", "-v", "-v", "-v"}, 0, 0, 0, 0, 0, SKIP_NONE, 0},
      {{"-v", "--verbose", "-v"}, 0, 0, 0, 0, 3, SKIP_NONE, 0},
      {{"--strip=crc", "--max"}, 0, 0, 0, 0, 0, SKIP_UNSAFE, 0x7fffffff},
      {{"--strip=all", "--max"}, 0, 0, 0, 0, 0, SKIP_ALL, 0x7fffffff},
      {{"--max", "--strip=none"}, 0, 0, 0, 0, 0, SKIP_NONE, 0x7fffffff},
      {{"--max=0"}, 0, 0, 0, 0, 0, SKIP_UNSAFE, 0},
      {{"--max=150"}, 0, 0, 0, 0, 0, SKIP_UNSAFE, 150},
      {{"--max=000150"}, 0, 0, 0, 0, 0, SKIP_UNSAFE, 150},
      {{"--max=2147483647"}, 0, 0, 0, 0, 0, SKIP_UNSAFE, 0x7fffffff},
      // No chunk may be longer than 2^31-1 bytes: larger values are taken as
      // that length, however many digits they have.
      {{"--max=2147483648"}, 0, 0, 0, 0, 0, SKIP_UNSAFE, 0x7fffffff},
      {{"--max=99999999999"}, 0, 0, 0, 0, 0, SKIP_UNSAFE, 0x7fffffff},
      {{"--max=184467440737095516160000"}, 0, 0, 0, 0, 0, SKIP_UNSAFE, 0x7fffffff},
      // Short options combine and repeat.
      {{"-vv"}, 0, 0, 0, 0, 2, SKIP_NONE, 0},
      {{"-vvv", "-v"}, 0, 0, 0, 0, 4, SKIP_NONE, 0},
      {{"-vvvvvvvv"}, 0, 0, 0, 0, 0, SKIP_NONE, 0},
      {{"-qq"}, 0, 0, 0, 2, 0, SKIP_NONE, 0},
      {{"-qqq"}, 0, 0, 0, 2, 0, SKIP_NONE, 0},
      {{"-ew"}, 1, 1, 0, 0, 0, SKIP_NONE, 0},
      {{"-oqve"}, 1, 0, 1, 1, 1, SKIP_NONE, 0},
      {{"-o", "--strip=all", "-q", "--debug"}, 1, 1, 1, 0, 7, SKIP_ALL, 0},
      {{"--optimize", "-e", "-w"}, 1, 1, 1, 0, 0, SKIP_NONE, 0},
      {{"--errors", "--warnings"}, 1, 1, 0, 0, 0, SKIP_NONE, 0},
      {{"--strip=unsafe"}, 0, 0, 0, 0, 0, SKIP_UNSAFE, 0},
      {{"--strip=unused"}, 0, 0, 0, 0, 0, SKIP_UNUSED, 0},
      {{"--strip=transform"}, 0, 0, 0, 0, 0, SKIP_TRANSFORM, 0},
      {{"--strip=color"}, 0, 0, 0, 0, 0, SKIP_COLOR, 0},
      {{"--strip=all", "--strip=none"}, 0, 0, 0, 0, 0, SKIP_NONE, 0},
      // Long options by unique abbreviations, and their argument apart.
      {{"--opt", "--err", "--w", "--verb", "--q"}, 1, 1, 1, 1, 1, SKIP_NONE, 0},
      {{"--strip", "color"}, 0, 0, 0, 0, 0, SKIP_COLOR, 0},
      {{"--stri=transform"}, 0, 0, 0, 0, 0, SKIP_TRANSFORM, 0},
      {{"--m=12"}, 0, 0, 0, 0, 0, SKIP_UNSAFE, 12},
      {{"--de"}, 1, 1, 0, 0, 7, SKIP_NONE, 0},
  };
  for (const option_case &c : cases) {
    struct global g;
    struct walk w;
    std::vector<std::string> words;
    std::vector<char *> argv;
    global_init(&g);
    std::string trace;
    for (const std::string &a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const std::vector<arg_kind> kinds = walk_line(c.args, &g, &w, &words, &argv);
    EXPECT_EQ(kinds.empty(), c.args.empty());
    for (arg_kind k : kinds) EXPECT_EQ(k, ARG_OPTION);
    EXPECT_EQ(g.errors, c.errors);
    EXPECT_EQ(g.warnings, c.warnings);
    EXPECT_EQ(g.optimize, c.optimize);
    EXPECT_EQ(g.quiet, c.quiet);
    EXPECT_EQ(g.verbose, c.verbose);
    EXPECT_EQ(g.skip, c.skip);
    EXPECT_EQ(g.idat_max, c.idat_max);
    EXPECT_EQ(global_end(&g), 0u);
  }
}

TEST(CommandLine, ArgumentsAreMetInOrder) {
  struct global g;
  struct walk w;
  std::vector<std::string> words;
  std::vector<char *> argv;
  global_init(&g);
  // Options and files keep their order: nothing is permuted.
  EXPECT_EQ(walk_line({"", "a.png", "-", "-e", "b.png", "--out", "o.png", "c.png"}, &g, &w, &words,
                      &argv),
            (std::vector<arg_kind>{ARG_FILE, ARG_FILE, ARG_FILE, ARG_OPTION, ARG_FILE, ARG_OPTION,
                                   ARG_FILE}));
  EXPECT_STREQ(w.pending_out, "o.png");
  EXPECT_STREQ(w.file, "c.png");
  // A cluster with an unknown letter stops the walk there.
  EXPECT_EQ(walk_line({"-evx", "a.png"}, &g, &w, &words, &argv),
            (std::vector<arg_kind>{ARG_OPTION, ARG_OPTION, ARG_BAD}));
  EXPECT_EQ(walk_line({"--max=12x"}, &g, &w, &words, &argv), std::vector<arg_kind>{ARG_BAD});
  EXPECT_EQ(walk_line({"--help"}, &g, &w, &words, &argv), std::vector<arg_kind>{ARG_HELP});
  EXPECT_EQ(walk_line({"-qh"}, &g, &w, &words, &argv), (std::vector<arg_kind>{ARG_OPTION, ARG_HELP}));
  EXPECT_EQ(walk_line({"--vers"}, &g, &w, &words, &argv), std::vector<arg_kind>{ARG_VERSION});
  walk_line({"--out=", "--suffix=", "--prefix", "p/", "-r"}, &g, &w, &words, &argv);
  EXPECT_STREQ(w.pending_out, "");
  EXPECT_STREQ(w.suffix, "");
  EXPECT_STREQ(w.prefix, "p/");
  EXPECT_TRUE(w.recursive);
  // After "--" every argument is a file name, "--" included.
  global_end(&g);
  global_init(&g);
  const std::vector<std::string> after = {"-q", "--help", "--", "--max=x", "-"};
  std::vector<std::string> line = {"--"};
  line.insert(line.end(), after.begin(), after.end());
  EXPECT_EQ(walk_line(line, &g, &w, &words, &argv), std::vector<arg_kind>(5, ARG_FILE));
  EXPECT_EQ(g.quiet, 0u);
  // The name the program was started by loses its folder.
  EXPECT_STREQ(w.prog, "chunkcure");
  global_end(&g);
}

struct naming_case {
  std::vector<std::string> args;
  std::vector<std::string> file_lines;
};

TEST(CommandLine, OutputNamesFollowOutPrefixAndSuffix) {
  // The files do not exist: each is reported and the walk goes on, and the
  // FILE trace line shows the output name that was formed.
  const naming_case cases[] = {
      {{"-v", "--out=x.png", "a.png", "b.png"},
       {"FILE a.png -> x.png", "FILE b.png -> <none>"}},
      {{"-v", "--suffix=.fixed", "a.png", "--out=o.png", "b.png", "c.png"},
       {"FILE a.png -> a.png.fixed", "FILE b.png -> o.png", "FILE c.png -> c.png.fixed"}},
      {{"-v", "--prefix=out/", "--suffix=.new", "a.png"}, {"FILE a.png -> out/a.png.new"}},
      {{"-v", "--prefix=p-", "a.png", "--prefix=q-", "b.png"},
       {"FILE a.png -> p-a.png", "FILE b.png -> q-b.png"}},
      {{"-v", "--out=", "a.png"}, {"FILE a.png -> "}},
      {{"-v", "a.png", "-v"}, {"FILE a.png -> <none>"}},
  };
  for (const naming_case &c : cases) {
    testkit::run_result r = run(prog, c.args);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(file_lines(r.err), c.file_lines);
    EXPECT_EQ(r.status, int(UNREADABLE));
    // Each missing input has its ERR line.
    std::vector<std::string> out = testkit::lines(r.out);
    EXPECT_EQ(out.size(), c.file_lines.size());
    for (const std::string &l : out)
      EXPECT_EQ(l.rfind("HEAD ERR 00 read No_such_file_or_directory Success cannot_open_input ", 0),
                0u);
  }
}

TEST(CommandLine, OutputNamesOfUpTo1024CharactersAreAccepted) {
  const std::string name(1000, 'n');
  // 24 + 1000 = 1024: accepted (the input does not exist).
  testkit::run_result ok = run(prog, {"-v", "--prefix=" + std::string(24, 'p'), name});
  EXPECT_EQ(file_lines(ok.err),
            std::vector<std::string>{"FILE " + name + " -> " + std::string(24, 'p') + name});
  EXPECT_EQ(ok.status, int(UNREADABLE));

  // One more character of prefix: the file is skipped, though it was named.
  const std::string p25(25, 'p');
  testkit::run_result too_long = run(prog, {"--prefix=" + p25, "--suffix=.s", name});
  EXPECT_EQ(too_long.status, int(WRITE_ERROR));
  EXPECT_EQ(too_long.err, "chunkcure: output file name too long: " + p25 + name + ".s\n");

  // A suffix that takes the name past 1024 is reported without the prefix.
  testkit::run_result suffix = run(prog, {"--prefix=" + std::string(20, 'p'),
                                          "--suffix=" + std::string(5, 's'), name, "missing"});
  EXPECT_EQ(suffix.err.rfind("chunkcure: output file name too long: " + name + "sssss\n", 0), 0u);
  EXPECT_EQ(suffix.status, int(WRITE_ERROR | UNREADABLE));
}

TEST(FileStreams, MissingInputIsReportedAndNoOutputIsCreated) {
  temp_dir d;
  std::string out = d.file("out.png");
  testkit::run_result r = run(prog, {"--out=" + out, d.file("missing.png"), ""});
  EXPECT_EQ(r.status, int(UNREADABLE));
  EXPECT_EQ(r.out, "HEAD ERR 00 read No_such_file_or_directory Success cannot_open_input " +
                       d.file("missing.png") + "\n" +
                       "HEAD ERR 00 read No_such_file_or_directory Success cannot_open_input \n");
  // perror of the empty name prints the system's text alone.
  EXPECT_EQ(r.err, d.file("missing.png") + ": No such file or directory\n" +
                       "No such file or directory\n");
  EXPECT_FALSE(testkit::file_exists(out));
}

TEST(FileStreams, OutputThatCannotBeOpenedStillLetsTheInputBeChecked) {
  temp_dir d;
  std::string a = d.write("a.png", testkit::grey_png(3, 3));
  std::string b = d.write("b.png", testkit::grey_png(3, 3));
  std::string bad = d.file("no/such/dir/out.png");
  testkit::run_result r = run(prog, {"--out=" + bad, a, "--out=", b, b});
  EXPECT_EQ(r.status, int(WRITE_ERROR));
  // Each line names the input and the output that could not be created.
  EXPECT_EQ(r.err, a + ": cannot create the output " + bad + ": No such file or directory\n" + b +
                       ": cannot create the output : No such file or directory\n");
  // Every file was read; nothing was written for the first two.
  const std::string line = "IDAT OK  maximum 15 15 " +
                           std::to_string(testkit::deflate(testkit::grey_rows(3, 3)).size()) +
                           " 12 ";
  EXPECT_EQ(r.out, line + a + "\n" + line + b + "\n" + line + b + "\n");
  EXPECT_FALSE(testkit::file_exists(d.file("no")));

  // The faults of an input whose output was refused are still reported.
  std::string cut = d.write("cut.png", testkit::grey_png(3, 3).substr(0, 40));
  testkit::run_result c = run(prog, {"--out=" + bad, cut});
  EXPECT_EQ(c.status, int(WRITE_ERROR | UNREADABLE | TRUNCATED));
  EXPECT_EQ(c.out, "IHDR ERR 28 read Success No_such_file_or_directory damaged_PNG_stream " +
                       cut + "\n");
}

TEST(FileStreams, OutputThatIsTheInputIsRefusedAndTheInputKept) {
  temp_dir d;
  const testkit::bytes png = testkit::grey_png(5, 5);
  std::string in = d.write("in.png", png);
  ASSERT_EQ(link(in.c_str(), d.file("hard.png").c_str()), 0);
  ASSERT_EQ(symlink(in.c_str(), d.file("soft.png").c_str()), 0);

  const std::vector<std::vector<std::string>> cases = {
      {"--out=" + in, in},
      {"--out=" + d.file("hard.png"), in},
      {"--out=" + d.file("soft.png"), in},
      {"--suffix=", in},
      {"--out=" + d.path() + "/./in.png", d.file("soft.png")},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0]);
    testkit::run_result r = run(prog, args);
    std::string out_name = args[0].substr(args[0].find('=') + 1);
    if (out_name.empty()) out_name = in;
    EXPECT_EQ(r.err, out_name + ": output file is the input file\n");
    EXPECT_EQ(r.status, int(WRITE_ERROR));
    // The input is still checked.
    EXPECT_EQ(r.out, "IDAT OK  maximum 15 15 38 30 " + args[1] + "\n");
    EXPECT_EQ(testkit::read_file(in), png);
  }
}

// A full device of the test's own (never the system's): made with mknod,
// which needs root; empty when that is not possible.
std::string full_device(const temp_dir &d) {
  std::string path = d.file("full");
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) return "";
  return path;
}

TEST(FileStreams, EveryWriteFailureGivesTheSameReport) {
  temp_dir d;
  const std::string full = full_device(d);
  if (full.empty()) GTEST_SKIP() << "mknod needs root: skipped";
  // A small file fits the stream's buffer: the failure shows when the output
  // is flushed.  A larger one fails while bytes are written.  Both are
  // reported alike, and the input is read to its end either way.
  const std::string small = d.write("small.png", testkit::grey_png(3, 3));
  const std::string big = d.write(
      "big.png", testkit::signature() + testkit::ihdr(200, 200, 8, 0) +
                     testkit::chunk("IDAT", testkit::deflate(testkit::grey_rows(200, 200), 0)) +
                     testkit::iend());
  const struct {
    std::string in, where, type;
  } cases[] = {{small, "output_flush", "HEAD"}, {big, "output_write", "IDAT"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.where);
    testkit::run_result r = run(prog, {"-q", "--out=" + full, c.in});
    EXPECT_EQ(r.status, int(WRITE_ERROR));
    EXPECT_EQ(r.out, c.type + " ERR 20 write Success No_space_left_on_device " + c.where + " " +
                         c.in + "\n");
    std::string where = c.where;
    where[where.find('_')] = ' ';
    EXPECT_EQ(r.err, c.in + ": write error " + where + " [No space left on device]\n");
  }
}

TEST(FileStreams, FailureToWriteTheSummaryLinesFailsTheRun) {
  temp_dir d;
  const std::string full = full_device(d);
  if (full.empty()) GTEST_SKIP() << "mknod needs root: skipped";
  const std::string in = d.write("in.png", testkit::grey_png(3, 3));
  testkit::run_result r = run(prog, {in}, "", "", full);
  EXPECT_EQ(r.status, int(WRITE_ERROR));
  // Each summary line goes out whole, and fails at once.
  EXPECT_EQ(r.err, "chunkcure: standard output: write error\n");
  testkit::run_result quiet = run(prog, {"-q", in}, "", "", full);
  EXPECT_EQ(quiet.status, 0);  // nothing to write, nothing failed
}

TEST(FileStreams, StatusBitsOfAllFilesAreCombined) {
  temp_dir d;
  std::string good = d.write("good.png", testkit::grey_png(2, 2));
  testkit::run_result r = run(prog, {"-q", good, d.file("missing"), good});
  EXPECT_EQ(r.status, int(UNREADABLE));
  testkit::run_result clean = run(prog, {"-q", good, good});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, "");
  EXPECT_EQ(clean.err, "");
}

}  // namespace
