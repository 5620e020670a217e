// Fuzz target of the tar walk and the PKGINFO reader: the input is taken
// as decompressed archive data of the package p-1.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orp/archive/tar.h"

static void check_terminated(const char* s, u64 cap) {
  if (std::memchr(s, 0, cap) == nullptr) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > TAR_CAP) return 0;
  // An exactly sized block, so that the sanitizers see any read beyond it.
  std::vector<char> tar(data, data + size);
  static constexpr PkgPrefix prefix = {"p-1/", 4};

  static PkgInfo info;
  i32 r = read_pkginfo_from_tar(tar.data(), size, prefix, &info);
  if (r != 0 && r != -1) __builtin_trap();
  check_terminated(info.name, PI_NAME_CAP);
  check_terminated(info.version, PI_VERSION_CAP);
  check_terminated(info.arch, PI_ARCH_CAP);
  check_terminated(info.target, PI_TARGET_CAP);

  // The walk moves forward by whole records, keeps names within their
  // field, and ends.
  TarEntry e = {};
  for (;;) {
    u64 at = e.next;
    TarWalk w = tar_walk_next(tar.data(), size, &e);
    if (w != TAR_WALK_ENTRY) break;
    if (e.offset != at || e.next <= at || e.next % TAR_RECORD != 0) __builtin_trap();
    if (e.name_len > TAR_NAME_LEN || e.name[e.name_len] != 0) __builtin_trap();
    if (tar_body_fits(size, e) && e.offset + TAR_RECORD + e.size > size) __builtin_trap();
    (void)entry_name_is_unsafe(e.name);
    (void)tar_entry_in_package(e, prefix);
  }
  return 0;
}
