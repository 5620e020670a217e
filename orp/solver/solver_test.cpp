// The solver over small index and installed tables built from JSON: what
// it chooses, the install order, every message and every capacity.
#include "tests/support/orp_tables.h"
#include "orp/solver/solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "orp/index/index.h"
#include "orp/index/version.h"
#include "orp/installed/installed.h"
#include "tests/support/capture.h"

// Solves a spec as the command line gives it.
[[nodiscard]] static i32 solve(const PkgIndex& idx, const InstTable& inst, const char* text, Solution* out) {
  PkgSpec spec;
  // A spec that can't be read ends here with -1 and leaves `out` untouched. The line on stderr
  // then comes from `spec_read`, since this wrapper prints nothing itself.
  if (spec_read(text, &spec) != 0) return -1;
  // The null argument leaves no installed name out of the solve; `TheExcludedNameDeclaresNothing`
  // passes a name there instead.
  return solve(idx, inst, spec, nullptr, out);
}

using testsupport::CaptureOutput;

namespace {

// An index package: name, version and its lists.
struct P {
  std::string name;
  std::string version;
  // The three lists default to empty, so a case can stop after the version or after the last list
  // it needs, as in `{"b", "1"}`.
  std::vector<std::string> depends = {};
  std::vector<std::string> conflicts = {};
  std::vector<std::string> provides = {};
};

// An installed package: name and version.
using I = std::pair<std::string, std::string>;

// Appends the items as a JSON array of strings, "[]" for an empty list. Nothing is escaped, so an
// item must not hold a quote or a backslash.
void append_list(std::string* doc, const std::vector<std::string>& items) {
  *doc += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) *doc += ',';
    *doc += '"';
    *doc += items[i];
    *doc += '"';
  }
  *doc += ']';
}

// Writes the packages as a JSON document into the global `pkg_index` and parses it there, so rows
// get their numbers from the order of `pkgs`. It returns void because the ASSERT macros leave the
// function with a plain return.
void load_index(const std::vector<P>& pkgs) {
  std::string doc = "{\"packages\":[";
  for (size_t i = 0; i < pkgs.size(); ++i) {
    const P& p = pkgs[i];
    if (i > 0) doc += ',';
    doc += "{\"name\":\"";
    doc += p.name;
    doc += "\",\"version\":\"";
    doc += p.version;
    doc += "\",\"depends\":";
    append_list(&doc, p.depends);
    doc += ",\"conflicts\":";
    append_list(&doc, p.conflicts);
    doc += ",\"provides\":";
    append_list(&doc, p.provides);
    doc += '}';
  }
  doc += "]}";
  // This must come before the copy: `std::string::copy` is given a bare pointer and can't tell
  // where the buffer ends.
  ASSERT_LE(doc.size(), INDEX_CAP);
  // No terminating zero is copied; `len` alone says where the document ends. `row_text` later
  // finds names and versions by their offsets in this text.
  doc.copy(pkg_index.text, doc.size());
  pkg_index.len = doc.size();
  ASSERT_EQ(json_parse_index(&pkg_index), 0);
}

// Does for `inst_table` what `load_index` does for the index. Record order matters here, because
// the first record of a name is the one that counts. An empty list still gives a whole document,
// {"packages":[]}, which replaces the previous case's records.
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

// Takes a row number of the index, not a position in a solution. A position must first go through
// `sol.pkg`.
std::string row_text(i64 row) {
  const PkgRow& r = pkg_index.rows[row];
  return std::string(pkg_index.text + r.name.off, r.name.len) + "@" +
         std::string(pkg_index.text + r.version.off, r.version.len);
}

// What a test compares of one solve. After a failure both lists stay empty and just `result` and
// `err` carry meaning.
struct Outcome {
  i32 result;
  std::string err;
  std::vector<std::string> chosen;  // name@version in the order chosen
  std::vector<std::string> order;   // name@version in install order
};

// One record shared by every solve in these tests, so each solve but the first starts on top of an
// earlier one's result. Tests also read `sol.count` from it after `run`, before the next solve
// writes to it.
Solution sol;

