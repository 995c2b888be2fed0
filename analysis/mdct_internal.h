// The two stages of the MDCT around its FFT, in a portable and an AVX2
// form that give the same floats.
#pragma once

#include "analysis/mdct.h"

namespace vqf {

// Folds the 2L samples of block b to L/2 complex values and pre-rotates
// them by T5, T6 into s.
void FoldAndRotatePortable(const MdctTables &t, const float *b, MdctScratch &s);
// Combines the transform's bins j and L/2 - 1 - j (found where
// fft842BitReversed leaves them) and rotates them into x[j] and
// x[L - 1 - j].
void RotateOutPortable(const MdctTables &t, const MdctScratch &s, float *x);
#if defined(__x86_64__)
// Eight i or j at a time (the portable form for L below 64), each lane
// doing the portable form's float operations in its order; only where
// Simd().avx2 holds.
void FoldAndRotateAvx2(const MdctTables &t, const float *b, MdctScratch &s);
void RotateOutAvx2(const MdctTables &t, const MdctScratch &s, float *x);
#endif

}  // namespace vqf
