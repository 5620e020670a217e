// Fuzz target of the installed database writer, over the in-memory
// kernel: any bytes as installed.json. When they load, a rewrite that
// changes nothing must write a document that loads back to the same
// records (an empty target now "#velkor-system"), and rewriting that
// document must give it back byte for byte. When the rewrite does not fit
// the buffer, installed.json stays as it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orp/installed/installed.h"
#include "orp/installed/installed_write.h"
#include "tests/support/fake_kernel.h"

static void check(bool ok) {
  if (!ok) __builtin_trap();
}

static InstTable& t = inst_table;

static std::string span(Span s) { return std::string(t.text + s.off, s.len); }

// The records of the table, each as one string of its values.
static std::vector<std::string> records() {
  std::vector<std::string> out;
  for (u64 i = 0; i < t.count; ++i) {
    const InstRow& row = t.rows[i];
    std::string target = row.target.len == 0 ? "#velkor-system" : span(row.target);
    std::string r = span(row.name) + '\0' + span(row.version) + '\0' + span(row.installed_at) + '\0' +
                    (row.pinned != 0 ? "1" : "0") + '\0' + target;
    for (u32 k = 0; k < row.files.count; ++k) r += '\0' + span(t.files[row.files.start + k]);
    out.push_back(r);
  }
  return out;
}

// Pins a name no record can have: every record is written as it stands.
static i32 rewrite_unchanged() { return installed_rewrite_with_pin(t, "\x01", 1); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fakekern::reset();
  fakekern::add_dir("/var");
  fakekern::add_dir("/var/lib");
  fakekern::add_dir(INSTALLED_DIR);
  const std::string doc(reinterpret_cast<const char*>(data), size);
  fakekern::put_file(INSTALLED_PATH, doc);
  if (load_installed(&t) != 0) return 0;
  const std::vector<std::string> before = records();
  if (rewrite_unchanged() != 0) {
    check(fakekern::file(INSTALLED_PATH) == doc);
    return 0;
  }
  const std::optional<std::string> written = fakekern::file(INSTALLED_PATH);
  check(written.has_value() && written->size() <= INSTALLED_CAP);
  check(load_installed(&t) == 0);
  check(records() == before);
  check(rewrite_unchanged() == 0);
  check(fakekern::file(INSTALLED_PATH) == written);
  return 0;
}
