// The installed database writer over the in-memory kernel of
// tests/support/fake_kernel: the documents it writes, byte for byte and as
// the reader reads them back, and what installed.json holds when any step
// of a rewrite fails, or the program is killed or the power lost at any
// step.
#include "tests/support/orp_tables.h"
#include "orp/installed/installed_write.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "orp/installed/installed.h"
#include "tests/support/capture.h"
#include "tests/support/fake_kernel.h"

using testsupport::CaptureOutput;

namespace {

// A record with its strings as they stand in the file (escaped).
struct Rec {
  std::string name;
  std::string version;
  std::string installed_at;
  bool pinned;
  std::string target;
  std::vector<std::string> files;

  bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  os << "{" << r.name << " " << r.version << " at=" << r.installed_at << " pinned=" << r.pinned << " "
     << r.target << " files:";
  for (const std::string& f : r.files) os << " " << f;
  return os << "}";
}

const char kHeader[] = "{\n  \"schema\": 1,\n  \"packages\": [\n";
const char kTrailer[] = "\n  ]\n}\n";

// The document layout, written out here on its own.
std::string written(const std::vector<Rec>& recs) {
  std::string doc = kHeader;
  for (size_t i = 0; i < recs.size(); ++i) {
    const Rec& r = recs[i];
    if (i > 0) doc += ",\n";
    doc += "    {\n      \"name\": \"" + r.name + "\",\n      \"version\": \"" + r.version +
           "\",\n      \"installed_at\": \"" + r.installed_at + "\",\n      \"pinned\": " +
           (r.pinned ? "true" : "false") + ",\n      \"target\": \"" + r.target + "\",\n      \"files\": [";
    for (size_t k = 0; k < r.files.size(); ++k) doc += (k > 0 ? ", \"" : "\"") + r.files[k] + "\"";
    doc += "]\n    }";
  }
  return doc + kTrailer;
}

std::string span(Span s) { return std::string(inst_table.text + s.off, s.len); }

// The records of installed.json as the reader reads them.
std::vector<Rec> read_back() {
  EXPECT_EQ(load_installed(&inst_table), 0);
  std::vector<Rec> recs;
  for (u64 i = 0; i < inst_table.count; ++i) {
    const InstRow& row = inst_table.rows[i];
    Rec r{span(row.name), span(row.version), span(row.installed_at), row.pinned != 0, span(row.target), {}};
    for (u32 k = 0; k < row.files.count; ++k) r.files.push_back(span(inst_table.files[row.files.start + k]));
    recs.push_back(r);
  }
  return recs;
}

// A fresh file system with /var/lib/orp, holding `doc` as installed.json
// if there is one.
void fresh_disk(const std::optional<std::string>& doc) {
  fakekern::reset();
  for (const char* dir : {"/var", "/var/lib", INSTALLED_DIR}) fakekern::add_dir(dir);
  if (doc) fakekern::put_file(INSTALLED_PATH, *doc);
}

// Whether anything was opened for writing since the file system was made.
bool opened_for_write() {
  for (const std::string& call : fakekern::calls()) {
    if (call.rfind("open_write", 0) == 0) return true;
  }
  return false;
}

enum Kind { ADD, REMOVE, PIN };

// One rewrite and its arguments (plain values, unescaped).
struct Op {
  Kind kind;
  std::string name;
  std::string version;
  std::string target;
  i32 pinned;
  std::vector<std::string> files;
};

Op op_add(std::string name, std::string version, std::string target, i32 pinned, std::vector<std::string> files) {
  return {ADD, std::move(name), std::move(version), std::move(target), pinned, std::move(files)};
}
Op op_remove(std::string name) { return {REMOVE, std::move(name), "", "", 0, {}}; }
Op op_pin(std::string name, i32 pinned) { return {PIN, std::move(name), "", "", pinned, {}}; }

// Loads installed.json and runs the rewrite on the table; its result and
// what it printed.
struct Outcome {
  i32 result;
  std::string err;
};

Outcome run(const Op& op) {
  if (load_installed(&inst_table) < 0) ADD_FAILURE() << "the database does not load";
  std::string text;
  std::vector<Span> paths;
  for (const std::string& f : op.files) {
    paths.push_back({static_cast<u32>(text.size()), static_cast<u32>(f.size())});
    text += f;
  }
  FileList list{text.data(), paths.data(), paths.size()};
  CaptureOutput cap;
  i32 r = -2;
  switch (op.kind) {
    case ADD:
      r = installed_rewrite_with_added(inst_table, op.name.c_str(), op.version.c_str(), op.target.c_str(),
                                       op.pinned, list);
      break;
    case REMOVE:
      r = installed_rewrite_with_removed(inst_table, op.name.c_str(), &inst_doc);
      break;
    case PIN:
      r = installed_rewrite_with_pin(inst_table, op.name.c_str(), op.pinned, &inst_doc);
      break;
  }
  auto out = cap.finish();
  EXPECT_EQ(out.out, "");
  return {r, out.err};
}

std::string db() { return fakekern::file(INSTALLED_PATH).value_or("<none>"); }

const Rec kA{"a", "1.0", "", false, "#velkor-system", {"bin/a"}};
const Rec kB{"b", "2.0", "", true, "#distro", {"lib/b1", "lib/b2"}};
const Rec kC{"c", "0.1", "2024-01-01", false, "#esp", {}};

Rec with_pin(Rec r, bool pinned) {
  r.pinned = pinned;
  return r;
}

}  // namespace

