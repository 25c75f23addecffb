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
  // Each repair has its kind, what was wrong and what was done (from its
  // text, "<wrong>; <done>", unless its row says them) and an offset in the
  // input; one with a message line is also among the messages.
  for (const nlohmann::json &r : o["repairs"]) {
    SCOPED_TRACE(r.dump());
    const repair_row *row = nullptr;
    for (const repair_row &k : repair_table)
      if (r["kind"] == k.name) row = &k;
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(r["wrong"].is_string());
    EXPECT_TRUE(r["done"].is_string());
    if (row->done == nullptr) {
      const std::string text = r["text"], wrong = r["wrong"], done = r["done"];
      EXPECT_TRUE(text == wrong + "; " + done || (text == wrong + ": " + done && text.find("; ") == std::string::npos));
    }
    EXPECT_TRUE(r["offset"].is_number());
    bool message = false;
    for (const nlohmann::json &m : o["messages"]) message = message || (m["text"] == r["text"] && m["chunk"] == r["chunk"]);
    EXPECT_EQ(message, row->print != PRINT_NONE);
  }
  // A salvage's counts are its SLV line's.
  bool slv = false;
  for (const nlohmann::json &l : lines)
    if (l["reason"] == "SLV") {
      slv = true;
      EXPECT_EQ(o["salvage"]["kept"], l["kept"]);
      EXPECT_EQ(o["salvage"]["end"], l["end"]);
      EXPECT_EQ(o["salvage"]["rows"], l["rows"]);
      EXPECT_EQ(o["salvage"]["compressed"], l["compressed"]);
    }
  // And its recovery counts its RCV line's, each a number.
  for (const nlohmann::json &l : lines)
    if (l["reason"] == "RCV")
      for (const char *field : {"kept", "recovered", "filled", "resync_points", "unknown_bytes"}) {
        EXPECT_TRUE(l[field].is_number()) << field;
        EXPECT_EQ(o["salvage"][std::string("recovery_") + field], l[field]) << field;
      }
  if (!slv) {
    EXPECT_TRUE(o["salvage"].is_null() || o["salvage"].contains("recovery_kept"));
  }
}

