// orp search PATTERN: every index entry whose name contains the pattern
// (case-sensitive; only the first 127 bytes of a name are searched):
// name, version, description.
#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/commands/commands.h"
#include "orp/commands/contexts.h"
#include "orp/commands/listing.h"
#include "orp/index/cache.h"
#include "orp/settings/settings.h"

static constinit SearchContext& ctx = command_context.search;

i32 cmd_search(const CommandCall& call) {
  const char* pattern = call.operand;
  const PkgIndex& idx = ctx.index;
  if (load_index_for_command(&ctx.index) != 0) return EXIT_FAIL;
  char name[SEARCH_NAME_CAP];
  char buf[LISTING_BUF_CAP];
  Text out = text_to_fd(kern::STDOUT, buf, sizeof buf);
  u64 matches = 0;
  for (u64 i = 0; i < idx.count; ++i) {
    const PkgRow& row = idx.rows[i];
    strcopy_n(name, idx.text + row.name.off, row.name.len, sizeof name);
    if (!strcontains(name, pattern)) continue;
    text_pieces(&out,
                {{idx.text, row.name}, "  ", {idx.text, row.version}, "  -  ", {idx.text, row.description}, "\n"});
    ++matches;
  }
  text_flush(&out);
  if (matches == 0) {
    say(kern::STDERR, ORP, {"no packages match \"", pattern, "\""});
    return EXIT_FAIL;
  }
  return EXIT_OK;
}