TEST(InstalledWriter, EmptyAndOneRecordDocumentsByteForByte) {
  // Removing the only record leaves the header followed by the trailer.
  fresh_disk(written({kA}));
  ASSERT_EQ(run(op_remove("a")).result, 0);
  EXPECT_EQ(db(), "{\n  \"schema\": 1,\n  \"packages\": [\n\n  ]\n}\n");
  EXPECT_EQ(db().size(), 40u);
  EXPECT_EQ(read_back(), std::vector<Rec>{});

  ASSERT_EQ(run(op_add("tool", "1.2", "", 1, {"usr/bin/tool", "etc/tool.conf"})).result, 0);
  EXPECT_EQ(db(),
            "{\n  \"schema\": 1,\n  \"packages\": [\n"
            "    {\n      \"name\": \"tool\",\n      \"version\": \"1.2\",\n      \"installed_at\": \"\",\n"
            "      \"pinned\": true,\n      \"target\": \"#velkor-system\",\n"
            "      \"files\": [\"usr/bin/tool\", \"etc/tool.conf\"]\n    }\n  ]\n}\n");
}

TEST(InstalledWriter, RewritesAndTheirDocuments) {
  const std::string ab = written({kA, kB});
  const std::string abc = written({kA, kB, kC});
  // Two records of one name, an empty target, unknown members.
  const std::string dup =
      "{\"schema\":1,\"extra\":[1,{\"x\":null}],\"packages\":[{\"name\":\"x\",\"version\":\"1\",\"pinned\":true,"
      "\"files\":[\"f\"],\"odd\":{}},{\"name\":\"a\",\"version\":\"1.0\",\"target\":\"#velkor-system\","
      "\"files\":[\"bin/a\"]},{\"name\":\"x\",\"version\":\"2\",\"installed_at\":\"then\"}]}";
  const Rec x1{"x", "1", "", true, "#velkor-system", {"f"}};
  const Rec x2{"x", "2", "then", false, "#velkor-system", {}};
  const Rec new_x{"x", "3", "", false, "#distro", {"g"}};
  struct Case {
    const char* name;
    std::optional<std::string> before;  // installed.json
    Op op;
    std::vector<Rec> after;
  };
  const Case cases[] = {
      {"add to no database", std::nullopt, op_add("a", "1.0", "", 0, {"bin/a"}), {kA}},
      {"add to an empty file", "", op_add("a", "1.0", "#velkor-system", 0, {"bin/a"}), {kA}},
      {"add to the empty document", written({}), op_add("c", "0.1", "#esp", 0, {}),
       {{"c", "0.1", "", false, "#esp", {}}}},
      {"add after the others", ab, op_add("c", "0.1", "#esp", 0, {}),
       {kA, kB, {"c", "0.1", "", false, "#esp", {}}}},
      {"add replaces and comes last", abc, op_add("b", "3.0", "#distro", 0, {"lib/b3"}),
       {kA, kC, {"b", "3.0", "", false, "#distro", {"lib/b3"}}}},
      {"reinstall of the last record", ab, op_add("b", "2.0", "#distro", 1, {"lib/b1", "lib/b2"}), {kA, kB}},
      {"add replaces every record of the name", dup, op_add("x", "3", "#distro", 0, {"g"}),
       {kA, new_x}},
      {"remove the middle record", abc, op_remove("b"), {kA, kC}},
      {"remove every record of the name", dup, op_remove("x"), {kA}},
      {"remove of an absent name", abc, op_remove("bb"), {kA, kB, kC}},
      {"remove by exact name only", ab, op_remove("B"), {kA, kB}},
      {"pin every record of the name", dup, op_pin("x", 1), {x1, kA, with_pin(x2, true)}},
      {"unpin every record of the name", dup, op_pin("x", 0), {with_pin(x1, false), kA, x2}},
      {"pin of a pinned record", ab, op_pin("b", 1), {kA, kB}},
      {"unpin leaves the others", abc, op_pin("b", 0), {kA, with_pin(kB, false), kC}},
      {"pin of an absent name", abc, op_pin("z", 1), {kA, kB, kC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_disk(c.before);
    Outcome o = run(c.op);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(db(), written(c.after));
    EXPECT_EQ(read_back(), c.after);
    EXPECT_FALSE(fakekern::file(INSTALLED_TMP_PATH).has_value());
  }
}

TEST(InstalledWriter, EscapesGivenValuesAndKeepsReadOnesAsTheyStand) {
  fresh_disk(std::nullopt);
  // Quote and backslash get one backslash each; a tab, a line feed and
  // UTF-8 bytes go out as they are.
  ASSERT_EQ(run(op_add("q\"b\\s", "1\t2", "#dis\"tro", 0, {"a \"b\"", "c\\d", "tab\there", "caf\xC3\xA9\n"})).result,
            0);
  const Rec escaped{"q\\\"b\\\\s", "1\t2", "", false, "#dis\\\"tro",
                    {"a \\\"b\\\"", "c\\\\d", "tab\there", "caf\xC3\xA9\n"}};
  EXPECT_EQ(db(), written({escaped}));
  EXPECT_EQ(read_back(), std::vector<Rec>{escaped});

  // Values read with escapes of any kind are copied as read, so they
  // stay the same bytes however often the file is rewritten.
  const Rec odd{"\\u00e9\\/x", "\\\\", "\\n", true, "\\\"", {"\\u\"abc", "p\\\\q"}};
  const std::string doc = written({odd, escaped});
  fresh_disk(doc);
  ASSERT_EQ(read_back(), (std::vector<Rec>{odd, escaped}));
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(run(op_pin("none", 1)).result, 0);
    EXPECT_EQ(db(), doc);
  }
  ASSERT_EQ(run(op_pin("\\u00e9\\/x", 0)).result, 0);
  EXPECT_EQ(read_back(), (std::vector<Rec>{with_pin(odd, false), escaped}));
}

// A name and version given as JSON text (as the repository index holds
// them, escapes undecoded) are written as they stand: the record reads
// back as exactly those bytes, so installing the same package again
// replaces it instead of adding a second record under a twice-escaped
// name. A target given as plain bytes is escaped as usual.
TEST(InstalledWriter, ValuesGivenAsJsonTextAreCopiedAndMatchedAsTheyStand) {
  fresh_disk(written({kA}));
  const std::string name = "q\\\"x\\u0041";
  const std::string version = "1\\\\2";
  const std::string target = "#dis\"tro";
  const std::string path = "bin/q";
  const Span span = {0, static_cast<u32>(path.size())};
  const AddedRecord rec = {{name.data(), name.size(), true},
                           {version.data(), version.size(), true},
                           {target.data(), target.size(), false},
                           1,
                           {path.data(), &span, 1}};
  const Rec want{name, version, "", true, "#dis\\\"tro", {"bin/q"}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "install" : "reinstall");
    ASSERT_GE(load_installed(&inst_table), 0);
    CaptureOutput cap;
    EXPECT_EQ(installed_rewrite_with_record(inst_table, rec), 0);
    EXPECT_EQ(cap.finish().err, "");
    EXPECT_EQ(db(), written({kA, want}));
    EXPECT_EQ(read_back(), (std::vector<Rec>{kA, want}));
  }
}

