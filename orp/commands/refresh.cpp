// orp refresh: fetches the repository's index into the index cache.
#include "frame/exit.h"
#include "orp/commands/commands.h"
#include "orp/commands/contexts.h"
#include "orp/index/cache.h"

static constinit RefreshContext& ctx = command_context.refresh;

i32 cmd_refresh(const CommandCall& call) {
  return refresh_index(call.repo, &ctx.index) == REFRESH_DONE ? EXIT_OK : EXIT_FAIL;
}
