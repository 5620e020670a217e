/*
 * Holds spec_parse to its grammar from both sides: a table of texts it must accept, compared field
 * by field, and a table of texts it must refuse. Each row parses into its own uninitialized
 * PkgSpec, so whatever the checks read was written by that one call. The row's label goes into the
 * failure trace, since the checks themselves are the same for every row.
 */
#include "orp/solver/spec.h"

#include <gtest/gtest.h>

#include <string>

TEST(SpecParse, ReadsEveryForm) {
  struct Case {
    const char* label;
    std::string text;
    std::string name;
    SpecForm form;
    CmpOp op;
    std::string version;
  };
  // After "@" the version is taken as it stands: "a@1>=2" ends its name at offset 1 and copies
  // from offset 2 without looking for operators. The cuts happen only while copying, so the
  // 200-byte name loses its tail yet its version is still "1".
  const Case cases[] = {
      {"bare name", "hello", "hello", SPEC_NAME, CMP_ANY, ""},
      {"exact", "hello@1.10", "hello", SPEC_EXACT, CMP_EQ, "1.10"},
      {"second @ belongs to the version", "a@1@2", "a", SPEC_EXACT, CMP_EQ, "1@2"},
      {"operator bytes after @ belong to the version", "a@1>=2", "a", SPEC_EXACT, CMP_EQ, "1>=2"},
      {">=", "a>=1", "a", SPEC_CONSTRAINT, CMP_GE, "1"},
      {">", "a>1", "a", SPEC_CONSTRAINT, CMP_GT, "1"},
      {"==", "a==2", "a", SPEC_CONSTRAINT, CMP_EQ, "2"},
      {"<=", "a<=2", "a", SPEC_CONSTRAINT, CMP_LE, "2"},
      {"<", "a<2", "a", SPEC_CONSTRAINT, CMP_LT, "2"},
      {"any other byte is the name's or the version's", "a\\\"b+c>=1~rc\xC3\xA9", "a\\\"b+c", SPEC_CONSTRAINT,
       CMP_GE, "1~rc\xC3\xA9"},
      {"name cut", std::string(200, 'n') + "@1", std::string(SPEC_NAME_CAP - 1, 'n'), SPEC_EXACT, CMP_EQ, "1"},
      {"version cut", "a@" + std::string(100, '9'), "a", SPEC_EXACT, CMP_EQ, std::string(SPEC_VERSION_CAP - 1, '9')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PkgSpec spec;
    ASSERT_EQ(spec_parse(c.text.c_str(), &spec), 0);
    EXPECT_EQ(spec.form, c.form);
    EXPECT_EQ(spec.op, c.op);
    EXPECT_EQ(std::string(spec.name), c.name);
    EXPECT_EQ(std::string(spec.version), c.version);
    // The lengths are those of the stored, possibly cut strings, not of the typed ones.
    EXPECT_EQ(spec.name_len, std::string(spec.name).size());
    EXPECT_EQ(spec.version_len, std::string(spec.version).size());
  }
}

// Every text that would leave bytes unread, or read them as something
// other than what was typed, is refused whole.
TEST(SpecParse, RefusesWhatTheGrammarCannotProduce) {
  struct Case {
    const char* label;
    const char* text;
  };
  // "a===1" reads "==" as the operator and then meets "=" at offset 3, where the version should
  // start.
  const Case cases[] = {
      {"empty", ""},
      {"two constraints", "a>=1,a<2"},
      {"comma after a version", "a@1,b"},
      {"blank between names", "a b"},
      {"blank before an operator", "a >=1"},
      {"blank after an operator", "a>= 1"},
      {"tab", "a\t"},
      {"trailing blank", "a "},
      {"leading blank", " a"},
      {"operator without a version", "a>="},
      {"@ without a version", "a@"},
      {"operator without a name", ">=1"},
      {"@ without a name", "@1"},
      {"lone =", "a=1"},
      {"trailing lone =", "a="},
      {"second operator", "a>=1<2"},
      {"operator doubled", "a>>1"},
      {"three =", "a===1"},
      {"lone = in the version", "a>=1=2"},
      {"@ after an operator", "a>=1@2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PkgSpec spec;
    EXPECT_EQ(spec_parse(c.text, &spec), -1);
    // This holds because spec_parse first resets its output to an empty bare name and fills it
    // only after the last check.
    EXPECT_EQ(spec.name_len, 0u) << "a refused spec names nothing";
    EXPECT_EQ(spec.form, SPEC_NAME);
  }
}
