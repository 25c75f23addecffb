// SPDX-License-Identifier: MIT
// --json: every fixture's object parses and says what the plain run says,
// line for line, with the same messages on standard error; names that JSON
// must escape; the objects of a run in order, with any number of workers.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "chunkcure.h"
#include "conformance.h"
#include "testkit.h"

using namespace chunkcure;

using testkit::bytes;
using testkit::run;
using testkit::run_result;
using testkit::temp_dir;

namespace {

const std::string prog = CHUNKCURE_BIN;

// The fixtures: the sample files, the seeds, the regression inputs, damaged
// copies of a sample (cut, bits flipped, lengths changed) and, when they are
// there, the conformance images.
std::vector<std::pair<std::string, bytes>> fixtures() {
  std::vector<std::pair<std::string, bytes>> all;
  for (const testkit::example &e : testkit::example_files()) all.push_back({e.name, e.data});
  for (const testkit::example &e : testkit::seed_files()) all.push_back({"seed-" + e.name, e.data});
  const std::string regressions = std::string(SOURCE_DIR) + "/tests/regressions";
  for (const std::string &n : testkit::folder_names(regressions))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".png")
      all.push_back({"regression-" + n, testkit::read_file(regressions + "/" + n)});
  const bytes good = testkit::example_files()[0].data;
  for (std::size_t cut : {std::size_t(7), std::size_t(30), good.size() / 2, good.size() - 5})
    all.push_back({"cut-" + std::to_string(cut) + ".png", good.substr(0, cut)});
  for (std::size_t at : {std::size_t(12), std::size_t(40), good.size() / 2, good.size() - 10}) {
    bytes b = good;
    b[at] = char(b[at] ^ 0x10);
    all.push_back({"flip-" + std::to_string(at) + ".png", b});
  }
  return all;
}

// Checks the object of one file against the plain run of the same file.
void expect_matches(const nlohmann::json &o, const std::string &name, const run_result &plain,
                    const std::vector<std::string> &plain_lines, bool warnings) {
  ASSERT_TRUE(o.is_object());
  EXPECT_EQ(o["version"], 1);
  EXPECT_EQ(o["file"], name);
  const std::uint32_t status = o["status"];
  EXPECT_EQ(int(exit_status(status)), plain.status);
  // The names of the bits that are set, one each.
  EXPECT_EQ(o["status_names"].size(), std::size_t(__builtin_popcount(status)));
  const nlohmann::json &lines = o["lines"];
  ASSERT_EQ(lines.size(), plain_lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(plain_lines[i]);
    EXPECT_EQ(lines[i]["line"].get<std::string>() + " " + o["file_field"].get<std::string>(),
              plain_lines[i]);
    // The fields are the line's, in order: chunk, reason, then the rest.
    const std::string line = lines[i]["line"];
    EXPECT_EQ(line.substr(0, 4), lines[i]["chunk"].get<std::string>());
    EXPECT_NE(line.find(" " + lines[i]["reason"].get<std::string>() + " "), std::string::npos);
    if (lines[i]["reason"] == "ERR") {
      EXPECT_TRUE(lines[i]["status"].is_number());
    }
    if (lines[i]["reason"] == "OK") {
      EXPECT_TRUE(lines[i]["compressed"].is_number());
      EXPECT_TRUE(lines[i]["uncompressed"].is_number());
    }
  }
  // Every message is recorded whatever its gate; those whose gate is open
  // (-e is given, and -w when `warnings`) are printed as they stand.
  for (const nlohmann::json &m : o["messages"]) {
    if (m["gate"] == "warnings" && !warnings) continue;
    const std::string text = m["text"];
    const std::string chunk = m["chunk"].is_null() ? "" : m["chunk"].get<std::string>() + ": ";
    const std::string about = m.contains("about") ? m["about"].get<std::string>() : name;
    const bool shown = plain.err.find(about + ": " + chunk + text + "\n") != std::string::npos ||
                       plain.err.find(about + ": " + text + "\n") != std::string::npos;
    EXPECT_TRUE(shown) << text << "\n" << plain.err;
  }
  for (const nlohmann::json &r : o["repairs"]) {
    EXPECT_TRUE(r["wrong"].is_string());
    const std::string joined = r["wrong"].get<std::string>() +
                               (r["done"].is_null() ? "" : "; " + r["done"].get<std::string>());
    EXPECT_EQ(joined, r["text"]);
  }
  // A salvage's counts are its SLV line's.
  bool slv = false;
  for (const nlohmann::json &l : lines)
    if (l["reason"] == "SLV") {
      slv = true;
      EXPECT_EQ(o["salvage"]["kept"], l["kept"]);
      EXPECT_EQ(o["salvage"]["end"], l["end"]);
    }
  if (!slv) {
    EXPECT_TRUE(o["salvage"].is_null() || o["salvage"].contains("recovery_kept"));
  }
}

