// orp remove NAME: uninstalls one installed package.
#include "frame/exit.h"
#include "orp/commands/commands.h"
#include "orp/lifecycle/remove.h"

struct RemoveContext {
  InstTable inst;
  InstDoc doc;
  RemoveWork work;
};
static constinit RemoveContext ctx = {};

i32 cmd_remove(const CommandCall& call) {
  return remove_package(&ctx.work, &ctx.inst, &ctx.doc, call.operand) == REMOVE_DONE ? EXIT_OK : EXIT_FAIL;
}
