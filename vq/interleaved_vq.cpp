#include "vq/interleaved_vq.h"

#include <algorithm>
#include <iterator>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vq/cpu_features.h"

namespace vqf {
namespace {

constexpr double kLevelGuard = 1e-10;  // a zero gain never divides

int FamilyIndex(BlockFamily family) { return static_cast<int>(family); }

// A mono long frame does not divide its gain sums at all; that scales num
// and den of its one channel alike, which leaves the ratio and the order
// of the level errors as they were.
bool DividesGainSums(const FamilyLayout &layout) { return layout.family != BlockFamily::kLong || layout.channels > 1; }

// Gains and divisors of the gain sums in double, and the sums cleared: G^2
// with G = g + 1e-10, so that a zero gain never divides.
void StartGainSums(const FamilyLayout &layout, const float *block_gains, VqScratch &scratch) {
  const bool divides = DividesGainSums(layout);
  for (int b = 0; b < layout.blocks; ++b) {
    const double guarded = static_cast<float>(block_gains[b] + kLevelGuard);
    scratch.block_gain[b] = block_gains[b];
    scratch.gain_divisor[b] = divides ? guarded * guarded : 1.0;
    scratch.sums[b] = {0.0, 0.0, 0.0};
  }
}

// The block of a coefficient position, position / block_length, by a
// multiplication: with scale = 2^32 / L + e, 0 < e <= 1, position x scale
// / 2^32 exceeds position / L by less than 2^-17 for positions below 2^15,
// and the fraction of position / L is at most 1 - 1/L < 1 - 2^-17 for L
// below 2^17, so the product's integer part is the quotient's.
struct BlockDivider {
  uint64_t scale;
  explicit BlockDivider(int block_length)
      : scale((uint64_t{1} << 32) / static_cast<uint64_t>(block_length) + 1) {}
  int operator()(int position) const { return static_cast<int>((static_cast<uint64_t>(position) * scale) >> 32); }
};
static_assert(kMaxTotalFrameLength <= 1 << 15, "BlockDivider is exact for positions below 2^15");

// t, u and the block of every element of the frame, sub-vector after
// sub-vector (the interleave's order), in one pass while the spectrum and
// weights are still in the first-level cache; the energy of the weighted
// target goes to the element's block, each block adding its elements in
// that order. The sums of one or two blocks (long frames) are kept in
// registers: added to scratch.sums in place, each addition would wait for
// the previous one's store to reach the next load.
void ExtractElements(const FamilyLayout &layout, const VqFrameInput &input, VqScratch &scratch) {
  const int16_t *position = layout.split->interleave;
  const int elements = layout.split->offset[layout.split->count];
  const float *weights = input.weights;
  const float *spectrum = input.spectrum;
  const BlockDivider block_of(layout.block_length);
  if (layout.blocks <= 2) {
    double energy0 = 0.0, energy1 = 0.0;
    for (int i = 0; i < elements; ++i) {
      const int p = position[i];
      const float w = weights[p];
      const float weighted = w * spectrum[p];
      scratch.target[i] = w * weighted;
      scratch.weight[i] = w * w;
      const int block = block_of(p);
      scratch.block[i] = static_cast<int16_t>(block);
      const double term = static_cast<double>(weighted) * weighted;
      if (block == 0) energy0 += term;
      else energy1 += term;
    }
    scratch.sums[0].energy = energy0;
    if (layout.blocks == 2) scratch.sums[1].energy = energy1;
    return;
  }
  for (int i = 0; i < elements; ++i) {
    const int p = position[i];
    const float w = weights[p];
    const float weighted = w * spectrum[p];
    scratch.target[i] = w * weighted;
    scratch.weight[i] = w * w;
    const int block = block_of(p);
    scratch.block[i] = static_cast<int16_t>(block);
    scratch.sums[block].energy += static_cast<double>(weighted) * weighted;
  }
}

// What one sub-vector's search reads and writes: its slices of the frame's
// t, u and r.
struct SubVector {
  int length;
  const float *target;
  const float *weight;
  float *reconstruction;
};

SubVector SubVectorOf(const FamilyLayout &layout, int sub_vector, VqScratch &scratch) {
  const int offset = layout.split->offset[sub_vector];
  return {layout.split->length[sub_vector], scratch.target + offset, scratch.weight + offset,
          scratch.reconstruction + offset};
}

// The AVX2 or SSE2 kernels as the processor has them, their portable twin
// (the same integers) off x86-64.
void SearchFixedPoint(FixedPointForm form, const SubVector &v, int candidates, const CodebookRef &book0,
                      const CodebookRef &book1, VqScratch &scratch, int32_t &word0, int32_t &word1) {
  ConvertTarget(v.length, v.target, v.weight, scratch.fixed_target);
  PreselectFixed(form, candidates, scratch.fixed_target, book0, scratch.fixed_lists[0]);
  PreselectFixed(form, candidates, scratch.fixed_target, book1, scratch.fixed_lists[1]);
  SearchBestPairFixed(form, scratch.fixed_target, book0, scratch.fixed_lists[0], book1, scratch.fixed_lists[1],
                      word0, word1, v.reconstruction);
}

// The long family keeps only half the candidates in codebook 1 when it takes
// the best pair (rules.halves_second_list).
// The pre-selection reads the column copies of the pair.
void SearchPlain(FloatSumForm form, const DrawRules &rules, bool best_pair, const SubVector &v, int candidates,
                 const CodebookRef &book0, const CodebookRef &book1, const ColumnCodebook *columns,
                 VqScratch &scratch, int32_t &word0, int32_t &word1) {
  int candidates1 = candidates;
  if (best_pair && rules.halves_second_list) candidates1 = candidates / 2 < 1 ? 1 : candidates / 2;
  PreselectFloatColumns(v.length, candidates, v.target, v.weight, book0, columns[0].values, scratch.float_lists[0],
                        form);
  PreselectFloatColumns(v.length, candidates1, v.target, v.weight, book1, columns[1].values, scratch.float_lists[1],
                        form);
  if (best_pair) {
    SearchBestPairFloat(v.length, v.weight, book0, scratch.float_lists[0], book1, scratch.float_lists[1], word0,
                        word1, v.reconstruction, form);
  } else {
    SearchEarlierPairFloat(rules.improvements_back, v.length, v.weight, book0, scratch.float_lists[0], book1,
                           scratch.float_lists[1], word0, word1, v.reconstruction, form);
  }
}

// The full search: the session's count of codebook 0's entries, each with
// its best partner in the whole of codebook 1 (see partner_search.h).
void SearchFull(const FamilyLayout &layout, int sub_vector, int candidate_count, VqState &state,
                FrameIndices &indices) {
  const int n = candidate_count < kMinDrawnCandidates   ? kMinDrawnCandidates
                : candidate_count > kMaxDrawnCandidates ? kMaxDrawnCandidates
                                                        : candidate_count;
  VqScratch &scratch = state.scratch;
  const SubVector v = SubVectorOf(layout, sub_vector, scratch);
  const ColumnCodebook *columns = state.columns[FamilyIndex(layout.family)];
  const PartnerSearchInput input = {v.length, n, v.target, v.weight};
  SearchPartnersFloat(state.partner_form, input, ShapeBook(layout, 0, sub_vector, nullptr), columns[0],
                      ShapeBook(layout, 1, sub_vector, nullptr), columns[1], scratch.float_lists[0],
                      indices.shape0[sub_vector], indices.shape1[sub_vector], v.reconstruction);
}

// The drawn search of sub-vector j: the candidate count and the form as
// the draw says; once a draw clears best_pair, the rest of the frame takes
// the earlier pair.
void SearchDrawn(const ModeParameters &mode, const FamilyLayout &layout, int sub_vector, bool simd, VqState &state,
                 bool &best_pair, FrameIndices &indices) {
  const DrawRules &rules = DrawRulesOf(layout.family);
  const CandidateDraw draw =
      DrawCandidates(rules, mode.CandidateCount, sub_vector, layout.split->count, simd, NextDraw(state.draws));
  if (draw.clears_best_pair) best_pair = false;
  const FixedCodebook *fixed = state.fixed[FamilyIndex(layout.family)];
  const CodebookRef book0 = ShapeBook(layout, 0, sub_vector, &fixed[0]);
  const CodebookRef book1 = ShapeBook(layout, 1, sub_vector, &fixed[1]);
  const SubVector v = SubVectorOf(layout, sub_vector, state.scratch);
  int32_t &word0 = indices.shape0[sub_vector];
  int32_t &word1 = indices.shape1[sub_vector];
  if (draw.fixed_point) {
    SearchFixedPoint(state.fixed_form, v, draw.count, book0, book1, state.scratch, word0, word1);
  } else {
    SearchPlain(state.float_form, rules, best_pair, v, draw.count, book0, book1,
                state.columns[FamilyIndex(layout.family)], state.scratch, word0, word1);
  }
}

// The terms of the gain sums of elements first .. first + count - 1, with
// the gain g and divisor of each element's block: numerator[i] = g t r /
// divisor, denominator[i] = u r^2 / divisor, in that order of operations.
void GainTermsPortable(const VqScratch &scratch, int first, int count, double *numerator, double *denominator) {
  for (int i = 0; i < count; ++i) {
    const int e = first + i, b = scratch.block[e];
    const double r = scratch.reconstruction[e];
    numerator[i] = scratch.block_gain[b] * scratch.target[e] * r / scratch.gain_divisor[b];
    denominator[i] = static_cast<double>(scratch.weight[e]) * r * r / scratch.gain_divisor[b];
  }
}

#if defined(__x86_64__)
// The same terms four elements at a time: two divisions of four doubles
// where the portable loop has eight of one (the divider's time per
// instruction is the same at either width). Runs only where HasAvx2() holds.
__attribute__((target("avx2"))) void GainTermsAvx2(const VqScratch &scratch, int first, int count,
                                                   double *numerator, double *denominator) {
  const int16_t *block = scratch.block + first;
  const double *gains = scratch.block_gain, *divisors = scratch.gain_divisor;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const int e = first + i;
    const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(scratch.reconstruction + e));
    const __m256d t = _mm256_cvtps_pd(_mm_loadu_ps(scratch.target + e));
    const __m256d u = _mm256_cvtps_pd(_mm_loadu_ps(scratch.weight + e));
    const __m256d g = _mm256_set_pd(gains[block[i + 3]], gains[block[i + 2]], gains[block[i + 1]], gains[block[i]]);
    const __m256d divisor = _mm256_set_pd(divisors[block[i + 3]], divisors[block[i + 2]], divisors[block[i + 1]],
                                          divisors[block[i]]);
    _mm256_storeu_pd(numerator + i, _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(g, t), r), divisor));
    _mm256_storeu_pd(denominator + i, _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(u, r), r), divisor));
  }
  GainTermsPortable(scratch, first + i, count - i, numerator + i, denominator + i);
}
#endif

