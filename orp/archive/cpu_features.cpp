// CPUID, asked once. The instructions looked for all work on XMM
// registers, whose state every x86-64 system saves, so no OS support bit
// needs checking.
#include "orp/archive/cpu_features.h"

#include <cpuid.h>

// 0 until asked; then the feature bits with KNOWN set, so that a processor
// with none of them is not asked again.
static constexpr u32 CPU_KNOWN = 1u << 31;
constinit static u32 cpu_bits = 0;

u32 cpu_features() {
  if (cpu_bits & CPU_KNOWN) return cpu_bits & ~CPU_KNOWN;
  u32 bits = CPU_KNOWN;
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  // Leaf 1, ECX: bit 1 PCLMULQDQ, bit 9 SSSE3, bit 19 SSE4.1.
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    if (c & (1u << 1)) bits |= CPU_PCLMUL;
    if (c & (1u << 9)) bits |= CPU_SSSE3;
    if (c & (1u << 19)) bits |= CPU_SSE41;
  }
  // Leaf 7, sub-leaf 0, EBX: bit 8 BMI2, bit 29 SHA.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    if (b & (1u << 8)) bits |= CPU_BMI2;
    if (b & (1u << 29)) bits |= CPU_SHA;
  }
  cpu_bits = bits;
  return bits & ~CPU_KNOWN;
}
