// The instruction sets the SIMD kernels may use: what the processor runs,
// read once, and the one choice of kernels for the whole process.
#pragma once

#include <cstring>

namespace vqf {

// What the processor and its operating system run, each set with the ones
// below it that its kernels also use (sse2 is part of the x86-64 baseline;
// false everywhere off x86-64):
//   sse2    CPUID leaf 1 EDX bit 26.
//   avx2    leaf 7 EBX bit 5, and the operating system saves the 256-bit
//           registers (leaf 1 ECX bit 27 OSXSAVE, XCR0 bits 1 and 2).
//   fma     leaf 1 ECX bit 12, with the same support as avx2. A kernel that
//           uses it rounds once per product and sum, so its portable twin
//           calls std::fma in the same order.
//   avx512  AVX-512 Foundation, leaf 7 EBX bit 16, and the operating system
//           saves the 512-bit state too (XCR0 bits 5 to 7).
struct SimdSets {
  bool sse2, avx2, fma, avx512;
};

// The processor's own answer, read once per process (CPUID traps to the
// hypervisor in a virtual machine, so no caller should pay it per block).
// For the tests and benchmarks that run a kernel by name; the library's
// code follows Simd().
const SimdSets &ProcessorSimd();

// The sets the library's kernels use, chosen once per process: the
// processor's, capped by the environment variable VQF_SIMD:
//   portable   no SIMD kernel: the plain C++ twin of each (the same bits;
//              what runs off x86-64)
//   sse2       the 128-bit kernels only
//   avx2       up to AVX2 and FMA, no AVX-512
// Unset or empty: no cap. Any other value (a misspelt one) caps nothing
// either; the tools warn about it (SimdCapNamed), as the library has no
// channel to. Every kernel gives the same bits as its portable twin, so
// the choice changes speed only. Inline: some stages ask per block, and
// the answer is then a load and a test of the guard.
SimdSets ChooseSimd();
inline const SimdSets &Simd() {
  static const SimdSets sets = ChooseSimd();
  return sets;
}

// What a value of VQF_SIMD asks for. Inline, so that the tools, which
// reach the libraries only through their exported functions, read it the
// same way to warn about a value none of the names spell.
enum class SimdCap { kNone, kPortable, kSse2, kAvx2, kUnknown };
inline SimdCap SimdCapNamed(const char *value) {
  if (value == nullptr || *value == '\0') return SimdCap::kNone;
  const struct {
    const char *name;
    SimdCap cap;
  } names[] = {{"portable", SimdCap::kPortable}, {"sse2", SimdCap::kSse2}, {"avx2", SimdCap::kAvx2}};
  for (const auto &n : names)
    if (std::strcmp(value, n.name) == 0) return n.cap;
  return SimdCap::kUnknown;
}

// The kernels in use, for --version: "portable", or the sets from the
// widest down ("avx512 avx2 fma sse2").
const char *SimdKernelNames();

// Where a kernel's instructions come from: a function marked so may use
// that set's intrinsics and runs only where Simd() has the set.
#define VQF_TARGET_AVX __attribute__((target("avx")))
#define VQF_TARGET_AVX2 __attribute__((target("avx2")))
#define VQF_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#define VQF_TARGET_AVX512 __attribute__((target("avx512f")))

}  // namespace vqf