// num += g t r / divisor and den += u r^2 / divisor over all elements of
// the frame, each to its block's sums in the interleave's order, the terms
// a stretch of elements at a time. A frame that does not divide (a mono
// long frame, one block) has divisor 1: x / 1 is x. The sums of one or two
// blocks stay in registers, as in ExtractElements.
void AccumulateGains(const FamilyLayout &layout, const float *block_gains, FloatSumForm form, VqScratch &scratch) {
  const int elements = layout.split->offset[layout.split->count];
  if (!DividesGainSums(layout)) {
    const double gain = block_gains[0];
    double numerator = 0.0, denominator = 0.0;
    for (int i = 0; i < elements; ++i) {
      const double r = scratch.reconstruction[i];
      numerator += gain * scratch.target[i] * r;
      denominator += static_cast<double>(scratch.weight[i]) * r * r;
    }
    scratch.sums[0].numerator = numerator;
    scratch.sums[0].denominator = denominator;
    return;
  }
#if defined(__x86_64__)
  const auto terms = form == FloatSumForm::kAvx2 ? GainTermsAvx2 : GainTermsPortable;
#else
  (void)form;
  const auto terms = GainTermsPortable;
#endif
  double numerator0 = 0.0, denominator0 = 0.0, numerator1 = 0.0, denominator1 = 0.0;
  for (int first = 0; first < elements; first += kGainTermStretch) {
    const int count = elements - first < kGainTermStretch ? elements - first : kGainTermStretch;
    double *numerator = scratch.numerator_term, *denominator = scratch.denominator_term;
    terms(scratch, first, count, numerator, denominator);
    const int16_t *block = scratch.block + first;
    if (layout.blocks <= 2) {
      for (int i = 0; i < count; ++i) {
        if (block[i] == 0) {
          numerator0 += numerator[i];
          denominator0 += denominator[i];
        } else {
          numerator1 += numerator[i];
          denominator1 += denominator[i];
        }
      }
    } else {
      for (int i = 0; i < count; ++i) {
        GainSums &sums = scratch.sums[block[i]];
        sums.numerator += numerator[i];
        sums.denominator += denominator[i];
      }
    }
  }
  if (layout.blocks <= 2) {
    scratch.sums[0].numerator = numerator0;
    scratch.sums[0].denominator = denominator0;
    if (layout.blocks == 2) {
      scratch.sums[1].numerator = numerator1;
      scratch.sums[1].denominator = denominator1;
    }
  }
}

