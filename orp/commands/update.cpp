// orp update: refreshes the index and upgrades every installed package
// that is not pinned.
#include "frame/exit.h"
#include "orp/commands/commands.h"
#include "orp/commands/contexts.h"
#include "orp/lifecycle/update.h"

static constinit UpdateJob& ctx = command_context.update;

i32 cmd_update(const CommandCall& call) {
  return update_installed(&ctx, call.repo) == UPDATE_DONE ? EXIT_OK : EXIT_FAIL;
}
