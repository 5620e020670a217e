// Index cache and refresh.
#include "orp/index/cache.h"

#include "frame/filebuf.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/settings/settings.h"
#include "orp/transport/fetch.h"

// Makes or checks one private directory; 0, or -1 after its message.
[[nodiscard]] static i32 ensure_private_dir(const char* path) {
  static constexpr char REFUSE[] = "; refusing to use it";
  switch (kern::mkdir_private(path)) {
    case kern::PRIVATE_DIR_READY:
      return 0;
    case kern::PRIVATE_DIR_LINK:
      return say_fail(ORP, {path, " is a symbolic link", REFUSE});
    case kern::PRIVATE_DIR_NOT_DIR:
      return say_fail(ORP, {path, " is not a directory", REFUSE});
    case kern::PRIVATE_DIR_FOREIGN:
      return say_fail(ORP, {path, " belongs to another user", REFUSE});
    case kern::PRIVATE_DIR_SHARED:
      // Someone else may already have put files in it, or hold them open
      // to change them later: making it private now would not undo that.
      return say_fail(ORP, {path, " is writable by other users", REFUSE});
    case kern::PRIVATE_DIR_FAILED:
      return say_fail(ORP, {"cannot create ", path});
  }
  return -1;
}

i32 ensure_orp_tmpdir() { return ensure_private_dir(ORP_TMP_DIR); }

i32 ensure_orp_staging_dir() {
  if (ensure_orp_tmpdir() != 0) return -1;
  return ensure_private_dir(ORP_STAGING_DIR);
}

i32 save_index_cache(const PkgIndex& idx) {
  if (ensure_orp_tmpdir() != 0) return -1;
  static constexpr FileSite CACHE_SITE = {INDEX_CACHE_PATH, INDEX_CACHE_TMP_PATH, ORP_TMP_DIR,
                                          FILE_REGULAR_ONLY};
  switch (replace_file(CACHE_SITE, idx.text, idx.len)) {
    case REPLACE_DONE:
      return 0;
    case REPLACE_NOT_REGULAR:
      return say_fail(ORP, {INDEX_CACHE_TMP_PATH, " is a link or not a regular file; refusing to write it"});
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
  // A cache in a directory someone else controls could name any package
  // and any digest: it is not read at all.
  if (ensure_orp_tmpdir() != 0) return -1;
  // A longer cache file is read only up to the buffer's size.
  i64 n = read_file_upto(INDEX_CACHE_PATH, FILE_REGULAR_ONLY, idx->text, INDEX_CAP);
  if (n == READ_NOT_REGULAR) {
    return say_fail(ORP, {INDEX_CACHE_PATH, " is a link or not a regular file; refusing to read it"});
  }
  if (n < 0) return -1;
  idx->len = static_cast<u64>(n);
  return json_parse_index(idx);
}

i32 load_index_for_command(PkgIndex* idx) {
  if (load_index_cache(idx) == 0) return 0;
  return say_fail(ORP, {"no cached index; run `orp refresh` first"});
}

RefreshResult refresh_index(const Url& repo, PkgIndex* idx) {
  i64 n = fetch_to_buf(repo, "index.json", idx->text, INDEX_CAP);
  if (n < 0) {
    say(kern::STDERR, ORP, {"refresh failed"});
    return REFRESH_FETCH_FAILED;
  }
  idx->len = static_cast<u64>(n);
  // The cache file is written only after the new document has parsed.
  if (json_parse_index(idx) != 0) {
    say(kern::STDERR, ORP, {"refresh: index.json parse failed"});
    return REFRESH_BAD_INDEX;
  }
  if (save_index_cache(*idx) != 0) return REFRESH_NOT_SAVED;
  say(kern::STDOUT, ORP,
      {"refreshed index from ", settings_repo_url(), " (", piece_dec(idx->count), " packages, ",
       piece_dec(idx->len), " bytes)"});
  return REFRESH_DONE;
}