// Solves against the tables as they are loaded now, so `load_index` and `load_inst` must come
// first. It also checks that a solve writes nothing to stdout, whatever its result.
Outcome run(const std::string& spec) {
  CaptureOutput cap;
  i32 r = solve(pkg_index, inst_table, spec.c_str(), &sol);
  auto out = cap.finish();
  EXPECT_EQ(out.out, "");
  Outcome o{r, out.err, {}, {}};
  // After a failure `sol` may hold anything, so it is not read.
  if (r != 0) return o;
  EXPECT_EQ(sol.order_n, sol.count);
  for (u64 p = 0; p < sol.count; ++p) o.chosen.push_back(row_text(sol.pkg[p]));
  // `order` holds positions in `pkg`, and `pkg` holds index rows, hence the double lookup. In the
  // "chain" case `pkg` is 0, 1, 2 and `order` is 2, 1, 0, which gives b@1, a@1, r@1.
  for (u64 k = 0; k < sol.order_n; ++k) o.order.push_back(row_text(sol.pkg[sol.order[k]]));
  return o;
}

// Numbers from 0: `names("p", 3)` is p0, p1, p2, so the last name carries n - 1.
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
      // Conflicts entries are read like depends entries: an operator
      // names the versions it gives and no others.
      {"a chosen package's entry names the candidate's version",
       {{"r", "1", {"a"}, {"a<2"}}, {"a", "1"}},
       {},
       "r",
       "orp: declared-conflict (resolved->cand): r conflicts with a\n",
       {},
       {}},
      {"the candidate's entry names a chosen version", {{"r", "1", {"a", "b"}}, {"a", "1"}, {"b", "1", {}, {"a==1"}}},
       {}, "r", "orp: declared-conflict: b conflicts with a==1\n", {}, {}},
      {"the candidate's entry names an installed version", {{"r", "1", {}, {"old<=1"}}}, {{"old", "1"}}, "r",
       "orp: declared-conflict: r conflicts with installed old<=1\n", {}, {}},
      {"entries naming other versions", {{"r", "1", {"a"}, {"a>=2", "old>1"}}, {"a", "1", {}, {"r<1"}}},
       {{"old", "1"}}, "r", "", {"r@1", "a@1"}, {"a@1", "r@1"}},
      {"a lone = in a conflicts entry", {{"r", "1", {}, {"a=1"}}}, {}, "r", "orp: malformed conflicts entry\n", {},
       {}},
      // An installed package declares the conflicts of its index entry.
      {"an installed package conflicts with the candidate",
       {{"r", "1", {"a"}}, {"a", "1"}, {"old", "1", {}, {"x", "a"}}},
       {{"old", "1"}},
       "r",
       "orp: declared-conflict (installed->cand): old conflicts with a\n",
       {},
       {}},
      {"with an operator", {{"r", "2"}, {"old", "1", {}, {"r>=2"}}}, {{"old", "1"}}, "r",
       "orp: declared-conflict (installed->cand): old conflicts with r\n", {}, {}},
      {"an operator naming other versions", {{"r", "1"}, {"old", "1", {}, {"r>=2"}}}, {{"old", "1"}}, "r", "",
       {"r@1"}, {"r@1"}},
      {"the index no longer holds the installed version", {{"r", "1"}, {"old", "2", {}, {"r"}}}, {{"old", "1"}}, "r",
       "", {"r@1"}, {"r@1"}},
      {"the first installed record of a name counts", {{"r", "1"}, {"old", "1"}, {"old", "2", {}, {"r"}}},
       {{"old", "1"}, {"old", "2"}}, "r", "", {"r@1"}, {"r@1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are global, so each case loads both, even where one is empty; otherwise the last
    // case's packages would remain.
    load_index(c.index);
    load_inst(c.installed);
    Outcome o = run(c.spec);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.result, c.err.empty() ? 0 : -1);
    // The lists are empty after a failure, and the message has already been compared.
    if (o.result != 0) continue;
    EXPECT_EQ(o.chosen, c.chosen);
    EXPECT_EQ(o.order, c.order);
  }
}

