// The JSON scanner of the index and installed-database readers.
#include "orp/index/jscan.h"

#include "frame/kernel.h"
#include "frame/text.h"

// One bit per open array or object of the value being skipped: 1 for an
// object, 0 for an array. Bit k describes nesting level k (0 outermost).
static constinit u8 jscan_level_bits[JSCAN_DEPTH_MAX / 8] = {};

static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

void jscan_skip_ws(const char* buf, u64* pos, u64 end) {
  while (*pos < end && is_ws(buf[*pos])) ++*pos;
}

i32 jscan_expect(const char* buf, u64* pos, u64 end, char c) {
  jscan_skip_ws(buf, pos, end);
  if (*pos >= end || buf[*pos] != c) return -1;
  ++*pos;
  return 0;
}

i32 jscan_string(const char* buf, u64* pos, u64 end, u64* off, u64* len) {
  jscan_skip_ws(buf, pos, end);
  if (*pos >= end || buf[*pos] != '"') return -1;
  u64 start = ++*pos;
  for (;;) {
    // The cursor may have stepped past the end over a cut-off "\u" escape.
    if (*pos >= end) return -1;
    char c = buf[*pos];
    if (c == '"') break;
    if (c == '\\') {
      if (++*pos >= end) return -1;
      // "\u" covers four more bytes, which are not examined.
      *pos += buf[*pos] == 'u' ? 5 : 1;
      continue;
    }
    ++*pos;
  }
  *off = start;
  *len = *pos - start;
  ++*pos;
  return 0;
}

i32 jscan_int(const char* buf, u64* pos, u64 end, u64* value) {
  jscan_skip_ws(buf, pos, end);
  if (*pos >= end) return -1;
  // The sign is accepted and dropped: the value is that of the digits.
  if (buf[*pos] == '-') ++*pos;
  if (*pos >= end || !is_digit(buf[*pos])) return -1;
  u64 v = 0;
  while (*pos < end && is_digit(buf[*pos])) {
    v = v * 10 + static_cast<u64>(buf[*pos] - '0');
    ++*pos;
  }
  *value = v;
  return 0;
}

i32 jscan_open(const char* buf, u64* pos, u64 end, char open, char close) {
  if (jscan_expect(buf, pos, end, open) != 0) return -1;
  jscan_skip_ws(buf, pos, end);
  if (*pos < end && buf[*pos] == close) {
    ++*pos;
    return 1;
  }
  return 0;
}

JscanSep jscan_separator(const char* buf, u64* pos, u64 end, char close) {
  jscan_skip_ws(buf, pos, end);
  if (*pos >= end) return JSCAN_END;
  if (buf[*pos] == ',') {
    ++*pos;
    return JSCAN_NEXT;
  }
  if (buf[*pos] != close) return JSCAN_OTHER;
  ++*pos;
  return JSCAN_CLOSED;
}

static bool level_is_object(u64 level) { return (jscan_level_bits[level / 8] >> (level % 8)) & 1; }

static void set_level(u64 level, bool object) {
  u8 bit = static_cast<u8>(1u << (level % 8));
  if (object) {
    jscan_level_bits[level / 8] = static_cast<u8>(jscan_level_bits[level / 8] | bit);
  } else {
    jscan_level_bits[level / 8] = static_cast<u8>(jscan_level_bits[level / 8] & ~bit);
  }
}

// States of the skipping loop: what the scanner waits for next.
enum SkipState : u32 {
  SKIP_VALUE,   // a value, at any level
  SKIP_MEMBER,  // an object member: a string key, ':' and a value
  SKIP_AFTER,   // a value has ended: ',' or the closing bracket of its level
};

i32 jscan_skip_value(const char* buf, u64* pos, u64 end) {
  u64 depth = 0;
  SkipState state = SKIP_VALUE;
  for (;;) {
    switch (state) {
      case SKIP_VALUE: {
        jscan_skip_ws(buf, pos, end);
        if (*pos >= end) return -1;
        char c = buf[*pos];
        state = SKIP_AFTER;
        if (c == '"') {
          u64 off = 0;
          u64 len = 0;
          if (jscan_string(buf, pos, end, &off, &len) != 0) return -1;
        } else if (c == '-' || is_digit(c)) {
          u64 v = 0;
          if (jscan_int(buf, pos, end, &v) != 0) return -1;
        } else if (c == 't' || c == 'f' || c == 'n') {
          while (*pos < end && buf[*pos] >= 'a' && buf[*pos] <= 'z') ++*pos;
        } else if (c == '[' || c == '{') {
          bool object = c == '{';
          // An empty array or object is a complete value.
          if (jscan_open(buf, pos, end, c, object ? '}' : ']') == 1) break;
          // Each level consumed its opening byte, so the depth never
          // exceeds the text length; the test guards the table anyway.
          if (depth >= JSCAN_DEPTH_MAX) return -1;
          set_level(depth++, object);
          state = object ? SKIP_MEMBER : SKIP_VALUE;
        } else {
          return -1;
        }
        break;
      }
      case SKIP_MEMBER: {
        u64 off = 0;
        u64 len = 0;
        if (jscan_string(buf, pos, end, &off, &len) != 0) return -1;
        if (jscan_expect(buf, pos, end, ':') != 0) return -1;
        state = SKIP_VALUE;
        break;
      }
      case SKIP_AFTER: {
        if (depth == 0) return 0;
        bool object = level_is_object(depth - 1);
        switch (jscan_separator(buf, pos, end, object ? '}' : ']')) {
          case JSCAN_NEXT:
            state = object ? SKIP_MEMBER : SKIP_VALUE;
            break;
          case JSCAN_CLOSED:
            --depth;
            break;
          case JSCAN_END:
          case JSCAN_OTHER:
            return -1;
        }
        break;
      }
    }
  }
}

i32 jscan_strarr(const char* buf, u64* pos, u64 end, u64* offs, u64* lens, u64* fill, u64 cap,
                 const char* overflow_msg, u64* start, u64* count) {
  i32 opened = jscan_open(buf, pos, end, '[', ']');
  if (opened < 0) return -1;
  u64 first = *fill;
  u64 n = 0;
  while (opened == 0) {
    // Tested before each string, so the table fills up exactly.
    if (*fill >= cap) {
      write_str(kern::STDERR, overflow_msg);
      return -1;
    }
    if (jscan_string(buf, pos, end, &offs[*fill], &lens[*fill]) != 0) return -1;
    ++*fill;
    ++n;
    JscanSep sep = jscan_separator(buf, pos, end, ']');
    if (sep == JSCAN_CLOSED) break;
    if (sep != JSCAN_NEXT) return -1;
  }
  *start = first;
  *count = n;
  return 0;
}

i32 jscan_key_is(const char* buf, u64 off, u64 len, const char* key) {
  return len == strlen_u8(key) && streq_n(buf + off, key, len);
}
