// orp list: one line per installed package: name, version, the pin mark,
// target.
#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/archive/target.h"
#include "orp/commands/commands.h"
#include "orp/commands/contexts.h"
#include "orp/commands/listing.h"
#include "orp/installed/installed.h"
#include "orp/settings/settings.h"

// Bound to the list member of the storage all commands share; this command must not touch another
// member.
static constinit ListContext& ctx = command_context.list;

i32 cmd_list(const CommandCall&) {
  const InstTable& t = ctx.inst;
  // Fills the table that t already refers to, so t is read only after the result has been checked.
  const i64 r = load_installed(&ctx.inst);
  if (r < 0) return EXIT_FAIL;
  if (r == 1 || t.count == 0) {
    say(kern::STDOUT, ORP, {"no packages installed"});
    return EXIT_OK;
  }
  char buf[LISTING_BUF_CAP];
  Text out = text_to_fd(kern::STDOUT, buf, sizeof buf);
  for (u64 i = 0; i < t.count; ++i) {
    const InstRow& row = t.rows[i];
    text_pieces(&out, {{t.text, row.name}, "  ", {t.text, row.version}, "  "});
    if (row.pinned != 0) text_str(&out, "[pinned]  ");
    listing_put_target(&out, t.text, row.target);
    text_char(&out, '\n');
  }
  // Writes what is still staged; buf ends with this call.
  text_flush(&out);
  return EXIT_OK;
}
