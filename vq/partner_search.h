// The tuned encoder's search of a conjugate codebook pair. Codebook 0 keeps
// its n best entries by their own score, as in the pre-selection; each kept
// entry is then paired with every entry of codebook 1 (with its better
// polarity where the bit exists), not only with codebook 1's own best few,
// and the pair of least weighted error D wins (see codebook_search.h for D
// and the scores). With y0 fixed,
//   Q(e, s1) = -score0 + E1[e] - s1 (4 d1[e] - 2 s0 c[e]),
//   d1[e] = t . y1[e],  E1[e] = u . y1[e]^2,  c[e] = (u y0) . y1[e],
// so the best s1 is the sign of the bracket, and one pass over codebook 1
// gives c for all 64 entries at once. That pass reads codebook 1 by
// columns, eight or sixteen entries per register, hence the column copies
// below.
//
// All sums are float, element after element, each product added with one
// rounding (fused multiply-add: std::fma in the portable form, the FMA
// instructions in the SIMD forms), so all forms give the same bits.
#pragma once

#include <cstdint>

#include "base/cpu_features.h"
#include "vq/codebook_search.h"

namespace vqf {

// Value k of entry e at values[k][e]; zero past the row stride. Each
// column is one 64-byte line of sixteen entries four times over.
struct ColumnCodebook {
  alignas(64) float values[kMaxSearchLength][kSearchEntries];
};
// Columns k < length (at most kMaxSearchLength: the longest sub-vector the
// searches will read) from rows of row_stride values, 0 past the stride;
// the columns past length are left as they are, never read.
void BuildColumnCodebook(const float *rows, int row_stride, int length, ColumnCodebook &columns);

// The sums of one sub-vector against every entry of one codebook.
struct EntrySums {
  alignas(64) float dot[kSearchEntries];     // t . y[e]
  alignas(64) float energy[kSearchEntries];  // u . y[e]^2
};

// kAvx2Fma runs AVX2 and FMA instructions without asking: only where
// Simd().avx2 and Simd().fma hold; kAvx512 runs those and AVX-512F ones, only
// where Simd().avx512 holds as well. Off x86-64 both act as kPortable.
enum class PartnerForm { kPortable, kAvx2Fma, kAvx512 };

// The fastest form Simd() allows: kAvx512, else kAvx2Fma, else
// kPortable. The AVX-512 form sums four kept entries at a time in sixteen
// registers, twice the AVX2 form's lanes per instruction, and gains more
// than the lower clock of 512-bit work takes, whole encodes included.
PartnerForm FastestPartnerForm();

// Whether form runs on the instruction sets (Simd() for the library's
// choice, ProcessorSimd() for a test of every form the processor has).
bool RunsPartnerForm(PartnerForm form, const SimdSets &sets);

struct PartnerSearchInput {
  int length;
  int candidates;  // kept entries of codebook 0, clamped to 1 .. kMaxCandidates
  const float *target;  // t = u x
  const float *weight;  // u
};

// Writes both index words and the reconstruction (s0 y0 + s1 y1) / 2;
// returns Q of the pair. With no Q below +infinity (NaN data) the first
// kept entry of codebook 0 and entry 0 of codebook 1 are written. list is
// scratch for codebook 0's kept entries.
float SearchPartnersFloat(PartnerForm form, const PartnerSearchInput &input, const CodebookRef &book0,
                          const ColumnCodebook &columns0, const CodebookRef &book1, const ColumnCodebook &columns1,
                          FloatCandidates &list, int32_t &word0, int32_t &word1, float *reconstruction);

// The entry sums in each form.
void ColumnEntrySums(PartnerForm form, int length, const float *target, const float *weight,
                     const ColumnCodebook &columns, EntrySums &sums);

}  // namespace vqf
