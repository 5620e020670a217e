// The upgrade journal.
#include "orp/lifecycle/journal.h"

#include "frame/filebuf.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/installed/installed.h"
#include "orp/settings/settings.h"

static constexpr char MAGIC[] = "orp upgrade\n";
static constexpr u64 MAGIC_LEN = sizeof MAGIC - 1;
// The magic line, three lengths of at most 20 digits with their ":" and
// "\n", and the fields.
static constexpr u64 JOURNAL_CAP = MAGIC_LEN + 3 * (DEC_U64_MAX_DIGITS + 2) + INSTALL_NAME_CAP + 2 * INSTALL_VERSION_CAP;

static constexpr FileSite JOURNAL_SITE = {JOURNAL_PATH, JOURNAL_TMP_PATH, INSTALLED_DIR, FILE_REGULAR_ONLY};

// One field at *at of the n bytes: its bytes into out (cap bytes with the
// NUL). False when the text is not a field there.
[[nodiscard]] static bool read_field(const char* text, u64 n, u64* at, char* out, u64 cap) {
  const DecRead len = text_parse_dec(text + *at, n - *at, cap - 1);
  u64 p = *at + len.digits;
  if (len.digits == 0 || len.over || p >= n || text[p] != ':') return false;
  ++p;
  if (len.value > n - p || n - p - len.value < 1 || text[p + len.value] != '\n') return false;
  strcopy_n(out, text + p, len.value, cap);
  *at = p + len.value + 1;
  return true;
}

JournalRead journal_read(UpgradeJournal* j) {
  char text[JOURNAL_CAP];
  const i64 n = read_file_upto(JOURNAL_PATH, FILE_REGULAR_ONLY, text, sizeof text);
  if (n == READ_CANNOT_OPEN) return JOURNAL_NONE;
  u64 at = MAGIC_LEN;
  const u64 len = n < 0 ? 0 : static_cast<u64>(n);
  if (n < 0 || len < MAGIC_LEN || !streq_n(text, MAGIC, MAGIC_LEN) ||
      !read_field(text, len, &at, j->name, INSTALL_NAME_CAP) ||
      !read_field(text, len, &at, j->old_version, INSTALL_VERSION_CAP) ||
      !read_field(text, len, &at, j->new_version, INSTALL_VERSION_CAP) || at != len) {
    say(kern::STDERR, ORP, {JOURNAL_PATH, " is not an upgrade journal; leaving it alone"});
    return JOURNAL_BAD;
  }
  return JOURNAL_FOUND;
}

i32 journal_write(const UpgradeJournal& j) {
  char text[JOURNAL_CAP];
  Text t = text_in(text, sizeof text);
  text_str(&t, MAGIC);
  for (const char* field : {j.name, j.old_version, j.new_version}) {
    text_pieces(&t, {piece_dec(strlen_u8(field)), ":", field, "\n"});
  }
  if (replace_file(JOURNAL_SITE, t.data, t.len) != REPLACE_DONE) {
    return say_fail(ORP, {"cannot write ", JOURNAL_PATH});
  }
  return 0;
}

void journal_clear() {
  if (kern::unlink(JOURNAL_PATH) == 0) (void)kern::fsync_dir(INSTALLED_DIR);
}
