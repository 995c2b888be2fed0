// AVX2 sums of the partner search: eight entries per register, element
// after element, one fused multiply-add in each lane where the portable
// loops call std::fma, so the floats are the same. Compiled for AVX2 and
// FMA function by function and run only where Simd() has both.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "base/cpu_features.h"
#include "vq/partner_search_internal.h"

namespace vqf {
namespace {

constexpr int kLanes = 8;
constexpr int kGroups = kSearchEntries / kLanes;
// Entries summed per pass: the accumulators of the entry sums (two per
// group) stay in the sixteen registers.
constexpr int kEntryPassGroups = 4;

}  // namespace

VQF_TARGET_AVX2_FMA void ColumnEntrySumsAvx2Fma(int length, const float *target, const float *weight,
                                         const ColumnCodebook &columns, EntrySums &sums) {
  for (int first = 0; first < kGroups; first += kEntryPassGroups) {
    __m256 dot[kEntryPassGroups], energy[kEntryPassGroups];
    for (int g = 0; g < kEntryPassGroups; ++g) dot[g] = energy[g] = _mm256_setzero_ps();
    for (int k = 0; k < length; ++k) {
      const __m256 t = _mm256_set1_ps(target[k]);
      const __m256 u = _mm256_set1_ps(weight[k]);
      const float *column = columns.values[k] + first * kLanes;
      for (int g = 0; g < kEntryPassGroups; ++g) {
        const __m256 y = _mm256_load_ps(column + g * kLanes);
        dot[g] = _mm256_fmadd_ps(t, y, dot[g]);
        energy[g] = _mm256_fmadd_ps(u, _mm256_mul_ps(y, y), energy[g]);
      }
    }
    for (int g = 0; g < kEntryPassGroups; ++g) {
      _mm256_store_ps(sums.dot + (first + g) * kLanes, dot[g]);
      _mm256_store_ps(sums.energy + (first + g) * kLanes, energy[g]);
    }
  }
}

namespace {

// The least of the eight lanes.
VQF_TARGET_AVX2 float LaneMinimum(__m256 v) {
  __m128 half = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  half = _mm_min_ps(half, _mm_movehl_ps(half, half));
  half = _mm_min_ss(half, _mm_shuffle_ps(half, half, 1));
  return _mm_cvtss_f32(half);
}

}  // namespace

namespace {

// Registers of codebook 1's entries summed per pass over the columns: for
// several kept entries half of them, so that the sums of kKeptPerPass kept
// entries (kKeptPerPass x 4 registers), their broadcast elements and one
// column register fit in the sixteen registers; for one all of them, eight
// chains rather than four. Four kept entries take a quarter of them, again
// eight chains: a count of 3m + 1 then ends with a four rather than with a
// pass of a single entry, whose errors, formed after its short sums,
// cost as much as its sums.
constexpr int PassGroups(int kept) { return kept == 1 ? kGroups : (kept == 4 ? kGroups / 4 : kGroups / 2); }
// Twelve chains of dependent FMAs, more than the two FMA units need to
// stay busy through their latency; one kept entry gave eight, just the
// number they need, and each late load left them idle.
constexpr int kKeptPerPass = 3;

// z[k] = u[k] y0[k] for k < length; the lanes past length are zero and
// never read: the loads mask them, as the row may end there.
VQF_TARGET_AVX2_FMA void KeptProducts(int length, const float *weight, const float *y0, float *z) {
  int k = 0;
  for (; k + kLanes <= length; k += kLanes)
    _mm256_store_ps(z + k, _mm256_mul_ps(_mm256_loadu_ps(weight + k), _mm256_loadu_ps(y0 + k)));
  if (k < length) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(length - k), lane);
    _mm256_store_ps(z + k, _mm256_mul_ps(_mm256_maskload_ps(weight + k, inside), _mm256_maskload_ps(y0 + k, inside)));
  }
}

