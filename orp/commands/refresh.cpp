// orp refresh: fetches the repository's index into the index cache.
#include "frame/exit.h"
#include "orp/commands/commands.h"
#include "orp/index/cache.h"

struct RefreshContext {
  PkgIndex index;
};
static constinit RefreshContext ctx = {};

i32 cmd_refresh(const CommandCall& call) {
  return refresh_index(call.repo, &ctx.index) == REFRESH_DONE ? EXIT_OK : EXIT_FAIL;
}
