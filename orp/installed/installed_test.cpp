/*
 * Checks the installed-database reader by parsing documents built in memory and comparing the
 * result, the stderr text and the table rows with expected values. Documents go into the one
 * shared inst_table, nearly all through a helper that copies the text in, sets its length and
 * captures the output. The other helpers read that same table, so what they return describes the
 * latest parse only, and a test has to finish with one document before parsing the next. The cases
 * cover refusals and their messages, span contents, repeated members, exact capacities, deep
 * nesting and the name index.
 */
#include "tests/support/orp_tables.h"
#include "orp/installed/installed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/capture.h"

using testsupport::CaptureOutput;

namespace {

struct ParseResult {
  // 0 or -1 from the parser, or -2 when the document was too large to be parsed at all.
  i64 result;
  std::string err;
};

// Replaces the shared table's content, so rows and spans from an earlier call no longer hold. An
// oversized document fails the test before the copy could overrun the text buffer. Every parse
// must also leave stdout empty; messages belong on stderr.
ParseResult parse(const std::string& doc) {
  if (doc.size() > INSTALLED_CAP) {
    ADD_FAILURE() << "document of " << doc.size() << " bytes does not fit";
    return {-2, ""};
  }
  doc.copy(inst_table.text, doc.size());
  // The copy adds no terminator and clears nothing behind it, so the length alone marks where the
  // document ends.
  inst_table.len = doc.size();
  CaptureOutput cap;
  i64 r = inst_parse_document(&inst_table);
  auto out = cap.finish();
  EXPECT_EQ(out.out, "");
  return {r, out.err};
}

const InstTable& t = inst_table;

// Copies the raw bytes out of the table's text, escapes undecoded, so the string outlives the next
// parse.
std::string span(Span s) { return std::string(t.text + s.off, s.len); }

const InstRow& row(u64 i) { return t.rows[i]; }

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The document as the database writer lays it out, with these records.
std::string written(const std::string& records) {
  // Separators between records are the caller's to supply.
  return "{\n  \"schema\": 1,\n  \"packages\": [\n" + records + "\n  ]\n}\n";
}

const char kRecord[] =
    "    {\n      \"name\": \"tool\",\n      \"version\": \"1.2\",\n      \"installed_at\": \"\",\n"
    "      \"pinned\": true,\n      \"target\": \"#distro\",\n      \"files\": [\"bin/tool\", \"share/t\"]\n "
    "   }";

}  // namespace

TEST(InstalledReader, AcceptsOrRejectsDocumentsWithTheirMessages) {
  struct Case {
    const char* name;
    std::string doc;
    i64 result;
    const char* err;
    u64 count;
  };
  // The count is checked after failures too: a record completed before the fault stays counted, so
  // "[{},]" gives -1 with a count of 1. An empty message with -1 marks a fault that is refused
  // silently.
  const Case cases[] = {
      {"empty object", "{}", 0, "", 0},
      {"whitespace around", " \n{ }\n", 0, "", 0},
      {"no packages member", "{\"schema\":1}", 0, "", 0},
      {"empty packages", "{\"packages\":[]}", 0, "", 0},
      {"written with no records", written(""), 0, "", 0},
      {"written with a record", written(kRecord), 0, "", 1},
      {"array at top", "[]", -1, "orp: installed.json: top-level is not an object\n", 0},
      {"byte-order mark", "\xEF\xBB\xBF{}", -1, "orp: installed.json: top-level is not an object\n", 0},
      {"whitespace only", "  \n", -1, "orp: installed.json: top-level is not an object\n", 0},
      {"non-string key", "{schema:1}", -1, "orp: installed.json: malformed key\n", 0},
      {"trailing comma at top", "{\"schema\":1,}", -1, "orp: installed.json: malformed key\n", 0},
      {"packages as object", "{\"packages\":{}}", -1, "orp: installed.json: packages is not array\n", 0},
      {"packages without value", "{\"packages\":", -1, "orp: installed.json: packages is not array\n", 0},
      {"trailing comma in packages", "{\"packages\":[{},]}", -1, "", 1},
      {"missing colon", "{\"schema\" 1}", -1, "", 0},
      {"record not an object", "{\"packages\":[\"tool\"]}", -1, "", 0},
      {"non-string name", "{\"packages\":[{\"name\":1}]}", -1, "", 0},
      {"non-string target", "{\"packages\":[{\"target\":null}]}", -1, "", 0},
      {"files holding a number", "{\"packages\":[{\"files\":[\"a\",2]}]}", -1, "", 0},
      {"unterminated string", "{\"packages\":[{\"name\":\"tool}]}", -1, "", 0},
      {"fraction in schema", "{\"schema\":1.5}", -1, "", 0},
      {"negative schema", "{\"schema\":-7}", 0, "", 0},
      {"upper-case literal", "{\"x\":TRUE}", -1, "", 0},
      {"text cut off", written(kRecord).substr(0, 60), -1, "", 0},
      {"records without comma", "{\"packages\":[{} {}]}", -1, "", 1},
      {"unknown members skipped",
       "{\"meta\":{\"a\":[1,{\"b\":[]},\"s\",null]},\"packages\":[{\"x\":{\"y\":[[]]},\"name\":\"n\"}],\"z\":"
       "false}",
       0, "", 1},
      {"text after the object", "{} {\"packages\":[{}]}", 0, "", 0},
  };
  // All cases share one table, so they also show that a parse starts afresh: "written with a
  // record" leaves a count of 1, and the refused "[]" right after it must give 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = parse(c.doc);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(t.count, c.count);
  }
}

