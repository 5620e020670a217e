// The JSON cursor of the index and installed-database readers.
#include "orp/index/json.h"

#include "frame/text.h"

// One bit per open array or object of the value being skipped: 1 for an
// object, 0 for an array. Bit k describes nesting level k (0 outermost).
static constinit u8 json_level_bits[JSON_DEPTH_MAX / 8] = {};

static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static bool at_end(const JsonCursor& c) { return c.pos >= c.end; }

JsonCursor json_cursor(const char* text, u64 len) { return JsonCursor{text, 0, len}; }

void json_skip_ws(JsonCursor* c) {
  while (!at_end(*c) && is_ws(c->text[c->pos])) ++c->pos;
}

i32 json_expect(JsonCursor* c, char ch) {
  json_skip_ws(c);
  if (at_end(*c) || c->text[c->pos] != ch) return -1;
  ++c->pos;
  return 0;
}

i32 json_parse_string(JsonCursor* c, Span* out) {
  json_skip_ws(c);
  if (at_end(*c) || c->text[c->pos] != '"') return -1;
  const u64 start = ++c->pos;
  for (;;) {
    // The cursor may have stepped past the end over a cut-off "\u" escape.
    if (at_end(*c)) return -1;
    char ch = c->text[c->pos];
    if (ch == '"') break;
    if (ch == '\\') {
      if (++c->pos >= c->end) return -1;
      // "\u" covers four more bytes, which are not examined.
      c->pos += c->text[c->pos] == 'u' ? 5 : 1;
      continue;
    }
    ++c->pos;
  }
  // The text is at most SPAN_MAX bytes long, so both fit 32 bits.
  *out = Span{static_cast<u32>(start), static_cast<u32>(c->pos - start)};
  ++c->pos;
  return 0;
}

i32 json_parse_int(JsonCursor* c, u64* value) {
  json_skip_ws(c);
  if (at_end(*c)) return -1;
  // The sign is accepted and dropped: the value is that of the digits.
  if (c->text[c->pos] == '-') ++c->pos;
  // The value wraps modulo 2^64: the limit asked about does not matter.
  const DecRead r = text_parse_dec(c->text + c->pos, c->end - c->pos, ~u64{0});
  if (r.digits == 0) return -1;
  *value = r.value;
  c->pos += r.digits;
  return 0;
}

// Steps over the opening bracket of an object or array (and a closing one
// right after it), or over what follows one of its items.
static JsonStep next_item(JsonCursor* c, bool first, char open, char close) {
  if (first) {
    if (json_expect(c, open) != 0) return JSON_NOT_OPEN;
    json_skip_ws(c);
    if (!at_end(*c) && c->text[c->pos] == close) {
      ++c->pos;
      return JSON_CLOSED;
    }
    return JSON_ITEM;
  }
  json_skip_ws(c);
  if (at_end(*c)) return JSON_CUT;
  const char ch = c->text[c->pos];
  if (ch != ',' && ch != close) return JSON_BAD_SEP;
  ++c->pos;
  return ch == close ? JSON_CLOSED : JSON_ITEM;
}

JsonStep json_next_member(JsonCursor* c, bool first, Span* key) {
  const JsonStep step = next_item(c, first, '{', '}');
  if (step != JSON_ITEM) return step;
  if (json_parse_string(c, key) != 0) return JSON_BAD_KEY;
  if (json_expect(c, ':') != 0) return JSON_NO_COLON;
  return JSON_ITEM;
}

JsonStep json_next_element(JsonCursor* c, bool first) { return next_item(c, first, '[', ']'); }

static bool level_is_object(u64 level) { return (json_level_bits[level / 8] >> (level % 8)) & 1; }

static void set_level(u64 level, bool object) {
  const u8 bit = static_cast<u8>(1u << (level % 8));
  const u8 byte = json_level_bits[level / 8];
  json_level_bits[level / 8] = static_cast<u8>(object ? byte | bit : byte & ~bit);
}

// Skips a value that is no array or object.
[[nodiscard]] static i32 skip_scalar(JsonCursor* c) {
  const char ch = c->text[c->pos];
  if (ch == '"') {
    Span ignored{};
    return json_parse_string(c, &ignored);
  }
  if (ch == '-' || text_is_digit(ch)) {
    u64 ignored = 0;
    return json_parse_int(c, &ignored);
  }
  if (ch == 't' || ch == 'f' || ch == 'n') {
    while (!at_end(*c) && c->text[c->pos] >= 'a' && c->text[c->pos] <= 'z') ++c->pos;
    return 0;
  }
  return -1;
}

