// orp show NAME[@VERSION]: the full record of the highest version of a
// name, or of the exact version after "@".
#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/commands/commands.h"
#include "orp/commands/contexts.h"
#include "orp/commands/listing.h"
#include "orp/index/cache.h"
#include "orp/index/version.h"
#include "orp/settings/settings.h"
#include "orp/solver/spec.h"

static constinit ShowContext& ctx = command_context.show;

// "label:" and " entry" for each entry of a run, then a line feed; nothing
// for an empty run.
static void put_list(Text* out, const PkgIndex& idx, const char* label, const Span* table, EntryRun run) {
  if (run.count == 0) return;
  text_str(out, label);
  for (u64 k = run.start; k < u64{run.start} + run.count; ++k) {
    text_char(out, ' ');
    text_span(out, idx.text, table[k]);
  }
  text_char(out, '\n');
}

// The row the spec names: the highest version of a bare name, or the
// exact version; -1 for none, and for a constraint, which names no single
// package.
[[nodiscard]] static i64 find_shown(const PkgIndex& idx, const PkgSpec& spec) {
  switch (spec.form) {
    case SPEC_NAME:
      return pkg_find_best(idx, spec.name, spec.name_len);
    case SPEC_EXACT:
      return pkg_find_exact(idx, spec.name, spec.name_len, spec.version, spec.version_len);
    case SPEC_CONSTRAINT:
      return -1;
  }
  return -1;
}

i32 cmd_show(const CommandCall& call) {
  const PkgIndex& idx = ctx.index;
  // A malformed spec is refused as install refuses it, before the index
  // is read.
  PkgSpec spec;
  if (spec_read(call.operand, &spec) != 0) return EXIT_FAIL;
  if (load_index_for_command(&ctx.index) != 0) return EXIT_FAIL;
  const i64 found = find_shown(idx, spec);
  if (found < 0) {
    say(kern::STDERR, ORP, {"no package matches \"", call.operand, "\""});
    return EXIT_FAIL;
  }
  const PkgRow& row = idx.rows[found];
  char buf[LISTING_BUF_CAP];
  Text out = text_to_fd(kern::STDOUT, buf, sizeof buf);
  // Empty spans print nothing: a field the index lacks leaves its label.
  text_pieces(&out, {"name: ", {idx.text, row.name}, "\nversion: ", {idx.text, row.version}, "\narch: ",
                     {idx.text, row.arch}, "\ntarget: "});
  listing_put_target(&out, idx.text, row.target);
  text_pieces(&out, {"\ndescription: ", {idx.text, row.description}, "\nurl: ", {idx.text, row.url},
                     "\nsha256: ", {idx.text, row.sha256}, "\nsize: ", piece_dec(row.size), " bytes\n"});
  put_list(&out, idx, "depends:", idx.depends, row.depends);
  put_list(&out, idx, "conflicts:", idx.conflicts, row.conflicts);
  put_list(&out, idx, "provides:", idx.provides, row.provides);
  text_flush(&out);
  return EXIT_OK;
}