TEST(InstalledReader, FillsRecordsWithSpans) {
  ParseResult r =
      parse(written(std::string(kRecord) +
                    ",\n    {\"name\": \"a\\\"b\", \"version\": \"\\u00e92\", \"installed_at\": \"x\"}"));
  ASSERT_EQ(r.result, 0);
  ASSERT_EQ(t.count, 2u);
  EXPECT_EQ(span(row(0).name), "tool");
  EXPECT_EQ(span(row(0).version), "1.2");
  EXPECT_EQ(row(0).pinned, 1);
  EXPECT_EQ(span(row(0).target), "#distro");
  // The member is present but empty, so only its length is checked; an absent member, as below,
  // must have offset 0 as well.
  EXPECT_EQ(row(0).installed_at.len, 0u);
  ASSERT_EQ(row(0).files.count, 2u);
  EXPECT_EQ(span(t.files[row(0).files.start]), "bin/tool");
  EXPECT_EQ(span(t.files[row(0).files.start + 1]), "share/t");
  // Escapes stay as written; absent members are empty.
  EXPECT_EQ(span(row(1).name), "a\\\"b");
  // Seven bytes: the six of the undecoded escape and the digit 2.
  EXPECT_EQ(span(row(1).version), "\\u00e92");
  EXPECT_EQ(span(row(1).installed_at), "x");
  EXPECT_EQ(row(1).pinned, 0);
  EXPECT_EQ(row(1).target.off, 0u);
  EXPECT_EQ(row(1).target.len, 0u);
  // The first record has already put two paths in the file table, yet a record without files keeps
  // start 0 and not 2.
  EXPECT_EQ(row(1).files.start, 0u);
  EXPECT_EQ(row(1).files.count, 0u);
}

TEST(InstalledReader, PinnedWhenTheValueStartsWithT) {
  struct Case {
    const char* value;
    i32 pinned;
  };
  // Only the first byte after any whitespace decides: "tru" pins, while a quoted "true" starts
  // with a quote and does not.
  const Case cases[] = {
      {"true", 1},     {"tru", 1},  {"false", 0},    {"1", 0},
      {"\"true\"", 0}, {"null", 0}, {" \n true", 1}, {"[true]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ParseResult r = parse(std::string("{\"packages\":[{\"pinned\":") + c.value + "}]}");
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(row(0).pinned, c.pinned);
  }
}

TEST(InstalledReader, LaterMembersWinAndPackagesAppend) {
  ParseResult r = parse(
      "{\"packages\":[{\"name\":\"a\",\"files\":[\"x\",\"y\"],\"files\":[\"z\"],\"name\":\"b\"},{\"name\":"
      "\"b\"}],"
      "\"packages\":[{\"name\":\"c\"}]}");
  ASSERT_EQ(r.result, 0);
  ASSERT_EQ(t.count, 3u);
  EXPECT_EQ(span(row(0).name), "b");
  EXPECT_EQ(span(row(1).name), "b");
  EXPECT_EQ(span(row(2).name), "c");
  // The first files array stays in the table, in no record's run.
  EXPECT_EQ(t.files_n, 3u);
  // The paths x and y took entries 0 and 1, so the later array's z is entry 2.
  EXPECT_EQ(row(0).files.start, 2u);
  EXPECT_EQ(row(0).files.count, 1u);
}

