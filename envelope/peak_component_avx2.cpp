// The tilt (E + 0.001)^-0.1 of the pitch search weights four doubles to a
// register, in place of a call to powf per bin.
//
// With x = 2^e m, m in [sqrt(1/2), sqrt(2)): ln m from the encoder's one
// vector logarithm (analysis/avx2_log.h, through s^17); z = y (e ln 2 +
// ln m), |z| < 9; x^y = e^z = 2^k e^r with k = round(z / ln 2) and |r| <
// 0.35, e^r from the Taylor series through r^11. All of it in double, so
// the value before the rounding to float is within some 2^-44 of x^y.
// Rounded to the nearest float it is then the correctly rounded tilt, and
// powf gives the same float, except near a midpoint between two floats:
// libm's powf, itself not correctly rounded, takes the other float for
// some 1.3 million of the 2^31 non-negative inputs, all within 2^-9.25
// float ulp of a midpoint. A tilt within 2^-8 ulp of one (one lane in 128)
// therefore comes from std::pow, and so does the tilt of an input that is
// not a positive normal float (0, subnormal, negative, infinite, NaN). A
// test compares the two over every float input.
//
// Compiled for AVX2 and FMA function by function and run only where the
// Simd() has both.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "analysis/avx2_log.h"
#include "base/cpu_features.h"
#include "envelope/peak_component.h"

namespace vqf {
namespace {

constexpr int kLanes = 8;
constexpr double kExponent = kPitchTiltExponent;
constexpr double kLn2 = 0.6931471805599453;          // ln 2 rounded to double
constexpr double kLn2Tail = 2.3190468138462996e-17;  // ln 2 - kLn2
constexpr double kInverseLn2 = 1.4426950408889634;   // 1 / ln 2
constexpr int32_t kHalfSqrt2Bits = 0x3f3504f3;       // float sqrt(1/2)
constexpr int kFloatDropBits = 29;                   // double mantissa bits below a float's
constexpr int64_t kMidpointBand = int64_t{1} << 21;  // 2^-8 float ulp, in double ulps

// e^r: 1 / i!, i = 0 .. 11 (the first term left out is below 2^-47 of
// e^r); every factorial is exact in double.
constexpr double kExpTerms[] = {1.0,           1.0,          1.0 / 2,         1.0 / 6,
                                1.0 / 24,      1.0 / 120,    1.0 / 720,       1.0 / 5040,
                                1.0 / 40320,   1.0 / 362880, 1.0 / 3628800,   1.0 / 39916800};

#define VQF_AVX2_FMA_INLINE inline __attribute__((always_inline)) VQF_TARGET_AVX2_FMA

VQF_AVX2_FMA_INLINE __m256d Broadcast(double c) { return _mm256_set1_pd(c); }

// c[i] + c[i + 1] x, the pairs of a polynomial evaluated by powers of x
// (Estrin), which keeps the chain of dependent steps short.
VQF_AVX2_FMA_INLINE __m256d Pair(const double *c, __m256d x) {
  return _mm256_fmadd_pd(Broadcast(c[1]), x, Broadcast(c[0]));
}

// The tilts of a chunk are made in two passes, z of every four bins and
// then e^z of every four: each pass is a short chain of dependent steps,
// and the processor overlaps the chains of many bins, where one pass over
// both waited on its own long chain.
constexpr int kChunk = 64;

// z = y ln x of four positive normal floats (other inputs give values that
// are not used).
VQF_AVX2_FMA_INLINE __m256d Exponent(__m128 x) {
  const __m128i bits = _mm_castps_si128(x);
  // x = 2^e m with m in [sqrt(1/2), sqrt(2)).
  const __m128i e = _mm_srai_epi32(_mm_sub_epi32(bits, _mm_set1_epi32(kHalfSqrt2Bits)), 23);
  const __m256d m = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_sub_epi32(bits, _mm_slli_epi32(e, 23))));
  const __m256d log_m = LogOfReducedMantissa(m);
  const __m256d y_log_m = _mm256_mul_pd(Broadcast(kExponent), log_m);
  return _mm256_fmadd_pd(Broadcast(kExponent * kLn2), _mm256_cvtepi32_pd(e), y_log_m);
}

