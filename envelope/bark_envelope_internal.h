// The bark envelope's band sums and codeword distortions in scalar, SSE2
// and AVX2 forms that give the same doubles: each lane does the scalar
// code's operations in its order and precision (no fused multiply-add).
#pragma once

#include "modes/codebook_database.h"

namespace vqf {

// Codewords whose distortions advance together, held in registers over
// the elements of the sub-vector.
constexpr int kEntryBlock = 8;
static_assert(kCodebookEntries % kEntryBlock == 0, "blocks stay within the table");

#if defined(__x86_64__)
// SSE2, only where Simd() has it. The band sums (energy of gain x flat,
// sum of the amplitude; in double, bin after bin) of two blocks over bins
// start .. end - 1, the blocks in the two lanes of one register each.
void BandSumsPairSse2(const float *const *flat, const float *gain, const float *const *amplitude, int start, int end,
                      double *energy, double *sum);
// The sums of one block over two neighbouring bands, start .. middle - 1
// and middle .. end - 1, side by side while both last.
void NeighbourBandSumsSse2(const float *flat, float gain, const float *amplitude, int start, int middle, int end,
                           double *energy, double *sum);

// sum_j (t_j - cb_e[j])^2 w_j of every codeword e in the blocks of
// kEntryBlock from 0 that hold entries 0 .. entries - 1, in double, element
// after element: two codewords to an SSE2 register, or four to an AVX2 one
// (only where Simd() has AVX2).
void DistortionsSse2(const double (*by_element)[kCodebookEntries], int entries, const double *target,
                     const float *weight, int length, double *distortion);
void DistortionsAvx2(const double (*by_element)[kCodebookEntries], int entries, const double *target,
                     const float *weight, int length, double *distortion);
#endif

}  // namespace vqf
