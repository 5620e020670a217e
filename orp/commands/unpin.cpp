// orp unpin NAME: clears the pin flag of an installed package. A name with
// a version part is simply not installed.
#include "frame/exit.h"
#include "orp/commands/commands.h"
#include "orp/commands/contexts.h"
#include "orp/lifecycle/update.h"

static constinit UnpinContext& ctx = command_context.unpin;

i32 cmd_unpin(const CommandCall& call) {
  return pin_set(&ctx.inst, &ctx.doc, call.operand, 0) == PIN_DONE ? EXIT_OK : EXIT_FAIL;
}
