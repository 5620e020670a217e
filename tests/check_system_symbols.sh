#!/bin/sh
# Fails when the system's code (every object outside the host kernel layer)
# refers to the heap or reaches the host's C library directly. Its argument
# is the list of archives and objects that CMake generated.
#
# Heap: malloc and friends, operator new/delete, and exception objects.
# Host: the POSIX services that only frame/kernel_host*.cpp may call, and
# stdio. Compiler-emitted helpers (memcpy, memset, stack protector) are fine.
set -eu
list=$1
heap='^(malloc|calloc|realloc|reallocarray|free|aligned_alloc|posix_memalign|memalign|valloc|pvalloc|strdup|strndup|_Znw.*|_Zna.*|_Zdl.*|_Zda.*|__cxa_allocate_exception|__cxa_throw)$'
host='^(open|open64|openat|creat|read|write|pread|pwrite|close|lseek|lseek64|mkdir|unlink|fork|vfork|execve|execv|execvp|posix_spawn|posix_spawnp|waitpid|wait|socket|connect|getaddrinfo|_exit|exit|abort|printf|fprintf|sprintf|snprintf|puts|fputs|fopen|fwrite|fread|.*basic_string.*)$'
status=0
checked=0
while IFS= read -r file; do
  [ -n "$file" ] || continue
  [ -f "$file" ] || { echo "missing: $file"; status=1; continue; }
  checked=$((checked + 1))
  syms=$(nm -u "$file" 2>/dev/null | awk '{print $NF}' | sort -u)
  bad=$(printf '%s\n' "$syms" | grep -E "$heap|$host" || true)
  if [ -n "$bad" ]; then
    echo "$file refers to:"
    printf '  %s\n' $bad
    status=1
  fi
done < "$list"
[ "$checked" -gt 0 ] || { echo "no system objects listed in $list"; exit 1; }
[ $status -eq 0 ] && echo "checked $checked archives/objects: no heap, no direct host calls"
exit $status
