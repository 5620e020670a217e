// Fuzz target of the installed database writer, over the in-memory
// kernel: any bytes as installed.json. When they load, each of four
// rewrites is made from them: one that changes nothing, a pin that flips
// the flag of the first record's name, a remove of that name, and an add
// that replaces it with a record whose values need escaping. Each must
// write a document that loads back to the records expected (an empty
// target now "#velkor-system", the added values escaped as JSON strings),
// and a rewrite of that document that changes nothing must give it back
// byte for byte. A document of less than SMALL_DOC bytes is far within
// every limit of the database, so each of its rewrites must succeed (a
// writer that measured a document wrong would refuse it); a larger one may
// be refused, and then installed.json stays as it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/orp_tables.h"
#include "orp/installed/installed.h"
#include "orp/installed/installed_write.h"
#include "tests/support/fake_kernel.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

InstTable& t = inst_table;

std::string span(Span s) { return std::string(t.text + s.off, s.len); }

struct Record {
  std::string name, version, installed_at;
  bool pinned;
  std::string target;
  std::vector<std::string> files;
  bool operator==(const Record&) const = default;
};

std::vector<Record> records() {
  std::vector<Record> out;
  for (u64 i = 0; i < t.count; ++i) {
    const InstRow& row = t.rows[i];
    Record r{span(row.name), span(row.version), span(row.installed_at), row.pinned != 0,
             row.target.len == 0 ? "#velkor-system" : span(row.target), {}};
    for (u32 k = 0; k < row.files.count; ++k) r.files.push_back(span(t.files[row.files.start + k]));
    out.push_back(r);
  }
  return out;
}

// A value as it stands between the quotes once written.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

enum Change { UNCHANGED, PIN, REMOVE, ADD };

// Fewer records, paths and bytes than any limit, however written: a
// record or a path takes at least 3 bytes with its separator, and a record
// is written in fewer than 64 bytes for each byte it took.
constexpr std::size_t SMALL_DOC = 65536;
static_assert(SMALL_DOC / 3 < INST_MAX && SMALL_DOC / 3 < INST_FILES_MAX && 64 * SMALL_DOC < INSTALLED_CAP);

// Values of the added record that need escaping, and its files.
const char ADDED_VERSION[] = "1\"2\\";
const std::vector<std::string> ADDED_FILES = {"a\"b", "c\\d", "bin/tool"};

// Loads the document, makes the change and checks what it wrote.
void check_change(const std::string& doc, Change change) {
  fakekern::put_file(INSTALLED_PATH, doc);
  check(load_installed(&t) == 0);
  std::vector<Record> expected = records();
  // A name no record has: longer than all of them.
  std::string absent(1, 'x');
  for (const Record& r : expected) {
    if (r.name.size() >= absent.size()) absent.assign(r.name.size() + 1, 'x');
  }
  // The first record's name as the string a caller would pass.
  const std::string name = expected.empty() ? "fuzz" : expected[0].name.c_str();
  const bool flag = expected.empty() || !expected[0].pinned;

  // Built outside the table: its text is reloaded below.
  std::string added_text;
  std::vector<Span> added_paths;
  for (const std::string& f : ADDED_FILES) {
    added_paths.push_back({static_cast<u32>(added_text.size()), static_cast<u32>(f.size())});
    added_text += f;
  }
  const FileList files = {added_text.data(), added_paths.data(), added_paths.size()};

  i32 r = -1;
  switch (change) {
    case UNCHANGED:
      r = installed_rewrite_with_pin(t, absent.c_str(), 1, &inst_doc);
      break;
    case PIN:
      r = installed_rewrite_with_pin(t, name.c_str(), flag ? 1 : 0, &inst_doc);
      for (Record& rec : expected) {
        if (rec.name == name) rec.pinned = flag;
      }
      break;
    case REMOVE:
      r = installed_rewrite_with_removed(t, name.c_str(), &inst_doc);
      std::erase_if(expected, [&](const Record& rec) { return rec.name == name; });
      break;
    case ADD: {
      // The question asked before any file is placed has the answer the
      // add then gets.
      const AddedRecord added = {{name.c_str(), name.size(), false},
                               {ADDED_VERSION, sizeof ADDED_VERSION - 1, false},
                               {"", 0, false},
                               1,
                               files};
      u64 files_len = 0;
      for (const std::string& f : ADDED_FILES) files_len += installed_string_len(f.data(), f.size());
      const i32 fits = installed_add_fits(t, added, ADDED_FILES.size(), files_len);
      r = installed_rewrite_with_added(t, name.c_str(), ADDED_VERSION, "", 1, files);
      check(fits == r);
      std::erase_if(expected, [&](const Record& rec) { return rec.name == name; });
      Record rec{escaped(name), escaped(ADDED_VERSION), "", true, "#velkor-system", {}};
      for (const std::string& f : ADDED_FILES) rec.files.push_back(escaped(f));
      expected.push_back(rec);
      break;
    }
  }
  if (r != 0) {
    check(r == -1 && doc.size() >= SMALL_DOC && fakekern::file(INSTALLED_PATH) == doc);
    return;
  }
  const std::optional<std::string> written = fakekern::file(INSTALLED_PATH);
  check(written.has_value() && written->size() <= INSTALLED_CAP);
  check(load_installed(&t) == 0);
  check(records() == expected);
  check(installed_rewrite_with_pin(t, absent.c_str(), 1, &inst_doc) == 0);
  check(fakekern::file(INSTALLED_PATH) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fakekern::reset();
  fakekern::keep_snapshots(false);
  fakekern::add_dir("/var");
  fakekern::add_dir("/var/lib");
  fakekern::add_dir(INSTALLED_DIR);
  const std::string doc(reinterpret_cast<const char*>(data), size);
  fakekern::put_file(INSTALLED_PATH, doc);
  if (load_installed(&t) != 0) return 0;
  for (Change c : {UNCHANGED, PIN, REMOVE, ADD}) check_change(doc, c);
  return 0;
}
