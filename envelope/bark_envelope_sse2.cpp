// The bark envelope's SSE2 forms: band sums two chains to a register and
// the codeword distortions two codewords to a register.

#if defined(__x86_64__)

#include <algorithm>
#include <emmintrin.h>

#include "envelope/bark_envelope_internal.h"

namespace vqf {
namespace {

// Element j of the target is compared with eight codewords at once before j advances, so each lane
// adds its terms in element order, as a scalar loop over one codeword would.
void BlockDistortionsSse2(const double (*by_element)[kCodebookEntries], int first, const double *target,
                          const float *weight, int length, double *distortion) {
  // The four registers and the 2 * h offsets are written out for a block of eight; another block
  // size needs both changed.
  static_assert(kEntryBlock == 8, "four lanes of two codewords");
  __m128d sum[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  for (int j = 0; j < length; ++j) {
    const __m128d t = _mm_set1_pd(target[j]), w = _mm_set1_pd(weight[j]);
    const double *element = by_element[j] + first;
    for (int h = 0; h < 4; ++h) {
      const __m128d d = _mm_sub_pd(t, _mm_loadu_pd(element + 2 * h));
      sum[h] = _mm_add_pd(sum[h], _mm_mul_pd(_mm_mul_pd(d, d), w));
    }
  }
  for (int h = 0; h < 4; ++h) _mm_storeu_pd(distortion + 2 * h, sum[h]);
}

}  // namespace

void BandSumsPairSse2(const float *const *flat, const float *gain, const float *const *amplitude, int start, int end,
                      double *energy, double *sum) {
  // Just the two low lanes carry data; the zeros above them are dropped by the widening to double.
  const __m128 g = _mm_setr_ps(gain[0], gain[1], 0.f, 0.f);
  __m128d energies = _mm_setzero_pd(), sums = _mm_setzero_pd();
  for (int k = start; k < end; ++k) {
    // Single-float loads never read beyond bin k, so the last bin of an array is fine. The unpack
    // puts block 0 in lane 0 and block 1 in lane 1.
    const __m128 f = _mm_unpacklo_ps(_mm_load_ss(flat[0] + k), _mm_load_ss(flat[1] + k));
    // The product is rounded in float and widened afterwards, as in the scalar code; widening the
    // factors first would give other low bits.
    const __m128d scaled = _mm_cvtps_pd(_mm_mul_ps(g, f));
    energies = _mm_add_pd(energies, _mm_mul_pd(scaled, scaled));
    const __m128 a = _mm_unpacklo_ps(_mm_load_ss(amplitude[0] + k), _mm_load_ss(amplitude[1] + k));
    sums = _mm_add_pd(sums, _mm_cvtps_pd(a));
  }
  _mm_storeu_pd(energy, energies);
  _mm_storeu_pd(sum, sums);
}

// The longer band's rest alone after the common part.
void NeighbourBandSumsSse2(const float *flat, float gain, const float *amplitude, int start, int middle, int end,
                           double *energy, double *sum) {
  // With start 10, middle 14 and end 20 the bands hold 4 and 6 bins, so common is 4: bins 10 to 13
  // pair with 14 to 17, and 18 and 19 are left for the second band.
  const int common = std::min(middle - start, end - middle);
  const __m128 g = _mm_set1_ps(gain);
  __m128d energies = _mm_setzero_pd(), sums = _mm_setzero_pd();
  for (int i = 0; i < common; ++i) {
    const int k = start + i, l = middle + i;
    const __m128 f = _mm_unpacklo_ps(_mm_load_ss(flat + k), _mm_load_ss(flat + l));
    const __m128d scaled = _mm_cvtps_pd(_mm_mul_ps(g, f));
    energies = _mm_add_pd(energies, _mm_mul_pd(scaled, scaled));
    sums = _mm_add_pd(sums, _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(amplitude + k), _mm_load_ss(amplitude + l))));
  }
  // Stored before the tail, which continues these running sums bin after bin; a separate tail
  // total added at the end could round differently.
  _mm_storeu_pd(energy, energies);
  _mm_storeu_pd(sum, sums);
  const int from[2] = {start + common, middle + common}, to[2] = {middle, end};
  for (int band = 0; band < 2; ++band) {
    // At least one band has nothing left here, and with equal widths neither has.
    for (int k = from[band]; k < to[band]; ++k) {
      const float scaled = gain * flat[k];
      energy[band] += static_cast<double>(scaled) * scaled;
      sum[band] += amplitude[k];
    }
  }
}

void DistortionsSse2(const double (*by_element)[kCodebookEntries], int entries, const double *target,
                     const float *weight, int length, double *distortion) {
  for (int first = 0; first < entries; first += kEntryBlock)
    BlockDistortionsSse2(by_element, first, target, weight, length, distortion + first);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
