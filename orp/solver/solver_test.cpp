// The solver over small index and installed tables built from JSON: what
// it chooses, the install order, every message and every capacity.
#include "tests/support/orp_tables.h"
#include "orp/solver/solver.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orp/index/index.h"
#include "orp/installed/installed.h"
#include "tests/support/capture.h"

// Solves a spec as the command line gives it.
[[nodiscard]] static i32 solve(const PkgIndex& idx, const InstTable& inst, const char* text, Solution* out) {
  PkgSpec spec;
  if (spec_read(text, &spec) != 0) return -1;
  return solve(idx, inst, spec, out);
}

using testsupport::CaptureOutput;

namespace {

// An index package: name, version and its lists.
struct P {
  std::string name;
  std::string version;
  std::vector<std::string> depends = {};
  std::vector<std::string> conflicts = {};
  std::vector<std::string> provides = {};
};

// An installed package: name and version.
using I = std::pair<std::string, std::string>;

std::string json_list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i > 0 ? ",\"" : "\"") + items[i] + "\"";
  return s + "]";
}

void load_index(const std::vector<P>& pkgs) {
  std::string doc = "{\"packages\":[";
  for (size_t i = 0; i < pkgs.size(); ++i) {
    const P& p = pkgs[i];
    doc += (i > 0 ? ",{\"name\":\"" : "{\"name\":\"") + p.name + "\",\"version\":\"" + p.version +
           "\",\"depends\":" + json_list(p.depends) + ",\"conflicts\":" + json_list(p.conflicts) +
           ",\"provides\":" + json_list(p.provides) + "}";
  }
  doc += "]}";
  ASSERT_LE(doc.size(), INDEX_CAP);
  doc.copy(pkg_index.text, doc.size());
  pkg_index.len = doc.size();
  ASSERT_EQ(json_parse_index(&pkg_index), 0);
}

void load_inst(const std::vector<I>& pkgs) {
  std::string doc = "{\"packages\":[";
  for (size_t i = 0; i < pkgs.size(); ++i) {
    doc += (i > 0 ? ",{\"name\":\"" : "{\"name\":\"") + pkgs[i].first + "\",\"version\":\"" + pkgs[i].second +
           "\"}";
  }
  doc += "]}";
  doc.copy(inst_table.text, doc.size());
  inst_table.len = doc.size();
  ASSERT_EQ(inst_parse_document(&inst_table), 0);
}

std::string row_text(i64 row) {
  const PkgRow& r = pkg_index.rows[row];
  return std::string(pkg_index.text + r.name.off, r.name.len) + "@" +
         std::string(pkg_index.text + r.version.off, r.version.len);
}

struct Outcome {
  i32 result;
  std::string err;
  std::vector<std::string> chosen;  // name@version in the order chosen
  std::vector<std::string> order;   // name@version in install order
};

Solution sol;

Outcome run(const std::string& spec) {
  CaptureOutput cap;
  i32 r = solve(pkg_index, inst_table, spec.c_str(), &sol);
  auto out = cap.finish();
  EXPECT_EQ(out.out, "");
  Outcome o{r, out.err, {}, {}};
  if (r != 0) return o;
  EXPECT_EQ(sol.order_n, sol.count);
  for (u64 p = 0; p < sol.count; ++p) o.chosen.push_back(row_text(sol.pkg[p]));
  for (u64 k = 0; k < sol.order_n; ++k) o.order.push_back(row_text(sol.pkg[sol.order[k]]));
  return o;
}

std::vector<std::string> names(const std::string& prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

using Strs = std::vector<std::string>;

}  // namespace

