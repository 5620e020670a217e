// The command front end of `orp`: the usage text, the command table and the
// --target-prefix= override that `main` stores for the whole run.
#pragma once

#include "frame/types.h"

inline constexpr u64 TARGET_PREFIX_OVERRIDE_CAP = 256;
// The longest override path kept before the "/" that ends it.
inline constexpr u64 TARGET_PREFIX_OVERRIDE_KEEP = 254;
static_assert(TARGET_PREFIX_OVERRIDE_KEEP + 2 == TARGET_PREFIX_OVERRIDE_CAP,
              "the kept bytes, the added '/' and the NUL fill the buffer");

// Exit statuses.
inline constexpr i32 EXIT_OK = 0;
inline constexpr i32 EXIT_FAIL = 1;
inline constexpr i32 EXIT_USAGE = 2;

// The --target-prefix= path: empty, or ending with "/".
extern char target_prefix_override[TARGET_PREFIX_OVERRIDE_CAP];

// Stores `text` as the override: at most 254 bytes of it, then a "/" unless
// the last kept byte is one. An empty text clears the override.
void set_target_prefix_override(const char* text);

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

// Runs a command's handler with its operand (nullptr for none) and returns
// the exit status.
[[nodiscard]] i32 command_run(Command cmd, const char* operand);