// An upgrade's solve leaves the installed version it replaces out: its
// declared conflicts no longer hold either.
TEST(Solver, TheExcludedNameDeclaresNothing) {
  // The installed old@1 matches the second row, which conflicts with r. The row for old@2 names x,
  // which plays no part, so the outcome depends on whether old@1 still counts.
  load_index({{"r", "1"}, {"old", "1", {}, {"r"}}, {"old", "2", {}, {"x"}}});
  load_inst({{"old", "1"}});
  PkgSpec spec;
  ASSERT_EQ(spec_read("r", &spec), 0);
  // The same tables and spec are solved twice, and the excluded name is the one difference: with
  // none the conflict ends the solve, with "old" it succeeds.
  for (const char* excluded : {static_cast<const char*>(nullptr), "old"}) {
    SCOPED_TRACE(excluded == nullptr ? "nothing left out" : excluded);
    CaptureOutput cap;
    EXPECT_EQ(solve(pkg_index, inst_table, spec, excluded, &sol), excluded == nullptr ? -1 : 0);
    EXPECT_EQ(cap.finish().err,
              excluded == nullptr ? "orp: declared-conflict (installed->cand): old conflicts with r\n" : "");
  }
}

TEST(Solver, CapacitiesAndAFreshStartForEverySolve) {
  const std::string too_large = "orp: dep closure too large (>" + std::to_string(RES_MAX) + ")\n";
  // Pins the limit as a number, so a change of `RES_MAX` fails here and doesn't pass unnoticed
  // through the computed message.
  EXPECT_EQ(too_large, "orp: dep closure too large (>65536)\n");
  struct Case {
    const char* name;
    std::vector<P> index;
    std::vector<I> installed;
    std::string err;
    u64 count;
  };
  const auto r_with = [](Strs deps) { return P{"r", "1", std::move(deps)}; };
  // r and its `RES_MAX - 1` dependencies make exactly `RES_MAX` packages, the largest closure that
  // fits.
  std::vector<P> full = {r_with(names("p", RES_MAX - 1))};
  // One package over the limit. This also needs room for `RES_MAX + 1` requests, the spec's and
  // one per dependency; with a smaller `QUEUE_MAX` the queue's message would come first.
  std::vector<P> one_more = {r_with(names("p", RES_MAX))};
  for (const std::string& n : names("p", RES_MAX)) {
    // `full` already holds r, so it stops at p65534, while `one_more` goes on to p65535.
    if (full.size() < RES_MAX) full.push_back({n, "1"});
    one_more.push_back({n, "1"});
  }
  // The package one too many fails its conflict check before the
  // capacity.
  std::vector<P> one_more_conflict = one_more;
  // The last row is p65535, the package that would exceed the limit. By then r is chosen, so its
  // conflict with r applies.
  one_more_conflict.back().conflicts = {"r"};
  const std::string last = "p" + std::to_string(RES_MAX - 1);
  // Names and versions are cut to 127 and 63 bytes, and a longer one
  // looked up by what is left.
  const std::string long_name(200, 'n');
  const std::string cut_name = long_name.substr(0, 127);
  // The text is 102 bytes long and its first 63 are "1." and 61 zeros, which 1.1 still satisfies
  // under ">=".
  const std::string long_ver = "1." + std::string(100, '0');
  // The spec's own request counts towards `QUEUE_MAX`, so r may list `QUEUE_MAX - 1` dependencies.
  // Repeats of one name count each time although they choose b once, which is why the closure is
  // just 2, or 1 when b is installed. In the last case the index keeps the 200-byte name while the
  // request holds 127 bytes of it, so the two don't match.
  const Case cases[] = {
      {"a full closure", full, {}, "", RES_MAX},
      {"a package more", one_more, {}, too_large, 0},
      {"a package more in conflict", one_more_conflict, {}, "orp: declared-conflict: " + last + " conflicts with r\n",
       0},
      {"every request", {r_with(Strs(QUEUE_MAX - 1, "b")), {"b", "1"}}, {}, "", 2},
      {"a request more", {r_with(Strs(QUEUE_MAX, "b")), {"b", "1"}}, {}, "orp: solve queue overflow\n", 0},
      {"every request settled by an installed package", {r_with(Strs(QUEUE_MAX - 1, "b"))}, {{"b", "1"}}, "", 1},
      {"a request more settled by an installed package", {r_with(Strs(QUEUE_MAX, "b"))}, {{"b", "1"}},
       "orp: solve queue overflow\n", 0},
      {"a long dependency name finds its first 127 bytes", {r_with({long_name + ">=" + long_ver}), {cut_name, "1.1"}},
       {}, "", 2},
      {"a long dependency name is reported cut", {r_with({long_name}), {long_name, "1"}}, {},
       "orp: no candidate for " + cut_name + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded once per case and not per round, so a solve that changed either table would show up
    // in the second round.
    load_index(c.index);
    load_inst(c.installed);
    // Each solve starts afresh: the same solve three times in one run
    // gives the same result, also after a failed one.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      Outcome o = run("r");
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(o.result, c.err.empty() ? 0 : -1);
      if (o.result == 0) {
        // `sol` must be read here, before the solve of "nothing" below gets the same record.
        EXPECT_EQ(sol.count, c.count);
        EXPECT_EQ(o.order.back(), "r@1");
      }
      // A failing solve between the rounds, so the second and third rounds also start after a
      // failure, even in cases that succeed.
      EXPECT_EQ(run("nothing").err, "orp: no candidate for nothing\n");
    }
  }
}

