// The radix-8 pass of fft842 in a portable and an SSE2 form that give the
// same floats, and their one dispatch point.
#pragma once

#include "analysis/fft.h"

namespace vqf {

constexpr float kHalfSqrt2 = 0.70710678118654752f;  // cos(pi/4)

// rev3(q) for q = 0 .. 7: output slot of y_q within a group.
constexpr int kReverse3[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// One radix-8 decimation-in-frequency pass over n points with groups of
// 8 x span points: for each column j < span and group start g = j + t 8 span,
// the 8-point transform of a[g + r span] (r = 0 .. 7), its outputs q >= 1
// times w^q from twiddle row j x 8N / (8 span) (none for j = 0), output q
// stored at g + rev3(q) span.
using Radix8Pass = void (*)(const FftTables &tables, int n, int span, float *re, float *im);
void Radix8PassPortable(const FftTables &tables, int n, int span, float *re, float *im);
#if defined(__x86_64__)
// Four columns j at a time when span is a multiple of 4, each lane doing the
// portable pass's float operations in its order; narrower spans run the
// portable pass.
void Radix8PassSse2(const FftTables &tables, int n, int span, float *re, float *im);
#endif

// SSE2 on x86-64 (part of its baseline), else the portable pass.
Radix8Pass SelectRadix8Pass();

}  // namespace vqf
