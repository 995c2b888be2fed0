/*
 * Queries CPUID afresh on each call and keeps no state; a processor that lacks leaf 1 reports no
 * SIMD.
 */
#include "vq/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vqf {

bool HasFixedPointSimd() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 26)) != 0;
#else
  return false;
#endif
}

}  // namespace vqf
