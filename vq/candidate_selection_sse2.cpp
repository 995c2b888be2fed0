// The candidate selection's mask of contenders: one compare pair and one
// mask move per four entries instead of a shift per entry.

#if defined(__x86_64__)

#include <cstdint>
#include <emmintrin.h>

#include "vq/codebook_search_internal.h"

namespace vqf {

uint64_t ReachingMaskSse2(const int32_t *key, int32_t sentinel, int32_t floor) {
  const __m128i above = _mm_set1_epi32(sentinel), below = _mm_set1_epi32(floor);
  uint64_t reaching = 0;
  for (int e = 0; e < kSearchEntries; e += 4) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + e));
    const __m128i in = _mm_andnot_si128(_mm_cmpgt_epi32(below, k), _mm_cmpgt_epi32(k, above));
    reaching |= static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(in))) << e;
  }
  return reaching;
}

uint64_t ReachingMaskSse2(const float *key, float sentinel, float floor) {
  const __m128 above = _mm_set1_ps(sentinel), below = _mm_set1_ps(floor);
  uint64_t reaching = 0;
  for (int e = 0; e < kSearchEntries; e += 4) {
    const __m128 k = _mm_loadu_ps(key + e);
    const __m128 in = _mm_and_ps(_mm_cmpgt_ps(k, above), _mm_cmpge_ps(k, below));
    reaching |= static_cast<uint64_t>(_mm_movemask_ps(in)) << e;
  }
  return reaching;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
