// Every capacity of orp: the size of each table and buffer the program
// works in, with the reason for the number. They are build settings of the
// design, sized for a whole distribution; running out of one is an
// ordinary, reported error whose line gives the number.
//
// All storage is static and untouched until used: a table costs the memory
// of the rows a run fills, not of its capacity. So the numbers can be
// generous; what they bound is the address space and the size of the
// largest input orp accepts. A hash index is sized for the count it holds
// (a power of two at least twice that count) and only that part of it is
// ever cleared; its capacity below is the size it takes for a full table.
//
// This header sits at the bottom of orp so that every unit can include it.
// docs/packages.md and the README list the same numbers for users.
#pragma once

#include "frame/hash.h"
#include "frame/types.h"

inline constexpr u64 KIB = 1024;
inline constexpr u64 MIB = 1024 * KIB;

// ---- the repository index ----

// index.json, fetched and cached whole: a real distribution's index is
// 20-50 MB for 50,000-100,000 packages.
inline constexpr u64 INDEX_CAP = 64 * MIB;
// Package objects of one index: 100,000 names with a few versions each.
inline constexpr u64 PKG_MAX = 262144;
// Entries of each of the three list tables (depends, conflicts, provides),
// shared by all packages of an index: 8 per package of a full index, where
// most packages of a distribution have fewer than 10 dependencies.
inline constexpr u64 DEP_ENTRIES_MAX = 2097152;
// The name index of the package table: every row of a full table.
inline constexpr u64 PKG_NAME_SLOTS_MAX = hash_slots_for(PKG_MAX);

// ---- the installed database ----

// installed.json: a desktop system of 3,000 packages and 300,000 files
// writes about 20 MB. The full tables below fit with paths of 50 bytes on
// average: 2,097,152 of them take 113 MB with their quotes and
// separators, 65,536 records' other members 10 MB.
inline constexpr u64 INSTALLED_CAP = 128 * MIB;
// Records of installed.json: a desktop system has 1,000-3,000 packages.
inline constexpr u64 INST_MAX = 65536;
// Recorded file paths, summed over all records: a desktop system has
// 100,000-300,000 files.
inline constexpr u64 INST_FILES_MAX = 2097152;
// The name index of the installed table.
inline constexpr u64 INST_NAME_SLOTS_MAX = hash_slots_for(INST_MAX);
// The index of the recorded paths a file-conflict check looks files up in.
inline constexpr u64 INST_PATH_SLOTS_MAX = hash_slots_for(INST_FILES_MAX);

// ---- both JSON documents ----

// The deepest nesting a skipped JSON value may have: every level opens
// with a byte of its own, so no text of the larger document can nest
// deeper. One bit per level.
inline constexpr u64 JSON_DEPTH_MAX = INDEX_CAP > INSTALLED_CAP ? INDEX_CAP : INSTALLED_CAP;

// ---- one solve ----

// Packages one solve may choose: one application with its libraries
// pulls in 100-500, a whole desktop some thousands.
inline constexpr u64 RES_MAX = 65536;
// Requests one solve may make in all, the spec's included (entries are
// never reused, whether a request chooses a package or not): 16 per
// chosen package of a full solve.
inline constexpr u64 QUEUE_MAX = 1048576;
// Dependency edges between chosen packages: every request but the spec's
// adds at most one, so the list never fills.
inline constexpr u64 ADJ_MAX = QUEUE_MAX - 1;
// The chosen packages by name, and the conflicts entries of the chosen
// packages by the name they give (at most every entry of the index).
inline constexpr u64 RES_NAME_SLOTS_MAX = hash_slots_for(RES_MAX);
inline constexpr u64 RES_CONFLICT_SLOTS_MAX = hash_slots_for(DEP_ENTRIES_MAX);
// A request's name and version: what a dependency entry or a spec gives,
// cut to 127 and 63 bytes and a NUL; a longer name is compared by its
// first 127 bytes.
inline constexpr u64 REQ_NAME_CAP = 128;
inline constexpr u64 REQ_VER_CAP = 64;
// A package spec as typed: the same.
inline constexpr u64 SPEC_NAME_CAP = REQ_NAME_CAP;
inline constexpr u64 SPEC_VERSION_CAP = REQ_VER_CAP;

// ---- commands ----

// The repository URL text, NUL-terminated; a longer one is cut.
inline constexpr u64 REPO_URL_CAP = 1024;
// Listings are staged in a buffer of this size and written a buffer at a
// time, so a listing of any length costs this much.
inline constexpr u64 LISTING_BUF_CAP = 4096;
// The part of a package name `search` looks for its pattern in, with a
// NUL: names are at most 127 bytes where orp acts on them.
inline constexpr u64 SEARCH_NAME_CAP = 128;
// The local copies an install takes of a package-table entry's values,
// NUL-terminated: name, version, download path, digest text, target.
// A package whose `<name>-<version>/` does not fit 127 bytes is refused.
inline constexpr u64 INSTALL_NAME_CAP = 128;
inline constexpr u64 INSTALL_VERSION_CAP = 64;
inline constexpr u64 INSTALL_URL_CAP = 512;
inline constexpr u64 INSTALL_SHA_CAP = 80;
inline constexpr u64 INSTALL_TARGET_CAP = 128;
// A record's target as remove's hooks see it (ORP_TARGET), NUL-terminated.
inline constexpr u64 REMOVE_TARGET_CAP = 128;

// ---- archives, tar data, paths and transfers ----
//
// An archive is never held whole: it is downloaded to a file and read
// back through the decoder a window at a time, so neither its size nor
// that of its tar data has a limit here, and the files of one package are
// bounded by what the database can record.

