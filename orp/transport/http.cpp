// HTTP client. Not part of this build yet: every request fails.
#include "orp/transport/http.h"

#include "frame/kernel.h"
#include "frame/text.h"

i64 http_get(char*, u64, u64*) {
  write_str(kern::STDERR, "orp: http and https repositories are not available in this build\n");
  return -1;
}