// Every sub-vector's words and reconstruction, then the gain sums of the
// whole frame and its reconstruction at the coefficient positions.
void CodeShapes(const ModeParameters &mode, const FamilyLayout &layout, bool simd, const VqFrameInput &input,
                VqState &state, FrameIndices &indices) {
  const bool drawn = mode.choices.search == SearchChoice::kDrawn;
  VqScratch &scratch = state.scratch;
  ExtractElements(layout, input, scratch);
  bool best_pair = true;  // once cleared, cleared for the rest of the frame
  for (int j = 0; j < layout.split->count; ++j) {
    if (drawn) SearchDrawn(mode, layout, j, simd, state, best_pair, indices);
    else SearchFull(layout, j, mode.CandidateCount, state, indices);
  }
  AccumulateGains(layout, input.block_gains, state.float_form, scratch);
  // Position after position: the stores run in order and the loads come
  // from the reconstruction just written.
  const int16_t *element = state.element_at[FamilyIndex(layout.family)];
  for (int p = 0; p < layout.blocks * layout.block_length; ++p)
    if (element[p] >= 0) state.reconstruction.shape[p] = scratch.reconstruction[element[p]];
}

// The level words of every block, then the gains they decode to.
void RequantizeLevels(const ModeParameters &mode, const FamilyLayout &layout, VqState &state, FrameIndices &indices) {
  for (int b = 0; b < layout.blocks; ++b) {
    const GainSums &sums = state.scratch.sums[b];
    int32_t level;
    if (layout.family == BlockFamily::kLong) {
      level = ChooseChannelLevel(mode, sums);
    } else {
      level = ChooseBlockLevel(mode, indices.power[FramePowerWordOf(layout, b / layout.blocks_per_channel)], sums);
    }
    indices.power[LevelWordOf(layout, b)] = level;
    state.reconstruction.gain[b] = DecodedBlockGain(mode, layout, indices, b);
  }
}

}  // namespace

