// Entry of `orp`: the global flags, the repository URL check, and one
// command picked by its exact word.
//
// Flags are recognised only in front of the command word and only by their
// fixed prefixes. Anything after the command's one operand is ignored.
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/cli/cli.h"
#include "orp/transport/url.h"

static constexpr char REPO_FLAG[] = "--repo=";
static constexpr char TARGET_PREFIX_FLAG[] = "--target-prefix=";

int main(int argc, char** argv) {
  set_repo_default();
  target_prefix_override[0] = 0;
  int i = 1;
  // streq_n stops at the first differing byte, so an argument shorter than
  // a flag prefix is never read past its NUL.
  while (i < argc) {
    const char* arg = argv[i];
    if (streq_n(arg, REPO_FLAG, sizeof REPO_FLAG - 1)) {
      set_repo(arg + sizeof REPO_FLAG - 1);
    } else if (streq_n(arg, TARGET_PREFIX_FLAG, sizeof TARGET_PREFIX_FLAG - 1)) {
      set_target_prefix_override(arg + sizeof TARGET_PREFIX_FLAG - 1);
      write_str(kern::STDOUT, "orp: target-prefix=");
      write_str(kern::STDOUT, target_prefix_override);
      write_str(kern::STDOUT, "\n");
    } else {
      break;
    }
    ++i;
  }
  if (i == argc) return usage();
  // An unusable repository ends the run before the command word is read.
  if (apply_repo() != 0) return EXIT_FAIL;

  const char* word = argv[i++];
  Command cmd = command_find(word);
  if (cmd == CMD_COUNT) {
    write_str(kern::STDERR, "orp: unknown command: ");
    write_str(kern::STDERR, word);
    write_str(kern::STDERR, "\n");
    return usage();
  }
  const char* missing = COMMAND_TABLE[cmd].missing_operand;
  if (missing == nullptr) return command_run(cmd, nullptr);
  if (i >= argc) {
    write_str(kern::STDERR, missing);
    return EXIT_FAIL;
  }
  return command_run(cmd, argv[i]);
}
