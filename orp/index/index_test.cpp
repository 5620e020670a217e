/*
 * Runs the index reader over documents built as strings and checks three things: its return code,
 * the exact text it writes to standard error, and the package table it leaves behind. Each
 * document goes through parse, which copies it into the shared pkg_index and captures the output.
 * The tests then look at the result through idx, row and span. As there is one table for all
 * tests, a later parse overwrites the text that earlier spans point into, so expectations on a
 * document must come before the next parse.
 */
#include "tests/support/orp_tables.h"
#include "orp/index/index.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture.h"

using testsupport::CaptureOutput;

namespace {

// What one run of the reader gave: its return code and everything it wrote to standard error.
struct ParseResult {
  int result;
  std::string err;
};

// Loads doc as the index text and reads it. The size is checked before the copy because text is a
// fixed array of INDEX_CAP bytes. A document that does not fit yields -2, which the reader itself
// does not return, so an expectation of 0 or -1 fails as well.
ParseResult parse(const std::string& doc) {
  if (doc.size() > INDEX_CAP) {
    ADD_FAILURE() << "document of " << doc.size() << " bytes does not fit";
    return {-2, ""};
  }
  // The copy adds no terminator, and bytes of a longer earlier document stay behind the new one;
  // len alone tells the reader where the text ends.
  doc.copy(pkg_index.text, doc.size());
  pkg_index.len = doc.size();
  CaptureOutput cap;
  int r = json_parse_index(&pkg_index);
  auto out = cap.finish();
  // Messages belong on standard error, so every document parsed here also checks that standard
  // output stays empty.
  EXPECT_EQ(out.out, "");
  return {r, out.err};
}

// A read-only view of the table that parse fills, so it shows the latest document without being
// set again.
const PkgIndex& idx = pkg_index;

// Copies the bytes out, so the string outlives the next parse though the span does not. A (0, 0)
// span gives an empty string.
std::string span(Span s) { return std::string(idx.text + s.off, s.len); }

// The row number is not checked against idx.count; rows at or past the count are not part of the
// table.
const PkgRow& row(u64 i) { return idx.rows[i]; }

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// n package objects, each with the given body, as the "packages" array.
std::string packages_doc(size_t n, const std::string& body) {
  // A body of "name":"p" with n = 2 gives {"packages":[{"name":"p"},{"name":"p"}]}: the comma goes
  // in front of each object but the first. With n = 0 the array is empty.
  std::string doc = "{\"packages\":[";
  for (size_t i = 0; i < n; ++i) doc += (i ? ",{" : "{") + body + "}";
  return doc + "]}";
}

}  // namespace

