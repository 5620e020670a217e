// Entry of `orp`: the global flags, the repository URL check, and one
// command picked by its exact word.
//
// Flags are recognised only in front of the command word and only by their
// fixed prefixes. Anything after the command's one operand is ignored.
//
// An empty --target-prefix= ends the run at once, whatever the command:
// it is what a script passes when the variable holding its new root is
// unset, and taken as "no override" it would place and delete files in
// the running system's own root. The root itself is written
// --target-prefix=/.
#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/cli/cli.h"
#include "orp/settings/settings.h"
#include "orp/transport/url.h"

static constexpr char REPO_FLAG[] = "--repo=";
static constexpr char TARGET_PREFIX_FLAG[] = "--target-prefix=";

// The run's repository, parsed once before the command runs.
static constinit Url repo = {};

int main(int argc, char** argv) {
  set_repo_default();
  set_target_prefix_override("");
  int i = 1;
  // streq_n stops at the first differing byte, so an argument shorter than
  // a flag prefix is never read past its NUL.
  while (i < argc) {
    const char* arg = argv[i];
    if (streq_n(arg, REPO_FLAG, sizeof REPO_FLAG - 1)) {
      set_repo(arg + sizeof REPO_FLAG - 1);
    } else if (streq_n(arg, TARGET_PREFIX_FLAG, sizeof TARGET_PREFIX_FLAG - 1)) {
      const char* path = arg + sizeof TARGET_PREFIX_FLAG - 1;
      if (path[0] == 0) {
        say(kern::STDERR, ORP, {"--target-prefix= needs a path (--target-prefix=/ for the running system's root)"});
        return EXIT_FAIL;
      }
      set_target_prefix_override(path);
      say(kern::STDOUT, ORP, {"target-prefix=", settings_target_prefix_override()});
    } else {
      break;
    }
    ++i;
  }
  if (i == argc) return usage();
  // An unusable repository ends the run before the command word is read.
  if (apply_repo(&repo) != 0) return EXIT_FAIL;

  const char* word = argv[i++];
  const CommandRow* cmd = command_find(word);
  if (cmd == nullptr) {
    say(kern::STDERR, ORP, {"unknown command: ", word});
    return usage();
  }
  if (cmd->missing_operand == nullptr) return cmd->handler({repo, nullptr});
  if (i >= argc) {
    say(kern::STDERR, ORP, {cmd->missing_operand});
    return EXIT_FAIL;
  }
  return cmd->handler({repo, argv[i]});
}