// The option sets each fixture runs with; OUT stands for an output name.
const std::vector<std::vector<std::string>> option_sets = {
    {"-e", "-w"},
    {"-e", "-w", "--out=OUT"},
    {"-e", "-w", "--salvage", "--strip=unused", "--out=OUT"},
    {"-q", "-e", "-o"},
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
    // A copy that is not salvaged differs from its input exactly when
    // something is listed among the repairs.
    if (plain_copy && (o["status"].get<std::uint32_t>() & SALVAGED) == 0) {
      EXPECT_EQ(testkit::read_file(out) != testkit::read_file(path), !o["repairs"].empty()) << o.dump();
    }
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

using testkit::be32;
using testkit::chunk;
using testkit::chunk_crc;
using testkit::chunk_len;
using testkit::iend;
using testkit::signature;

// Every kind of repair, in a file built byte by byte where the offset the
// repair names is known.
struct repair_case {
  repair_kind kind;
  const char *label;
  bytes data;
  std::vector<std::string> options;
  std::string chunk;     // the repair's chunk type, "" for none
  std::uint64_t offset;  // its input offset
};

using testkit::lf_to_crlf;

bytes fctl_data(std::uint32_t seq, std::uint32_t w, std::uint32_t h) {
  return be32(seq) + be32(w) + be32(h) + be32(0) + be32(0) + bytes("\0\x01\0\x0a\0\0", 6);
}

std::vector<repair_case> repair_cases() {
  const bytes head = signature() + testkit::ihdr(8, 8, 8, 0);  // 33 bytes
  const std::uint64_t at = head.size();
  const bytes rows = testkit::grey_rows(8, 8);
  const bytes stream = testkit::deflate(rows);
  const bytes idat = chunk("IDAT", stream);
  const bytes good = head + idat + iend();
  const bytes text("Comment\0a sample text", 21);
  const std::uint32_t text_crc = testkit::crc("tEXt" + text);
  bytes flipped = text;
  flipped[5] = char(flipped[5] ^ 0x08);
  bytes bad_check = stream;
  bad_check[1] = char(bad_check[1] ^ 1);
  // A stream whose matches reach 1040 bytes back, stated as a 512-byte window.
  const bytes far = testkit::deflate(testkit::repeating_rows(64, 64, 16));
  const bytes far_head = signature() + testkit::ihdr(64, 64, 8, 0);
  // The IDAT stream in three chunks, the middle one repeated.
  const std::size_t third = stream.size() / 3;
  const bytes a = chunk("IDAT", stream.substr(0, third)), b = chunk("IDAT", stream.substr(third, third)),
              c = chunk("IDAT", stream.substr(2 * third));
  // An animation: the default image and one frame of 8 x 8.
  const bytes actl_head = head + chunk("acTL", be32(3) + be32(0)) + chunk("fcTL", fctl_data(0, 8, 8)) + idat +
                          chunk("fcTL", fctl_data(1, 8, 8));
  const bytes fdat = chunk("fdAT", be32(7) + stream);
  const bytes crlf_tail = lf_to_crlf(good) + "junk";

  return {
      {REPAIR_LENGTH, "length", head + chunk_len("tEXt", text, 15) + idat + iend(), {}, "tEXt", at},
      {REPAIR_DATA_BIT, "data bit", head + chunk_crc("tEXt", flipped, text_crc) + idat + iend(), {}, "tEXt",
       at + 8 + 5},
      {REPAIR_CRC_BIT, "stored CRC bit 10", head + chunk_crc("tEXt", text, text_crc ^ 0x400) + idat + iend(), {},
       "tEXt", at + 8 + text.size() + 2},
      {REPAIR_CRC, "bad CRC", head + chunk_crc("tEXt", text, text_crc ^ 0x00ff00ff) + idat + iend(), {}, "tEXt",
       at + 8 + text.size()},
      {REPAIR_CRC_DROPPED, "bad CRC, --strip=crc",
       head + chunk_crc("tEXt", text, text_crc ^ 0x00ff00ff) + idat + iend(), {"--strip=crc"}, "tEXt", at},
      {REPAIR_END_ADDED, "no IEND", head + idat, {}, "IEND", at + idat.size()},
      {REPAIR_CUT_IN_CRC, "cut in the CRC", head + idat.substr(0, idat.size() - 2), {}, "IDAT",
       at + 8 + stream.size()},
      {REPAIR_CUT_CHUNK, "cut after the image data", head + idat + chunk("tEXt", text).substr(0, 20), {}, "tEXt",
       at + idat.size()},
      {REPAIR_REPEATED_IDAT, "repeated IDAT", head + a + b + b + c + iend(), {}, "IDAT",
       at + a.size() + b.size()},
      {REPAIR_LATE_IDAT, "IDAT after the image data", head + idat + chunk("tEXt", text) + idat + iend(), {},
       "IDAT", at + idat.size() + 12 + text.size()},
      {REPAIR_AFTER_END, "data after IEND", good + "junk", {}, "IEND", good.size()},
      {REPAIR_EXTRA_DATA, "extra data in the chunk", head + chunk("IDAT", stream + "xyz") + iend(), {}, "IDAT",
       at + 8 + stream.size()},
      {REPAIR_EXTRA_DATA, "extra data in a later chunk", head + idat + chunk("IDAT", "xyz") + iend(), {}, "IDAT",
       at + idat.size() + 8},
      {REPAIR_ZLIB_CHECK, "zlib check bits", head + chunk("IDAT", bad_check) + iend(), {}, "IDAT", at + 8 + 1},
      {REPAIR_WINDOW, "too far back", far_head + chunk("IDAT", testkit::restate_window(far, 9)) + iend(), {},
       "IDAT", far_head.size() + 8},
      {REPAIR_WINDOW, "smaller window, -o, in the second IDAT chunk",
       head + chunk("IDAT", "") + idat + iend(), {"-o"}, "IDAT", at + 12 + 8},
      {REPAIR_UNDECODABLE, "zTXt that does not decode",
       head + chunk("zTXt", bytes("Title\0\0not a zlib stream", 25)) + idat + iend(), {}, "zTXt", at},
      {REPAIR_STRIPPED, "--strip=all", head + chunk("tEXt", text) + idat + iend(), {"--strip=all"}, "tEXt", at},
      {REPAIR_RECHUNKED, "--max=16", good, {"--max=16"}, "IDAT", at},
      {REPAIR_SEQUENCE, "fdAT renumbered", actl_head + fdat + iend(), {}, "fdAT", actl_head.size() + 8},
      {REPAIR_FRAME_COUNT, "acTL frame count", actl_head + chunk("fdAT", be32(2) + stream) + iend(), {}, "acTL",
       at + 8},
      {REPAIR_TEXT_MODE, "LF made CR LF", lf_to_crlf(good), {}, "", 0},
      // After a restoration the offsets are those of the restored stream.
      {REPAIR_AFTER_END, "data after IEND of a restored file", crlf_tail, {}, "IEND", good.size()},
  };
}

TEST(Json, EveryKindOfRepairIsListedWithItsInputOffset) {
  temp_dir d;
  const std::vector<repair_case> cases = repair_cases();
  bool covered[REPAIR_KINDS] = {};
  for (const repair_case &c : cases) {
    SCOPED_TRACE(c.label);
    covered[c.kind] = true;
    const repair_row &row = repair_table[c.kind];
    const std::string in = d.write("in.png", c.data);
    std::vector<std::string> args = c.options;
    args.push_back("-e");
    args.push_back(in);
    const run_result plain = run(prog, args);
    args.insert(args.begin(), "--json");
    const run_result json = run(prog, args);
    EXPECT_EQ(json.err, plain.err);
    const nlohmann::json o = nlohmann::json::parse(json.out);
    const nlohmann::json *found = nullptr;
    for (const nlohmann::json &r : o["repairs"])
      if (r["kind"] == row.name) found = &r;
    ASSERT_NE(found, nullptr) << json.out;
    const nlohmann::json &r = *found;
    EXPECT_EQ(r["chunk"], c.chunk.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.chunk));
    EXPECT_EQ(r["offset"], c.offset) << json.out;
    EXPECT_TRUE(r["wrong"].is_string());
    EXPECT_TRUE(r["done"].is_string()) << json.out;
    // A repair with a message line is printed under -e and is one of the
    // file's messages; one without is neither.
    const std::string text = r["text"];
    const std::string chunk_part = c.chunk.empty() ? "" : c.chunk + ": ";
    const bool printed = plain.err.find(in + ": " + chunk_part + text + "\n") != std::string::npos;
    EXPECT_EQ(printed, row.print != PRINT_NONE) << plain.err;
    bool message = false;
    for (const nlohmann::json &m : o["messages"]) message = message || m["text"] == text;
    EXPECT_EQ(message, row.print != PRINT_NONE);
  }
  // Each kind has a case here and its entry in the manual page.
  const std::string manual = testkit::read_file(std::string(SOURCE_DIR) + "/man/chunkcure.1");
  for (int k = 0; k < REPAIR_KINDS; ++k) {
    EXPECT_TRUE(covered[k]) << "no case for " << repair_table[k].name;
    EXPECT_NE(manual.find(std::string("\n.B ") + repair_table[k].name + "\n"), std::string::npos)
        << repair_table[k].name;
  }
}

// Where nothing changes, nothing is listed; a failed check is a message
// only.
TEST(Json, AFileCopiedByteForByteHasNoRepairs) {
  temp_dir d;
  const bytes good = signature() + testkit::ihdr(8, 8, 8, 0) +
                     chunk("IDAT", testkit::deflate(testkit::grey_rows(8, 8))) + iend();
  for (const std::vector<std::string> &options :
       std::vector<std::vector<std::string>>{{}, {"--strip=all"}, {"--max=1000"}, {"-e", "-w"}}) {
    std::vector<std::string> args = options;
    args.insert(args.begin(), "--json");
    args.push_back(d.write("good.png", good));
    const nlohmann::json o = nlohmann::json::parse(run(prog, args).out);
    EXPECT_TRUE(o["repairs"].empty()) << o.dump();
  }
  const bytes cut = good.substr(0, 50);
  const nlohmann::json o = nlohmann::json::parse(run(prog, {"--json", d.write("cut.png", cut)}).out);
  EXPECT_TRUE(o["repairs"].empty()) << o.dump();
  EXPECT_FALSE(o["messages"].empty());
}

}  // namespace
