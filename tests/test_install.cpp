// SPDX-License-Identifier: MIT
// How the programs fit the system: the installed tree and the installed
// programs, the manual pages (rendered with every warning on), and the bash
// completion; the usage text, the manual page and the completion name the
// same options.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "manual/manual.h"
#include "testkit.h"

using testkit::run;
using testkit::run_result;

namespace {

const std::string source_dir = SOURCE_DIR;
const std::string examples = EXAMPLES_DIR;
const std::string completion = source_dir + "/completion/chunkcure.bash";

// Every file below `dir`, as paths relative to it, sorted.
void list_files(const std::string &dir, const std::string &rel, std::vector<std::string> *out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name, r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      list_files(path, r, out);
    else
      out->push_back(r);
  }
  closedir(d);
  std::sort(out->begin(), out->end());
}

TEST(Install, PrefixHoldsTheProgramsTheirPagesAndCompletionAndTheyRun) {
  testkit::temp_dir d;
  const std::string prefix = d.file("prefix");
  run_result inst = run(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;

  std::vector<std::string> files;
  list_files(prefix, "", &files);
  EXPECT_EQ(files, (std::vector<std::string>{
                       "bin/chunkcure",
                       "bin/lencure",
                       "share/bash-completion/completions/chunkcure",
                       "share/bash-completion/completions/lencure",
                       "share/doc/chunkcure/README.md",
                       "share/man/man1/chunkcure.1",
                       "share/man/man1/lencure.1",
                   }));

  const std::string chunkcure = prefix + "/bin/chunkcure", lencure = prefix + "/bin/lencure";
  EXPECT_EQ(run(chunkcure, {"--version"}).out, std::string("chunkcure ") + PROJECT_VERSION + "\n");
  EXPECT_EQ(run(lencure, {"--version"}).out, std::string("lencure ") + PROJECT_VERSION + "\n");

  // The installed programs repair the samples as the built ones do.
  const std::string fixed = d.file("fixed.png");
  run_result r = run(chunkcure, {"--out=" + fixed, examples + "/too-far-back.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "IDAT TFB maximum 9 10 646 2352 " + examples + "/too-far-back.png\n");
  EXPECT_EQ(run(chunkcure, {"-q", fixed}).status, 0);
  run_result l = run(lencure, {examples + "/itxt-length.png"});
  EXPECT_EQ(l.status, 4);  // an iTXt length was corrected
  EXPECT_EQ(l.out, run(LENCURE_BIN, {examples + "/itxt-length.png"}).out);
}

TEST(ManualPages, RenderWithoutAnyWarning) {
  const char *groff = "/usr/bin/groff";
  // Not skipped when groff is missing: CI relies on this test to render them.
  ASSERT_EQ(access(groff, X_OK), 0) << "groff is needed (package groff-base, in debian/control)";
  // The pages as they are installed, with the version filled in.
  for (const char *page : {"chunkcure.1", "lencure.1"}) {
    SCOPED_TRACE(page);
    const std::string path = std::string(BUILD_DIR) + "/man/" + page;
    ASSERT_TRUE(testkit::file_exists(path));
    const std::string text = testkit::read_file(path);
    EXPECT_NE(text.find(std::string("\"chunkcure ") + PROJECT_VERSION + "\""), std::string::npos);
    run_result r = run(groff, {"-man", "-ww", "-z", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

// A table rendered into a string, as text or as a page's roff.
std::string rendered(const manual::table &t, void (*print)(const manual::table &, std::FILE *)) {
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *f = open_memstream(&text, &size);
  print(t, f);
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  return s;
}

// Each option is described once, in its program's table: --help prints the
// table, and the built page's OPTIONS section is the table and nothing else
// (the page's source holds no description of its own).
TEST(ManualPages, TheOptionsOfHelpAndPageComeFromOneTable) {
  const struct {
    const char *program, *binary;
    const manual::table &options;
  } programs[] = {{"chunkcure", CHUNKCURE_BIN, manual::chunkcure_options},
                  {"lencure", LENCURE_BIN, manual::lencure_options}};
  for (const auto &p : programs) {
    SCOPED_TRACE(p.program);
    const std::string help = run(p.binary, {"--help"}).out;
    EXPECT_NE(help.find("\nOPTIONS\n" + rendered(p.options, manual::print_text)), std::string::npos) << help;
    // The built page is its source with the marker line replaced by the table.
    std::string want = testkit::read_file(source_dir + "/man/" + p.program + ".1");
    const std::string marker = ".\\\" OPTION TABLE\n";
    const std::size_t at = want.find(marker);
    ASSERT_NE(at, std::string::npos);
    want.replace(at, marker.size(), rendered(p.options, manual::print_roff));
    const std::string page = testkit::read_file(std::string(BUILD_DIR) + "/man/" + p.program + ".1");
    const std::size_t version = want.find("@PROJECT_VERSION@");
    if (version != std::string::npos) want.replace(version, 17, PROJECT_VERSION);
    EXPECT_EQ(page, want);
    // The source's OPTIONS section holds nothing but the marker and comments.
    const std::string source = testkit::read_file(source_dir + "/man/" + p.program + ".1");
    const std::size_t from = source.find("\n.SH OPTIONS\n") + 13, to = source.find("\n.SH ", from);
    for (const std::string &line : testkit::lines(source.substr(from, to - from)))
      EXPECT_EQ(line.rfind(".\\\"", 0), 0u) << line;
    // Every option of the table has a line of its own in both.
    for (std::size_t i = 0; i < p.options.count; ++i) {
      const manual::entry &e = p.options.entries[i];
      if (e.kind != manual::OPTION) continue;
      EXPECT_NE(help.find(std::string(e.head).substr(std::string(e.head).rfind(' ') + 1)), std::string::npos)
          << e.head;
    }
  }
}

// Every file of the source tree carries the licence line in its first two
// lines (after a #! line), in its own comment syntax; the sample images, the
// fuzzers' seed inputs, the licence itself and the Debian files whose formats take no comments are the
// exceptions.
TEST(Licence, EverySourceFileCarriesTheSpdxLine) {
  run_result ls = run("/usr/bin/git", {"-C", source_dir, "ls-files"});
  if (ls.status != 0) GTEST_SKIP() << "not a git checkout (or no git): the tracked files are unknown";
  const std::set<std::string> exempt = {"LICENSE", "debian/changelog", "debian/copyright",
                                        "debian/source/format"};
  int checked = 0;
  for (const std::string &file : testkit::lines(ls.out)) {
    if (exempt.count(file) != 0 || file.ends_with(".png") || file.starts_with("fuzz/corpus/")) continue;
    SCOPED_TRACE(file);
    const std::string text = testkit::read_file(source_dir + "/" + file);
    const std::string head = text.substr(0, text.find('\n', text.find('\n') + 1));
    EXPECT_NE(head.find("SPDX-License-Identifier: MIT"), std::string::npos);
    ++checked;
  }
  EXPECT_GT(checked, 50);
}

// The package's version, the first line of debian/changelog, is the one the
// programs print.
TEST(Package, DebianChangelogNamesTheProjectVersion) {
  const std::string changelog = testkit::read_file(source_dir + "/debian/changelog");
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')).substr(0, changelog.find(')') + 1),
            std::string("chunkcure (") + PROJECT_VERSION + ")");
}

// The set-up of each job installs what debian/control's Build-Depends lists
// with that job's build profiles: the demo only what builds the programs,
// the tests and the fuzz targets more, CI also the package build's tools.
TEST(Package, SetUpReadsEachJobsPackagesFromBuildDepends) {
  const std::string script = source_dir + "/.ci/install-packages";
  auto listed = [&](const std::string &at, const std::string &job) {
    run_result r = run("/bin/sh", {at, "--list", job});
    EXPECT_EQ(r.status, 0) << r.err;
    return testkit::lines(r.out);
  };
  using list = std::vector<std::string>;
  // The programs need libdeflate (its checksums) and the JSON library's
  // headers (--json) to build.
  EXPECT_EQ(listed(script, "demo"),
            (list{"g++", "make", "cmake", "libpng-dev", "zlib1g-dev", "libdeflate-dev", "nlohmann-json3-dev"}));
  const list check = listed(script, "check"), ci = listed(script, "ci");
  for (const char *p : {"libgtest-dev", "groff-base", "clang", "libclang-rt-dev"})
    EXPECT_NE(std::find(check.begin(), check.end(), p), check.end()) << p;
  for (const char *p : {"debhelper", "lintian"}) {
    EXPECT_EQ(std::find(check.begin(), check.end(), p), check.end()) << p;
    EXPECT_NE(std::find(ci.begin(), ci.end(), p), ci.end()) << p;
  }

  // The reading of restrictions, alternatives, versions and comments, on a
  // control file of its own beside a copy of the script.
  testkit::temp_dir d;
  std::filesystem::create_directories(d.file(".ci"));
  std::filesystem::create_directories(d.file("debian"));
  testkit::write_file(d.file(".ci/install-packages"), testkit::read_file(script));
  testkit::write_file(d.file("debian/control"),
                      "# Build-Depends: commented-out\n"
                      "Source: x\n"
                      "Build-Depends: debhelper-compat (= 13), plain (>= 1.2),\n"
                      "# a comment inside the field\n"
                      "               tests-only <!nocheck>, fuzz-only <pkg.chunkcure.fuzz>,\n"
                      "               ci-only <pkg.chunkcure.ci>, first | second,\n"
                      "               either <pkg.chunkcure.ci> <!nocheck>, qualified:native,\n"
                      "               both <!nocheck pkg.chunkcure.fuzz>,\n"
                      "Build-Depends-Indep: indep\n"
                      "Standards-Version: 4.6.2\n");
  const std::string copy = d.file(".ci/install-packages");
  EXPECT_EQ(listed(copy, "demo"), (list{"g++", "make", "plain", "first", "qualified"}));
  EXPECT_EQ(listed(copy, "check"), (list{"g++", "make", "plain", "tests-only", "fuzz-only", "first",
                                         "either", "qualified", "both"}));
  EXPECT_EQ(listed(copy, "ci"), (list{"build-essential", "debhelper", "plain", "tests-only", "fuzz-only",
                                      "ci-only", "first", "either", "qualified", "both"}));
  EXPECT_EQ(run("/bin/sh", {copy, "--list", "bogus"}).status, 2);
}

// The long and short option names the usage text of `program` lists.
std::vector<std::string> listed_options(const std::string &program) {
  std::vector<std::string> names;
  const std::regex option(R"(^ {2,4}(--[a-z]+=?)(?:[^ ]*)?(?: \((-[a-z])\))?:)");
  for (const std::string &line : testkit::lines(run(program, {"--help"}).out)) {
    std::smatch m;
    if (!std::regex_search(line, m, option)) continue;
    names.push_back(m[1]);
    if (m[2].matched) names.push_back(m[2]);
  }
  return names;
}

TEST(ManualPages, NameEveryOptionOfTheUsageText) {
  const std::string page = testkit::read_file(std::string(BUILD_DIR) + "/man/chunkcure.1");
  // The completion file's words, split at blanks and quotes.
  std::set<std::string> words;
  {
    const std::string text = testkit::read_file(completion);
    std::string word;
    for (char c : text + "\n") {
      if (c == ' ' || c == '\n' || c == '\'' || c == '"') {
        if (!word.empty()) words.insert(word);
        word.clear();
      } else {
        word += c;
      }
    }
  }
  const std::vector<std::string> names = listed_options(CHUNKCURE_BIN);
  for (const char *must : {"--optimize", "-o", "--strip=", "--max=", "--quiet", "-q", "--errors",
                           "-e", "--warnings", "-w", "--verbose", "-v", "--out=", "--suffix=",
                           "--prefix=", "--help", "-h", "--version", "--debug", "--recursive",
                           "-r", "--json"})
    EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << must;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    // Dashes are written \- in the page.
    std::string escaped;
    for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find(escaped), std::string::npos);
    EXPECT_EQ(words.count(name), 1u);
  }
  for (const char *level : {"none", "crc", "unsafe", "unused", "transform", "color", "all"}) {
    EXPECT_NE(page.find(std::string(".B ") + level + "\n"), std::string::npos) << level;
    EXPECT_EQ(words.count(level), 1u) << level;
  }
}

TEST(Completion, OffersOptionsStripLevelsAndPngFiles) {
  testkit::temp_dir d;
  d.write("a.png", "");
  d.write("B.PNG", "");
  d.write("notes.txt", "");
  d.write("-dash.png", "");
  ASSERT_EQ(mkdir(d.file("sub").c_str(), 0755), 0);
  // Completes the line in $3 as bash would (with its default word breaks, so
  // "--strip=c" is the words "--strip", "=" and "c") and prints the sorted
  // candidates on one line.
  const std::string script = R"(
    source "$1" && cd "$2" || exit 99
    COMP_LINE=$3 COMP_POINT=${#3}
    read -ra COMP_WORDS <<<"${3//=/ = }"
    [[ $3 == *[\ =] ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    "$4"
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' '
  )";
  const std::vector<std::vector<std::string>> cases = {
      {"chunkcure --strip=c", "_chunkcure", "color crc "},
      {"chunkcure --strip=", "_chunkcure", "all color crc none transform unsafe unused "},
      {"chunkcure --st", "_chunkcure", "--strip= "},
      {"chunkcure --ver", "_chunkcure", "--verbose --version "},
      {"chunkcure -q ", "_chunkcure", "-dash.png B.PNG a.png sub "},
      {"chunkcure --out=", "_chunkcure", "-dash.png B.PNG a.png sub "},
      {"chunkcure --prefix=", "_chunkcure", "sub "},
      // An option's argument as the next word.
      {"chunkcure --strip c", "_chunkcure", "color crc "},
      {"chunkcure --out ", "_chunkcure", "-dash.png B.PNG a.png sub "},
      {"chunkcure --prefix s", "_chunkcure", "sub "},
      {"chunkcure --rec", "_chunkcure", "--recursive "},
      {"chunkcure --salv", "_chunkcure", "--salvage --salvage= "},
      {"chunkcure --salvage=", "_chunkcure", "approximate "},
      {"chunkcure --salvage=app", "_chunkcure", "approximate "},
      {"chunkcure -- -", "_chunkcure", "-dash.png "},
      {"lencure --", "_lencure", "-- --help --version "},
      {"lencure -- -", "_lencure", "-dash.png "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c[0]);
    run_result r = run("/bin/bash", {"-c", script, "bash", completion, d.path(), c[0], c[1]});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c[2]);
  }
}

}  // namespace
