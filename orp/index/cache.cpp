// Index cache and refresh.
#include "orp/index/cache.h"

#include "frame/exit.h"
#include "frame/filebuf.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/settings/settings.h"
#include "orp/transport/fetch.h"

void ensure_orp_tmpdir() { (void)kern::mkdir(ORP_TMP_DIR); }

i32 save_index_cache(const PkgIndex& idx) {
  ensure_orp_tmpdir();
  static constexpr FileSite CACHE_SITE = {INDEX_CACHE_PATH, INDEX_CACHE_TMP_PATH, ORP_TMP_DIR};
  switch (replace_file(CACHE_SITE, idx.text, idx.len)) {
    case REPLACE_DONE:
      return 0;
    case REPLACE_CANNOT_OPEN:
      return say_fail(ORP, {"cannot open ", INDEX_CACHE_PATH, " for write"});
    case REPLACE_SHORT_WRITE:
      return say_fail(ORP, {"short write on ", INDEX_CACHE_PATH});
    case REPLACE_CANNOT_RENAME:
      return say_fail(ORP, {"cannot replace ", INDEX_CACHE_PATH});
  }
  return -1;
}

i32 load_index_cache(PkgIndex* idx) {
  // A longer cache file is read only up to the buffer's size.
  i64 n = read_file_upto(INDEX_CACHE_PATH, idx->text, INDEX_CAP);
  if (n < 0) return -1;
  idx->len = static_cast<u64>(n);
  return json_parse_index(idx);
}

i32 cmd_refresh(const Url& repo) {
  PkgIndex* idx = &pkg_index;
  i64 n = fetch_to_buf(repo, "index.json", idx->text, INDEX_CAP);
  if (n < 0) {
    say(kern::STDERR, ORP, {"refresh failed"});
    return EXIT_FAIL;
  }
  idx->len = static_cast<u64>(n);
  // The cache file is written only after the new document has parsed.
  if (json_parse_index(idx) != 0) {
    say(kern::STDERR, ORP, {"refresh: index.json parse failed"});
    return EXIT_FAIL;
  }
  if (save_index_cache(*idx) != 0) return EXIT_FAIL;
  say(kern::STDOUT, ORP,
      {"refreshed index from ", settings_repo_url(), " (", piece_dec(idx->count), " packages, ",
       piece_dec(idx->len), " bytes)"});
  return EXIT_OK;
}