namespace {

int LongestSubVector(const VqFamily &family) {
  int longest = 0;
  for (int j = 0; j < family.count; ++j) longest = family.length[j] > longest ? family.length[j] : longest;
  return longest;
}

}  // namespace

void StartVq(const ModeTables &tables, const Codebooks &codebooks, SearchChoice search, VqState &state) {
  const float *rows[3][2] = {{codebooks.long_shape[0], codebooks.long_shape[1]},
                             {codebooks.short_shape[0], codebooks.short_shape[1]},
                             {codebooks.medium_shape[0], codebooks.medium_shape[1]}};
  const int strides[3] = {kLongShapeRowStride, kBlockShapeRowStride, kBlockShapeRowStride};
  const VqFamily *families[3] = {&tables.long_family, &tables.short_family, &tables.medium_family};
  static_assert(static_cast<int>(BlockFamily::kLong) == 0 && static_cast<int>(BlockFamily::kShort) == 1 &&
                    static_cast<int>(BlockFamily::kMedium) == 2,
                "VqState::fixed is indexed by BlockFamily");
  for (int family = 0; family < 3; ++family)
    for (int book = 0; book < 2; ++book) {
      if (search == SearchChoice::kDrawn)
        BuildFixedCodebook(rows[family][book], strides[family], state.fixed[family][book]);
      BuildColumnCodebook(rows[family][book], strides[family], LongestSubVector(*families[family]),
                          state.columns[family][book]);
    }
  for (int family = 0; family < 3; ++family) {
    const VqFamily &split = *families[family];
    std::fill(std::begin(state.element_at[family]), std::end(state.element_at[family]), int16_t{-1});
    for (int i = 0; i < split.offset[split.count]; ++i)
      state.element_at[family][split.interleave[i]] = static_cast<int16_t>(i);
  }
  const bool avx2 = HasAvx2();
  state.fixed_form = avx2 ? FixedPointForm::kAvx2 : FixedPointForm::kSse2;
  state.float_form = avx2 ? FloatSumForm::kAvx2 : FloatSumForm::kBaseline;
  state.partner_form = FastestPartnerForm();
  state.clock = WallClockSeconds;
  state.clock_context = nullptr;
}

void sencode(const Status &status, const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
             bool simd, const VqFrameInput &input, VqState &state, FrameIndices &indices) {
  const int window_type = indices.WindowType;
  if (!IsWindowType(window_type)) {
    Trace(status, "sencode(): %d: Window mode error.\n", window_type);
    return;
  }
  const FamilyLayout layout = LayoutOf(mode, tables, codebooks, FamilyOf(window_type));
  StartGainSums(layout, input.block_gains, state.scratch);
  SeedDraws(state.clock(state.clock_context), state.draws);
  CodeShapes(mode, layout, simd, input, state, indices);
  RequantizeLevels(mode, layout, state, indices);
}

}  // namespace vqf