namespace {

// The document of n records "p<k>" 1, the first of them with `files`
// paths "f", as the writer writes it; built directly, as `written` would
// take long for a full table.
std::string numbered(size_t n, size_t files = 0) {
  std::string doc = kHeader;
  doc.reserve(n * 128 + files * 5 + 64);
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) doc += ",\n";
    doc += "    {\n      \"name\": \"p";
    doc += std::to_string(k);
    doc += "\",\n      \"version\": \"1\",\n      \"installed_at\": \"\",\n      \"pinned\": false,\n"
           "      \"target\": \"#velkor-system\",\n      \"files\": [";
    for (size_t f = 0; k == 0 && f < files; ++f) doc += f > 0 ? ", \"f\"" : "\"f\"";
    doc += "]\n    }";
  }
  return doc + kTrailer;
}

// The line of each limit of the reader.
const std::string kTooManyRecords = "orp: installed.json would exceed 65536 packages; refusing to write it\n";
const std::string kTooManyFiles = "orp: installed.json would exceed 2097152 recorded files; refusing to write it\n";
const std::string kTooLong = "orp: installed.json would exceed 134217728 bytes; refusing to write it\n";

// Whether the file system saw a call that changes a file since call
// number `since` of the log.
bool written_since(size_t since) {
  const std::vector<std::string>& log = fakekern::calls();
  for (size_t k = since; k < log.size(); ++k) {
    if (log[k].rfind("open_write", 0) == 0 || log[k].rfind("write", 0) == 0 || log[k].rfind("rename", 0) == 0) {
      return true;
    }
  }
  return false;
}

