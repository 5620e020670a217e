// The command front end of `orp`: the usage text and the command table
// that `main` dispatches through.
#pragma once

#include "frame/types.h"
#include "orp/transport/url.h"

// Writes the usage text to standard error and returns EXIT_USAGE.
[[nodiscard]] i32 usage();

// The command table, in the order command words are compared.
enum Command : u32 {
  CMD_REFRESH,
  CMD_LIST,
  CMD_SEARCH,
  CMD_SHOW,
  CMD_INSTALL,
  CMD_REMOVE,
  CMD_UPDATE,
  CMD_PIN,
  CMD_UNPIN,
  CMD_COUNT,
};

struct CommandEntry {
  const char* word;
  // The message for a missing operand, or nullptr for a command without one.
  const char* missing_operand;
};

extern const CommandEntry COMMAND_TABLE[CMD_COUNT];

// The first command whose word equals `word`, or CMD_COUNT.
[[nodiscard]] Command command_find(const char* word);

// Runs a command's handler with its operand (nullptr for none) against the
// run's repository and returns the exit status.
[[nodiscard]] i32 command_run(Command cmd, const char* operand, const Url& repo);