namespace {

// ---- a slow reference solve ----
//
// The solver's rules carried out plainly, with the standard containers:
// requests first in, first out; settled by the chosen package of the
// name, else the first installed record of it, else the highest index
// version that satisfies them (the first in index order among equal
// ones), after the declared conflicts; then the install order by a
// recursive walk of the edges in the order they were added.

struct RefRequest {
  std::string name;
  CmpOp op;
  std::string ver;
  u64 parent;  // ~0 for the spec's
};

// `chosen` holds index rows and `order` positions in `chosen`, the same meaning as `pkg` and
// `order` of a `Solution`, so they can be compared directly. A failed solve keeps the packages
// chosen up to then, and the comparison test uses their number.
struct RefOutcome {
  i32 result;
  std::string err;
  std::vector<i64> chosen;
  std::vector<u64> order;
};

std::string text_of(const char* base, Span s) { return std::string(base + s.off, s.len); }

// Specs, constraints and versions go through the project's own functions, so what this solve works
// out separately is the choice, the conflict checks, the limits and the order. The checks must
// keep their sequence: a solve ends at the first failure, and that one line is compared.
RefOutcome ref_solve(const PkgIndex& idx, const InstTable& inst, const std::string& spec_text) {
  constexpr u64 NONE = ~u64{0};
  RefOutcome out{-1, "", {}, {}};
  PkgSpec spec;
  if (spec_parse(spec_text.c_str(), &spec) != 0) {
    out.err = "orp: malformed package spec\n";
    return out;
  }
  // A multimap keeps equal keys in the order they were inserted, so a walk over one name meets its
  // rows in index order. The choice among equal versions relies on this.
  std::multimap<std::string, u64> rows_of;
  for (u64 i = 0; i < idx.count; ++i) rows_of.emplace(text_of(idx.text, idx.rows[i].name), i);
  // `emplace` leaves an existing key alone, so the first installed record of a name stays.
  std::map<std::string, u64> installed;
  for (u64 i = 0; i < inst.count; ++i) installed.emplace(text_of(inst.text, inst.rows[i].name), i);
  std::map<std::string, u64> chosen_pos;
  std::vector<std::pair<u64, u64>> edges;
  std::deque<RefRequest> queue = {{spec.name, spec.op, spec.version, NONE}};
  // Counts the requests ever queued, starting with the spec's; it does not go down when one is
  // taken off.
  u64 made = 1;
  // Returns a copy of `out`, whose `result` is still the -1 it began with.
  auto fail = [&](const std::string& line) {
    out.err = "orp: " + line + "\n";
    return out;
  };
  auto version_of = [&](u64 row) { return text_of(idx.text, idx.rows[row].version); };
  auto sat = [](const std::string& v, const RefRequest& q) {
    return version_satisfies(v.data(), v.size(), q.op, q.ver.data(), q.ver.size()) != 0;
  };
  // Returns false for a malformed entry and leaves `q` as it was. The parent is set to 0 merely to
  // fill the field; conflict checks don't read it.
  auto as_request = [](const std::string& e, RefRequest* q) {
    char name[REQ_NAME_CAP];
    char ver[REQ_VER_CAP];
    CmpOp op = CMP_ANY;
    if (parse_constraint(e.data(), e.size(), name, sizeof name, ver, sizeof ver, &op) != 0) return false;
    *q = {name, op, ver, 0};
    return true;
  };
  while (!queue.empty()) {
    // A copy, since `pop_front` destroys the element.
    const RefRequest q = queue.front();
    queue.pop_front();
    // Chosen packages are looked up before installed ones. A name can't be in both, because an
    // installed name is settled or refused below before anything is chosen for it.
    if (auto c = chosen_pos.find(q.name); c != chosen_pos.end()) {
      if (!sat(version_of(static_cast<u64>(out.chosen[c->second])), q)) {
        return fail("unsatisfiable: resolved " + q.name + " does not satisfy constraint");
      }
      // A repeated request chooses nothing but still adds its edge, so the package is placed
      // before this parent too. The spec's request has no parent and adds none.
      if (q.parent != NONE) edges.emplace_back(q.parent, c->second);
      continue;
    }
    if (auto i = installed.find(q.name); i != installed.end()) {
      // An installed package adds no edge and its own dependencies are not queued: it needs no
      // place in the install order.
      if (sat(text_of(inst.text, inst.rows[i->second].version), q)) continue;
      return fail("unsatisfiable: installed " + q.name + " does not satisfy constraint");
    }
    i64 best = -1;
    for (auto [it, end] = rows_of.equal_range(q.name); it != end; ++it) {
      const std::string v = version_of(it->second);
      if (!sat(v, q)) continue;
      const std::string b = best < 0 ? "" : version_of(static_cast<u64>(best));
      // The strict comparison keeps the earlier row among equal versions. For 1.0, 2.0, 1.5 `best`
      // moves to 1.0, then to 2.0, and stays there.
      if (best < 0 || version_compare(v.data(), v.size(), b.data(), b.size()) > 0) best = static_cast<i64>(it->second);
    }
    if (best < 0) return fail("no candidate for " + q.name);
    const PkgRow& cand = idx.rows[best];
    const std::string cand_name = text_of(idx.text, cand.name);
    const std::string cand_ver = version_of(static_cast<u64>(best));
    // The candidate is not yet in `chosen_pos`, and its name is not installed or the request would
    // have ended above, so an entry naming the package itself matches nothing.
    for (u32 k = 0; k < cand.conflicts.count; ++k) {
      const std::string e = text_of(idx.text, idx.conflicts[cand.conflicts.start + k]);
      RefRequest c;
      // A malformed entry of the candidate ends the solve, even when earlier entries were fine.
      if (!as_request(e, &c)) return fail("malformed conflicts entry");
      if (auto p = chosen_pos.find(c.name); p != chosen_pos.end() && sat(version_of(out.chosen[p->second]), c)) {
        return fail("declared-conflict: " + cand_name + " conflicts with " + e);
      }
      if (auto i = installed.find(c.name);
          i != installed.end() && sat(text_of(inst.text, inst.rows[i->second].version), c)) {
        return fail("declared-conflict: " + cand_name + " conflicts with installed " + e);
      }
    }
    // A package's entries that name the candidate's version.
    auto names_cand = [&](const PkgRow& row) {
      for (u32 k = 0; k < row.conflicts.count; ++k) {
        RefRequest c;
        // Here a malformed entry is passed over. Chosen packages can't have one, as it would have
        // ended the solve when they were candidates, but the index row of an installed package
        // can.
        if (as_request(text_of(idx.text, idx.conflicts[row.conflicts.start + k]), &c) && c.name == cand_name &&
            sat(cand_ver, c)) {
          return true;
        }
      }
      return false;
    };
    // Goes in the order of choice, so with several such packages the earliest chosen is the one
    // reported.
    for (i64 r : out.chosen) {
      if (!names_cand(idx.rows[r])) continue;
      return fail("declared-conflict (resolved->cand): " + text_of(idx.text, idx.rows[r].name) + " conflicts with " +
                  cand_name);
    }
    // Installed packages declare the conflicts of their index entry, the
    // first row of their exact name and version.
    for (u64 i = 0; i < inst.count; ++i) {
      const std::string name = text_of(inst.text, inst.rows[i].name);
      // Passes over later records of a name already seen, so a second installed version of it
      // declares nothing. `at` can't fail, since every installed name is a key.
      if (installed.at(name) != i) continue;
      const std::string ver = text_of(inst.text, inst.rows[i].version);
      for (auto [it, end] = rows_of.equal_range(name); it != end; ++it) {
        // Versions are compared as text here, so an installed "1.0" does not match a row that says
        // "1".
        if (version_of(it->second) != ver) continue;
        if (names_cand(idx.rows[it->second])) {
          return fail("declared-conflict (installed->cand): " + name + " conflicts with " + cand_name);
        }
        // Stops at the first row of that version even when it has no conflict with the candidate;
        // later duplicates of the row are not consulted.
        break;
      }
    }
    // Comes after the conflict checks, so a package over the limit that also conflicts is reported
    // as a conflict.
    if (out.chosen.size() >= RES_MAX) return fail("dep closure too large (>" + std::to_string(RES_MAX) + ")");
    // Taken before the push, so it is the candidate's own position, used for its edge and as the
    // parent of its dependencies.
    const u64 n = out.chosen.size();
    out.chosen.push_back(best);
    chosen_pos[cand_name] = n;
    if (q.parent != NONE) edges.emplace_back(q.parent, n);
    for (u32 k = 0; k < cand.depends.count; ++k) {
      const Span e = idx.depends[cand.depends.start + k];
      char name[REQ_NAME_CAP];
      char ver[REQ_VER_CAP];
      CmpOp op = CMP_ANY;
      if (parse_constraint(idx.text + e.off, e.len, name, sizeof name, ver, sizeof ver, &op) != 0) {
        return fail("malformed dep entry");
      }
      // `made` starts at 1, so `QUEUE_MAX - 1` dependencies pass and the next one finds it equal
      // to `QUEUE_MAX`. The entry is parsed first, so a malformed one is reported even when the
      // queue is full.
      if (made++ >= QUEUE_MAX) return fail("solve queue overflow");
      queue.push_back({name, op, ver, n});
    }
  }
  std::vector<bool> visited(out.chosen.size(), false);
  std::function<void(u64)> visit = [&](u64 r) {
    if (visited[r]) return;
    // Marked before its children are walked, which is what ends a cycle. With a and b needing each
    // other, the walk from a reaches b, finds a already marked, and appends b, then a.
    visited[r] = true;
    // Scans the whole edge list at each package, slow but simple, and so meets the children in the
    // order their edges were added.
    for (const auto& [parent, child] : edges) {
      if (parent == r) visit(child);
    }
    out.order.push_back(r);
  };
  // Each package after the first was asked for by an earlier one, so the walk from position 0
  // reaches them all and appends the spec's package last. The later calls return at once, and with
  // nothing chosen the loop doesn't run.
  for (u64 r = 0; r < out.chosen.size(); ++r) visit(r);
  out.result = 0;
  return out;
}

// A distribution's shape, from a seed: `names` names of one to three
// versions; each package depends on up to ten packages named after it
// (a few with a version constraint, a few pointing back), a few conflict
// with another name, and some names are installed.
struct Distribution {
  std::vector<P> index;
  std::vector<I> installed;
};

// A zero for `conflict_every` or `installed_every` turns that feature off. Every draw comes from
// one generator, so adding, removing or moving a draw changes everything after it, and with it
// which seeds give the solves the test looks for.
Distribution distribution(u32 seed, int n, int conflict_every, int installed_every, bool strict) {
  std::mt19937 rng(seed);
  Distribution d;
  const char* versions[] = {"1.0", "1.1", "2.0", "2.0+b1", "0.9"};
  // Constraints any of these versions meets, and (strict) a few that some
  // fail.
  const char* loose[] = {">=0.5", "<3", "<=2.0"};
  const char* strict_ops[] = {">=", "<", "=="};
  auto name_of = [](int k) {
    std::string s = "pkg";
    s += std::to_string(k);
    return s;
  };
  for (int k = 0; k < n; ++k) {
    const int copies = 1 + static_cast<int>(rng() % 3);
    for (int v = 0; v < copies; ++v) {
      // Versions are drawn independently, so two rows of a name can carry the same one. That
      // exercises the rule that the first in the index wins.
      P p{name_of(k), versions[rng() % 5]};
      const int deps = static_cast<int>(rng() % 11);
      for (int j = 0; j < deps; ++j) {
        // Mostly later names, sometimes an earlier one: cycles.
        const int to = rng() % 20 == 0 ? static_cast<int>(rng() % (k + 1)) : k + 1 + static_cast<int>(rng() % 40);
        // Targets past the end are dropped, so the last names have fewer dependencies. A backward
        // target lies between 0 and k, so it can be the package itself.
        if (to >= n) continue;
        std::string dep = name_of(to);
        // Kept rare because one unmet constraint ends the whole solve; if it were frequent, solves
        // would fail after a handful of packages.
        if (strict && rng() % 400 == 0) {
          dep += std::string(strict_ops[rng() % 3]) + versions[rng() % 5];
        } else if (rng() % 10 == 0) {
          dep += loose[rng() % 3];
        }
        p.depends.push_back(dep);
      }
      if (conflict_every > 0 && rng() % conflict_every == 0) {
        // The name can be any, including the package's own or one that the closure never reaches,
        // so not every entry leads to a failure.
        std::string conflict = name_of(static_cast<int>(rng() % n));
        if (rng() % 2 == 0) conflict += std::string(strict_ops[rng() % 3]) + versions[rng() % 5];
        p.conflicts.push_back(conflict);
      }
      d.index.push_back(p);
    }
    // pkg0 is never installed, so the root's first dependency is always chosen from the index. The
    // installed version is drawn separately and may be one the index doesn't have for that name.
    if (installed_every > 0 && k > 0 && rng() % installed_every == 0) {
      d.installed.push_back({name_of(k), versions[rng() % 5]});
    }
  }
  // The root depends on the first names, so the closure takes most.
  P root{"root", "1"};
  for (int k = 0; k < 60 && k < n; ++k) root.depends.push_back(name_of(k));
  d.index.push_back(root);
  return d;
}

}  // namespace