TEST(IndexReader, AcceptsOrRejectsDocumentsWithTheirMessages) {
  struct Case {
    const char* name;
    std::string doc;
    int result;
    // The whole expected error output, prefix and line feed included. An empty string with result
    // -1 means the reader must refuse the document silently.
    const char* err;
    // Rows counted when the reader stopped, checked after failures too. {"packages":[{},]} fails
    // at its second element and leaves 1, while an object that is itself malformed is not counted:
    // {"packages":[{"size":1.5}]} leaves 0.
    u64 packages;
  };
  const Case cases[] = {
      {"empty text", "", -1, "orp: index: top-level is not a JSON object\n", 0},
      {"whitespace only", " \t\r\n", -1, "orp: index: top-level is not a JSON object\n", 0},
      {"array at top", "[]", -1, "orp: index: top-level is not a JSON object\n", 0},
      {"empty object", "{}", 0, "", 0},
      {"empty object with blanks", " { \n } ", 0, "", 0},
      {"empty packages", "{\"packages\" : [ \n ] }", 0, "", 0},
      {"open brace only", "{", -1, "orp: index: malformed key\n", 0},
      {"non-string key", "{1:2}", -1, "orp: index: malformed key\n", 0},
      {"trailing comma at top", "{\"packages\":[{}],}", -1, "orp: index: malformed key\n", 1},
      {"no colon", "{\"x\" 1}", -1, "orp: index: expected ':'\n", 0},
      {"packages as object", "{\"packages\":{}}", -1, "orp: index: packages is not an array\n", 0},
      {"packages as string", "{\"packages\":\"[]\"}", -1, "orp: index: packages is not an array\n", 0},
      {"packages missing value", "{\"packages\":", -1, "orp: index: packages is not an array\n", 0},
      {"trailing comma in packages", "{\"packages\":[{},]}", -1, "orp: index: malformed package object\n", 1},
      {"non-object element", "{\"packages\":[1]}", -1, "orp: index: malformed package object\n", 0},
      {"objects without comma", "{\"packages\":[{} {}]}", -1, "orp: index: malformed packages array\n", 1},
      {"text ends after package object", "{\"packages\":[{}", -1, "", 1},
      {"text ends after packages array", "{\"packages\":[{}]", -1, "", 1},
      {"text ends after skipped value", "{\"x\":1", -1, "", 0},
      {"fraction at top level", "{\"x\":2.5}", -1, "orp: index: malformed top-level object\n", 0},
      {"integer at top level", "{\"x\":2}", 0, "", 0},
      {"plus sign in skipped value", "{\"x\":+1}", -1, "", 0},
      {"trailing comma in skipped array", "{\"x\":[1,]}", -1, "", 0},
      {"trailing comma in skipped object", "{\"x\":{\"a\":1,}}", -1, "", 0},
      {"upper-case literal", "{\"x\":True}", -1, "", 0},
      {"closing bracket as value", "{\"x\":]}", -1, "", 0},
      {"unterminated skipped string", "{\"x\":\"abc}", -1, "", 0},
      {"cut-off unicode escape", "{\"x\":\"\\u12\"}", -1, "", 0},
      {"nested skipped values",
       "{\"meta\":{\"a\":[true,false,null,\"s\",-3,{\"b\":{}},[]],\"c\":nope},"
       "\"packages\":[{\"extra\":[[{}],{\"d\":[1,2]}],\"name\":\"p\"}]}",
       0, "", 1},
      {"bytes after the top-level object", "{\"packages\":[{}]} trailing {\"packages\":[{},{}]}", 0, "", 1},
      {"size with a fraction", "{\"packages\":[{\"size\":1.5}]}", -1,
       "orp: index: malformed package object\n", 0},
      {"size with an exponent", "{\"packages\":[{\"size\":1e3}]}", -1,
       "orp: index: malformed package object\n", 0},
      {"size as string", "{\"packages\":[{\"size\":\"12\"}]}", -1, "orp: index: malformed package object\n",
       0},
      {"name as number", "{\"packages\":[{\"name\":5}]}", -1, "orp: index: malformed package object\n", 0},
      {"depends as string", "{\"packages\":[{\"depends\":\"a\"}]}", -1,
       "orp: index: malformed package object\n", 0},
      {"depends holding a number", "{\"packages\":[{\"depends\":[\"a\",1]}]}", -1,
       "orp: index: malformed package object\n", 0},
      {"trailing comma in depends", "{\"packages\":[{\"depends\":[\"a\",]}]}", -1,
       "orp: index: malformed package object\n", 0},
      {"trailing comma in package", "{\"packages\":[{\"name\":\"a\",}]}", -1,
       "orp: index: malformed package object\n", 0},
      {"escaped key is another key", "{\"packages\":[{\"n\\u0061me\":5}]}", 0, "", 1},
  };
  for (const Case& c : cases) {
    // Names the case in a failure report; the checks below do not stop the loop, so one run shows
    // every failing case.
    SCOPED_TRACE(c.name);
    ParseResult r = parse(c.doc);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(idx.count, c.packages);
  }
}