TEST(Solver, ResolvesAndOrdersOrFailsWithItsMessage) {
  const std::string long_name(200, 'n');
  struct Case {
    const char* name;
    std::vector<P> index;
    std::vector<I> installed;
    std::string spec;
    std::string err;  // empty for success
    Strs chosen;
    Strs order;
  };
  const Case cases[] = {
      {"chain", {{"r", "1", {"a"}}, {"a", "1", {"b"}}, {"b", "1"}}, {}, "r", "", {"r@1", "a@1", "b@1"},
       {"b@1", "a@1", "r@1"}},
      {"diamond",
       {{"r", "1", {"a", "b"}}, {"a", "1", {"c"}}, {"b", "1", {"c"}}, {"c", "1"}},
       {},
       "r",
       "",
       {"r@1", "a@1", "b@1", "c@1"},
       {"c@1", "a@1", "b@1", "r@1"}},
      {"cycle", {{"a", "1", {"b"}}, {"b", "1", {"a"}}}, {}, "a", "", {"a@1", "b@1"}, {"b@1", "a@1"}},
      {"self-dependency", {{"a", "1", {"a"}}}, {}, "a", "", {"a@1"}, {"a@1"}},
      {"dependencies of dependencies first, siblings in request order",
       {{"r", "1", {"a", "b"}}, {"a", "1", {"x"}}, {"b", "1"}, {"x", "1"}},
       {},
       "r",
       "",
       {"r@1", "a@1", "b@1", "x@1"},
       {"x@1", "a@1", "b@1", "r@1"}},
      {"an installed package settles a request; its dependencies are not followed",
       {{"r", "1", {"lib"}}, {"lib", "2", {"missing"}}},
       {{"lib", "1"}},
       "r",
       "",
       {"r@1"},
       {"r@1"}},
      {"the spec's package installed", {{"a", "2"}}, {{"a", "1"}}, "a", "", {}, {}},
      {"the spec's package installed at another version", {{"a", "2"}}, {{"a", "1"}}, "a@2",
       "orp: unsatisfiable: installed a does not satisfy constraint\n", {}, {}},
      {"an installed dependency too old",
       {{"r", "1", {"lib>=2"}}, {"lib", "2"}},
       {{"lib", "1.9"}},
       "r",
       "orp: unsatisfiable: installed lib does not satisfy constraint\n",
       {},
       {}},
      {"incompatible versions: the first request chooses",
       {{"r", "1", {"a", "b"}}, {"a", "1", {"c>=2"}}, {"b", "1", {"c<2"}}, {"c", "1.0"}, {"c", "2.0"}},
       {},
       "r",
       "orp: unsatisfiable: resolved c does not satisfy constraint\n",
       {},
       {}},
      {"compatible repeated requests add edges",
       {{"r", "1", {"a", "c<3"}}, {"a", "1", {"c>=2"}}, {"c", "1.0"}, {"c", "2.0"}},
       {},
       "r",
       "",
       {"r@1", "a@1", "c@2.0"},
       {"c@2.0", "a@1", "r@1"}},
      {"provides are ignored", {{"r", "1", {"virt"}}, {"x", "1", {}, {}, {"virt"}}}, {}, "r",
       "orp: no candidate for virt\n", {}, {}},
      {"no such package", {{"a", "1"}}, {}, "b", "orp: no candidate for b\n", {}, {}},
      {"a name cut to 127 bytes", {}, {}, long_name, "orp: no candidate for " + long_name.substr(0, 127) + "\n", {},
       {}},
      {"highest version", {{"a", "1.0"}, {"a", "2.0"}, {"a", "1.5"}}, {}, "a", "", {"a@2.0"}, {"a@2.0"}},
      {"@ asks for that version", {{"a", "1.0"}, {"a", "2.0"}}, {}, "a@1.0", "", {"a@1.0"}, {"a@1.0"}},
      {"an operator in the spec", {{"a", "1.0"}, {"a", "2.0"}, {"a", "1.5"}}, {}, "a<2", "", {"a@1.5"}, {"a@1.5"}},
      {"a second @ belongs to the version", {{"a", "1"}, {"a", "1@2"}}, {}, "a@1@2", "", {"a@1@2"}, {"a@1@2"}},
      {"a version no package has", {{"a", "1.0"}}, {}, "a@3", "orp: no candidate for a\n", {}, {}},
      {"a lone = in the spec", {{"a", "1"}}, {}, "a=1", "orp: malformed package spec\n", {}, {}},
      {"a lone = in a dependency", {{"r", "1", {"a=1"}}, {"a", "1"}}, {}, "r", "orp: malformed dep entry\n", {},
       {}},
      {"the candidate conflicts with a chosen package",
       {{"r", "1", {"a", "b"}}, {"a", "1"}, {"b", "1", {}, {"a"}}},
       {},
       "r",
       "orp: declared-conflict: b conflicts with a\n",
       {},
       {}},
      {"the candidate conflicts with an installed package",
       {{"r", "1", {}, {"old"}}},
       {{"old", "1"}},
       "r",
       "orp: declared-conflict: r conflicts with installed old\n",
       {},
       {}},
      {"a chosen package conflicts with the candidate",
       {{"r", "1", {"a", "b"}}, {"a", "1", {}, {"b"}}, {"b", "1"}},
       {},
       "r",
       "orp: declared-conflict (resolved->cand): a conflicts with b\n",
       {},
       {}},
      {"a conflicts entry with an operator matches nothing",
       {{"r", "1", {"a"}, {"a<2"}}, {"a", "1", {}, {"r>=0"}}},
       {{"x", "1"}},
       "r",
       "",
       {"r@1", "a@1"},
       {"a@1", "r@1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load_index(c.index);
    load_inst(c.installed);
    Outcome o = run(c.spec);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.result, c.err.empty() ? 0 : -1);
    if (o.result != 0) continue;
    EXPECT_EQ(o.chosen, c.chosen);
    EXPECT_EQ(o.order, c.order);
  }
}

TEST(Solver, CapacitiesAndAFreshScratchAreaForEverySolve) {
  // A name of 127 bytes and a version of 63: each request with them takes
  // 192 bytes of scratch, so 85 fit in 16384 and an 86th does not.
  const std::string long_name(127, 'l');
  const std::string long_ver = "1." + std::string(61, '0');
  const std::string long_dep = long_name + ">=" + long_ver;
  struct Case {
    const char* name;
    std::vector<P> index;
    std::vector<I> installed;
    const char* err;
    u64 count;
  };
  const auto r_with = [](Strs deps) { return P{"r", "1", std::move(deps)}; };
  std::vector<P> p64 = {r_with(names("p", 63))};
  std::vector<P> p65 = {r_with(names("p", 64))};
  for (const std::string& n : names("p", 64)) {
    p64.push_back({n, "1"});
    p65.push_back({n, "1"});
  }
  // The 65th candidate fails its conflict check before the capacity.
  std::vector<P> p65_conflict = p65;
  p65_conflict.back().conflicts = {"r"};
  const Case cases[] = {
      {"64 packages", p64, {}, "", 64},
      {"a 65th package", p65, {}, "orp: dep closure too large (>64)\n", 0},
      {"a 65th package in conflict", p65_conflict, {},
       "orp: declared-conflict: p63 conflicts with r\n", 0},
      {"256 requests", {r_with(Strs(255, "b")), {"b", "1"}}, {}, "", 2},
      {"a 257th request", {r_with(Strs(256, "b")), {"b", "1"}}, {}, "orp: solve queue overflow\n", 0},
      {"256 requests settled by an installed package", {r_with(Strs(255, "b"))}, {{"b", "1"}}, "", 1},
      {"a 257th request settled by an installed package", {r_with(Strs(256, "b"))}, {{"b", "1"}},
       "orp: solve queue overflow\n", 0},
      {"scratch for 85 long requests", {r_with(Strs(85, long_dep)), {long_name, long_ver}}, {}, "", 2},
      {"an 86th long request", {r_with(Strs(86, long_dep)), {long_name, long_ver}}, {},
       "orp: dep scratch overflow\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load_index(c.index);
    load_inst(c.installed);
    // Each solve starts afresh: the same solve three times in one run
    // gives the same result, also after a failed one.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      Outcome o = run("r");
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(o.result, c.err[0] == 0 ? 0 : -1);
      if (o.result == 0) {
        EXPECT_EQ(sol.count, c.count);
        EXPECT_EQ(o.order.back(), "r@1");
      }
      EXPECT_EQ(run("nothing").err, "orp: no candidate for nothing\n");
    }
  }
}
