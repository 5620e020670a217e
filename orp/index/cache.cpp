// Index cache and refresh.
#include "orp/index/cache.h"

#include "frame/filebuf.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/cli/cli.h"
#include "orp/index/index.h"
#include "orp/transport/fetch.h"
#include "orp/transport/url.h"

void ensure_orp_tmpdir() { (void)kern::mkdir(ORP_TMP_DIR); }

i32 save_index_cache() {
  ensure_orp_tmpdir();
  i32 fd = kern::open_write(INDEX_CACHE_PATH);
  if (fd < 0) {
    write_str(kern::STDERR, "orp: cannot open /tmp/orp/index.json for write\n");
    return -1;
  }
  i64 n = write_full(fd, idx_buf, idx_len);
  kern::close(fd);
  if (n < 0 || static_cast<u64>(n) != idx_len) {
    write_str(kern::STDERR, "orp: short write on /tmp/orp/index.json\n");
    return -1;
  }
  return 0;
}

i32 load_index_cache() {
  // A longer cache file is read only up to the buffer's size.
  i64 n = read_file_upto(INDEX_CACHE_PATH, idx_buf, INDEX_CAP);
  if (n < 0) return -1;
  idx_len = static_cast<u64>(n);
  return json_parse_index();
}

i32 cmd_refresh() {
  i64 n = fetch_to_buf("index.json", idx_buf, INDEX_CAP);
  if (n < 0) {
    write_str(kern::STDERR, "orp: refresh failed\n");
    return EXIT_FAIL;
  }
  idx_len = static_cast<u64>(n);
  // The cache file is written only after the new document has parsed.
  if (json_parse_index() != 0) {
    write_str(kern::STDERR, "orp: refresh: index.json parse failed\n");
    return EXIT_FAIL;
  }
  if (save_index_cache() != 0) return EXIT_FAIL;
  write_str(kern::STDOUT, "orp: refreshed index from ");
  write_str(kern::STDOUT, repo_url_buf);
  write_str(kern::STDOUT, " (");
  write_dec_u64(kern::STDOUT, pkg_count);
  write_str(kern::STDOUT, " packages, ");
  write_dec_u64(kern::STDOUT, idx_len);
  write_str(kern::STDOUT, " bytes)\n");
  return EXIT_OK;
}