// The question asked before a package's files are placed, for an add of
// these values and files.
testsupport::Output ask_fits(const std::string& name, i32 pinned, u64 files_n, u64 files_len, i32 want) {
  const AddedRecord rec = {{name.data(), name.size(), false}, {"1", 1, false}, {"", 0, false}, pinned, {}};
  CaptureOutput cap;
  EXPECT_EQ(installed_add_fits(inst_table, rec, files_n, files_len), want);
  return cap.finish();
}

}  // namespace

// No change writes more records or recorded paths than the reader takes,
// and the question asked before a package's files are placed gets the
// add's own answer: each limit at its edge and one over.
TEST(InstalledWriter, NeverWritesMoreRecordsOrPathsThanItsReaderTakes) {
  EXPECT_NE(kTooManyRecords.find(std::to_string(INST_MAX)), std::string::npos);
  EXPECT_NE(kTooManyFiles.find(std::to_string(INST_FILES_MAX)), std::string::npos);
  ASSERT_EQ(numbered(3, 2), written({{"p0", "1", "", false, "#velkor-system", {"f", "f"}},
                                     {"p1", "1", "", false, "#velkor-system", {}},
                                     {"p2", "1", "", false, "#velkor-system", {}}}));
  struct Case {
    const char* name;
    size_t records;
    size_t files;  // of the first record
    Op op;
    std::string err;  // empty: written
  };
  const Case cases[] = {
      {"exactly the records", INST_MAX - 1, 0, op_add("new", "1", "", 0, {}), ""},
      {"one record more", INST_MAX, 0, op_add("new", "1", "", 0, {}), kTooManyRecords},
      {"a full table's record replaced", INST_MAX, 0, op_add("p7", "2", "", 0, {"x"}), ""},
      {"exactly the files", 3, INST_FILES_MAX - 2, op_add("new", "1", "", 0, {"f1", "f2"}), ""},
      {"one file more", 3, INST_FILES_MAX - 2, op_add("new", "1", "", 0, {"f1", "f2", "f3"}), kTooManyFiles},
      {"the replaced record's files make room", 3, INST_FILES_MAX - 2, op_add("p0", "2", "", 0, {"f1", "f2", "f3"}),
       ""},
  };
  std::map<std::pair<size_t, size_t>, std::string> docs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [it, made] = docs.try_emplace({c.records, c.files});
    if (made) it->second = numbered(c.records, c.files);
    const std::string& before = it->second;
    fresh_disk(before);
    // Documents this large are copied at every call otherwise.
    fakekern::keep_snapshots(false);
    ASSERT_EQ(load_installed(&inst_table), 0);
    u64 files_len = 0;
    for (const std::string& f : c.op.files) files_len += installed_string_len(f.data(), f.size());
    EXPECT_EQ(ask_fits(c.op.name, 0, c.op.files.size(), files_len, c.err.empty() ? 0 : -1).err, c.err);

    Outcome o = run(c.op);
    EXPECT_EQ(o.result, c.err.empty() ? 0 : -1);
    EXPECT_EQ(o.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(load_installed(&inst_table), 0);
      continue;
    }
    // Refused before anything is written.
    EXPECT_TRUE(db() == before);
    EXPECT_FALSE(opened_for_write());
    EXPECT_FALSE(fakekern::file(INSTALLED_TMP_PATH).has_value());
  }
}

