// Package specs.
#include "orp/solver/spec.h"

#include "frame/text.h"
#include "orp/settings/settings.h"

static bool ends_spec(char c) { return c == ' ' || c == '\t' || c == ','; }

static bool ends_name(char c) { return ends_spec(c) || c == '@' || c == '>' || c == '<' || c == '='; }

static void finish(PkgSpec* out, const char* text, u64 end) {
  out->name_len = strlen_u8(out->name);
  out->version_len = strlen_u8(out->version);
  out->left_over = text[end] != 0;
}

void spec_of_name(const char* name, u64 len, PkgSpec* out) {
  strcopy_n(out->name, name, len, SPEC_NAME_CAP);
  out->version[0] = 0;
  out->form = SPEC_NAME;
  out->op = CMP_ANY;
  out->name_len = strlen_u8(out->name);
  out->version_len = 0;
  out->left_over = false;
}

i32 spec_parse(const char* text, PkgSpec* out) {
  spec_of_name("", 0, out);
  const u64 len = strlen_u8(text);
  u64 at = 0;
  while (at < len && !ends_name(text[at])) ++at;
  if (at == len || text[at] != '@') {
    // No "@" ends the name: a bare name or a constraint, read as a
    // dependency entry is.
    CmpOp op = CMP_ANY;
    if (parse_constraint(text, len, out->name, SPEC_NAME_CAP, out->version, SPEC_VERSION_CAP, &op) != 0) return -1;
    out->op = op;
    out->form = op == CMP_ANY ? SPEC_NAME : SPEC_CONSTRAINT;
    u64 end = 0;
    while (end < len && !ends_spec(text[end])) ++end;
    finish(out, text, end);
    return 0;
  }
  // name@version asks for exactly that version.
  u64 end = at + 1;
  while (end < len && !ends_spec(text[end])) ++end;
  strcopy_n(out->name, text, at, SPEC_NAME_CAP);
  strcopy_n(out->version, text + at + 1, end - at - 1, SPEC_VERSION_CAP);
  out->form = SPEC_EXACT;
  out->op = CMP_EQ;
  finish(out, text, end);
  return 0;
}

i32 spec_read(const char* text, PkgSpec* out) {
  if (spec_parse(text, out) == 0) return 0;
  return say_fail(ORP, {"malformed package spec"});
}
