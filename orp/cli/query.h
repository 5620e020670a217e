// The read-only query commands: `list` (the installed table), `search` and
// `show` (the cached repository index). None touches the network or
// writes a file.
#pragma once

#include "frame/types.h"

// Capacities of the local copies of a name and a version.
inline constexpr u64 QUERY_NAME_CAP = 128;
inline constexpr u64 QUERY_VERSION_CAP = 64;

// One line per installed package: name, version, the pin mark, target.
[[nodiscard]] i32 cmd_list();

// Every index entry whose name contains `pattern` (case-sensitive; only the
// first 127 bytes of a name are searched): name, version, description.
[[nodiscard]] i32 cmd_search(const char* pattern);

// The full record of the highest version of a name, or of the exact
// version after "@".
[[nodiscard]] i32 cmd_show(const char* spec);
