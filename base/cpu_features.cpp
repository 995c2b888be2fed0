#include "base/cpu_features.h"

#include <cstdlib>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vqf {

namespace {

bool ReadSse2() {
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

SimdSets ReadProcessor() { return {ReadSse2(), ReadAvx2(), ReadFma(), ReadAvx512()}; }

// The cap VQF_SIMD names, as the sets it leaves on.
SimdSets Capped(SimdSets sets, const char *cap) {
  switch (SimdCapNamed(cap)) {
    case SimdCap::kPortable: return {false, false, false, false};
    case SimdCap::kSse2: return {sets.sse2, false, false, false};
    case SimdCap::kAvx2: return {sets.sse2, sets.avx2, sets.fma, false};
    case SimdCap::kNone:
    case SimdCap::kUnknown: return sets;
  }
  return sets;
}

std::string NamesOf(const SimdSets &sets) {
  std::string names;
  const std::pair<bool, const char *> in_order[] = {
      {sets.avx512, "avx512"}, {sets.avx2, "avx2"}, {sets.fma, "fma"}, {sets.sse2, "sse2"}};
  for (const auto &set : in_order) {
    if (!set.first) continue;
    if (!names.empty()) names += ' ';
    names += set.second;
  }
  return names.empty() ? "portable" : names;
}

}  // namespace

const SimdSets &ProcessorSimd() {
  static const SimdSets sets = ReadProcessor();
  return sets;
}

// The kernels are built for x86-64 only: elsewhere (32-bit x86 with SSE2
// included) every one is the portable twin, whatever the processor runs.
SimdSets ChooseSimd() {
#if defined(__x86_64__)
  return Capped(ProcessorSimd(), std::getenv("VQF_SIMD"));
#else
  return {false, false, false, false};
#endif
}

const char *SimdKernelNames() {
  static const std::string names = NamesOf(Simd());
  return names.c_str();
}

}  // namespace vqf
