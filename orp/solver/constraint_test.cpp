#include "tests/support/orp_tables.h"
#include "orp/solver/constraint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orp/index/index.h"
#include "orp/index/index_fixture.h"

TEST(ParseConstraint, ReadsNameOperatorAndVersion) {
  struct Case {
    const char* name;
    std::string text;
    int result;
    const char* want_name;
    CmpOp op;
    const char* version;
  };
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
    char name[128] = "junk";
    char ver[64] = "junk";
    CmpOp op = CMP_LT;
    EXPECT_EQ(parse_constraint(c.text.data(), c.text.size(), name, sizeof name, ver, sizeof ver, &op),
              c.result);
    EXPECT_STREQ(name, c.want_name);
    EXPECT_EQ(op, c.op);
    EXPECT_STREQ(ver, c.version);
  }
}

TEST(ParseConstraint, CutsNameAndVersionToTheirBuffers) {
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
  EXPECT_STREQ(ver, "1");
}

TEST(VersionSatisfies, ComparesInTheVersionOrder) {
  struct Case {
    const char* v;
    CmpOp op;
    const char* want;
    int result;
  };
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
  EXPECT_EQ(pkg_find_best_constrained(pkg_index, "b", 1, CMP_LT, "3", 1), -1);
}
