// orp pin NAME[@VERSION]: a bare name sets the pin flag of that installed
// package; name@version installs that version as install does, recorded
// pinned (when that version is installed already, nothing changes, not
// even the pin). A malformed spec is refused as install refuses it.
#include "frame/exit.h"
#include "orp/commands/commands.h"
#include "orp/commands/contexts.h"
#include "orp/lifecycle/install.h"
#include "orp/lifecycle/update.h"
#include "orp/solver/spec.h"

static constinit InstallJob& ctx = command_context.pin;

i32 cmd_pin(const CommandCall& call) {
  PkgSpec spec;
  if (spec_read(call.operand, &spec) != 0) return EXIT_FAIL;
  if (spec.form == SPEC_EXACT) return install_spec(&ctx, call.repo, spec) == INSTALL_DONE ? EXIT_OK : EXIT_FAIL;
  // Anything but name@version names the installed package as typed.
  return pin_set(&ctx.inst, &ctx.doc, call.operand, 1) == PIN_DONE ? EXIT_OK : EXIT_FAIL;
}
