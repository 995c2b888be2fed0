// Processor capability of the 16-bit fixed-point codebook search.
#pragma once

namespace vqf {

// True when the SIMD form of the fixed-point search can run: SSE2 (CPUID
// leaf 1, EDX bit 26) on x86. Elsewhere the portable form runs instead,
// which gives the same integers.
bool HasFixedPointSimd();

}  // namespace vqf
