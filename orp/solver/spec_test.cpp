#include "orp/solver/spec.h"

#include <gtest/gtest.h>

#include <string>

TEST(SpecParse, ReadsEveryForm) {
  struct Case {
    const char* label;
    std::string text;
    int result;
    std::string name;
    SpecForm form;
    CmpOp op;
    std::string version;
    bool left_over;
  };
  const Case cases[] = {
      {"bare name", "hello", 0, "hello", SPEC_NAME, CMP_ANY, "", false},
      {"exact", "hello@1.10", 0, "hello", SPEC_EXACT, CMP_EQ, "1.10", false},
      {"empty version", "hello@", 0, "hello", SPEC_EXACT, CMP_EQ, "", false},
      {"second @ belongs to the version", "a@1@2", 0, "a", SPEC_EXACT, CMP_EQ, "1@2", false},
      {">=", "a>=1", 0, "a", SPEC_CONSTRAINT, CMP_GE, "1", false},
      {"<", "a<2", 0, "a", SPEC_CONSTRAINT, CMP_LT, "2", false},
      {"==", "a==2", 0, "a", SPEC_CONSTRAINT, CMP_EQ, "2", false},
      {"operator before @", "a>=1@2", 0, "a", SPEC_CONSTRAINT, CMP_GE, "1@2", false},
      {"lone =", "a=1", -1, "", SPEC_NAME, CMP_ANY, "", false},
      {"space ends it", "a b", 0, "a", SPEC_NAME, CMP_ANY, "", true},
      {"comma ends the version", "a@1,b", 0, "a", SPEC_EXACT, CMP_EQ, "1", true},
      {"empty", "", 0, "", SPEC_NAME, CMP_ANY, "", false},
      {"name cut", std::string(200, 'n') + "@1", 0, std::string(SPEC_NAME_CAP - 1, 'n'), SPEC_EXACT, CMP_EQ, "1",
       false},
      {"version cut", "a@" + std::string(100, '9'), 0, "a", SPEC_EXACT, CMP_EQ, std::string(SPEC_VERSION_CAP - 1, '9'),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PkgSpec spec;
    ASSERT_EQ(spec_parse(c.text.c_str(), &spec), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(spec.form, c.form);
    EXPECT_EQ(spec.op, c.op);
    EXPECT_EQ(spec.left_over, c.left_over);
    EXPECT_EQ(std::string(spec.name), c.name);
    EXPECT_EQ(std::string(spec.version), c.version);
    EXPECT_EQ(spec.name_len, std::string(spec.name).size());
    EXPECT_EQ(spec.version_len, std::string(spec.version).size());
  }
}
