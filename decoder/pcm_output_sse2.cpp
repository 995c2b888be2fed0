// Four samples at a time. The lanes do the scalar code's double operations
// and roundings to float (SSE2 converts with the same round-to-nearest
// mode), so both give the same floats, and RoundFour the same integers.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "decoder/pcm_output_internal.h"

namespace vqf {
namespace {

constexpr int kLanes = 4;

struct FloatPair {
  __m128d low;   // samples 0, 1
  __m128d high;  // samples 2, 3
};

FloatPair Widen(__m128 v) { return {_mm_cvtps_pd(v), _mm_cvtps_pd(_mm_movehl_ps(v, v))}; }
__m128 Narrow(__m128d low, __m128d high) { return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)); }

// Left and right of samples i .. i + 3.
void StereoLanes(const float *sum, const float *difference, __m128 &left, __m128 &right) {
  const FloatPair s = Widen(_mm_loadu_ps(sum)), d = Widen(_mm_loadu_ps(difference));
  const __m128d k = _mm_set1_pd(kInverseSqrt2);
  left = Narrow(_mm_mul_pd(_mm_add_pd(s.low, d.low), k), _mm_mul_pd(_mm_add_pd(s.high, d.high), k));
  right = Narrow(_mm_mul_pd(_mm_sub_pd(s.low, d.low), k), _mm_mul_pd(_mm_sub_pd(s.high, d.high), k));
}

// RoundToPcm16 of four floats, as int32 values in [-32768, 32767]. NaN is
// cleared to 0 first. After the clamp truncation is exact, and so is the
// fraction v - trunc(v) (the low bits of v); a fraction of at least one
// half in magnitude moves the integer one away from zero. The compare masks
// are -1 where true, so the moves are integer subtract and add.
__m128i RoundFour(__m128 v) {
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
  v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-32768.f)), _mm_set1_ps(32767.f));
  const __m128i whole = _mm_cvttps_epi32(v);
  const __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
  const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)));
  const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f)));
  return _mm_add_epi32(_mm_sub_epi32(whole, up), down);
}

}  // namespace

int InterleaveLanesSse2(int n, const float *coder, float *out, int channels) {
  int i = 0;
  if (channels == 1) {
    for (; i + kLanes <= n; i += kLanes) _mm_storeu_ps(out + i, _mm_loadu_ps(coder + i));
    return i;
  }
  for (; i + kLanes <= n; i += kLanes) {
    __m128 left, right;
    StereoLanes(coder + i, coder + n + i, left, right);
    _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(left, right));
    _mm_storeu_ps(out + 2 * i + kLanes, _mm_unpackhi_ps(left, right));
  }
  return i;
}

int InterleaveLanesSse2(int n, const float *coder, short *out, int channels) {
  int i = 0;
  if (channels == 1) {
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
      const __m128i low = RoundFour(_mm_loadu_ps(coder + i)), high = RoundFour(_mm_loadu_ps(coder + i + kLanes));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packs_epi32(low, high));
    }
    return i;
  }
  for (; i + kLanes <= n; i += kLanes) {
    __m128 left, right;
    StereoLanes(coder + i, coder + n + i, left, right);
    const __m128i l = RoundFour(left), r = RoundFour(right);
    // packs keeps the values (they are in range); unpack pairs them L, R.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i),
                     _mm_unpacklo_epi16(_mm_packs_epi32(l, l), _mm_packs_epi32(r, r)));
  }
  return i;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
