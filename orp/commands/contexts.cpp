// The storage the commands' contexts share.
#include "orp/commands/contexts.h"

constinit CommandContext command_context = {};
