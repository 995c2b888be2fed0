// Search of a conjugate codebook pair for one interleaved sub-vector. A
// pre-selection keeps the best few entries of each codebook on its own; a
// joint search over every kept pair then picks the pair whose half-sum best
// matches the target under the weighted squared error
//   D = sum_k u[k] (x[k] - (s0 y0[k] + s1 y1[k]) / 2)^2,  t[k] = u[k] x[k].
// Scaled by 4 and without the constant 4 sum u x^2 that is
//   Q = -score0 - score1 + 2 s0 s1 sum_k u[k] y0[k] y1[k],
//   score_c = 4 s_c (t . y_c) - (u . y_c^2),
// so each codebook's share is scored once and only the cross term is per
// pair. s_c = +1 or -1 is the polarity; a codebook without a polarity bit
// always has +1.
//
// Two forms: single-precision float, and 16-bit fixed point with integer
// multiply-adds in its inner loops (a portable form, an SSE2 form and an
// AVX2 form that give the same integers).
// Nothing allocates; all lists live in the caller.
#pragma once

#include <cstdint>

namespace vqf {

constexpr int kSearchEntries = 64;     // entries of every searched codebook
constexpr int kMaxSearchLength = 96;   // longest sub-vector
constexpr int kMaxCandidates = 64;     // longest candidate list
constexpr int kFixedRowStride = 96;    // 16-bit rows: whole groups of 8 lanes
constexpr int32_t kPolarityBit = 64;   // bit 6 of an index word: negative polarity

// Kept entries of one codebook, best score first. Among equal scores the
// later entry stands first; once the list is full, an entry must beat the
// last score strictly to enter. When fewer than n entries beat the start
// sentinel, the sentinel (entry 0, polarity +1, the lowest score) stays last.
template <typename Score>
struct CandidateList {
  int count;                     // 1 .. kMaxCandidates
  int entry[kMaxCandidates];     // codebook row, 0 .. 63
  Score score[kMaxCandidates];   // non-increasing
  int polarity[kMaxCandidates];  // +1, or -1 for negative
};
using FloatCandidates = CandidateList<float>;
// Scores are (4 s t.y - u.y^2) x 2^FixedScoreExponent(target), 32-bit.
using FixedCandidates = CandidateList<int32_t>;

// 16-bit copies of one codebook, rows of kFixedRowStride, zero past the
// float row stride.
struct FixedCodebook {
  // round(y), saturated to -32768 .. 32767.
  alignas(16) int16_t rows_q0[kSearchEntries * kFixedRowStride];
  // trunc(y^2 / 4096); a square above 32767 x 4096 saturates to 32767, so
  // that entry's energy term is underestimated.
  alignas(16) int16_t squares_q_neg12[kSearchEntries * kFixedRowStride];
  // The same values by lane pair: [j][e][0, 1] holds lanes 2j and 2j + 1 of
  // entry e, so that one 16-bit multiply-add over a register sums a pair
  // of lanes of eight entries (the AVX2 pre-selection).
  alignas(16) int16_t row_pairs[kFixedRowStride / 2][kSearchEntries][2];
  alignas(16) int16_t square_pairs[kFixedRowStride / 2][kSearchEntries][2];
};

// One codebook as the search of one sub-vector uses it.
struct CodebookRef {
  const float *rows;             // 64 rows, row e at rows + e x row_stride
  int row_stride;
  const FixedCodebook *fixed;    // its 16-bit copies; read only by the fixed-point form
  int extra_bits;                // this sub-vector's bits beyond the 6 entry bits; 1 = polarity bit
};

// ---- Float form --------------------------------------------------------

// Forms of the float pre-selection's sums; all give the same doubles.
// kSse2 and kAvx2 run those instructions without asking: only where Simd()
// has the set (off x86-64 both act as kPortable).
enum class FloatSumForm { kPortable, kSse2, kAvx2 };

// Scores every entry of book against target t and weight u (length values)
// and keeps the n best (n clamped to 1 .. kMaxCandidates). Sums in double;
// correlation and score rounded to float.
void PreselectFloat(int length, int n, const float *target, const float *weight, const CodebookRef &book,
                    FloatCandidates &list, FloatSumForm form = FloatSumForm::kSse2);

// Joint search over the two lists: the pair of least Q (the first such pair
// in list order). When list0 holds more than 8 entries, the list whose last
// score is lower loses its tail entries that score below the other list's
// last, keeping at least 8. Writes both index words (entry in bits 0-5,
// kPolarityBit for a negative polarity when the codebook has a polarity
// bit) and the reconstruction r[k] = (s0 y0[k] + s1 y1[k]) / 2, k < length;
// returns Q of the pair in the scale of the scores. With no Q below
// +infinity (NaN data) the first pair is written.
// form: of the cross sums (all give the same doubles).
float SearchBestPairFloat(int length, const float *weight, const CodebookRef &book0, const FloatCandidates &list0,
                          const CodebookRef &book1, const FloatCandidates &list1, int32_t &word0, int32_t &word1,
                          float *reconstruction, FloatSumForm form = FloatSumForm::kSse2);

// The same search, but writes the pair that was best improvements_back
// (clamped to 0 .. 2) improvements before the final best (1: short and
// medium families, 2: the long family), or the final best when there were
// not that many earlier improvements. Returns Q of the pair written.
float SearchEarlierPairFloat(int improvements_back, int length, const float *weight, const CodebookRef &book0,
                             const FloatCandidates &list0, const CodebookRef &book1, const FloatCandidates &list1,
                             int32_t &word0, int32_t &word1, float *reconstruction,
                             FloatSumForm form = FloatSumForm::kSse2);

// ---- 16-bit fixed-point form -------------------------------------------
//
// Integer arithmetic wraps modulo 2^32 throughout (sums, negation, shifts
// left, differences), as 32-bit SIMD lanes do; right shifts are arithmetic
// and a count of 32 or more acts as 31.

// Exponent of a vector: 15 - m with m the least integer >= 0 such that
// 2^m >= max |v[k]| (m = 0 for an all-zero vector, m <= 308).
int VectorExponent(int n, const float *v);

// out[k] = v[k] x 2^exponent in 16 bits: for exponent >= 0 rounded half
// away from zero, for exponent < 0 truncated toward zero; both saturated to
// -32768 .. 32767. Returns -1 when a value saturated or the exponent lies
// outside 0 .. 15, else 0.
int ConvertToFixed16(int n, const float *v, int exponent, int16_t *out);

// The 16-bit copies of one float codebook: 64 rows of row_stride <= 96
// values (96 long family, 94 short and medium).
void BuildFixedCodebook(const float *rows, int row_stride, FixedCodebook &fixed);
// row_pairs and square_pairs from rows_q0 and squares_q_neg12 (part of
// BuildFixedCodebook; again after changing those directly).
void BuildLanePairs(FixedCodebook &fixed);

// Target and weight of one sub-vector in 16 bits, each with its own
// exponent (VectorExponent - 1: one bit of headroom), zero from length on
// (the SIMD form relies on the zero lanes).
struct FixedTarget {
  int length;
  int target_exponent;   // target16[k] = t[k] x 2^target_exponent
  int weight_exponent;   // weight16[k] = u[k] x 2^weight_exponent
  alignas(16) int16_t target16[kFixedRowStride];
  alignas(16) int16_t weight16[kFixedRowStride];
};
void ConvertTarget(int length, const float *target, const float *weight, FixedTarget &fixed);

// Exponent m of the fixed-point scores of a target:
// min(target_exponent - 2, weight_exponent - 12).
int FixedScoreExponent(const FixedTarget &fixed);

// kSse2 and kAvx2 fall back to kPortable off x86-64. kAvx2 runs AVX2
// instructions without asking: only where Simd().avx2 holds.
enum class FixedPointForm { kPortable, kSse2, kAvx2 };

// The fastest forms Simd() allows (called once per stream, at its start).
FixedPointForm FastestFixedPointForm();
FloatSumForm FastestFloatSumForm();

// Fixed-point pre-selection, as PreselectFloat on the 16-bit copies.
void PreselectFixed(FixedPointForm form, int n, const FixedTarget &target, const CodebookRef &book,
                    FixedCandidates &list);

// Fixed-point best-pair search on lists from PreselectFixed of the same
// target, with the trimming of SearchBestPairFloat. Cross terms come from
// high halves of 16 x 16-bit products. The reconstruction uses the float
// rows. Returns Q of the pair in the scale of the scores.
int32_t SearchBestPairFixed(FixedPointForm form, const FixedTarget &target, const CodebookRef &book0,
                            const FixedCandidates &list0, const CodebookRef &book1, const FixedCandidates &list1,
                            int32_t &word0, int32_t &word1, float *reconstruction);

}  // namespace vqf