// The option sets each fixture runs with; OUT stands for an output name.
const std::vector<std::vector<std::string>> option_sets = {
    {"-e", "-w"},
    {"-e", "-w", "--out=OUT"},
    {"-e", "-w", "-o", "--salvage", "--out=OUT"},
    {"-q", "-e"},
};

void check_fixture(const temp_dir &d, const std::string &name, const std::string &path) {
  for (const auto &set : option_sets) {
    std::vector<std::string> args;
    const std::string out = d.file("out.png");
    for (const std::string &a : set) args.push_back(a == "--out=OUT" ? "--out=" + out : a);
    args.push_back(path);
    std::remove(out.c_str());
    const run_result plain = run(prog, args);
    const bool plain_copy = testkit::file_exists(out);
    std::remove(out.c_str());
    args.insert(args.begin(), "--json");
    const run_result json = run(prog, args);
    SCOPED_TRACE(name + " " + set.back());
    EXPECT_EQ(json.status, plain.status);
    EXPECT_EQ(json.err, plain.err);
    const std::vector<std::string> objects = testkit::lines(json.out);
    ASSERT_EQ(objects.size(), 1u) << json.out;
    nlohmann::json o;
    ASSERT_NO_THROW(o = nlohmann::json::parse(objects[0])) << objects[0];
    expect_matches(o, path, plain, testkit::lines(plain.out),
                   std::find(set.begin(), set.end(), "-w") != set.end());
    const bool asked = std::find(set.begin(), set.end(), "--out=OUT") != set.end();
    EXPECT_EQ(o["output"]["name"].is_null(), !asked);
    EXPECT_EQ(o["output"]["written"].get<bool>(), plain_copy);
    EXPECT_EQ(testkit::file_exists(out), plain_copy);
    EXPECT_EQ(o["output"]["why"].is_null(), plain_copy);
  }
}

TEST(Json, EveryFixtureGivesOneObjectThatMatchesThePlainRun) {
  temp_dir d;
  for (const auto &[name, data] : fixtures()) check_fixture(d, name, d.write(name, data));
}

TEST(Json, EveryConformanceImageGivesOneObjectThatMatchesThePlainRun) {
  std::vector<testkit::suite_image> images;
  if (!testkit::conformance_images(&images)) GTEST_SKIP() << testkit::conformance_absent();
  ASSERT_FALSE(images.empty());
  temp_dir d;
  for (const testkit::suite_image &image : images) check_fixture(d, image.name, image.path);
}

TEST(Json, NamesThatJsonMustEscapeComeOutWhole) {
  temp_dir d;
  const bytes png = testkit::example_files()[0].data;
  for (const std::string &n : {std::string("quote\"back\\slash.png"), std::string("new\nline.png"),
                               std::string("tab\tand \x01 control.png"), std::string("ünïcödé.png")}) {
    SCOPED_TRACE(n);
    const std::string path = d.write(n, png);
    const run_result r = run(prog, {"--json", path});
    const nlohmann::json o = nlohmann::json::parse(testkit::lines(r.out).at(0));
    EXPECT_EQ(o["file"], path);
  }
  // A name that is not UTF-8 still gives JSON, its bad byte replaced.
  const std::string bad = d.write("bad\xff.png", png);
  const run_result r = run(prog, {"--json", bad});
  const nlohmann::json o = nlohmann::json::parse(testkit::lines(r.out).at(0));
  EXPECT_EQ(o["file"], d.file("bad\xef\xbf\xbd.png"));
}