// A document of exactly the bytes the reader takes is written; one byte
// more, by a longer path, an escape or an unpinned record, is refused
// before anything is written. The buffers of this size are the test's
// own and the table's, so that each is touched once: every first touch of
// 128 MiB costs its time.
TEST(InstalledWriter, NeverWritesMoreBytesThanItsReaderTakes) {
  EXPECT_NE(kTooLong.find(std::to_string(INSTALLED_CAP)), std::string::npos);
  static char path[INSTALLED_CAP];
  const std::vector<Rec> base = {kA, kB};
  // An add of one path of n bytes, pinned, makes a document of
  // with_path + n bytes.
  const size_t with_path = written({kA, kB, {"p", "1", "", true, "#velkor-system", {""}}}).size();
  const size_t fill = INSTALLED_CAP - with_path;
  fresh_disk(written(base));
  fakekern::keep_snapshots(false);
  ASSERT_EQ(load_installed(&inst_table), 0);

  EXPECT_EQ(ask_fits("p", 1, 1, fill, 0).err, "");
  EXPECT_EQ(ask_fits("p", 1, 1, fill + 1, -1).err, kTooLong);
  // Unpinned, the record takes one byte more.
  EXPECT_EQ(ask_fits("p", 0, 1, fill, -1).err, kTooLong);

  std::memset(path, 'x', fill + 1);
  Span span = {0, static_cast<u32>(fill)};
  auto add = [&](const testsupport::Output& want_out, i32 want) {
    const AddedRecord rec = {{"p", 1, false}, {"1", 1, false}, {"", 0, false}, 1, {path, &span, 1}};
    const size_t since = fakekern::calls().size();
    CaptureOutput cap;
    EXPECT_EQ(installed_add_deferred(&inst_table, rec, &inst_doc), want);
    EXPECT_EQ(cap.finish().err, want_out.err);
    if (want != 0) {
      EXPECT_FALSE(written_since(since));
    }
  };
  {
    SCOPED_TRACE("one byte more");
    span.len = static_cast<u32>(fill + 1);
    add({"", kTooLong}, -1);
  }
  {
    SCOPED_TRACE("one byte more through an escape");
    span.len = static_cast<u32>(fill);
    path[0] = '"';
    add({"", kTooLong}, -1);
    path[0] = 'x';
  }
  {
    SCOPED_TRACE("exactly the bytes");
    add({"", ""}, 0);
    EXPECT_EQ(inst_table.len, INSTALLED_CAP);
    // The reader takes it whole.
    ASSERT_EQ(inst_parse_document(&inst_table), 0);
    ASSERT_EQ(inst_table.count, 3u);
    EXPECT_EQ(inst_table.rows[2].pinned, 1);
    EXPECT_EQ(inst_table.files[inst_table.rows[2].files.start].len, fill);
  }
  {
    SCOPED_TRACE("unpinned, one byte more");
    const size_t since = fakekern::calls().size();
    CaptureOutput cap;
    EXPECT_EQ(installed_rewrite_with_pin(inst_table, "p", 0, &inst_doc), -1);
    EXPECT_EQ(cap.finish().err, kTooLong);
    EXPECT_FALSE(written_since(since));
  }
}

TEST(InstalledWriter, WritesATemporaryFileFlushesAndRenamesIt) {
  fresh_disk(written({kA}));
  // A temporary file left by a killed run is emptied and used.
  fakekern::put_file(INSTALLED_TMP_PATH, "left over");
  ASSERT_EQ(run(op_remove("a")).result, 0);
  // The calls after the load's open, read, read and close.
  std::vector<std::string> rewrite(fakekern::calls().begin() + 4, fakekern::calls().end());
  EXPECT_EQ(rewrite, (std::vector<std::string>{"open_write_regular /var/lib/orp/installed.json.new", "write 40", "fsync",
                                               "close",
                                               "rename /var/lib/orp/installed.json.new /var/lib/orp/installed.json",
                                               "fsync_dir /var/lib/orp"}));
  EXPECT_FALSE(fakekern::file(INSTALLED_TMP_PATH).has_value());
  EXPECT_EQ(db(), written({}));
}