TEST(IndexReader, FillsEveryColumnWithSpansIntoTheText) {
  ParseResult r = parse(
      "{\"packages\": [\n"
      " {\"name\": \"tool\", \"version\": \"1.2\", \"arch\": \"x86_64\", \"url\": \"pool/tool-1.2.tar.gz\",\n"
      "  \"sha256\": \"ab12\", \"size\": 4096, \"description\": \"a tool\", \"target\": \"#distro\",\n"
      "  \"depends\": [\"lib>=1.0\", \"base\"], \"conflicts\": [\"oldtool\"], \"provides\": [\"tools\", "
      "\"t\"]},\n"
      " {}\n"
      "]}");
  ASSERT_EQ(r.result, 0);
  // Asserted, not just expected, because the rows read below are meaningful only if both were
  // counted.
  ASSERT_EQ(idx.count, 2u);
  const PkgRow& tool = row(0);
  EXPECT_EQ(span(tool.name), "tool");
  EXPECT_EQ(span(tool.version), "1.2");
  EXPECT_EQ(span(tool.arch), "x86_64");
  EXPECT_EQ(span(tool.url), "pool/tool-1.2.tar.gz");
  EXPECT_EQ(span(tool.sha256), "ab12");
  EXPECT_EQ(tool.size, 4096u);
  EXPECT_EQ(span(tool.description), "a tool");
  EXPECT_EQ(span(tool.target), "#distro");
  // Entries are found by adding to the start of the run, so its count must hold before they are
  // read.
  ASSERT_EQ(tool.depends.count, 2u);
  EXPECT_EQ(span(idx.depends[tool.depends.start]), "lib>=1.0");
  EXPECT_EQ(span(idx.depends[tool.depends.start + 1]), "base");
  ASSERT_EQ(tool.conflicts.count, 1u);
  EXPECT_EQ(span(idx.conflicts[tool.conflicts.start]), "oldtool");
  ASSERT_EQ(tool.provides.count, 2u);
  EXPECT_EQ(span(idx.provides[tool.provides.start + 1]), "t");
  EXPECT_EQ(idx.depends_n, 2u);
  EXPECT_EQ(idx.conflicts_n, 1u);
  EXPECT_EQ(idx.provides_n, 2u);

  // The empty object leaves every field empty.
  const PkgRow& empty = row(1);
  // The table is reused between parses, so these zeros must hold even where an earlier document
  // filled the same row.
  const Span spans[] = {empty.name,   empty.version,     empty.arch,  empty.url,
                        empty.sha256, empty.description, empty.target};
  for (const Span& s : spans) {
    EXPECT_EQ(s.off, 0u);
    EXPECT_EQ(s.len, 0u);
  }
  EXPECT_EQ(empty.size, 0u);
  const EntryRun runs[] = {empty.depends, empty.conflicts, empty.provides};
  for (const EntryRun& run : runs) {
    EXPECT_EQ(run.start, 0u);
    EXPECT_EQ(run.count, 0u);
  }
}

TEST(IndexReader, KeepsEscapesUndecoded) {
  ParseResult r = parse("{\"packages\":[{\"name\":\"a\\\"b\",\"description\":\"caf\\u00e9 \\\\ x\"}]}");
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(span(row(0).name), "a\\\"b");
  // The four bytes are a, backslash, quote and b: the escaped quote neither ends the string nor
  // loses its backslash.
  EXPECT_EQ(row(0).name.len, 4u);
  EXPECT_EQ(span(row(0).description), "caf\\u00e9 \\\\ x");
  // Control bytes and bytes above 0x7F are taken as they stand.
  r = parse(std::string("{\"packages\":[{\"name\":\"t\tab\n\xC3\xA9\"}]}"));
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(span(row(0).name), "t\tab\n\xC3\xA9");
}

TEST(IndexReader, ReadsSizesAsUnsignedDigits) {
  struct Case {
    const char* text;
    u64 size;
  };
  // The sign is passed over, so -12 reads as 12, and leading zeros are accepted although JSON
  // forbids them.
  const Case cases[] = {
      {"0", 0},
      {"-12", 12},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      // One past the largest value wraps around to 0.
      {"18446744073709551616", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParseResult r = parse(std::string("{\"packages\":[{\"size\":") + c.text + "}]}");
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(row(0).size, c.size);
  }
}

TEST(IndexReader, LaterKeysWinAndPackagesArraysAppend) {
  ParseResult r = parse(
      "{\"packages\":[{\"name\":\"first\",\"name\":\"second\",\"depends\":[\"a\",\"b\"],\"depends\":[\"c\"]}]"
      ","
      "\"other\":1,"
      "\"packages\":[{\"name\":\"third\"}]}");
  ASSERT_EQ(r.result, 0);
  ASSERT_EQ(idx.count, 2u);
  EXPECT_EQ(span(row(0).name), "second");
  EXPECT_EQ(span(row(1).name), "third");
  // The first depends array stays in the table, unreferenced.
  EXPECT_EQ(idx.depends_n, 3u);
  // The first array took entries 0 and 1, so the second starts at 2 with one entry. A repeated
  // list key therefore uses up table space for both of its arrays.
  EXPECT_EQ(row(0).depends.start, 2u);
  EXPECT_EQ(row(0).depends.count, 1u);
  EXPECT_EQ(span(idx.depends[2]), "c");
}

TEST(IndexReader, HoldsExactlyTheCapacityOfPackages) {
  const std::string too_many = "orp: index: too many packages (>" + std::to_string(PKG_MAX) + ")\n";
  // The literal pins the value of PKG_MAX as well: changing the capacity fails here until the
  // number is updated.
  EXPECT_EQ(too_many, "orp: index: too many packages (>262144)\n");
  // All rows share one name, so they form a single chain in the name index. Building it stays
  // cheap because each row is compared only with the row at the head of its slot.
  ParseResult r = parse(packages_doc(PKG_MAX, "\"name\":\"p\""));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(idx.count, PKG_MAX);
  r = parse(packages_doc(PKG_MAX + 1, "\"name\":\"p\""));
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.err, too_many);
  // Those read before stay counted.
  EXPECT_EQ(idx.count, PKG_MAX);
  // A second "packages" array counts against the same limit.
  r = parse("{\"packages\":[" + repeat("{},", PKG_MAX - 1) + "{}],\"packages\":[{}]}");
  // PKG_MAX - 1 objects with a comma and one without fill the table exactly, so the lone object of
  // the second array is the one too many.
  EXPECT_EQ(r.err, too_many);
}

