// Usage text, command table and dispatch of `orp`.
#include "orp/cli/cli.h"

#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/cli/query.h"
#include "orp/index/cache.h"
#include "orp/lifecycle/install.h"
#include "orp/lifecycle/remove.h"
#include "orp/lifecycle/update.h"
#include "orp/settings/repo_default.h"
#include "orp/settings/settings.h"

// The usage text is written with one write, so it is put together at
// compile time around the build's default repository URL.
template <u64 N>
struct JoinedText {
  char text[N];
};

template <u64... N>
consteval JoinedText<(N + ...) - sizeof...(N) + 1> join_text(const char (&... parts)[N]) {
  JoinedText<(N + ...) - sizeof...(N) + 1> out{};
  const char* const part_ptr[] = {parts...};
  const u64 part_len[] = {(N - 1)...};
  u64 at = 0;
  for (u64 k = 0; k < sizeof...(N); ++k) {
    for (u64 i = 0; i < part_len[k]; ++i) out.text[at++] = part_ptr[k][i];
  }
  out.text[at] = 0;
  return out;
}

// Sixteen lines, each but the last followed by an empty line; descriptions
// start in column 27. "\xE2\x80\x94" is the em dash in UTF-8.
static constexpr auto USAGE_TEXT = join_text(
    "Usage: orp [--repo=<url>] [--target-prefix=<path>] <command> [args]\n\n"
    "Commands:\n\n"
    "  refresh                 fetch repo index\n\n"
    "  list                    show installed packages\n\n"
    "  search <pattern>        substring match against repo names\n\n"
    "  show <name>[@<ver>]     print package metadata\n\n"
    "  install <name>[@<ver>]  resolve deps, fetch, verify, extract\n\n"
    "  remove <name>           uninstall + run remove hooks\n\n"
    "  update                  refresh + upgrade non-pinned installs\n\n"
    "  pin <name>[@<ver>]      pin existing install or install pinned\n\n"
    "  unpin <name>            remove pin\n\n"
    "\n\n"
    "Flags:\n\n"
    "  --repo=<url>            file:// or https:// repo (default ",
    ORP_DEFAULT_REPO_URL,
    ")\n\n"
    "  --target-prefix=<path>  install under <path> instead of `/` \xE2\x80\x94 used by\n\n"
    "                          the installer to populate /mnt/newroot\n");

i32 usage() {
  write_str(kern::STDERR, USAGE_TEXT.text);
  return EXIT_USAGE;
}

constinit const CommandEntry COMMAND_TABLE[CMD_COUNT] = {
    {"refresh", nullptr},
    {"list", nullptr},
    {"search", "search requires a pattern"},
    {"show", "show requires a package name"},
    {"install", "install requires a package name"},
    {"remove", "remove requires a package name"},
    {"update", nullptr},
    {"pin", "pin requires a package name"},
    {"unpin", "unpin requires a package name"},
};

Command command_find(const char* word) {
  for (u32 c = 0; c < CMD_COUNT; ++c) {
    if (streq(word, COMMAND_TABLE[c].word)) return static_cast<Command>(c);
  }
  return CMD_COUNT;
}

i32 command_run(Command cmd, const char* operand, const Url& repo) {
  switch (cmd) {
    case CMD_REFRESH:
      return cmd_refresh(repo);
    case CMD_LIST:
      return cmd_list();
    case CMD_SEARCH:
      return cmd_search(operand);
    case CMD_SHOW:
      return cmd_show(operand);
    case CMD_INSTALL:
      return cmd_install_solved(repo, operand);
    case CMD_REMOVE:
      return cmd_remove(operand);
    case CMD_UPDATE:
      return cmd_update(repo);
    case CMD_PIN:
      return cmd_pin(repo, operand);
    case CMD_UNPIN:
      return cmd_unpin(operand);
    case CMD_COUNT:
      break;
  }
  return EXIT_FAIL;
}
