// Deliberately breaks both rules of the symbol check (a heap allocation and
// a direct host call), so that a test can prove the check still catches
// them. Never linked into anything.
#include <unistd.h>

int* symbol_check_canary() {
  (void)::write(1, "x", 1);
  return new int[3];
}
