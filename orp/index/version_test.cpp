#include "tests/support/orp_tables.h"
#include "orp/index/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "orp/index/index.h"
#include "orp/index/index_fixture.h"

namespace {

int compare(const std::string& a, const std::string& b) {
  return version_compare(a.data(), a.size(), b.data(), b.size());
}

// The order as the documentation states it for components of digits, run
// literally: components compared as 64-bit numbers, missing ones 0,
// everything from "+" ignored, and the cursor stepping only over digits
// and dots. It stalls on any other byte; 2 means it could not decide.
int literal_compare(const std::string& a, const std::string& b) {
  size_t ea = std::min(a.find('+'), a.size());
  size_t eb = std::min(b.find('+'), b.size());
  size_t ia = 0;
  size_t ib = 0;
  for (size_t round = 0; ia < ea || ib < eb; ++round) {
    // Every round either moves a cursor or both are stalled for good.
    if (round > a.size() + b.size() + 2) return 2;
    uint64_t va = 0;
    uint64_t vb = 0;
    for (; ia < ea && a[ia] >= '0' && a[ia] <= '9'; ++ia) va = va * 10 + uint64_t(a[ia] - '0');
    for (; ib < eb && b[ib] >= '0' && b[ib] <= '9'; ++ib) vb = vb * 10 + uint64_t(b[ib] - '0');
    if (va != vb) return va < vb ? -1 : 1;
    if (ia < ea && a[ia] == '.') ++ia;
    if (ib < eb && b[ib] == '.') ++ib;
  }
  return 0;
}

// Every string over the alphabet up to the given length, the empty one
// included.
std::vector<std::string> all_strings(const std::string& alphabet, size_t max_len) {
  std::vector<std::string> out{""};
  for (size_t from = 0, len = 1; len <= max_len; ++len) {
    size_t to = out.size();
    for (size_t i = from; i < to; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    from = to;
  }
  return out;
}

int sign(long long v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}  // namespace

TEST(VersionCompare, OrdersDigitsAndDotsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"1.2", "1.10", -1},
      {"1.10", "1.2", 1},
      {"1.9", "1.10", -1},
      {"1.0", "1", 0},
      {"1", "1.0.0", 0},
      {"1.0.1", "1", 1},
      {"2", "1.99.99", 1},
      {"1.0+abc", "1.0+xyz", 0},
      {"1.0+b2", "1.0", 0},
      {"1.0+1", "1.0.1", -1},
      {"010", "10", 0},
      {"01.2", "1.2", 0},
      {"1..2", "1.0.2", 0},
      {"", "0.0", 0},
      {"", "0.0.1", -1},
      {".1", "0.1", 0},
      {"1.", "1", 0},
      {"+", "", 0},
      {"18446744073709551615", "18446744073709551614", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare(c.a, c.b), c.result);
    EXPECT_EQ(compare(c.b, c.a), -c.result);
  }
}

TEST(VersionCompare, OrdersOtherBytesAfterTheNumericPart) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      // Decided by the numeric part: the suffix starts a run of zeros.
      {"1.2a", "1.1", 1},
      {"1.2a", "1.3", -1},
      {"1.2a", "1.2.1", -1},
      {"1.a", "1.0.1", -1},
      {"a", "0.1", -1},
      // Decided by the suffix.
      {"1.2a", "1.2", 1},
      {"1.2a", "1.2.0", 1},
      {"1.2a", "1.2b", -1},
      {"1.2~rc1", "1.2", -1},
      {"1.2~rc1", "1.2~rc2", -1},
      {"1.2~rc2", "1.2~rc10", -1},
      {"1.2~", "1.2~rc1", -1},
      {"1.2b", "1.2-1", -1},
      {"1.2-1", "1.2-2", -1},
      {"1.2Z", "1.2a", -1},
      {"1.2-1", "1.2_1", -1},
      {"1.2a.5", "1.2a.10", -1},
      {"1.2\xC3\xA9", "1.2z", 1},
      // Equal in the order though not in bytes.
      {"1.2.0a", "1.2a", 0},
      {"1.2a01", "1.2a1", 0},
      {"1.2a+x", "1.2a", 0},
      // Components beyond 64 bits compare by value.
      {"18446744073709551616", "18446744073709551615", 1},
      {"1.99999999999999999999999", "1.18446744073709551616", 1},
      {"000000000000000000000000001", "1", 0},
      {"2.0", "1.99999999999999999999999", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare(c.a, c.b), c.result);
    EXPECT_EQ(compare(c.b, c.a), -c.result);
  }
}