// Closures of thousands of packages, and solves that fail on the way,
// agree with the reference solve: the packages chosen and their order,
// or the line that ends the solve.
TEST(Solver, AgreesWithAReferenceSolveOnClosuresOfThousands) {
  struct Case {
    const char* name;
    u32 seed;
    int names;
    int conflict_every;
    int installed_every;
    bool strict;
    u64 at_least;  // packages chosen; 0: a failing solve is expected
  };
  const Case cases[] = {
      {"no conflicts, nothing installed", 1, 6000, 0, 0, false, 5000},
      {"some installed", 2, 6000, 0, 50, false, 3000},
      {"conflicts", 3, 6000, 3000, 0, false, 0},
      {"constraints some versions fail", 4, 6000, 0, 0, true, 0},
      {"conflicts, constraints and installed", 5, 3000, 2000, 30, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not every seed gets as far as the case asks for: take the first
    // three that do.
    int met = 0;
    // The cases start at seeds 1 to 5 and step by 5, so no two of them try the same seed. Each has
    // 80 tries.
    for (u32 seed = c.seed; seed < c.seed + 400 && met < 3; seed += 5) {
      const Distribution d = distribution(seed, c.names, c.conflict_every, c.installed_every, c.strict);
      load_index(d.index);
      load_inst(d.installed);
      // The reference reads the same loaded tables as the solver, so both work with the same row
      // numbers.
      const RefOutcome want = ref_solve(pkg_index, inst_table, "root");
      // With `at_least` 0 the seed is kept when the solve fails after choosing 100 packages or
      // more, which leaves out early failures that would test little. Otherwise the number chosen
      // decides alone.
      if (c.at_least == 0 ? want.result == 0 || want.chosen.size() < 100 : want.chosen.size() < c.at_least) continue;
      ++met;
      SCOPED_TRACE(seed);
      CaptureOutput cap;
      const i32 r = solve(pkg_index, inst_table, "root", &sol);
      EXPECT_EQ(cap.finish().err, want.err);
      ASSERT_EQ(r, want.result);
      // A failing solve is compared by its message and result; its partial choice is not looked
      // at.
      if (r != 0) continue;
      // The sizes are asserted first because `std::equal` takes its length from the reference and
      // would otherwise read past the solver's results.
      ASSERT_EQ(sol.count, want.chosen.size());
      ASSERT_EQ(sol.order_n, want.order.size());
      EXPECT_TRUE(std::equal(want.chosen.begin(), want.chosen.end(), sol.pkg));
      EXPECT_TRUE(std::equal(want.order.begin(), want.order.end(), sol.order));
    }
    // Guards against a case that passes without comparing anything, for example after a change to
    // `distribution` that leaves too few suitable seeds.
    EXPECT_EQ(met, 3) << "too few seeds give such a solve";
  }
}
