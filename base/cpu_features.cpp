#include "base/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vqf {

namespace {

bool ReadFixedPointSimd() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 26)) != 0;
#else
  return false;
#endif
}

#if defined(__x86_64__)
constexpr unsigned kYmmState = 0x06u;  // XCR0 bits 1 and 2: SSE and AVX state
constexpr unsigned kZmmState = 0xe0u;  // bits 5 to 7: opmask, ZMM0-15 upper halves, ZMM16-31

// Leaf 1 ECX bit 27 (OSXSAVE) and all the XCR0 bits of state: the operating
// system saves those registers.
bool SavesRegisterState(unsigned leaf1_ecx, unsigned state) {
  if ((leaf1_ecx & (1u << 27)) == 0) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  return (xcr0_low & state) == state;
}

bool SavesYmmRegisters(unsigned leaf1_ecx) { return SavesRegisterState(leaf1_ecx, kYmmState); }
#endif

bool ReadAvx2() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || !SavesYmmRegisters(ecx)) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 5)) != 0;
#else
  return false;
#endif
}

bool ReadFma() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || !SavesYmmRegisters(ecx)) return false;
  return (ecx & (1u << 12)) != 0;
#else
  return false;
#endif
}

bool ReadAvx512() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || !SavesRegisterState(ecx, kYmmState | kZmmState)) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 16)) != 0;
#else
  return false;
#endif
}

// Each session start asks several times; CPUID traps to the hypervisor in
// a virtual machine (some microseconds a call), so the answers are read once
// per process.
struct CpuFeatures {
  bool fixed_point_simd, avx2, fma, avx512;
};

const CpuFeatures &Features() {
  static const CpuFeatures features = {ReadFixedPointSimd(), ReadAvx2(), ReadFma(), ReadAvx512()};
  return features;
}

}  // namespace

bool HasFixedPointSimd() { return Features().fixed_point_simd; }
bool HasAvx2() { return Features().avx2; }
bool HasFma() { return Features().fma; }
bool HasAvx512() { return Features().avx512; }

}  // namespace vqf