// Every call of a rewrite made to fail in every way it can: the result,
// the message, and installed.json, which holds the old document or the
// new one at every moment, whether the program goes on, is killed, or the
// power fails. After a successful rewrite the new document survives a
// loss of power. (Adds are deferred adds and commits, tested below.)
TEST(InstalledWriter, InterruptedAtAnyStepLeavesTheOldOrTheNewDocument) {
  const std::string old_doc = written({kA, kB});
  struct Rewrite {
    Op op;
    std::string new_doc;
  };
  const Rewrite rewrites[] = {
      {op_remove("a"), written({kB})},
      {op_pin("b", 0), written({kA, with_pin(kB, false)})},
  };

  // The call made to fail, how, and what add and remove then return and
  // print (pin prints nothing).
  struct StepFault {
    const char* call;
    fakekern::Fault how;
    i32 result;
    const char* err;
  };
  const char* write_msg = "orp: short write on installed.json\n";
  const StepFault faults[] = {
      {"open_write_regular", fakekern::FAIL, -1, "orp: cannot open /var/lib/orp/installed.json for write\n"},
      {"write", fakekern::FAIL, -1, write_msg},
      {"write", fakekern::FULL, -1, write_msg},
      {"write", fakekern::SHORT, -1, write_msg},  // and the write of the rest fails
      {"fsync", fakekern::FAIL, -1, write_msg},
      {"rename", fakekern::FAIL, -1, "orp: cannot replace /var/lib/orp/installed.json\n"},
      // The new document is in place; only the flush of its name failed.
      {"fsync_dir", fakekern::FAIL, 0, ""},
  };

  // Every moment of the last run: what a kill or a loss of power leaves.
  auto every_moment_old_or = [&](const std::string& new_doc) {
    for (size_t k = 0; k <= fakekern::calls().size(); ++k) {
      SCOPED_TRACE(k < fakekern::calls().size() ? "before " + fakekern::calls()[k] : "after the last call");
      for (const fakekern::Files& disk : {fakekern::killed_before(k), fakekern::power_lost_before(k)}) {
        auto it = disk.find(INSTALLED_PATH);
        ASSERT_NE(it, disk.end());
        EXPECT_TRUE(it->second == old_doc || it->second == new_doc);
      }
    }
  };

  for (const Rewrite& rw : rewrites) {
    SCOPED_TRACE(rw.op.kind == ADD ? "add" : rw.op.kind == REMOVE ? "remove" : "pin");
    fresh_disk(old_doc);
    ASSERT_EQ(run(rw.op).result, 0);
    EXPECT_EQ(db(), rw.new_doc);
    every_moment_old_or(rw.new_doc);
    // Once the rewrite has returned, the new document survives a loss of
    // power.
    EXPECT_EQ(fakekern::power_lost_before(fakekern::calls().size()).at(INSTALLED_PATH), rw.new_doc);
    const std::vector<std::string> clean = fakekern::calls();

    for (const StepFault& f : faults) {
      // The first four calls are the load's.
      size_t at = 4;
      while (at < clean.size() && clean[at].rfind(f.call, 0) != 0) ++at;
      ASSERT_LT(at, clean.size()) << f.call;
      SCOPED_TRACE(clean[at] + (f.how == fakekern::FULL ? " (full)" : f.how == fakekern::SHORT ? " (short)" : ""));
      fresh_disk(old_doc);
      fakekern::inject(at, f.how);
      if (f.how == fakekern::SHORT) fakekern::inject(at + 1, fakekern::FAIL);
      Outcome o = run(rw.op);
      EXPECT_EQ(o.result, f.result);
      EXPECT_EQ(o.err, rw.op.kind == PIN ? "" : f.err);
      EXPECT_EQ(db(), f.result == 0 ? rw.new_doc : old_doc);
      EXPECT_FALSE(fakekern::file(INSTALLED_TMP_PATH).has_value());
      every_moment_old_or(rw.new_doc);
    }
  }
}

