// The command front end of `orp`: the command table that `main` dispatches
// through, and the usage text made from it.
#pragma once

#include "frame/types.h"
#include "orp/commands/commands.h"

// One command: its word, the line said when its operand is missing
// (nullptr for a command without one), its usage line (the syntax after
// "orp", the description) and its handler. The handler is a reference, so
// a row cannot be written without one.
struct CommandRow {
  const char* word;
  const char* missing_operand;
  const char* syntax;
  const char* description;
  i32 (&handler)(const CommandCall&);
};

// The commands, in the order their words are compared and listed.
inline constexpr CommandRow COMMANDS[] = {
    {"refresh", nullptr, "refresh", "fetch repo index", cmd_refresh},
    {"list", nullptr, "list", "show installed packages", cmd_list},
    {"search", "search requires a pattern", "search <pattern>", "substring match against repo names", cmd_search},
    {"show", "show requires a package name", "show <name>[@<ver>]", "print package metadata", cmd_show},
    {"install", "install requires a package name", "install <name>[@<ver>]", "resolve deps, fetch, verify, extract",
     cmd_install},
    {"remove", "remove requires a package name", "remove <name>", "uninstall + run remove hooks", cmd_remove},
    {"update", nullptr, "update", "refresh + upgrade non-pinned installs", cmd_update},
    {"pin", "pin requires a package name", "pin <name>[@<ver>]", "pin existing install or install pinned", cmd_pin},
    {"unpin", "unpin requires a package name", "unpin <name>", "remove pin", cmd_unpin},
};

// The usage lines put each description in this column (counted from 1),
// after two spaces and the syntax.
inline constexpr u64 USAGE_DESCRIPTION_COLUMN = 27;

// Every row is whole: a word, a usage line whose syntax starts with the
// word and leaves room before the description column; and no word is
// given twice. Checked when the program is compiled.
consteval bool command_rows_whole() {
  const u64 n = sizeof COMMANDS / sizeof COMMANDS[0];
  for (u64 i = 0; i < n; ++i) {
    const CommandRow& row = COMMANDS[i];
    if (row.word == nullptr || row.word[0] == 0 || row.syntax == nullptr || row.description == nullptr ||
        row.description[0] == 0) {
      return false;
    }
    u64 w = 0;
    while (row.word[w] != 0) {
      if (row.syntax[w] != row.word[w]) return false;
      ++w;
    }
    if (row.syntax[w] != 0 && row.syntax[w] != ' ') return false;
    u64 s = 0;
    while (row.syntax[s] != 0) ++s;
    if (2 + s + 1 > USAGE_DESCRIPTION_COLUMN - 1) return false;
    for (u64 j = 0; j < i; ++j) {
      u64 k = 0;
      while (row.word[k] != 0 && row.word[k] == COMMANDS[j].word[k]) ++k;
      if (row.word[k] == COMMANDS[j].word[k]) return false;
    }
  }
  return n > 0;
}
static_assert(command_rows_whole(), "every command row has its word and usage line, each word once");

// Writes the usage text to standard error and returns EXIT_USAGE.
[[nodiscard]] i32 usage();

// The row whose word equals `word`, or nullptr.
[[nodiscard]] const CommandRow* command_find(const char* word);
