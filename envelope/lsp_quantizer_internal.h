// The LSP quantizer's searches in scalar, SSE2 and AVX forms that choose
// the same rows, and what they share.
#pragma once

#include "envelope/lsp_quantizer.h"

namespace vqf {

// The first of the count values that is least (the walk keeps the first
// strictly smaller one, so a NaN at 0 wins and any other NaN never does).
int FirstLeastWalk(const double *value, int count);

#if defined(__x86_64__)
// Rows of the first stage whose cross sums one AVX pass holds in registers.
constexpr int kFirstStageBlock = 32;

// SSE2, only where Simd() has it. Whether some v[i] - delta < v[i - 1],
// i = 1 .. n - 1, four tests a compare.
bool AnyCloserThanSse2(const float *v, int n, float delta);
// FirstLeastWalk's choice, or -1 where the SSE2 minima do not decide it
// (an odd count or a NaN).
int FirstLeastSse2(const double *value, int count);
// The second stage's errors of the whole blocks of eight rows; returns the
// first row left.
int SplitErrorsSse2(const LspSearchTables &search, int count, const float *residual, const float *weights, int begin,
                    int end, double *error);

// AVX, only where search.avx. |cb|^2 - 2 cb . target of every first-stage
// row, count a multiple of kFirstStageBlock.
void FirstStageErrorsAvx(const LspSearchTables &search, int count, const float *target, int order, double *error);
// The best second-stage row of a split (FirstLeast of its errors); count:
// 8 or 16.
int SplitBestAvx(const LspSearchTables &search, int count, const float *residual, const float *weights, int begin,
                 int end);
#endif

}  // namespace vqf
