// Built into every program and test of the sanitizer build: what
// LeakSanitizer treats as the roots of its check at exit.
//
// By default it reads every global of the program for pointers into the
// heap. orp's tables are static and sized for a whole distribution:
// hundreds of MiB that a run mostly never touches, and reading them maps
// every page, which costs seconds per run and as much memory as the
// tables. The system's code keeps no heap pointer anywhere, and what the
// program's other globals hold at exit (a test's statics, gtest's
// registry) has been freed by their destructors, which run before the
// check. So the program's own globals are no roots (use_globals=0: a block
// that only one of them still points to counts as leaked, which makes the
// check stricter), while the globals of the shared libraries (the C
// library's stdio buffers, the C++ library's exception pool) stay roots,
// registered here as root regions. The sanitizer runtime's own globals are
// left out, as LeakSanitizer leaves them out of its own scan: they point
// at every block.
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstring>

extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "use_globals=0"; }

namespace {

int register_library_globals(dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name;
  // The program itself has no name here.
  if (name == nullptr || name[0] == 0) return 0;
  if (std::strstr(name, "libasan") != nullptr || std::strstr(name, "liblsan") != nullptr) return 0;
  for (int k = 0; k < info->dlpi_phnum; ++k) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[k];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0 || ph.p_memsz == 0) continue;
    __lsan_register_root_region(reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz);
  }
  return 0;
}

// The shared libraries are loaded before any constructor of the program
// runs; the check at exit runs after every one.
__attribute__((constructor)) void register_roots() { dl_iterate_phdr(register_library_globals, nullptr); }

}  // namespace