// The target prefix, the --target-prefix= override and every path built
// below them (extraction, staging, tar entry names), NUL-terminated.
inline constexpr u64 TARGET_PREFIX_OVERRIDE_CAP = 4096;
// The longest override path kept before the "/" that ends it.
inline constexpr u64 TARGET_PREFIX_OVERRIDE_KEEP = 4094;
// A prefix and the path below it are at most 4095 bytes, the host's
// PATH_MAX; the prefix can take all of them.
inline constexpr u64 TARGET_PREFIX_CAP = 4096;
// Longest prefix kept; the rest of a longer one is cut.
inline constexpr u64 TARGET_PREFIX_KEEP = TARGET_PREFIX_CAP - 1;
// The longest leading part of a path that dirname_mkdir_p_memo creates.
inline constexpr u64 MKDIR_BUF_CAP = 4096;
// The longest entry name, and the longest path the programs build from
// one: 4095 bytes and a NUL, the host's PATH_MAX.
inline constexpr u64 TAR_PATH_CAP = 4096;
inline constexpr u64 EXTRACT_PATH_CAP = TAR_PATH_CAP;

// The files of one package, as its first walk lists them: at most as
// many as the installed database records in all, their paths back to
// back in a store of the database's size. A package the database could
// not record is refused before anything of it is placed.
inline constexpr u64 NEW_FILES_MAX = INST_FILES_MAX;
inline constexpr u64 NEW_FILES_TEXT_CAP = INSTALLED_CAP;

// The package's top directory "<name>-<version>/" and its PKGINFO
// values, NUL-terminated: names and versions orp acts on are short, and
// the index and the solver keep them to the same sizes.
inline constexpr u64 PKG_PREFIX_CAP = 128;
inline constexpr u64 PI_NAME_CAP = 64;
inline constexpr u64 PI_VERSION_CAP = 64;
inline constexpr u64 PI_ARCH_CAP = 32;
inline constexpr u64 PI_TARGET_CAP = 128;
// A PKGINFO line is read up to this many bytes; the rest of a longer one
// could only lengthen a value beyond its buffer.
inline constexpr u64 PI_LINE_CAP = 1024;

// The files of the pipeline: the downloaded archive's names under
// /tmp/orp (orp/index/cache.h), with ".part" after them; the staging
// root; a hook's paths, its text and its environment.
inline constexpr u64 ARCHIVE_PATH_CAP = 64;
// A staging root, NUL-terminated.
inline constexpr u64 STAGING_ROOT_CAP = 256;
// The longest hook text run.
inline constexpr u64 HOOK_BODY_CAP = 16384;
// Paths of a hook and its wrapper, NUL-terminated.
inline constexpr u64 HOOK_PATH_CAP = 512;
// The four environment strings, each NUL-terminated.
inline constexpr u64 HOOK_ENV_CAP = 2048;
inline constexpr u64 HOOK_ENV_VARS = 4;

// Transfers and the decoder's windows: their sizes set how much is
// copied per call, not what an archive may hold. An archive is
// downloaded this many bytes at a time.
inline constexpr u64 DOWNLOAD_CHUNK = 262144;
// The compressed bytes read from the file at a time, and the decoded bytes
// made available at a time.
inline constexpr u64 ARCHIVE_IN_CAP = 65536;
inline constexpr u64 ARCHIVE_OUT_CAP = 262144;
// The tar data of a package kept in memory by its first walk, so that
// staging and extraction read it from there rather than decode the
// archive twice more: most packages' tar data is far smaller. A package
// with more is decoded again for each walk; the memory touched is at most
// this much, whatever the archive's size.
inline constexpr u64 TAR_KEEP_CAP = 8 * MIB;

// The repository URL's parts, a request and a response's head.
inline constexpr u64 URL_HOST_CAP = 256;
inline constexpr u64 URL_PATH_CAP = 1024;
// Joined paths: a repository path of at most 1023 bytes, "/", and a
// relative path of at most 511 bytes fit with room to spare.
inline constexpr u64 FETCH_PATH_CAP = 1536;
// The longest request; a longer one is refused rather than cut.
inline constexpr u64 REQ_CAP = 1024;
// The longest head (status line and header block) of a response whose
// body is read as a stream: far beyond what servers send, and what a
// whole response of a few MiB could always hold.
inline constexpr u64 HTTP_HEAD_CAP = 2097152;

// ---- what the code relies on ----

// Spans and runs count in 32 bits: every buffer a span points into, and
// every entry table a run points into, stays within that.
static_assert(INDEX_CAP <= SPAN_MAX && INSTALLED_CAP <= SPAN_MAX, "spans address both documents whole");
static_assert(DEP_ENTRIES_MAX <= SPAN_MAX && INST_FILES_MAX <= SPAN_MAX, "runs address the entry tables whole");
// Rows, chosen positions and entries are kept as 32-bit numbers in the hash
// indexes and the solve's queue, with all bits set meaning none.
static_assert(PKG_MAX < HASH_NONE && INST_MAX < HASH_NONE && INST_FILES_MAX < HASH_NONE &&
                  RES_MAX < HASH_NONE && DEP_ENTRIES_MAX < HASH_NONE,
              "a row or an entry number never reads as none");
// A solve never chooses more packages than the index has rows.
static_assert(RES_MAX <= PKG_MAX);
static_assert(ADJ_MAX >= QUEUE_MAX - 1, "every request but the spec's may add an edge");
// A request's name and version lengths are kept in a byte each.
static_assert(REQ_NAME_CAP - 1 <= 0xFF && REQ_VER_CAP - 1 <= 0xFF);
// The JSON cursor tracks any nesting either document can hold.
static_assert(INDEX_CAP <= JSON_DEPTH_MAX && INSTALLED_CAP <= JSON_DEPTH_MAX && JSON_DEPTH_MAX <= SPAN_MAX);
