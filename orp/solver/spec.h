// Package specs: what the user names on the command line for show,
// install and pin.
//
// A spec is a package name, optionally followed by "@" and a version
// (exactly that version), or directly by one of the operators ">=", ">",
// "==", "<=", "<" and a version (a constraint, for install):
//
//   spec      = name [ "@" exact | operator version ]
//   name      = 1*( any byte but blank, tab, ",", "@", ">", "<", "=" )
//   version   = 1*( any byte but blank, tab, ",", "@", ">", "<", "=" )
//   exact     = 1*( any byte but blank, tab, "," )
//
// Everything else is refused, so no byte of what was typed is ever left
// unread: a blank, tab or "," anywhere (a second entry such as
// "a>=1,a<2", or a word after a blank, which would otherwise be dropped
// silently), an empty name or version, a lone "=", and a second operator
// or an "@" after an operator. Names and versions in the index are
// arbitrary text, so every other byte stays theirs; the exact version
// after "@" is everything that follows it ("a@1@2" asks for the version
// "1@2"), so "@" can name any version a blank or "," does not split.
#pragma once

#include "frame/types.h"
#include "orp/settings/capacities.h"
#include "orp/solver/constraint.h"

// The longest name and version kept are SPEC_NAME_CAP - 1 and
// SPEC_VERSION_CAP - 1 bytes (capacities.h); longer ones are cut (and then
// name no package).

enum SpecForm : u32 {
  SPEC_NAME,        // a bare name: the highest version
  SPEC_EXACT,       // name@version: exactly that version (op CMP_EQ)
  SPEC_CONSTRAINT,  // name, an operator, a version
};

// A parsed spec: name and version NUL-terminated (the version empty for a
// bare name).
struct PkgSpec {
  char name[SPEC_NAME_CAP];
  u64 name_len;
  char version[SPEC_VERSION_CAP];
  u64 version_len;
  SpecForm form;
  CmpOp op;
};

// Reads the spec text: 0, or -1 for a text the grammar above does not
// produce (nothing printed; *out then names nothing).
[[nodiscard]] i32 spec_parse(const char* text, PkgSpec* out);

// spec_parse for a spec the user wants acted on: a spec that does not
// parse is refused with the line "orp: malformed package spec". 0 or -1.
[[nodiscard]] i32 spec_read(const char* text, PkgSpec* out);

// The spec of a bare name of len bytes (cut to SPEC_NAME_CAP - 1).
void spec_of_name(const char* name, u64 len, PkgSpec* out);
