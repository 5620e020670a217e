/*
 * Checks how a dependency constraint is read, how a version is tested against it, and how the best
 * matching index row is picked. The parsing tests run the copying parser and the in-place one over
 * the same text, so that the two must agree on name, operator, version and return code. The
 * version tests need no table. The lookup tests fill the shared pkg_index through load_packages
 * before they query it, first with a small table whose row numbers are written out, then with a
 * large random one checked against a plain scan.
 */
#include "tests/support/orp_tables.h"
#include "orp/solver/constraint.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orp/index/index.h"
#include "orp/index/index_fixture.h"
#include "orp/index/version.h"

TEST(ParseConstraint, ReadsNameOperatorAndVersion) {
  struct Case {
    const char* name;
    std::string text;
    int result;
    const char* want_name;
    CmpOp op;
    const char* version;
  };
  // A lone '=' fails the parse, but only where the scan reaches it: "tool=1.2" gives -1, while
  // "tool, a=b" gives 0 because the comma has already ended the entry. A space or tab ends it too,
  // so "tool >=1.2" yields just the name with CMP_ANY, and "tool>= 1.2" keeps CMP_GE with an empty
  // version.
  const Case cases[] = {
      {"plain name", "tool", 0, "tool", CMP_ANY, ""},
      {">=", "tool>=1.2", 0, "tool", CMP_GE, "1.2"},
      {">", "tool>1.2", 0, "tool", CMP_GT, "1.2"},
      {"==", "tool==1.2", 0, "tool", CMP_EQ, "1.2"},
      {"<=", "tool<=1.2", 0, "tool", CMP_LE, "1.2"},
      {"<", "tool<1.2", 0, "tool", CMP_LT, "1.2"},
      {"lone =", "tool=1.2", -1, "", CMP_ANY, ""},
      {"trailing =", "tool=", -1, "", CMP_ANY, ""},
      {"= then >", "tool=>1", -1, "", CMP_ANY, ""},
      {"space before operator", "tool >=1.2", 0, "tool", CMP_ANY, ""},
      {"space after operator", "tool>= 1.2", 0, "tool", CMP_GE, ""},
      {"comma ends the entry", "tool>=1.2,<2", 0, "tool", CMP_GE, "1.2"},
      {"tab ends the name", "tool\tx", 0, "tool", CMP_ANY, ""},
      {"= after the end is not seen", "tool, a=b", 0, "tool", CMP_ANY, ""},
      {"operator first", "<2", 0, "", CMP_LT, "2"},
      {"> then >", "tool>>1", 0, "tool", CMP_GT, ">1"},
      {"< then <", "tool<<1", 0, "tool", CMP_LT, "<1"},
      {"operator without version", "tool>=", 0, "tool", CMP_GE, ""},
      {"empty text", "", 0, "", CMP_ANY, ""},
      {"other bytes are the name's", "lib-foo_2.x", 0, "lib-foo_2.x", CMP_ANY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs start with leftovers so that one the parser fails to write shows up. This
    // matters most for the -1 rows, which still expect empty strings and CMP_ANY.
    char name[128] = "junk";
    char ver[64] = "junk";
    CmpOp op = CMP_LT;
    EXPECT_EQ(parse_constraint(c.text.data(), c.text.size(), name, sizeof name, ver, sizeof ver, &op),
              c.result);
    EXPECT_STREQ(name, c.want_name);
    EXPECT_EQ(op, c.op);
    EXPECT_STREQ(ver, c.version);
    // The same parts found in place.
    ConstraintParts parts;
    EXPECT_EQ(constraint_parts(c.text.data(), c.text.size(), sizeof name, sizeof ver, &parts), c.result);
    EXPECT_EQ(c.text.substr(0, parts.name_len), c.want_name);
    // substr throws when its start lies past the end of the text, so ver_off must stay within the
    // text even when there is no version or the parse failed.
    EXPECT_EQ(c.text.substr(parts.ver_off, parts.ver_len), c.version);
    EXPECT_EQ(parts.op, c.op);
  }
}

TEST(ParseConstraint, CutsNameAndVersionToTheirBuffers) {
  // Both parts overrun their buffers: 200 name bytes are cut to 127 and 100 version bytes to 63,
  // leaving one byte for the NUL. The operator is still found, so the scan has to go on past the
  // cut.
  std::string text = std::string(200, 'n') + ">=" + std::string(100, '1');
  char name[128];
  char ver[64];
  CmpOp op = CMP_ANY;
  ASSERT_EQ(parse_constraint(text.data(), text.size(), name, sizeof name, ver, sizeof ver, &op), 0);
  EXPECT_EQ(std::string(name), std::string(127, 'n'));
  EXPECT_EQ(std::string(ver), std::string(63, '1'));
  EXPECT_EQ(op, CMP_GE);
  // The text need not end with a NUL: only its length counts.
  ASSERT_EQ(parse_constraint("ab>=12", 5, name, sizeof name, ver, sizeof ver, &op), 0);
  // The length 5 covers "ab>=1" and leaves the final 2 out.
  EXPECT_STREQ(ver, "1");
}

// In place, the parts are as long as the strings the copies hold: cut to
// the buffers, and at a NUL inside the text.
TEST(ParseConstraint, PartsInPlaceAreAsLongAsTheCopiedStrings) {
  struct Case {
    const char* name;
    std::string text;
    u64 name_len;
    u64 ver_len;
  };
  // Texts with a NUL inside are built with an explicit length, since a plain literal would stop at
  // the NUL. In "ab\0c>=1" the name ends at 2 bytes, yet the operator and version behind the NUL
  // are still read. The literal "ab>=1\0""2" is split because \02 would be read as a single octal
  // escape.
  const Case cases[] = {
      {"cut", std::string(200, 'n') + ">=" + std::string(100, '1'), 127, 63},
      {"127 and 63 bytes", std::string(127, 'n') + "<" + std::string(63, '1'), 127, 63},
      {"a NUL in the name", std::string("ab\0c>=1", 7), 2, 1},
      {"a NUL in the version", std::string("ab>=1\0""2", 7), 2, 1},
      {"a NUL beyond the cut", std::string(130, 'n') + std::string(1, '\0'), 127, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char name[128];
    char ver[64];
    CmpOp op = CMP_ANY;
    ASSERT_EQ(parse_constraint(c.text.data(), c.text.size(), name, sizeof name, ver, sizeof ver, &op), 0);
    ConstraintParts parts;
    ASSERT_EQ(constraint_parts(c.text.data(), c.text.size(), sizeof name, sizeof ver, &parts), 0);
    EXPECT_EQ(parts.name_len, c.name_len);
    EXPECT_EQ(parts.ver_len, c.ver_len);
    EXPECT_EQ(c.text.substr(0, parts.name_len), std::string(name));
    EXPECT_EQ(c.text.substr(parts.ver_off, parts.ver_len), std::string(ver));
    EXPECT_EQ(parts.op, op);
  }
}

TEST(VersionSatisfies, ComparesInTheVersionOrder) {
  struct Case {
    const char* v;
    CmpOp op;
    const char* want;
    int result;
  };
  // Missing trailing parts count as zero, so 2.0 passes >= 2 but fails > 2. Parts compare as
  // numbers, which puts 1.10 above 1.9, and what follows '+' is ignored. CMP_ANY accepts without
  // regard to the wanted text, here "junk".
  const Case cases[] = {
      {"1.0", CMP_ANY, "junk", 1}, {"2.0", CMP_GE, "2", 1},     {"1.9", CMP_GE, "2", 0},
      {"2.0", CMP_GT, "2", 0},     {"2.0.1", CMP_GT, "2", 1},   {"1.0+b2", CMP_EQ, "1.0+b1", 1},
      {"1.0", CMP_EQ, "1.0.1", 0}, {"1.10", CMP_LE, "1.9", 0},  {"1.9", CMP_LE, "1.9.0", 1},
      {"1.9", CMP_LT, "1.10", 1},  {"1.10", CMP_LT, "1.10", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.v) + " op " + std::to_string(c.op) + " " + c.want);
    EXPECT_EQ(version_satisfies(c.v, std::string(c.v).size(), c.op, c.want, std::string(c.want).size()),
              c.result);
  }
}

TEST(FindBestConstrained, PicksTheHighestSatisfyingVersion) {
  // Expected results are row numbers in load order. Version 1.5 stands at rows 2 and 4, and the
  // lower row must win: "< 2.0" gives 2.
  load_packages({{"a", "1.0"}, {"a", "2.0"}, {"a", "1.5"}, {"b", "3"}, {"a", "1.5"}});
  struct Case {
    CmpOp op;
    const char* want;
    i64 row;
  };
  const Case cases[] = {
      {CMP_ANY, "", 1},   {CMP_LT, "2.0", 2}, {CMP_EQ, "1.0", 0},   {CMP_GT, "2.0", -1},
      {CMP_LE, "1.5", 2}, {CMP_GE, "0", 1},   {CMP_EQ, "1.5.0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + " " + c.want);
    EXPECT_EQ(pkg_find_best_constrained(pkg_index, "a", 1, c.op, c.want, std::string(c.want).size()), c.row);
  }
  EXPECT_EQ(pkg_find_best_constrained(pkg_index, "c", 1, CMP_ANY, "", 0), -1);
  // The name exists but its only version is 3, so the constraint leaves nothing and the result is
  // -1, as for an unknown name.
  EXPECT_EQ(pkg_find_best_constrained(pkg_index, "b", 1, CMP_LT, "3", 1), -1);
}

// Through the name index, the choice is the one a scan of every row makes,
// on a table of duplicate names and of versions equal in the order.
TEST(FindBestConstrained, AgreesWithAScanOnATableOfDuplicates) {
  // "a", "ab", "A" and the empty name catch a lookup that matches by prefix or ignores case.
  const std::vector<std::string> names = {"a", "b", "ab", "", "A"};
  const std::vector<std::string> versions = {"1", "1.0", "1.0.0", "1.0+b1", "2", "1.10", "1.9", "0", "", "2~rc1"};
  // The fixed seed lets a failing run be repeated. With 50 possible pairs and 2000 rows,
  // duplicates are certain.
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::string>> table;
  for (int i = 0; i < 2000; ++i) table.emplace_back(names[rng() % names.size()], versions[rng() % versions.size()]);
  load_packages(table);
  for (const std::string& name : names) {
    // Operators are walked by their numeric value, so one numbered outside CMP_ANY to CMP_LT would
    // not be tried.
    for (int op = CMP_ANY; op <= CMP_LT; ++op) {
      for (const std::string& want : versions) {
        SCOPED_TRACE(name + " " + std::to_string(op) + " " + want);
        i64 best = -1;
        for (u64 p = 0; p < pkg_index.count; ++p) {
          const PkgRow& row = pkg_index.rows[p];
          if (!name_eq_span(pkg_index, row.name, name.data(), name.size())) continue;
          if (!version_satisfies(pkg_index.text + row.version.off, row.version.len, static_cast<CmpOp>(op),
                                 want.data(), want.size())) {
            continue;
          }
          // The strict comparison keeps the earliest row among equal versions, which is the tie
          // rule the index lookup must match. Testing best < 0 first keeps -1 from being cast to a
          // huge row number.
          if (best < 0 || pkg_version_compare(pkg_index, p, static_cast<u64>(best)) > 0) best = static_cast<i64>(p);
        }
        EXPECT_EQ(pkg_find_best_constrained(pkg_index, name.data(), name.size(), static_cast<CmpOp>(op), want.data(),
                                            want.size()),
                  best);
      }
    }
  }
}
