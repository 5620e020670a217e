// orp install SPEC: resolves the spec, then installs its closure,
// dependencies first.
#include "frame/exit.h"
#include "orp/commands/commands.h"
#include "orp/commands/contexts.h"
#include "orp/lifecycle/install.h"
#include "orp/lifecycle/update.h"
#include "orp/solver/spec.h"

static constinit InstallJob& ctx = command_context.install;

i32 cmd_install(const CommandCall& call) {
  PkgSpec spec;
  if (spec_read(call.operand, &spec) != 0) return EXIT_FAIL;
  // An upgrade of this name that a killed run left unfinished comes first.
  if (resume_upgrade(&ctx, call.repo, spec.name) == RESUME_FAILED) return EXIT_FAIL;
  return install_spec(&ctx, call.repo, spec) == INSTALL_DONE ? EXIT_OK : EXIT_FAIL;
}
