// Processor capabilities of the SIMD forms (the 16-bit fixed-point
// codebook search and the AVX2 forms of the encoder's sums).
#pragma once

namespace vqf {

// True when the SIMD form of the fixed-point search can run: SSE2 (CPUID
// leaf 1, EDX bit 26) on x86. Elsewhere the portable form runs instead,
// which gives the same integers.
bool HasFixedPointSimd();

// True when AVX2 instructions can run: CPUID leaf 7 EBX bit 5, and the
// operating system saves the 256-bit registers (leaf 1 ECX bit 27 OSXSAVE,
// XCR0 bits 1 and 2). Only the speed of the searches and sums that have an
// AVX2 form depends on it, never their results.
bool HasAvx2();

// True when fused multiply-add on 256-bit registers can run: CPUID leaf 1
// ECX bit 12, with the same operating-system support as HasAvx2(). Unlike
// AVX2 alone, a form that uses it rounds once per product and sum, so it
// has a portable twin that calls std::fma in the same order.
bool HasFma();

// True when AVX-512 Foundation instructions can run: CPUID leaf 7 EBX bit
// 16, and the operating system saves the 512-bit state as well (OSXSAVE,
// XCR0 bits 1 and 2, and 5 to 7: the mask registers and both halves of the
// 32 vector registers).
bool HasAvx512();

}  // namespace vqf