// The errors of count (1 .. kKeptPerPass) kept entries, the columns read
// once for all of them; each cross sum in element order as in the other
// forms.
template <int count>
VQF_TARGET_AVX2_FMA void KeptRowErrors(int length, const float *weight, const ColumnCodebook &columns,
                                const PartnerRow &row, const KeptEntry *kept, RowErrors *out) {
  alignas(32) float z[count][kMaxSearchLength];
  for (int r = 0; r < count; ++r) KeptProducts(length, weight, kept[r].y0, z[r]);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(row.polarity_bit ? 0x7fffffff : -1));
  constexpr int kPassGroups = PassGroups(count);
  for (int pass = 0; pass < kGroups / kPassGroups; ++pass) {
    const int first = pass * kPassGroups * kLanes;
    __m256 sums[count][kPassGroups];
    for (int r = 0; r < count; ++r)
      for (int g = 0; g < kPassGroups; ++g) sums[r][g] = _mm256_setzero_ps();
    for (int k = 0; k < length; ++k) {
      __m256 zk[count];
      for (int r = 0; r < count; ++r) zk[r] = _mm256_broadcast_ss(z[r] + k);
      const float *column = columns.values[k] + first;
      for (int g = 0; g < kPassGroups; ++g) {
        const __m256 y = _mm256_load_ps(column + g * kLanes);
        for (int r = 0; r < count; ++r) sums[r][g] = _mm256_fmadd_ps(zk[r], y, sums[r][g]);
      }
    }
    for (int r = 0; r < count; ++r) {
      const __m256 twice_s0 = _mm256_set1_ps(kept[r].twice_s0);
      const __m256 score0 = _mm256_set1_ps(kept[r].score0);
      for (int g = 0; g < kPassGroups; ++g) {
        const int e = first + g * kLanes;
        _mm256_store_ps(out[r].cross + e, sums[r][g]);
        const __m256 bracket = _mm256_fnmadd_ps(twice_s0, sums[r][g], _mm256_load_ps(row.four_dot + e));
        const __m256 base = _mm256_sub_ps(_mm256_load_ps(row.energy + e), score0);
        _mm256_store_ps(out[r].error + e, _mm256_sub_ps(base, _mm256_and_ps(bracket, magnitude)));
      }
    }
  }
  for (int r = 0; r < count; ++r) {
    __m256 least = _mm256_load_ps(out[r].error);
    for (int g = 1; g < kGroups; ++g) least = _mm256_min_ps(least, _mm256_load_ps(out[r].error + g * kLanes));
    out[r].least = LaneMinimum(least);
  }
}

}  // namespace

VQF_TARGET_AVX2_FMA void PartnerRowErrorsAvx2Fma(int length, const float *weight, const ColumnCodebook &columns,
                                          const PartnerRow &row, int count, const KeptEntry *kept, RowErrors *out) {
  // Threes, and a last four in place of a three and a one.
  const int threes = count % kKeptPerPass == 1 && count > 1 ? count / kKeptPerPass - 1 : count / kKeptPerPass;
  int first = 0;
  for (; first < threes * kKeptPerPass; first += kKeptPerPass)
    KeptRowErrors<kKeptPerPass>(length, weight, columns, row, kept + first, out + first);
  static_assert(kKeptPerPass == 3, "the rest below is of 1, 2 or 4 kept entries");
  switch (count - first) {
    case 4: return KeptRowErrors<4>(length, weight, columns, row, kept + first, out + first);
    case 2: return KeptRowErrors<2>(length, weight, columns, row, kept + first, out + first);
    case 1: return KeptRowErrors<1>(length, weight, columns, row, kept + first, out + first);
    default: return;
  }
}

// All 64 compares into one mask: a loop that stops at the first group with
// an equal entry mispredicts its end, the group being a new one each time.
VQF_TARGET_AVX2 int FirstEqualErrorAvx2(const float *error, float least) {
  const __m256 target = _mm256_set1_ps(least);
  uint64_t equal = 0;
#pragma GCC unroll 8
  for (int g = 0; g < kGroups; ++g) {
    const int lanes = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(error + g * kLanes), target, _CMP_EQ_OQ));
    equal |= static_cast<uint64_t>(static_cast<unsigned>(lanes)) << (g * kLanes);
  }
  return equal != 0 ? __builtin_ctzll(equal) : kSearchEntries - 1;
}

VQF_TARGET_AVX2 void BookZeroScoresAvx2(const EntrySums &sums, bool polarity_bit, float *score, int *polarity) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(polarity_bit ? 0x7fffffff : -1));
  const __m256 four = _mm256_set1_ps(4.f);
  const __m256i plus = _mm256_set1_epi32(1);
  const __m256i minus = _mm256_set1_epi32(polarity_bit ? -1 : 1);
#pragma GCC unroll 8
  for (int g = 0; g < kGroups; ++g) {
    const __m256 d = _mm256_load_ps(sums.dot + g * kLanes);
    const __m256 e = _mm256_load_ps(sums.energy + g * kLanes);
    _mm256_store_ps(score + g * kLanes, _mm256_sub_ps(_mm256_mul_ps(four, _mm256_and_ps(d, magnitude)), e));
    const __m256i positive = _mm256_castps_si256(_mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_GT_OQ));
    _mm256_store_si256(reinterpret_cast<__m256i *>(polarity + g * kLanes), _mm256_blendv_epi8(minus, plus, positive));
  }
}

}  // namespace vqf

#endif  // defined(__x86_64__)
