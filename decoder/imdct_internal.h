// The inverse transform in a portable and an SSE2 form that give the same
// floats; Imdct runs the SSE2 form on x86-64 (part of its baseline).
#pragma once

#include "decoder/imdct.h"

namespace vqf {

void ImdctPortable(Status &status, const FftTables &fft, const ImdctTables &tables, MdctScratch &scratch,
                   const float *coefficients, float *block);
#if defined(__x86_64__)
// Four rotations and four unfolded bins at a time.
void ImdctSse2(Status &status, const FftTables &fft, const ImdctTables &tables, MdctScratch &scratch,
               const float *coefficients, float *block);
#endif

}  // namespace vqf
