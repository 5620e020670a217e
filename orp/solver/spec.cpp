// Package specs.
#include "orp/solver/spec.h"

#include "frame/text.h"
#include "orp/settings/settings.h"

// Bytes that never stand in a spec: each would start a second entry or
// word, which nothing reads.
static bool splits_spec(char c) { return c == ' ' || c == '\t' || c == ','; }

// Bytes that end a name: "@" or the first byte of an operator.
static bool ends_name(char c) { return c == '@' || c == '>' || c == '<' || c == '='; }

// The operator starting at text[0], one of ">", "<", "=": its length in
// bytes and *op, or 0 for a lone "=".
static u64 read_operator(const char* text, CmpOp* op) {
  const bool eq_next = text[1] == '=';
  switch (text[0]) {
    case '>':
      *op = eq_next ? CMP_GE : CMP_GT;
      break;
    case '<':
      *op = eq_next ? CMP_LE : CMP_LT;
      break;
    default:
      if (!eq_next) return 0;
      *op = CMP_EQ;
      return 2;
  }
  return eq_next ? 2 : 1;
}

void spec_of_name(const char* name, u64 len, PkgSpec* out) {
  strcopy_n(out->name, name, len, SPEC_NAME_CAP);
  out->version[0] = 0;
  out->form = SPEC_NAME;
  out->op = CMP_ANY;
  out->name_len = strlen_u8(out->name);
  out->version_len = 0;
}

i32 spec_parse(const char* text, PkgSpec* out) {
  spec_of_name("", 0, out);
  const u64 len = strlen_u8(text);
  for (u64 i = 0; i < len; ++i) {
    if (splits_spec(text[i])) return -1;
  }
  u64 name_end = 0;
  while (name_end < len && !ends_name(text[name_end])) ++name_end;
  if (name_end == 0) return -1;
  if (name_end == len) {
    spec_of_name(text, len, out);
    return 0;
  }

  SpecForm form = SPEC_EXACT;
  CmpOp op = CMP_EQ;
  u64 from = name_end + 1;
  if (text[name_end] != '@') {
    const u64 op_len = read_operator(text + name_end, &op);
    if (op_len == 0) return -1;
    from = name_end + op_len;
    // A second operator, an "@" or a lone "=" after the operator would be
    // a second constraint or a mix of the two forms.
    for (u64 i = from; i < len; ++i) {
      if (ends_name(text[i])) return -1;
    }
    form = SPEC_CONSTRAINT;
  }
  if (from == len) return -1;

  strcopy_n(out->name, text, name_end, SPEC_NAME_CAP);
  strcopy_n(out->version, text + from, len - from, SPEC_VERSION_CAP);
  out->name_len = strlen_u8(out->name);
  out->version_len = strlen_u8(out->version);
  out->form = form;
  out->op = op;
  return 0;
}

i32 spec_read(const char* text, PkgSpec* out) {
  if (spec_parse(text, out) == 0) return 0;
  return say_fail(ORP, {"malformed package spec"});
}
