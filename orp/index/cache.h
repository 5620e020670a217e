// The index cache and the `refresh` command, and orp's scratch
// directories under /tmp.
//
// `refresh` fetches the repository's index document, checks that it
// parses and keeps its exact bytes in the cache file; every later command
// that needs the package table loads it from there and never from the
// network. A refresh that fails, at whatever step, leaves the previous
// cache as it was.
//
// /tmp is open to every user, and orp, run as root, trusts what it finds
// in /tmp/orp: the cache decides which packages get installed, and the
// staging tree holds the hooks it runs. So /tmp/orp and /tmp/orp/staging
// are used only as directories of the running user that no one else may
// write into (created with mode 0700), and the files in them are opened
// only as lone regular files, never through a symbolic link
// (kern::mkdir_private, kern::open_regular, kern::open_write_regular).
#pragma once

#include "frame/types.h"
#include "orp/index/index.h"
#include "orp/transport/url.h"
#include "orp/settings/capacities.h"

inline constexpr char ORP_TMP_DIR[] = "/tmp/orp";
inline constexpr char ORP_STAGING_DIR[] = "/tmp/orp/staging";
inline constexpr char INDEX_CACHE_PATH[] = "/tmp/orp/index.json";
// The file a new cache is written to before it takes the cache's place.
inline constexpr char INDEX_CACHE_TMP_PATH[] = "/tmp/orp/index.json.new";
// A package archive is downloaded to its name with ".part" after it and
// renamed to the name once its digest has been checked: no file under the
// name was ever anything but a whole, verified archive. An install uses
// the first name; an upgrade, which keeps the archives of a closure until
// its switch, the first with "." and the package's place in the closure,
// and "archive.restore" for the installed version's.
inline constexpr char ARCHIVE_PATH[] = "/tmp/orp/archive";
inline constexpr char ARCHIVE_RESTORE_PATH[] = "/tmp/orp/archive.restore";

// Makes sure /tmp/orp is a directory private to the running user: creates
// it (mode 0700) when missing. 0, or -1 after one line saying what is in
// the way (a link, not a directory, another user's, writable by others) or
// that it cannot be created. Nothing that was found there is changed.
[[nodiscard]] i32 ensure_orp_tmpdir();

// The same for /tmp/orp/staging, after /tmp/orp itself, with that path in
// the messages. Every file and directory below it may then be created and
// written by path: no one else can have put anything in the way.
[[nodiscard]] i32 ensure_orp_staging_dir();

// Makes the index text the cache file's whole content: written to a
// temporary file, flushed, and renamed over the cache, so the cache is
// the old document or the new one at every moment and stays the old one
// on any failure. A link or a FIFO at the cache's name is replaced, never
// followed, and anything but a lone regular file at the temporary file's
// name is refused. 0, or -1 after one line naming the step that failed.
[[nodiscard]] i32 save_index_cache(const PkgIndex& idx);

// Reads the cache file (at most INDEX_CAP bytes) into the index and parses
// it. 0, or -1: silently when there is no readable cache file; otherwise
// after a line, when it does not parse, when /tmp/orp cannot be trusted,
// or when anything but a lone regular file is there (a FIFO never
// blocks).
[[nodiscard]] i32 load_index_cache(PkgIndex* idx);

// The index a command other than refresh works from: load_index_cache,
// then, when it failed, a line telling the user to refresh (after the
// cache's own line, if any). 0 or -1.
[[nodiscard]] i32 load_index_for_command(PkgIndex* idx);

// How a refresh ended.
enum RefreshResult : u32 {
  REFRESH_DONE,          // the index is fetched, parsed and cached
  REFRESH_FETCH_FAILED,  // the repository did not give the document
  REFRESH_BAD_INDEX,     // the document does not parse
  REFRESH_NOT_SAVED,     // the cache could not be written
};

// Fetches the index document of the repository `repo` into *idx, parses
// it and keeps it in the cache file, saying what it did: after a fetch
// that failed or a document that does not parse a line of its own under
// the failing step's, after success the repository and the counts. The
// previous cache stays as it was after every failure.
[[nodiscard]] RefreshResult refresh_index(const Url& repo, PkgIndex* idx);
