// The SSE2 post-filter: eight coefficients at a time as two groups of four,
// the scalar form's operations lane by lane.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "decoder/postfilter_internal.h"
#include "decoder/sse2_postfilter_lanes.h"

namespace vqf {
namespace {

// Four float lanes.
struct Sse2Floats {
  using Floats = __m128;
  using Ints = __m128i;
  static Floats Set(float v) { return _mm_set1_ps(v); }
  static Ints SetInts(int v) { return _mm_set1_epi32(v); }
  static Floats Add(Floats a, Floats b) { return _mm_add_ps(a, b); }
  static Floats Sub(Floats a, Floats b) { return _mm_sub_ps(a, b); }
  static Floats Mul(Floats a, Floats b) { return _mm_mul_ps(a, b); }
  static Floats Div(Floats a, Floats b) { return _mm_div_ps(a, b); }
  // maxps gives its second operand when either one is NaN, so in Log2RatioLanes a NaN v becomes
  // kEnvelopeFloor. Swapping the operands would let the NaN through.
  static Floats Max(Floats a, Floats b) { return _mm_max_ps(a, b); }
  static Floats Min(Floats a, Floats b) { return _mm_min_ps(a, b); }
  static Ints AddInts(Ints a, Ints b) { return _mm_add_epi32(a, b); }
  static Ints SubInts(Ints a, Ints b) { return _mm_sub_epi32(a, b); }
  // The shift must be arithmetic: in Log2RatioLanes the difference is negative for ratios whose
  // bits lie below kSqrtHalfBits, and -1 has to stay -1, where a logical shift would give 511.
  static Ints ShiftRight23(Ints a) { return _mm_srai_epi32(a, 23); }
  static Ints ShiftLeft23(Ints a) { return _mm_slli_epi32(a, 23); }
  static Ints BitsOf(Floats a) { return _mm_castps_si128(a); }
  static Floats FloatsOf(Ints a) { return _mm_castsi128_ps(a); }
  static Floats Converted(Ints a) { return _mm_cvtepi32_ps(a); }
  // Cuts toward zero whatever rounding mode the thread has set, which FactorLanes counts on when
  // it adds kRoundingShift first.
  static Ints Truncated(Floats a) { return _mm_cvttps_epi32(a); }
};

// Eight double lanes in four registers, two lanes each.
struct Sse2Lanes {
  // pair[i] holds lanes 2i and 2i + 1, and starts at zero because the passes add to it from their
  // first group.
  __m128d pair[kPostFilterLanes / 2] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  void Store(PostFilterLanes &lanes) const {
    for (int i = 0; i < kPostFilterLanes / 2; ++i) _mm_storeu_pd(lanes + 2 * i, pair[i]);
  }
};
// Adds the four floats of group g (0 or 1), widened, to lanes 4g .. 4g + 3.
void AddWidened(__m128 x, int g, Sse2Lanes &lanes) {
  lanes.pair[2 * g] = _mm_add_pd(lanes.pair[2 * g], _mm_cvtps_pd(x));
  // cvtps_pd widens the low two floats, so movehl first brings the upper two down. For g = 1 the
  // floats go to pair[2] and pair[3], lanes 4 to 7.
  lanes.pair[2 * g + 1] = _mm_add_pd(lanes.pair[2 * g + 1], _mm_cvtps_pd(_mm_movehl_ps(x, x)));
}
void AddSquares(__m128 x, int g, Sse2Lanes &lanes) {
  // Widening comes before squaring: the product of two 24-bit significands fits a double's 53
  // bits, so the squares are exact and rounding enters in the sums.
  const __m128d a = _mm_cvtps_pd(x), b = _mm_cvtps_pd(_mm_movehl_ps(x, x));
  lanes.pair[2 * g] = _mm_add_pd(lanes.pair[2 * g], _mm_mul_pd(a, a));
  lanes.pair[2 * g + 1] = _mm_add_pd(lanes.pair[2 * g + 1], _mm_mul_pd(b, b));
}

// whole must be a multiple of eight: 20 would read and write through index 23. With whole 0 the
// sums come out zero.
void LogEnvelopeGroupsSse2(int whole, const float *v, const float *e, float *log_envelope, PostFilterLanes &sum) {
  Sse2Lanes lanes;
  for (int k = 0; k < whole; k += kPostFilterLanes)
    for (int g = 0; g < 2; ++g) {
      // For k = 8 and g = 1 this is 12, whose four values go to lanes 4 to 7: coefficient i adds
      // to lane i % 8.
      const int i = k + 4 * g;
      const __m128 l = Log2RatioLanes<Sse2Floats>(_mm_loadu_ps(v + i), _mm_loadu_ps(e + i));
      _mm_storeu_ps(log_envelope + i, l);
      AddWidened(l, g, lanes);
    }
  lanes.Store(sum);
}

// Scales x in place and gathers the energy on both sides of the scaling, so input must be loaded
// before the store at the end of the step.
void TiltGroupsSse2(int whole, const float *log_envelope, float mean, const FactorRule &rule, float *x,
                    PostFilterLanes &before, PostFilterLanes &after) {
  const __m128 mean_lanes = _mm_set1_ps(mean);
  Sse2Lanes before_lanes, after_lanes;
  for (int k = 0; k < whole; k += kPostFilterLanes)
    for (int g = 0; g < 2; ++g) {
      const int i = k + 4 * g;
      const __m128 input = _mm_loadu_ps(x + i);
      const __m128 output = _mm_mul_ps(input, FactorLanes<Sse2Floats>(_mm_loadu_ps(log_envelope + i), mean_lanes, rule));
      AddSquares(input, g, before_lanes);
      AddSquares(output, g, after_lanes);
      _mm_storeu_ps(x + i, output);
    }
  // Store overwrites, so what before and after held on entry is lost.
  before_lanes.Store(before);
  after_lanes.Store(after);
}

}  // namespace

void PostFilterBlocksSse2(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                          PostFilterScratch &scratch) {
  // Static storage keeps the table's address valid beyond this call.
  static constexpr GroupPasses kSse2 = {LogEnvelopeGroupsSse2, TiltGroupsSse2};
  FilterBlocks(exponent, blocks, block_length, parts, spectrum, scratch, &kSse2);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
