// The steps of the record reader that do not depend on a row's shape.
#include "orp/index/records.h"

#include "frame/text.h"
#include "orp/settings/settings.h"

// A null message is how a caller keeps a fault silent: the failure is still returned, but nothing
// is printed.
i32 record_fail(const char* message) {
  if (message == nullptr) return -1;
  return say_fail(ORP, {message});
}

// With too_many_over at 500 the message ends in " (>500)"; at 0 it is printed bare.
i32 record_fail_full(const RecordDocMessages& msgs) {
  if (msgs.too_many == nullptr) return -1;
  if (msgs.too_many_over == 0) return say_fail(ORP, {msgs.too_many});
  return say_fail(ORP, {msgs.too_many, " (>", piece_dec(msgs.too_many_over), ")"});
}

// On RECORD_DOC_PACKAGES the cursor stands before the member's value. The caller must consume that
// value and then pass first as false, since the next step expects ',' or '}'.
RecordDocStep record_doc_next(JsonCursor* c, bool first, const RecordDocMessages& msgs) {
  Span key{};
  for (;; first = false) {
    const char* fault = nullptr;
    switch (json_next_member(c, first, &key)) {
      case JSON_ITEM:
        if (json_key_is(*c, key, "packages")) return RECORD_DOC_PACKAGES;
        if (json_skip_value(c) != 0) return RECORD_DOC_FAILED;
        continue;
      case JSON_CLOSED:
        return RECORD_DOC_END;
      case JSON_NOT_OPEN:
        fault = msgs.top_not_object;
        break;
      case JSON_BAD_KEY:
        fault = msgs.bad_key;
        break;
      case JSON_NO_COLON:
        fault = msgs.no_colon;
        break;
      // The fault stays null, so a text cut off here fails without a message.
      case JSON_CUT:
        break;
      case JSON_BAD_SEP:
        fault = msgs.top_bad_sep;
        break;
    }
    (void)record_fail(fault);
    return RECORD_DOC_FAILED;
  }
}

JsonStep record_array_next(JsonCursor* c, bool first, const RecordDocMessages& msgs) {
  const JsonStep step = json_next_element(c, first);
  if (step == JSON_NOT_OPEN) (void)record_fail(msgs.packages_not_array);
  if (step == JSON_BAD_SEP) (void)record_fail(msgs.packages_bad_sep);
  return step;
}

// After a failure, strings already appended still count in the table's fill, and *run is
// unwritten.
i32 record_read_list(JsonCursor* c, EntryTable* table, EntryRun* run) {
  const JsonList r = json_parse_strarr(c, table->entries, table->fill, table->cap, run);
  if (r == JSON_LIST_FULL) return record_fail(table->full);
  return r == JSON_LIST_OK ? 0 : -1;
}

i32 record_read_flag(JsonCursor* c, i32* flag) {
  // The test below looks at one byte, so it must be the value's first: true gives 1, while false,
  // null, 1 and "true" in quotes give 0.
  json_skip_ws(c);
  *flag = c->pos < c->end && c->text[c->pos] == 't' ? 1 : 0;
  return json_skip_value(c);
}
