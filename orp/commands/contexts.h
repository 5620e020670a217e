// The commands' contexts: what each command works on, one record type per
// command.
//
// One run does one command, so the contexts share one static storage, a
// union as large as the largest of them (update's), where giving each its
// own would cost the sum of all. At a distribution's capacities that sum
// is several GiB of address space, more than a program's static data may
// even take in the default code model. A command uses its own member
// only, and nothing of one member is ever read through another.
//
// The storage is zero at start and, like every table, untouched until a
// command fills its part of it: a command costs the memory of what it
// reads, not of its context's capacity.
#pragma once

#include "orp/index/index.h"
#include "orp/installed/installed.h"
#include "orp/installed/installed_write.h"
#include "orp/lifecycle/install.h"
#include "orp/lifecycle/remove.h"
#include "orp/lifecycle/update.h"

struct RefreshContext {
  PkgIndex index;
};

struct ListContext {
  InstTable inst;
};

struct SearchContext {
  PkgIndex index;
};

struct ShowContext {
  PkgIndex index;
};

struct RemoveContext {
  InstTable inst;
  InstDoc doc;
  RemoveWork work;
};

struct UnpinContext {
  InstTable inst;
  InstDoc doc;
};

union CommandContext {
  RefreshContext refresh;
  ListContext list;
  SearchContext search;
  ShowContext show;
  InstallJob install;
  RemoveContext remove;
  UpdateJob update;
  InstallJob pin;
  UnpinContext unpin;
};

// The one storage of every command's context (contexts.cpp).
extern CommandContext command_context;
