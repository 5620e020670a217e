// The commands of `orp`, one file each. A command reads its operand,
// calls the library routines below it with the context it owns, and turns
// their results into the exit status; every line the user reads comes
// from those routines, except a listing's and a command's closing line.
//
// A context holds what one command works on (the package table, the
// installed table, the forms of a package being installed): static
// storage, one instance per command, filled only when the command runs.
#pragma once

#include "frame/types.h"
#include "orp/transport/url.h"

// What `main` hands a command: the run's repository and the operand (the
// argument after the command word; nullptr for a command without one).
struct CommandCall {
  const Url& repo;
  const char* operand;
};

[[nodiscard]] i32 cmd_refresh(const CommandCall& call);
[[nodiscard]] i32 cmd_list(const CommandCall& call);
[[nodiscard]] i32 cmd_search(const CommandCall& call);
[[nodiscard]] i32 cmd_show(const CommandCall& call);
[[nodiscard]] i32 cmd_install(const CommandCall& call);
[[nodiscard]] i32 cmd_remove(const CommandCall& call);
[[nodiscard]] i32 cmd_update(const CommandCall& call);
[[nodiscard]] i32 cmd_pin(const CommandCall& call);
[[nodiscard]] i32 cmd_unpin(const CommandCall& call);
