// Usage text and command lookup of `orp`.
#include "orp/cli/cli.h"

#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/settings/repo_default.h"

// The usage text is written with one write, so it is put together at
// compile time from the command table and the build's default repository
// URL. Its lines are each followed by an empty line; "\xE2\x80\x94" is
// the em dash in UTF-8.
static constexpr char USAGE_HEAD[] =
    "Usage: orp [--repo=<url>] [--target-prefix=<path>] <command> [args]\n\n"
    "Commands:\n\n";
static constexpr char USAGE_FLAGS[] =
    "\n\n"
    "Flags:\n\n"
    "  --repo=<url>            file:// or https:// repo (default ";
static constexpr char USAGE_TAIL[] =
    ")\n\n"
    "  --target-prefix=<path>  install under <path> instead of `/` \xE2\x80\x94 used by\n\n"
    "                          the installer to populate /mnt/newroot\n";

// Appends a string to the text being built, from *at on.
consteval void usage_put(char* out, u64* at, const char* s) {
  for (u64 i = 0; s[i] != 0; ++i) {
    if (out != nullptr) out[*at] = s[i];
    ++*at;
  }
}

// Builds the usage text into out (or only counts it, for nullptr): its
// length without the NUL.
consteval u64 usage_build(char* out) {
  u64 at = 0;
  usage_put(out, &at, USAGE_HEAD);
  for (const CommandRow& row : COMMANDS) {
    const u64 line_start = at;
    usage_put(out, &at, "  ");
    usage_put(out, &at, row.syntax);
    while (at - line_start < USAGE_DESCRIPTION_COLUMN - 1) usage_put(out, &at, " ");
    usage_put(out, &at, row.description);
    usage_put(out, &at, "\n\n");
  }
  usage_put(out, &at, USAGE_FLAGS);
  usage_put(out, &at, ORP_DEFAULT_REPO_URL);
  usage_put(out, &at, USAGE_TAIL);
  return at;
}

struct UsageText {
  char text[usage_build(nullptr) + 1];
};

consteval UsageText usage_text() {
  UsageText u{};
  u.text[usage_build(u.text)] = 0;
  return u;
}

static constexpr UsageText USAGE = usage_text();

i32 usage() {
  write_str(kern::STDERR, USAGE.text);
  return EXIT_USAGE;
}

const CommandRow* command_find(const char* word) {
  for (const CommandRow& row : COMMANDS) {
    if (streq(word, row.word)) return &row;
  }
  return nullptr;
}