// Over every version up to three bytes from a mixed alphabet, plus
// longer hand-picked ones: the order agrees with the literal order
// wherever that one decides, and it is a total preorder. The second
// holds exactly when every comparison equals the comparison of ranks,
// where a version's rank counts the versions below it.
TEST(VersionCompare, IsATotalOrderAgreeingWithTheLiteralOrder) {
  std::vector<std::string> versions = all_strings("019.ab~-+Z", 3);
  for (const char* v : {"1.2~rc1", "1.2~rc10", "1.2-1", "1.2.0a", "1.10", "1.2a.5", "10.0.0", "1.0+b1",
                        "18446744073709551616", "99999999999999999999", "0.0.0.0.1", "1~~", "a1b2"}) {
    versions.push_back(v);
  }
  const size_t n = versions.size();
  std::vector<signed char> table(n * n);
  std::vector<long long> rank(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      int c = compare(versions[i], versions[j]);
      table[i * n + j] = static_cast<signed char>(c);
      rank[j] += c < 0;
    }
  }
  size_t decided = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      int c = table[i * n + j];
      const std::string& a = versions[i];
      const std::string& b = versions[j];
      ASSERT_TRUE(c == -1 || c == 0 || c == 1) << a << " vs " << b;
      ASSERT_EQ(c, sign(rank[i] - rank[j])) << a << " vs " << b;
      bool small = a.size() < 19 && b.size() < 19;
      int literal = small ? literal_compare(a, b) : 2;
      if (literal != 2) {
        ++decided;
        ASSERT_EQ(c, literal) << a << " vs " << b;
      }
    }
  }
  // Many pairs are decided literally; the rest are left to the suffix.
  EXPECT_GT(decided, n * n / 3);
  EXPECT_LT(decided, n * n);
}

TEST(VersionCompare, IsTransitiveOnRandomLongerVersions) {
  std::mt19937 rng(12345);
  const std::string alphabet = "0123456789...aZz~-+_";
  auto random_version = [&]() {
    std::string v;
    size_t len = rng() % 10;
    for (size_t i = 0; i < len; ++i) v += alphabet[rng() % alphabet.size()];
    return v;
  };
  for (int round = 0; round < 200000; ++round) {
    std::string a = random_version();
    std::string b = random_version();
    std::string c = random_version();
    int ab = compare(a, b);
    int bc = compare(b, c);
    int ac = compare(a, c);
    ASSERT_EQ(ab, -compare(b, a)) << a << " " << b;
    if (ab <= 0 && bc <= 0) {
      ASSERT_LE(ac, 0) << a << " " << b << " " << c;
    }
    if (ab == 0 && bc == 0) {
      ASSERT_EQ(ac, 0) << a << " " << b << " " << c;
    }
    if (ab < 0 && bc <= 0) {
      ASSERT_LT(ac, 0) << a << " " << b << " " << c;
    }
  }
}

TEST(VersionCompare, ReadsOnlyTheGivenLength) {
  // The bytes after the given length do not exist for the comparison.
  EXPECT_EQ(version_compare("1.2.9", 3, "1.2", 3), 0);
  EXPECT_EQ(version_compare("1.25", 3, "1.3", 3), -1);
}

