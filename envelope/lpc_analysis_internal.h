// The predictor refit and the root search in scalar, SSE2 and AVX forms
// that give the same doubles, and what they share.
#pragma once

#include <cstdint>

#include "base/cpu_features.h"
#include "envelope/lpc_analysis.h"

namespace vqf {

// Added to every element of the normal matrix as the decomposition reads it.
constexpr double kCholeskyFloor = 1e-16;

// Both series at every point of the search grid, and where their signs
// change. Evaluating the whole grid up front does more sums than a search
// that stops at each root, but they are independent of each other, where a
// search waits for every block's chain of additions before the next.
constexpr int kChangeWords = (kLspSeriesPoints + 63) / 64;
struct SeriesGrid {
  double value[2][kLspSeriesPoints];  // sum, difference series at c
  uint64_t change[2][kChangeWords];   // bit c: value[c] * value[c - 1] < 0, c = 1 .. kLspGridHalf
};
static_assert(kLspSeriesPoints % kLspPointBlock == 0, "whole blocks");

// The series at every grid point, each block of kLspPointBlock points by
// its terms in the order of m, then the sign changes (MarkSignChanges).
void EvaluateSeriesGrid(const double *sum_poly, const double *difference_poly, int h, const LspSeriesCosine &series,
                        SeriesGrid &grid);
void MarkSignChanges(SeriesGrid &grid);

#if defined(__x86_64__)
// The same grid, the blocks in SSE2 registers.
void EvaluateSeriesGridSse2(const double *sum_poly, const double *difference_poly, int h,
                            const LspSeriesCosine &series, SeriesGrid &grid);

// The AVX forms, only where Simd() has AVX2 (which implies AVX). The
// normal equations of the model rows (row stride kMaxLspOrder): matrix =
// Dt D and rhs = -Dt c, for an order of whole four-lane groups.
void NormalMatrixRowsAvx(const double *model, int order, double *matrix);
void NormalRightSideAvx(const double *model, const double *c, int order, double *rhs);
// Blocks (1 or 2) systems matrix[s] x[s] = rhs[s] side by side, order a
// multiple of four. (A template keeps its target only when its declaration
// has it.)
template <int Blocks>
VQF_TARGET_AVX void CholeskySolvesAvx(const double *const *matrix, const double *const *rhs, int order, double *const *x);
void EvaluateSeriesGridAvx(const double *sum_poly, const double *difference_poly, int h,
                           const LspSeriesCosine &series, SeriesGrid &grid);
#endif

}  // namespace vqf