i32 json_skip_value(JsonCursor* c) {
  u64 depth = 0;
  for (;;) {
    // A value starts here.
    json_skip_ws(c);
    if (at_end(*c)) return -1;
    const char ch = c->text[c->pos];
    bool first = ch == '[' || ch == '{';
    if (first) {
      // Each level consumes its opening byte, so the depth never exceeds
      // the text length; the test guards the table anyway.
      if (depth >= JSON_DEPTH_MAX) return -1;
      set_level(depth++, ch == '{');
    } else if (skip_scalar(c) != 0) {
      return -1;
    }
    // Steps through the open levels until the next value is due, or the
    // outermost one has closed.
    for (;; first = false) {
      if (depth == 0) return 0;
      Span key{};
      const JsonStep step = level_is_object(depth - 1) ? json_next_member(c, first, &key)
                                                       : json_next_element(c, first);
      if (step == JSON_ITEM) break;
      if (step != JSON_CLOSED) return -1;
      --depth;
    }
  }
}

JsonList json_parse_strarr(JsonCursor* c, Span* table, u64* fill, u64 cap, EntryRun* run) {
  const u64 start = *fill;
  for (bool first = true;; first = false) {
    const JsonStep step = json_next_element(c, first);
    if (step == JSON_CLOSED) break;
    if (step != JSON_ITEM) return JSON_LIST_BAD;
    // Tested before each string, so the table fills up exactly.
    if (*fill >= cap) return JSON_LIST_FULL;
    if (json_parse_string(c, &table[*fill]) != 0) return JSON_LIST_BAD;
    ++*fill;
  }
  // Entry tables hold far fewer than 2^32 entries.
  *run = EntryRun{static_cast<u32>(start), static_cast<u32>(*fill - start)};
  return JSON_LIST_OK;
}

i32 json_key_is(const JsonCursor& c, Span key, const char* name) {
  return bytes_eq(c.text + key.off, key.len, name, strlen_u8(name));
}

// ---- decoding a string ----

// The value of the four hex digits at p (the caller checked they are
// there), or -1 when one is not a hex digit.
[[nodiscard]] static i64 hex4(const char* p) {
  i64 v = 0;
  for (u64 i = 0; i < 4; ++i) {
    const char c = p[i];
    i64 d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// The code point of the \u escape at raw[*at] (just past its "u"), a
// surrogate pair read whole; advances *at past it. -1 when malformed.
[[nodiscard]] static i64 unicode_escape(const char* raw, u64 n, u64* at) {
  if (n - *at < 4) return -1;
  const i64 hi = hex4(raw + *at);
  *at += 4;
  if (hi < 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) return -1;
  if (hi < 0xD800 || hi > 0xDBFF) return hi;
  // A high surrogate must be followed by "\u" and a low one.
  if (n - *at < 6 || raw[*at] != '\\' || raw[*at + 1] != 'u') return -1;
  const i64 lo = hex4(raw + *at + 2);
  if (lo < 0xDC00 || lo > 0xDFFF) return -1;
  *at += 6;
  return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
}

// Appends code point cp in UTF-8 (RFC 3629): one to four bytes.
static void put_utf8(Text* t, i64 cp) {
  const u32 c = static_cast<u32>(cp);
  if (c < 0x80) {
    text_char(t, static_cast<char>(c));
  } else if (c < 0x800) {
    text_char(t, static_cast<char>(0xC0 | (c >> 6)));
    text_char(t, static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    text_char(t, static_cast<char>(0xE0 | (c >> 12)));
    text_char(t, static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    text_char(t, static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    text_char(t, static_cast<char>(0xF0 | (c >> 18)));
    text_char(t, static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    text_char(t, static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    text_char(t, static_cast<char>(0x80 | (c & 0x3F)));
  }
}

i64 json_decode_string(const char* raw, u64 n, char* out, u64 cap) {
  Text t = text_in_cstr(out, cap);
  u64 at = 0;
  while (at < n) {
    const char c = raw[at++];
    if (c != '\\') {
      text_char(&t, c);
      continue;
    }
    if (at == n) return -1;
    const char e = raw[at++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        text_char(&t, e);
        break;
      case 'b':
        text_char(&t, '\b');
        break;
      case 'f':
        text_char(&t, '\f');
        break;
      case 'n':
        text_char(&t, '\n');
        break;
      case 'r':
        text_char(&t, '\r');
        break;
      case 't':
        text_char(&t, '\t');
        break;
      case 'u': {
        const i64 cp = unicode_escape(raw, n, &at);
        if (cp < 0) return -1;
        put_utf8(&t, cp);
        break;
      }
      default:
        return -1;
    }
  }
  if (t.overflow) return -1;
  return static_cast<i64>(t.len);
}