// A deferred add writes its document over the start of the temporary file
// (what followed stays) and hands it to the table; installed.json is not
// touched until the commit, which replaces it as a rewrite does. Each step
// made to fail gives the message a rewrite gives, and leaves installed.json
// and, for the add, the table as they were.
TEST(InstalledWriter, DeferredAddsReachTheDatabaseAtTheCommit) {
  const std::string old_doc = written({kA});
  const std::string new_doc = written({kA, kB});
  const std::string b_files = "lib/b1lib/b2";
  const Span b_paths[] = {{0, 6}, {6, 6}};
  const AddedRecord b = {{"b", 1, false}, {"2.0", 3, false}, {"#distro", 7, false}, 1, {b_files.data(), b_paths, 2}};
  auto add = [&](const std::string& left_over) {
    fresh_disk(old_doc);
    if (!left_over.empty()) fakekern::put_file(INSTALLED_TMP_PATH, left_over);
    EXPECT_EQ(load_installed(&inst_table), 0);
    CaptureOutput cap;
    Outcome o{installed_add_deferred(&inst_table, b, &inst_doc), ""};
    o.err = cap.finish().err;
    return o;
  };

  const std::string left_over(new_doc.size() + 5, 'x');
  ASSERT_EQ(add(left_over).result, 0);
  EXPECT_EQ(db(), old_doc);
  EXPECT_EQ(fakekern::file(INSTALLED_TMP_PATH), new_doc + "xxxxx");
  EXPECT_EQ(std::string(inst_table.text, inst_table.len), new_doc);
  ASSERT_EQ(inst_parse_document(&inst_table), 0);
  EXPECT_EQ(inst_table.count, 2u);
  const std::vector<std::string> trial(fakekern::calls().begin() + 4, fakekern::calls().end());
  EXPECT_EQ(trial, (std::vector<std::string>{"open_update_regular /var/lib/orp/installed.json.new",
                                             "write " + std::to_string(new_doc.size()), "close"}));

  const size_t before_commit = fakekern::calls().size();
  {
    CaptureOutput cap;
    EXPECT_EQ(installed_commit(inst_table), 0);
    EXPECT_EQ(cap.finish().err, "");
  }
  EXPECT_EQ(db(), new_doc);
  EXPECT_EQ(fakekern::power_lost_before(fakekern::calls().size()).at(INSTALLED_PATH), new_doc);
  EXPECT_EQ(fakekern::calls()[before_commit], "open_write_regular /var/lib/orp/installed.json.new");
  EXPECT_FALSE(fakekern::file(INSTALLED_TMP_PATH).has_value());

  const char* cannot_open = "orp: cannot open /var/lib/orp/installed.json for write\n";
  const char* short_write = "orp: short write on installed.json\n";
  struct Fault {
    size_t call;  // counted from the first call after the load
    fakekern::Fault how;
    const char* err;
  };
  for (const Fault& f : {Fault{0, fakekern::FAIL, cannot_open}, Fault{1, fakekern::FAIL, short_write},
                         Fault{1, fakekern::FULL, short_write}}) {
    SCOPED_TRACE("trial call " + std::to_string(f.call));
    fakekern::reset();
    fresh_disk(old_doc);
    fakekern::inject(4 + f.call, f.how);
    EXPECT_EQ(load_installed(&inst_table), 0);
    CaptureOutput cap;
    EXPECT_EQ(installed_add_deferred(&inst_table, b, &inst_doc), -1);
    EXPECT_EQ(cap.finish().err, f.err);
    EXPECT_EQ(std::string(inst_table.text, inst_table.len), old_doc);
    EXPECT_EQ(db(), old_doc);
    EXPECT_FALSE(fakekern::file(INSTALLED_TMP_PATH).has_value());
  }
  for (const Fault& f : {Fault{0, fakekern::FAIL, cannot_open}, Fault{1, fakekern::FAIL, short_write},
                         Fault{2, fakekern::FAIL, short_write},
                         Fault{4, fakekern::FAIL, "orp: cannot replace /var/lib/orp/installed.json\n"}}) {
    SCOPED_TRACE("commit call " + std::to_string(f.call));
    ASSERT_EQ(add("").result, 0);
    fakekern::inject(fakekern::calls().size() + f.call, f.how);
    CaptureOutput cap;
    EXPECT_EQ(installed_commit(inst_table), -1);
    EXPECT_EQ(cap.finish().err, f.err);
    EXPECT_EQ(db(), old_doc);
  }
}
