// Which optional x86-64 instructions this processor has, for the archive
// code's fast paths (carry-less multiply for CRC-32, the SHA extensions
// for SHA-256, BMI2 for the decoder's bit buffer). Asked of CPUID once and kept in a file-static word.
#pragma once

#include "frame/types.h"

enum CpuFeature : u32 {
  CPU_SSSE3 = 1u << 0,   // PSHUFB, PALIGNR
  CPU_SSE41 = 1u << 1,   // PBLENDW, PEXTRD
  CPU_PCLMUL = 1u << 2,  // PCLMULQDQ
  CPU_SHA = 1u << 3,     // SHA256RNDS2, SHA256MSG1, SHA256MSG2
  CPU_BMI2 = 1u << 4,    // SHRX, BZHI: shifts by a register without touching the flags
};

// The CpuFeature bits this processor has.
[[nodiscard]] u32 cpu_features();