TEST(InstalledReader, HoldsItsCapacityOfRecordsAndPaths) {
  // The closing "{}" is the last record, hence one repeat fewer for exactly INST_MAX.
  ParseResult r = parse("{\"packages\":[" + repeat("{},", INST_MAX - 1) + "{}]}");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(t.count, INST_MAX);
  r = parse("{\"packages\":[" + repeat("{},", INST_MAX) + "{}]}");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.err, "orp: installed.json: too many packages\n");

  // 8 records fill the file table exactly.
  constexpr u64 records_n = 8;
  // With a remainder the eight equal lists would fall short of the capacity, and the extra path
  // below would still fit.
  static_assert(INST_FILES_MAX % records_n == 0);
  std::string files = "\"files\":[\"f\"" + repeat(",\"f\"", INST_FILES_MAX / records_n - 1) + "]";
  std::string records = "{" + files + "}" + repeat(",{" + files + "}", records_n - 1);
  r = parse("{\"packages\":[" + records + "]}");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(t.files_n, INST_FILES_MAX);
  r = parse("{\"packages\":[" + records + ",{\"files\":[\"one more\"]}]}");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.err, "orp: installed: file table overflow\n");
}

TEST(InstalledReader, SkipsDeeplyNestedValuesWithoutRecursion) {
  // Brackets that never close, to the end of the buffer: as deep as any
  // text can nest. Written in place, being as large as the buffer.
  const std::string head = "{\"x\":";
  head.copy(inst_table.text, head.size());
  // The head takes 5 bytes and brackets fill the rest, so the parser has to stop at the length.
  std::memset(inst_table.text + head.size(), '[', INSTALLED_CAP - head.size());
  inst_table.len = INSTALLED_CAP;
  CaptureOutput cap;
  EXPECT_EQ(inst_parse_document(&inst_table), -1);
  EXPECT_EQ(cap.finish().err, "");
  ParseResult r{};
  const size_t levels = 65000;
  // The count of 1 shows that the reader finds its way out of all 65000 levels and still reads the
  // member that follows.
  r = parse("{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"packages\":[{}]}");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(t.count, 1u);
  const size_t pairs = 15000;
  r = parse("{\"packages\":[{\"x\":" + repeat("{\"k\":[", pairs) + "1" + repeat("]}", pairs) + "}]}");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(t.count, 1u);
  // Same number of brackets, but each pair closes in the wrong order; counting depth alone would
  // accept this, so the kind of each open bracket matters.
  r = parse("{\"packages\":[{\"x\":" + repeat("{\"k\":[", pairs) + "1" + repeat("}]", pairs) + "}]}");
  EXPECT_EQ(r.result, -1);
}

// The name index finds the first record of a name, as a scan of the table
// does, on tables full of duplicate names, and after every parse of a new
// document.
TEST(InstalledReader, FindsTheFirstRecordOfANameAsAScanDoes) {
  // Chosen to be easily confused: prefixes of each other, a difference in case only, the empty
  // name, a long one, and one whose escape is compared as written.
  const std::vector<std::string> names = {"a", "b", "ab", "", "A", "a\\\"b", std::string(300, 'l'), "p1", "p10"};
  // The fixed seed gives the same documents on every run.
  std::mt19937 rng(11);
  // The last size, 2, follows 3000, so entries left from a much larger index would show up as
  // wrong hits.
  for (size_t n : {0, 1, 9, 500, 3000, 2}) {
    SCOPED_TRACE(n);
    std::string doc = "{\"packages\":[";
    for (size_t i = 0; i < n; ++i) {
      doc += (i > 0 ? ",{\"name\":\"" : "{\"name\":\"") + names[rng() % names.size()] + "\"}";
    }
    ASSERT_EQ(parse(doc + "]}").result, 0);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      i64 first = -1;
      for (u64 i = 0; i < t.count && first < 0; ++i) {
        if (span(row(i).name) == name) first = static_cast<i64>(i);
      }
      EXPECT_EQ(inst_find_name(t, name.data(), name.size()), first);
    }
    EXPECT_EQ(inst_find_name(t, "absent", 6), -1);
  }
  // A record without a name has the empty one.
  ASSERT_EQ(parse("{\"packages\":[{\"version\":\"1\"},{\"name\":\"\"}]}").result, 0);
  // The absent name is an empty span, equal to the explicit "" of the second record, so row 0
  // comes first.
  EXPECT_EQ(inst_find_name(t, "", 0), 0);
  // A document that does not parse leaves a table no name is found in.
  ASSERT_EQ(parse("{\"packages\":[{\"name\":\"a\"},").result, -1);
  // The record named "a" is complete before the text breaks off, and still must not be found.
  EXPECT_EQ(inst_find_name(t, "a", 1), -1);
}
