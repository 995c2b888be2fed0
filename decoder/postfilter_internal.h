// The post-filter in a portable, an SSE2 and an AVX2 form that give the
// same floats, and the pieces they share. PostFilterBlocks runs the AVX2
// form where Simd() has AVX2, else the SSE2 one where it has SSE2, else the
// portable form.
#pragma once

#include <cstdint>

#include "decoder/postfilter.h"

namespace vqf {

// All forms take the logarithm and the power from the same bounded
// polynomials (not libm, which costs a call per coefficient), in the same
// order of operations and without fused multiply-adds, and sum in the same
// eight double lanes: value k of a block into lane k mod 8, the lanes then
// added as ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)).
constexpr int kPostFilterLanes = 8;

// Keeps the logarithm finite where the bark envelope is 0 (there the
// coefficient is Y / E alone, and the bound of the factors holds it).
constexpr float kEnvelopeFloor = 1e-20f;
// The envelope ratio is held to normal floats, so that its exponent field
// is its binary exponent (an inverse envelope of 0, infinity or NaN gets
// one too, and the bound of its factor).
constexpr float kSmallestRatio = 1.17549435e-38f;  // 2^-126
constexpr float kLargestRatio = 1.70141183e38f;    // 2^127
// The bit pattern of sqrt(1/2): mantissas are taken to [sqrt(1/2), sqrt(2)).
constexpr uint32_t kSqrtHalfBits = 0x3f3504f3u;
// log2(m) = 2 / ln 2 (t + t^3 / 3 + t^5 / 5 + t^7 / 7 + ...), t = (m - 1) /
// (m + 1), |t| <= 0.1716: the first left-out term is below 4e-8, and an
// error d in the logarithm moves a factor by |alpha| ln 2 d, under 1e-8.
constexpr float kLog2T1 = 2.8853900817779268f;  // 2 / ln 2
constexpr float kLog2T3 = 0.9617966939259756f;  // 2 / (3 ln 2)
constexpr float kLog2T5 = 0.5770780163555854f;  // 2 / (5 ln 2)
constexpr float kLog2T7 = 0.4121985831111324f;  // 2 / (7 ln 2)
// 2^f = sum (f ln 2)^j / j! for |f| <= 1/2, to j = 7: the first left-out
// term is below 6e-9.
constexpr int kExp2Terms = 8;
constexpr float kExp2F[kExp2Terms] = {1.0f,          0.6931471806f, 0.2402265070f, 0.0555041087f,
                                      0.0096181291f, 0.0013333558f, 0.0001540353f, 0.0000152527f};
// Shifts the power's argument (at least log2 0.3 > -2) above 0, so that
// truncation rounds it to the nearest integer.
constexpr float kRoundingShift = 2.5f;
constexpr int kShiftInteger = 2;

// The exponent alpha, and the factor's bounds as powers of two.
struct FactorRule {
  float exponent, lowest, highest;
};
FactorRule PostFilterFactorRule(float exponent);

using PostFilterLanes = double[kPostFilterLanes];
double LaneTotal(const PostFilterLanes &lanes);

// The scalar form of one coefficient, for the portable form and the values
// after the last whole group of the others: pass one from value `from` of
// a block on (log envelope and its sum), pass two (the factors and the
// energies around them, in double: a block of 2048 values near full scale
// squared), and the scaling back to the energy the block had (a silent
// block stays silent).
void LogEnvelopeFrom(int from, int length, const float *v, const float *e, float *log_envelope,
                     PostFilterLanes &sum);
void TiltFrom(int from, int length, const float *log_envelope, float mean, const FactorRule &rule, float *x,
              PostFilterLanes &before, PostFilterLanes &after);
void RestoreEnergy(int length, const PostFilterLanes &before, const PostFilterLanes &after, float *x);
float MeanOf(const PostFilterLanes &sum, int length);

// A SIMD form's part: pass one and pass two over the values 0 .. whole - 1
// of a block (whole a multiple of eight), into the lanes given as zero.
struct GroupPasses {
  void (*log_envelope)(int whole, const float *v, const float *e, float *log_envelope, PostFilterLanes &sum);
  void (*tilt)(int whole, const float *log_envelope, float mean, const FactorRule &rule, float *x,
               PostFilterLanes &before, PostFilterLanes &after);
};
// The blocks through the form's group passes (none: every value through
// the scalar form), the rest of each block through the scalar form.
void FilterBlocks(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                  PostFilterScratch &scratch, const GroupPasses *groups);

void PostFilterBlocksPortable(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                              PostFilterScratch &scratch);
#if defined(__x86_64__)
// Eight coefficients at a time, as two groups of four.
void PostFilterBlocksSse2(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                          PostFilterScratch &scratch);
// Eight coefficients at a time in 256-bit registers; runs only where
// Simd().avx2 holds.
void PostFilterBlocksAvx2(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                          PostFilterScratch &scratch);
#endif

}  // namespace vqf