TEST(Json, ARunGivesOneObjectPerFileInOrderWithAnyNumberOfWorkers) {
  temp_dir d;
  std::vector<std::string> args = {"--json", "-e"};
  std::vector<std::string> names;
  for (const auto &[name, data] : fixtures()) {
    names.push_back(d.write(name, data));
    args.push_back(names.back());
  }
  args.push_back(d.file("missing.png"));
  names.push_back(d.file("missing.png"));
  const run_result one = run(prog, args);
  std::vector<std::string> with_jobs = args;
  with_jobs.insert(with_jobs.begin(), "-j8");
  const run_result eight = run(prog, with_jobs);
  EXPECT_EQ(one.out, eight.out);
  EXPECT_EQ(one.err, eight.err);
  EXPECT_EQ(one.status, eight.status);
  const std::vector<std::string> objects = testkit::lines(one.out);
  ASSERT_EQ(objects.size(), names.size());
  std::uint32_t all = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const nlohmann::json o = nlohmann::json::parse(objects[i]);
    EXPECT_EQ(o["file"], names[i]);
    all |= o["status"].get<std::uint32_t>();
  }
  EXPECT_EQ(int(exit_status(all)), one.status);
  // --json holds for the whole run wherever it stands, and is no option
  // after the last file that does nothing.
  const run_result last = run(prog, {names[0], "--json"});
  EXPECT_EQ(last.err, "");
  EXPECT_EQ(nlohmann::json::parse(last.out)["file"], names[0]);
}

TEST(Json, WithACopyOnStandardOutputTheObjectsGoToStandardError) {
  temp_dir d;
  const std::string in = d.write("in.png", testkit::example_files()[1].data);
  const std::string copy = d.file("copy.png");
  const run_result r = run(prog, {"--json", "--out=-", in}, bytes(), "", copy);
  const nlohmann::json o = nlohmann::json::parse(r.err);
  EXPECT_EQ(o["output"]["name"], "-");
  EXPECT_TRUE(o["output"]["written"].get<bool>());
  run(prog, {"--out=" + d.file("want.png"), in});
  EXPECT_EQ(testkit::read_file(copy), testkit::read_file(d.file("want.png")));
}

}  // namespace

namespace {

// Each exact repair is among the repairs, with what was wrong and what was
// done; a failed check is a message only.
TEST(Json, RepairsSayWhatWasWrongAndWhatWasDone) {
  temp_dir d;
  const bytes good = testkit::example_files()[0].data;
  bytes lf_to_crlf, crlf_to_lf;
  for (char c : good) {
    if (c == '\n') lf_to_crlf += '\r';
    lf_to_crlf += c;
  }
  for (std::size_t i = 0; i < good.size(); ++i)
    if (!(good[i] == '\r' && i + 1 < good.size() && good[i + 1] == '\n')) crlf_to_lf += good[i];
  bytes bad_check;
  for (const testkit::example &e : testkit::example_files())
    if (e.name == "bad-zlib-check.png") bad_check = e.data;
  struct repair_case {
    std::string name;
    bytes data;
    std::string done;  // the end of the text of its repair
  };
  const std::vector<repair_case> cases = {
      {"crlf.png", lf_to_crlf, "the CR in front of each LF removed"},
      {"lf.png", crlf_to_lf, "CRs restored"},
      {"check.png", bad_check, "corrected"},
      {"tail.png", good + "junk after the end", "dropped"},
  };
  for (const repair_case &c : cases) {
    SCOPED_TRACE(c.name);
    const run_result r = run(prog, {"--json", d.write(c.name, c.data)});
    const nlohmann::json o = nlohmann::json::parse(r.out);
    ASSERT_EQ(o["repairs"].size(), 1u) << r.out;
    const nlohmann::json &rep = o["repairs"][0];
    const std::string text = rep["text"];
    EXPECT_EQ(text.substr(text.size() - c.done.size()), c.done);
    EXPECT_NE(o["status"], 0);
  }
}

}  // namespace
