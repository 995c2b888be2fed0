// The AVX2 post-filter: the SSE2 form's operations on eight coefficients
// in one register, the eight double lanes in two; compiled for AVX2
// function by function (without FMA, so nothing fuses) and run only where
// Simd() has it.

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/cpu_features.h"
#include "decoder/postfilter_internal.h"

// The shared code compiled for AVX2.
#include "base/avx2_region_begin.h"
#include "decoder/sse2_postfilter_lanes.h"
#include "base/avx2_region_end.h"

namespace vqf {
namespace {

// Eight float lanes.
struct Avx2Floats {
  using Floats = __m256;
  using Ints = __m256i;
  VQF_TARGET_AVX2 static Floats Set(float v) { return _mm256_set1_ps(v); }
  VQF_TARGET_AVX2 static Ints SetInts(int v) { return _mm256_set1_epi32(v); }
  VQF_TARGET_AVX2 static Floats Add(Floats a, Floats b) { return _mm256_add_ps(a, b); }
  VQF_TARGET_AVX2 static Floats Sub(Floats a, Floats b) { return _mm256_sub_ps(a, b); }
  VQF_TARGET_AVX2 static Floats Mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
  VQF_TARGET_AVX2 static Floats Div(Floats a, Floats b) { return _mm256_div_ps(a, b); }
  // maxps and minps return the second operand when either is NaN, so operand order matters here as
  // it does in the scalar Larger and Smaller.
  VQF_TARGET_AVX2 static Floats Max(Floats a, Floats b) { return _mm256_max_ps(a, b); }
  VQF_TARGET_AVX2 static Floats Min(Floats a, Floats b) { return _mm256_min_ps(a, b); }
  VQF_TARGET_AVX2 static Ints AddInts(Ints a, Ints b) { return _mm256_add_epi32(a, b); }
  VQF_TARGET_AVX2 static Ints SubInts(Ints a, Ints b) { return _mm256_sub_epi32(a, b); }
  // An arithmetic shift, as on the scalar code's int32_t: it keeps the sign, which ratios below
  // sqrt(1/2) need for their negative exponents.
  VQF_TARGET_AVX2 static Ints ShiftRight23(Ints a) { return _mm256_srai_epi32(a, 23); }
  VQF_TARGET_AVX2 static Ints ShiftLeft23(Ints a) { return _mm256_slli_epi32(a, 23); }
  // Reinterprets the bits without changing them, whereas Converted below turns integer values into
  // floats.
  VQF_TARGET_AVX2 static Ints BitsOf(Floats a) { return _mm256_castps_si256(a); }
  VQF_TARGET_AVX2 static Floats FloatsOf(Ints a) { return _mm256_castsi256_ps(a); }
  VQF_TARGET_AVX2 static Floats Converted(Ints a) { return _mm256_cvtepi32_ps(a); }
  // Truncates towards zero whatever the current rounding mode, like the scalar cast to int.
  VQF_TARGET_AVX2 static Ints Truncated(Floats a) { return _mm256_cvttps_epi32(a); }
};

// Lanes 0-3 and 4-7.
struct Avx2Lanes {
  // A 256-bit register holds four doubles, so the eight sums take two.
  __m256d low, high;
};
VQF_TARGET_AVX2 void Clear(Avx2Lanes &lanes) { lanes.low = lanes.high = _mm256_setzero_pd(); }
// Overwrites out instead of adding to it, so it has to run before the scalar tail adds its values.
// The unaligned stores suit a plain array of doubles.
VQF_TARGET_AVX2 void Store(const Avx2Lanes &lanes, PostFilterLanes &out) {
  _mm256_storeu_pd(out, lanes.low);
  _mm256_storeu_pd(out + 4, lanes.high);
}
// Float lane j goes to double lane j, so value k of the block lands in lane k mod 8, as in
// LogEnvelopeFrom.
VQF_TARGET_AVX2 void AddWidened(__m256 x, Avx2Lanes &lanes) {
  lanes.low = _mm256_add_pd(lanes.low, _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
  lanes.high = _mm256_add_pd(lanes.high, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
}
VQF_TARGET_AVX2 void AddSquares(__m256 x, Avx2Lanes &lanes) {
  // Widened before squaring: the product of two 24-bit significands fits a double's 53 bits, so
  // each square is exact, as in TiltFrom.
  const __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(x)), b = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
  lanes.low = _mm256_add_pd(lanes.low, _mm256_mul_pd(a, a));
  lanes.high = _mm256_add_pd(lanes.high, _mm256_mul_pd(b, b));
}

// Pass one and two over the whole groups of eight, as the SSE2 form's.
VQF_TARGET_AVX2 void LogEnvelopeGroupsAvx2(int whole, const float *v, const float *e, float *log_envelope,
                                    PostFilterLanes &sum) {
  Avx2Lanes lanes;
  Clear(lanes);
  // Each step loads eight values, so whole must be a multiple of eight to stay within the block.
  // When whole is 0 the loop is skipped and the lanes are stored as zeros.
  for (int k = 0; k < whole; k += kPostFilterLanes) {
    const __m256 l = Log2RatioLanes<Avx2Floats>(_mm256_loadu_ps(v + k), _mm256_loadu_ps(e + k));
    _mm256_storeu_ps(log_envelope + k, l);
    AddWidened(l, lanes);
  }
  Store(lanes, sum);
}

VQF_TARGET_AVX2 void TiltGroupsAvx2(int whole, const float *log_envelope, float mean, const FactorRule &rule, float *x,
                             PostFilterLanes &before, PostFilterLanes &after) {
  const __m256 mean_lanes = _mm256_set1_ps(mean);
  Avx2Lanes before_lanes, after_lanes;
  Clear(before_lanes);
  Clear(after_lanes);
  for (int k = 0; k < whole; k += kPostFilterLanes) {
    const __m256 input = _mm256_loadu_ps(x + k);
    // The logs are those the first pass left in the scratch for this same block, and the mean
    // already includes the scalar tail. The unscaled input stays in its own register for the
    // energy before.
    const __m256 output = _mm256_mul_ps(input, FactorLanes<Avx2Floats>(_mm256_loadu_ps(log_envelope + k), mean_lanes, rule));
    AddSquares(input, before_lanes);
    AddSquares(output, after_lanes);
    _mm256_storeu_ps(x + k, output);
  }
  // Both energies are written once, after the last group; TiltFrom then adds the remaining values,
  // and RestoreEnergy compares the totals.
  Store(before_lanes, before);
  Store(after_lanes, after);
}

}  // namespace

void PostFilterBlocksAvx2(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                          PostFilterScratch &scratch) {
  // Only these two passes process eight values at a time. FilterBlocks does the mean, the tail and
  // the energy scaling with the scalar functions the portable form also uses, so a change there
  // affects both forms.
  static constexpr GroupPasses kAvx2 = {LogEnvelopeGroupsAvx2, TiltGroupsAvx2};
  FilterBlocks(exponent, blocks, block_length, parts, spectrum, scratch, &kAvx2);
}

}  // namespace vqf

#endif
