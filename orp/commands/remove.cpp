// orp remove NAME: uninstalls one installed package.
#include "frame/exit.h"
#include "orp/commands/commands.h"
#include "orp/commands/contexts.h"
#include "orp/lifecycle/remove.h"

static constinit RemoveContext& ctx = command_context.remove;

i32 cmd_remove(const CommandCall& call) {
  return remove_package(&ctx.work, &ctx.inst, &ctx.doc, call.operand) == REMOVE_DONE ? EXIT_OK : EXIT_FAIL;
}
