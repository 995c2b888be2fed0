// The inverse transform in a portable and an SSE2 form that give the same
// floats; Imdct runs the SSE2 form where Simd() has SSE2.
#pragma once

#include <cstdint>

#include "decoder/imdct.h"

namespace vqf {

// Columns j .. `end` - 1 of the transposed post-rotation and their mirrors
// L/2 - 1 - j, one at a time, into s.re and s.im.
void RotateInFrom(const MdctTables &t, const float *x, int j, int end, MdctScratch &s);

// Transpose of the fold. The fold read every one of the 2L samples once;
// with e = L/8 the 2L samples fall into three runs, each filled four at a
// time from a rising bin f + k and a falling bin r - k:
//   b[base + 4k .. base + 4k + 3] = (s H_{f+k}, -s LO_{r-k}, s LO_{f+k}, -s H_{r-k}),
// s = +1 for the runs at 0 (f = e, r = 3e - 1, 2e steps) and 8e (f = 3e,
// r = e - 1, e steps), s = -1 for the run at 12e (f = 0, r = 4e - 1, e steps).
struct FoldRun {
  int base, rising, falling, steps;
  bool negated;
};
inline void FoldRuns(int e, FoldRun runs[3]) {
  runs[0] = {0, e, 3 * e - 1, 2 * e, false};
  runs[1] = {8 * e, 3 * e, e - 1, e, false};
  runs[2] = {12 * e, 0, 4 * e - 1, e, true};
}
// Steps k .. run.steps - 1 of the run, one at a time.
void UnfoldRunFrom(const MdctTables &t, const uint16_t *position, const MdctScratch &s, const FoldRun &run, int k,
                   float *b);

void ImdctPortable(Status &status, const FftTables &fft, const ImdctTables &tables, MdctScratch &scratch,
                   const float *coefficients, float *block);
#if defined(__x86_64__)
// Four rotations and four unfolded bins at a time; the steps left over go
// to the scalar ones above.
void ImdctSse2(Status &status, const FftTables &fft, const ImdctTables &tables, MdctScratch &scratch,
               const float *coefficients, float *block);
#endif

}  // namespace vqf