// e^z of four values |z| < 9, rounded to float; bit i of near is set
// where lane i is within kMidpointBand of a midpoint between two floats.
VQF_AVX2_FMA_INLINE __m128 Power(__m256d z, int &near) {
  const __m256d k =
      _mm256_round_pd(_mm256_mul_pd(z, Broadcast(kInverseLn2)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d r = _mm256_fnmadd_pd(k, Broadcast(kLn2Tail), _mm256_fnmadd_pd(k, Broadcast(kLn2), z));
  const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
  const __m256d terms0 = _mm256_fmadd_pd(Pair(kExpTerms + 2, r), r2, Pair(kExpTerms, r));
  const __m256d terms4 = _mm256_fmadd_pd(Pair(kExpTerms + 6, r), r2, Pair(kExpTerms + 4, r));
  const __m256d terms8 = _mm256_fmadd_pd(Pair(kExpTerms + 10, r), r2, Pair(kExpTerms + 8, r));
  const __m256d power = _mm256_fmadd_pd(terms8, r8, _mm256_fmadd_pd(terms4, r4, terms0));
  // Times 2^k: k added to the exponent field (|k| <= 13, the result stays normal).
  const __m256i scale = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k)), 52);
  const __m256i bits = _mm256_add_epi64(_mm256_castpd_si256(power), scale);
  // The bits below float precision, against those of a midpoint (100...0).
  const __m256i dropped = _mm256_and_si256(bits, _mm256_set1_epi64x((int64_t{1} << kFloatDropBits) - 1));
  const __m256i from_band_floor =
      _mm256_sub_epi64(dropped, _mm256_set1_epi64x((int64_t{1} << (kFloatDropBits - 1)) - kMidpointBand));
  const __m256i in_band = _mm256_and_si256(_mm256_cmpgt_epi64(from_band_floor, _mm256_set1_epi64x(-1)),
                                           _mm256_cmpgt_epi64(_mm256_set1_epi64x(2 * kMidpointBand), from_band_floor));
  near = _mm256_movemask_pd(_mm256_castsi256_pd(in_band));
  return _mm256_cvtpd_ps(_mm256_castsi256_pd(bits));
}

// The tilts of count inputs (a multiple of 4, at most kChunk), each the
// float std::pow(x, kPitchTiltExponent) gives.
VQF_AVX2_FMA_INLINE void TiltChunk(const float *x, int count, float *tilt) {
  double z[kChunk];
  uint64_t fallback = 0;
  for (int k = 0; k < count; k += 4) {
    const __m128 v = _mm_loadu_ps(x + k);
    const __m128i bits = _mm_castps_si128(v);
    const __m128i positive_normal = _mm_andnot_si128(_mm_cmpgt_epi32(bits, _mm_set1_epi32(0x7f7fffff)),
                                                     _mm_cmpgt_epi32(bits, _mm_set1_epi32(0x007fffff)));
    fallback |= static_cast<uint64_t>(~_mm_movemask_ps(_mm_castsi128_ps(positive_normal)) & 0xf) << k;
    _mm256_storeu_pd(z + k, Exponent(v));
  }
  for (int k = 0; k < count; k += 4) {
    int near;
    _mm_storeu_ps(tilt + k, Power(_mm256_loadu_pd(z + k), near));
    fallback |= static_cast<uint64_t>(near) << k;
  }
  for (; fallback != 0; fallback &= fallback - 1) {
    const int k = __builtin_ctzll(fallback);
    tilt[k] = std::pow(x[k], kPitchTiltExponent);
  }
}

}  // namespace

VQF_TARGET_AVX2_FMA void PitchTiltsAvx2(const float *x, int count, float *tilt) {
  int k = 0;
  for (; k + kChunk <= count; k += kChunk) TiltChunk(x + k, kChunk, tilt + k);
  const int rest = (count - k) & ~3;
  TiltChunk(x + k, rest, tilt + k);
  for (k += rest; k < count; ++k) tilt[k] = std::pow(x[k], kPitchTiltExponent);
}

VQF_TARGET_AVX2_FMA int PitchSearchWeightsAvx2(PeakState &state, const float *spectrum, const float *inverse_envelope,
                                        double *a) {
  double *prefix = state.prefix;
  const int bins = state.scored_bins & ~(kLanes - 1);
  for (int first = 0; first < bins; first += kChunk) {
    const int count = bins - first < kChunk ? bins - first : kChunk;
    float x[kChunk], tilt[kChunk];
    for (int k = 0; k < count; k += kLanes)
      _mm256_storeu_ps(x + k, _mm256_add_ps(_mm256_loadu_ps(inverse_envelope + first + k),
                                            _mm256_set1_ps(kPitchEnvelopeGuard)));
    TiltChunk(x, count, tilt);
    for (int k = 0; k < count; k += kLanes) {
      const __m256 e = _mm256_loadu_ps(inverse_envelope + first + k);
      const __m256 f = _mm256_mul_ps(_mm256_loadu_ps(spectrum + first + k), e);
      const __m256 weight = _mm256_mul_ps(_mm256_loadu_ps(tilt + k), _mm256_mul_ps(f, f));
      _mm256_storeu_pd(a + first + k, _mm256_cvtps_pd(_mm256_castps256_ps128(weight)));
      _mm256_storeu_pd(a + first + k + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(weight, 1)));
    }
    // The running sums of the chunk: a chain of additions that runs while
    // the next chunk's tilts are made.
    for (int k = first; k < first + count; ++k) prefix[k + 1] = prefix[k] + a[k];
  }
  return bins;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