TEST(PackageLookup, FindsTheHighestVersionOfAnExactName) {
  load_packages({{"a", "1.0"}, {"a", "2.0"}, {"a", "2.0+b1"}, {"ab", "9"}, {"A", "9"}});
  EXPECT_EQ(pkg_find_best(pkg_index, "a", 1), 1);
  EXPECT_EQ(pkg_find_best(pkg_index, "ab", 2), 3);
  EXPECT_EQ(pkg_find_best(pkg_index, "b", 1), -1);
  EXPECT_EQ(pkg_find_best(pkg_index, "", 0), -1);
  // Only the given length of the name counts.
  EXPECT_EQ(pkg_find_best(pkg_index, "abc", 2), 3);

  // Among versions equal in the order the first listed wins.
  load_packages({{"a", "1.0"}, {"a", "2.0+b1"}, {"a", "2.0"}, {"a", "1.10"}});
  EXPECT_EQ(pkg_find_best(pkg_index, "a", 1), 1);
  load_packages({{"tool", "1.2"}, {"tool", "1.10"}, {"tool", "1.9"}});
  EXPECT_EQ(pkg_find_best(pkg_index, "tool", 4), 1);
}

TEST(PackageLookup, FindsExactVersionsByTheirBytes) {
  load_packages({{"a", "1.0"}, {"a", "2.0+b1"}, {"a", "2.0"}, {"a", "2.0"}});
  EXPECT_EQ(pkg_find_exact(pkg_index, "a", 1, "2.0", 3), 2);
  EXPECT_EQ(pkg_find_exact(pkg_index, "a", 1, "2.0+b1", 6), 1);
  EXPECT_EQ(pkg_find_exact(pkg_index, "a", 1, "2", 1), -1);
  EXPECT_EQ(pkg_find_exact(pkg_index, "a", 1, "1.0.0", 5), -1);
  EXPECT_EQ(pkg_find_exact(pkg_index, "A", 1, "1.0", 3), -1);
  EXPECT_EQ(name_eq_span(pkg_index, pkg_index.rows[0].name, "a", 1), 1);
  EXPECT_EQ(ver_eq_span(pkg_index, pkg_index.rows[0].version, "1.0", 3), 1);
  EXPECT_EQ(ver_eq_span(pkg_index, pkg_index.rows[0].version, "1.00", 4), 0);
}

namespace {

// The lookups as plain scans of the table, row by row.
i64 scan_best(const PkgIndex& idx, const std::string& name) {
  i64 best = -1;
  for (u64 i = 0; i < idx.count; ++i) {
    if (!name_eq_span(idx, idx.rows[i].name, name.data(), name.size())) continue;
    if (best < 0 || pkg_version_compare(idx, i, static_cast<u64>(best)) > 0) best = static_cast<i64>(i);
  }
  return best;
}

i64 scan_exact(const PkgIndex& idx, const std::string& name, const std::string& ver) {
  for (u64 i = 0; i < idx.count; ++i) {
    if (name_eq_span(idx, idx.rows[i].name, name.data(), name.size()) &&
        ver_eq_span(idx, idx.rows[i].version, ver.data(), ver.size())) {
      return static_cast<i64>(i);
    }
  }
  return -1;
}

}  // namespace

// Lookups through the name index find exactly the rows a scan of the table
// finds, on tables full of duplicate names and of versions equal in the
// order (the first of them in index order wins), reloaded at several sizes
// so the index is rebuilt over what the last one left.
TEST(PackageLookup, AgreesWithAScanOnTablesOfDuplicates) {
  const std::vector<std::string> names = {"a", "b", "ab", "ba", "", "A", "a\\\"b", "lib" + std::string(150, 'x'),
                                          "lib" + std::string(149, 'x'), "p1", "p10", "p100"};
  const std::vector<std::string> versions = {"1", "1.0", "1.0.0", "1.0+b1", "2", "1.10", "1.9", "0", "", "2~rc1"};
  std::mt19937 rng(20240611);
  for (size_t rows : {0, 1, 7, 300, 5000, 40}) {
    SCOPED_TRACE(rows);
    std::vector<std::pair<std::string, std::string>> table;
    for (size_t i = 0; i < rows; ++i) {
      table.emplace_back(names[rng() % names.size()], versions[rng() % versions.size()]);
    }
    load_packages(table);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(pkg_find_best(pkg_index, name.data(), name.size()), scan_best(pkg_index, name));
      for (const std::string& ver : versions) {
        EXPECT_EQ(pkg_find_exact(pkg_index, name.data(), name.size(), ver.data(), ver.size()),
                  scan_exact(pkg_index, name, ver));
      }
    }
    EXPECT_EQ(pkg_find_best(pkg_index, "absent", 6), -1);
  }
}