TEST(IndexReader, EachEntryTableHoldsItsCapacityAcrossPackages) {
  const char* keys[] = {"depends", "conflicts", "provides"};
  // In the same order as keys, so index k picks a list key and the fill count of its table.
  const u64* fills[] = {&idx.depends_n, &idx.conflicts_n, &idx.provides_n};
  constexpr u64 packages = 8;
  // Without an even division, eight equal lists could not fill a table to its last entry.
  static_assert(DEP_ENTRIES_MAX % packages == 0);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(keys[k]);
    // 8 packages filling the table between them, the others' tables
    // untouched.
    std::string list = "[\"x\"" + repeat(",\"x\"", DEP_ENTRIES_MAX / packages - 1) + "]";
    std::string body = std::string("\"") + keys[k] + "\":" + list;
    ParseResult r = parse(packages_doc(packages, body));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(*fills[k], DEP_ENTRIES_MAX);
    // One entry more, in a package in front of the others.
    std::string more = std::string("{\"") + keys[k] + "\":[\"one more\"]},";
    r = parse(packages_doc(packages, body).insert(std::string("{\"packages\":[").size(), more));
    EXPECT_EQ(r.result, -1);
    // The extra entry in front shifts the rest by one, so the last entry of the last package no
    // longer fits. The table reports first, then the package object that held the entry.
    EXPECT_EQ(r.err, "orp: dep-entry table overflow\norp: index: malformed package object\n");
    EXPECT_EQ(*fills[k], DEP_ENTRIES_MAX);
  }
}

TEST(IndexReader, SkipsDeeplyNestedValuesWithoutRecursion) {
  // 200,000 opening brackets that never close: rejected, quietly.
  ParseResult r = parse("{\"x\":" + std::string(200000, '[') + "}");
  // A reader that called itself for each level could run out of stack here instead of returning
  // -1.
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.err, "");

  // 130,000 nested arrays, closed: skipped.
  r = parse("{\"x\":" + std::string(130000, '[') + std::string(130000, ']') + ",\"packages\":[{}]}");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(idx.count, 1u);

  // Arrays and objects alternating 60,000 levels deep, skipped inside a
  // package object; each level must close with its own bracket.
  const size_t pairs = 30000;
  // Each pair opens an array and an object, so 30,000 pairs make 60,000 levels around one null.
  std::string deep = repeat("[{\"k\":", pairs) + "null" + repeat("}]", pairs);
  r = parse("{\"packages\":[{\"x\":" + deep + ",\"name\":\"n\"}]}");
  EXPECT_EQ(r.result, 0);
  // Finding the name shows that reading resumed right after the skipped value.
  EXPECT_EQ(span(row(0).name), "n");
  std::string crossed = deep;
  // The closers are the last 2 * pairs bytes, so this index is the first of them, the brace right
  // after null. The innermost object now meets a bracket instead.
  crossed[crossed.size() - 2 * pairs] = ']';
  r = parse("{\"packages\":[{\"x\":" + crossed + "}]}");
  EXPECT_EQ(r.result, -1);
  // Unlike the unclosed brackets at top level, which fail silently, a bad value inside a package
  // is reported as a malformed package object.
  EXPECT_EQ(r.err, "orp: index: malformed package object\n");
}
