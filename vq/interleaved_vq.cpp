#include "vq/interleaved_vq.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <tuple>

#include "base/shared_tables.h"
#include "modes/codebook_identity.h"

namespace vqf {
namespace {

// The arrays of one frame's coding, one set per thread, made at its first
// frame.
VqScratch &ThreadVqScratch() {
  thread_local std::unique_ptr<VqScratch> scratch(new VqScratch);
  return *scratch;
}

constexpr double kLevelGuard = 1e-10;  // a zero gain never divides

int FamilyIndex(BlockFamily family) { return static_cast<int>(family); }

// Divisors of the gain sums, and the sums cleared: G^2 with G = g + 1e-10,
// so that a zero gain never divides. A mono long frame does not divide at
// all; that scales num and den of its one channel alike, which leaves the
// ratio and the order of the level errors as they were.
void StartGainSums(const FamilyLayout &layout, const float *block_gains, VqScratch &scratch) {
  const bool divides = layout.family != BlockFamily::kLong || layout.channels > 1;
  for (int b = 0; b < layout.blocks; ++b) {
    const double guarded = static_cast<float>(block_gains[b] + kLevelGuard);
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

// Writes t, u and the block of element k, at coefficient position p;
// returns the block, and in term the energy of the weighted target.
inline int StoreElement(const BlockDivider &block_of, const VqFrameInput &input, int p, int k, VqScratch &scratch,
                        double &term) {
  const float w = input.weights[p];
  const float weighted = w * input.spectrum[p];
  scratch.target[k] = w * weighted;
  scratch.weight[k] = w * w;
  const int block = block_of(p);
  scratch.block[k] = static_cast<int16_t>(block);
  term = static_cast<double>(weighted) * weighted;
  return block;
}

// t, u and the block of each element of sub-vector j from its coefficient
// positions; the energy of the weighted target goes to that block. The
// sums of one or two blocks (long frames) are kept in registers: added to
// scratch.sums in place, each addition would wait for the previous one's
// store to reach the next load. Each block still adds its elements in
// order.
void ExtractSubVector(const FamilyLayout &layout, const BlockDivider &block_of, int sub_vector,
                      const VqFrameInput &input, VqScratch &scratch) {
  const int16_t *position = layout.split->interleave + layout.split->offset[sub_vector];
  const int length = layout.split->length[sub_vector];
  double term;
  if (layout.blocks <= 2) {
    double energy0 = scratch.sums[0].energy;
    double energy1 = layout.blocks == 2 ? scratch.sums[1].energy : 0.0;
    for (int k = 0; k < length; ++k) {
      if (StoreElement(block_of, input, position[k], k, scratch, term) == 0) energy0 += term;
      else energy1 += term;
    }
    scratch.sums[0].energy = energy0;
    if (layout.blocks == 2) scratch.sums[1].energy = energy1;
    return;
  }
  for (int k = 0; k < length; ++k) {
    const int block = StoreElement(block_of, input, position[k], k, scratch, term);
    scratch.sums[block].energy += term;
  }
}

// The AVX2 or SSE2 kernels as Simd() allows them, else their portable
// twin (the same integers).
void SearchFixedPoint(FixedPointForm form, int length, int candidates, const CodebookRef &book0,
                      const CodebookRef &book1, VqScratch &scratch, int32_t &word0, int32_t &word1) {
  ConvertTarget(length, scratch.target, scratch.weight, scratch.fixed_target);
  PreselectFixed(form, candidates, scratch.fixed_target, book0, scratch.fixed_lists[0]);
  PreselectFixed(form, candidates, scratch.fixed_target, book1, scratch.fixed_lists[1]);
  SearchBestPairFixed(form, scratch.fixed_target, book0, scratch.fixed_lists[0], book1, scratch.fixed_lists[1],
                      word0, word1, scratch.reconstruction);
}

// The long family keeps only half the candidates in codebook 1 when it takes
// the best pair (rules.halves_second_list).
void SearchPlain(FloatSumForm form, const DrawRules &rules, bool best_pair, int length,
                 int candidates, const CodebookRef &book0, const CodebookRef &book1, VqScratch &scratch,
                 int32_t &word0, int32_t &word1) {
  int candidates1 = candidates;
  if (best_pair && rules.halves_second_list) candidates1 = candidates / 2 < 1 ? 1 : candidates / 2;
  PreselectFloat(length, candidates, scratch.target, scratch.weight, book0, scratch.float_lists[0], form);
  PreselectFloat(length, candidates1, scratch.target, scratch.weight, book1, scratch.float_lists[1], form);
  if (best_pair) {
    SearchBestPairFloat(length, scratch.weight, book0, scratch.float_lists[0], book1, scratch.float_lists[1], word0,
                        word1, scratch.reconstruction, form);
  } else {
    SearchEarlierPairFloat(rules.improvements_back, length, scratch.weight, book0, scratch.float_lists[0], book1,
                           scratch.float_lists[1], word0, word1, scratch.reconstruction, form);
  }
}

// num += g t r / divisor and den += u r^2 / divisor, per block, with the
// blocks that ExtractSubVector noted (one division per element, not two).
// One block (a mono long frame) has divisor 1, which divides nothing: x /
// 1 is x. The sums of one or two blocks stay in registers, as in
// ExtractSubVector.
void AccumulateGains(const FamilyLayout &layout, int sub_vector, const float *block_gains, VqScratch &scratch) {
  const int length = layout.split->length[sub_vector];
  if (layout.blocks == 1 && scratch.gain_divisor[0] == 1.0) {
    const double gain = block_gains[0];
    double numerator = scratch.sums[0].numerator, denominator = scratch.sums[0].denominator;
    for (int k = 0; k < length; ++k) {
      const double r = scratch.reconstruction[k];
      numerator += gain * scratch.target[k] * r;
      denominator += static_cast<double>(scratch.weight[k]) * r * r;
    }
    scratch.sums[0].numerator = numerator;
    scratch.sums[0].denominator = denominator;
    return;
  }
  if (layout.blocks <= 2) {
    const bool two = layout.blocks == 2;
    const double gain0 = block_gains[0], gain1 = two ? block_gains[1] : 0.0;
    const double divisor0 = scratch.gain_divisor[0], divisor1 = two ? scratch.gain_divisor[1] : 1.0;
    double numerator0 = scratch.sums[0].numerator, denominator0 = scratch.sums[0].denominator;
    double numerator1 = two ? scratch.sums[1].numerator : 0.0, denominator1 = two ? scratch.sums[1].denominator : 0.0;
    for (int k = 0; k < length; ++k) {
      const double r = scratch.reconstruction[k];
      const double u = scratch.weight[k];
      if (scratch.block[k] == 0) {
        numerator0 += gain0 * scratch.target[k] * r / divisor0;
        denominator0 += u * r * r / divisor0;
      } else {
        numerator1 += gain1 * scratch.target[k] * r / divisor1;
        denominator1 += u * r * r / divisor1;
      }
    }
    scratch.sums[0].numerator = numerator0;
    scratch.sums[0].denominator = denominator0;
    if (two) {
      scratch.sums[1].numerator = numerator1;
      scratch.sums[1].denominator = denominator1;
    }
    return;
  }
  for (int k = 0; k < length; ++k) {
    const int b = scratch.block[k];
    const double r = scratch.reconstruction[k];
    scratch.sums[b].numerator += static_cast<double>(block_gains[b]) * scratch.target[k] * r / scratch.gain_divisor[b];
    scratch.sums[b].denominator += static_cast<double>(scratch.weight[k]) * r * r / scratch.gain_divisor[b];
  }
}

// The full search: the session's count of codebook 0's entries, each with
// its best partner in the whole of codebook 1 (see partner_search.h).
void SearchFull(const FamilyLayout &layout, int sub_vector, int candidate_count, VqState &state,
                FrameIndices &indices) {
  const int n = candidate_count < kMinDrawnCandidates   ? kMinDrawnCandidates
                : candidate_count > kMaxDrawnCandidates ? kMaxDrawnCandidates
                                                        : candidate_count;
  VqScratch &scratch = ThreadVqScratch();
  const ColumnCodebook *columns = state.copies->columns[FamilyIndex(layout.family)];
  const PartnerSearchInput input = {layout.split->length[sub_vector], n, scratch.target, scratch.weight};
  SearchPartnersFloat(state.partner_form, input, ShapeBook(layout, 0, sub_vector, nullptr), columns[0],
                      ShapeBook(layout, 1, sub_vector, nullptr), columns[1], scratch.float_lists[0],
                      indices.shape0[sub_vector], indices.shape1[sub_vector], scratch.reconstruction);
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
  const FixedCodebook *fixed = state.copies->fixed[FamilyIndex(layout.family)];
  const CodebookRef book0 = ShapeBook(layout, 0, sub_vector, &fixed[0]);
  const CodebookRef book1 = ShapeBook(layout, 1, sub_vector, &fixed[1]);
  const int length = layout.split->length[sub_vector];
  int32_t &word0 = indices.shape0[sub_vector];
  int32_t &word1 = indices.shape1[sub_vector];
  if (draw.fixed_point) {
    SearchFixedPoint(state.fixed_form, length, draw.count, book0, book1, ThreadVqScratch(), word0, word1);
  } else {
    SearchPlain(state.float_form, rules, best_pair, length, draw.count, book0, book1,
                ThreadVqScratch(), word0, word1);
  }
}

// Candidates of the full search in a frame of this family (see
// GroupedSearchChoice).
int FullSearchCandidates(const ModeParameters &mode, const FamilyLayout &layout) {
  constexpr int kGroupedFactor = 4;
  if (layout.family == BlockFamily::kLong || mode.choices.grouped_search == GroupedSearchChoice::kSessionCount)
    return mode.CandidateCount;
  const int deeper = kGroupedFactor * mode.CandidateCount;
  return deeper < kMaxDrawnCandidates ? deeper : kMaxDrawnCandidates;
}

double WeightedEnergy(const FamilyLayout &layout, const VqScratch &scratch) {
  double energy = 0.0;
  for (int b = 0; b < layout.blocks; ++b) energy += scratch.sums[b].energy;
  return energy;
}

// Codes every sub-vector of the frame. least_energy > 0 (a second search):
// a sub-vector whose weighted target energy lies below it keeps the words
// it has, which are then accumulated as if searched.
void CodeShapes(const ModeParameters &mode, const FamilyLayout &layout, bool simd, const VqFrameInput &input,
                VqState &state, FrameIndices &indices, double least_energy = 0.0) {
  const bool drawn = mode.choices.search == SearchChoice::kDrawn;
  const int full_candidates = FullSearchCandidates(mode, layout);
  VqScratch &scratch = ThreadVqScratch();
  bool best_pair = true;  // once cleared, cleared for the rest of the frame
  const BlockDivider block_of(layout.block_length);
  for (int j = 0; j < layout.split->count; ++j) {
    const double before = least_energy > 0.0 ? WeightedEnergy(layout, scratch) : 0.0;
    ExtractSubVector(layout, block_of, j, input, scratch);
    if (least_energy > 0.0 && WeightedEnergy(layout, scratch) - before < least_energy)
      ReconstructSubVector(layout, j, indices.shape0[j], indices.shape1[j], scratch.reconstruction);
    else if (drawn) SearchDrawn(mode, layout, j, simd, state, best_pair, indices);
    else SearchFull(layout, j, full_candidates, state, indices);
    AccumulateGains(layout, j, input.block_gains, scratch);
    ScatterSubVector(layout, j, scratch.reconstruction, state.reconstruction.shape);
  }
}

// The level words of every block, then the gains they decode to.
void RequantizeLevels(const ModeParameters &mode, const FamilyLayout &layout, VqState &state, FrameIndices &indices) {
  for (int b = 0; b < layout.blocks; ++b) {
    const GainSums &sums = ThreadVqScratch().sums[b];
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

// 1 dB as an amplitude ratio: a re-quantized gain further than this from
// the gain the shapes were searched at sends the frame to a second search.
constexpr float kMovedGain = 1.12201845f;  // 10^(1 / 20)

// A sub-vector whose weighted target energy lies 40 dB below the frame's
// mean keeps the first search's words in the second: in a tonal frame, the
// frame's second search then costs about half as much (a pure 7 kHz tone
// at 44 kHz stereo 80 kbit/s: encoding 1.31x -> 1.15x the single search's
// time, PEAQ -2.52 -> -2.69, against -3.90 for the single search), while
// the small words that make the floor around the tone are still searched
// again (at 30 dB below the mean the grade fell to -2.79).
constexpr double kKeepsItsWords = 1e-4;

bool GainsMoved(int blocks, const float *searched, const float *requantized, GainChoice choice) {
  const bool falls_count = choice == GainChoice::kSearchAgain;
  for (int b = 0; b < blocks; ++b) {
    const float ratio = requantized[b] / searched[b];
    if (ratio > kMovedGain || (falls_count && ratio * kMovedGain < 1.f)) return true;
  }
  return false;
}

// The second search of GainChoice::kSearchAgain(WhereRaised). The shapes are searched
// for x g / v, with g the gain they were searched at and v the re-quantized
// one, at gains v: the gain sums then give v' = g sum u x r / sum u r^2 as
// the first pass's do, now for shapes that v codes.
void SearchAgainAtRequantizedGains(const ModeParameters &mode, const FamilyLayout &layout, bool simd,
                                   const VqFrameInput &input, VqState &state, FrameIndices &indices) {
  VqScratch &scratch = ThreadVqScratch();
  const float *requantized = state.reconstruction.gain;
  // Envelope-stage gains are decoded levels, above zero; should one not
  // be, the single search stands.
  for (int b = 0; b < layout.blocks; ++b)
    if (!(input.block_gains[b] > 0.f)) return;
  if (!GainsMoved(layout.blocks, input.block_gains, requantized, mode.choices.gains)) return;
  double energy = 0.0;  // of the rescaled target
  for (int b = 0; b < layout.blocks; ++b) {
    scratch.searched_gains[b] = requantized[b];
    const float scale = input.block_gains[b] / requantized[b];
    energy += scratch.sums[b].energy * scale * scale;
    for (int p = b * layout.block_length, end = p + layout.block_length; p < end; ++p)
      scratch.rescaled[p] = input.spectrum[p] * scale;
  }
  const VqFrameInput again{scratch.rescaled, input.weights, scratch.searched_gains};
  StartGainSums(layout, again.block_gains, scratch);
  CodeShapes(mode, layout, simd, again, state, indices, kKeepsItsWords * energy / layout.split->count);
  RequantizeLevels(mode, layout, state, indices);
}

}  // namespace

namespace {

int LongestSubVector(const VqFamily &family) {
  int longest = 0;
  for (int j = 0; j < family.count; ++j) longest = family.length[j] > longest ? family.length[j] : longest;
  return longest;
}

void BuildCopies(const ModeTables &tables, const Codebooks &codebooks, SearchChoice search, VqCodebookCopies &copies) {
  const float *rows[3][2] = {{codebooks.long_shape[0], codebooks.long_shape[1]},
                             {codebooks.short_shape[0], codebooks.short_shape[1]},
                             {codebooks.medium_shape[0], codebooks.medium_shape[1]}};
  const int strides[3] = {kLongShapeRowStride, kBlockShapeRowStride, kBlockShapeRowStride};
  const VqFamily *families[3] = {&tables.long_family, &tables.short_family, &tables.medium_family};
  static_assert(static_cast<int>(BlockFamily::kLong) == 0 && static_cast<int>(BlockFamily::kShort) == 1 &&
                    static_cast<int>(BlockFamily::kMedium) == 2,
                "VqCodebookCopies is indexed by BlockFamily");
  for (int family = 0; family < 3; ++family)
    for (int book = 0; book < 2; ++book) {
      if (search == SearchChoice::kDrawn)
        BuildFixedCodebook(rows[family][book], strides[family], copies.fixed[family][book]);
      else
        BuildColumnCodebook(rows[family][book], strides[family], LongestSubVector(*families[family]),
                            copies.columns[family][book]);
    }
}

// Which copies: the tables' identity, the mode (its sub-vector lengths)
// and the search.
using CopiesKey = std::tuple<uint64_t, int, int, int, int>;

SharedTableRegistry<CopiesKey, VqCodebookCopies> &Held() {
  // Never destroyed: sessions may outlive static destruction.
  static auto *held = new SharedTableRegistry<CopiesKey, VqCodebookCopies>;
  return *held;
}

// Zero-filled memory for the copies, which the build writes only where the
// mode's search reads: calloc takes a block this large as fresh pages. It
// aligns to max_align_t only, so the block has room to align the copies
// (the column rows are 64-byte aligned for the vector loads).
std::shared_ptr<VqCodebookCopies> NewCopies() {
  constexpr std::size_t kAlignment = alignof(VqCodebookCopies);
  void *memory = std::calloc(1, sizeof(VqCodebookCopies) + kAlignment);
  if (memory == nullptr) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(memory);
  void *place = reinterpret_cast<void *>((address + kAlignment - 1) / kAlignment * kAlignment);
  return std::shared_ptr<VqCodebookCopies>(new (place) VqCodebookCopies, [memory](VqCodebookCopies *copies) {
    copies->~VqCodebookCopies();
    std::free(memory);
  });
}

}  // namespace

bool StartVq(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks, SearchChoice search,
             VqState &state) {
  const CopiesKey key{ModeTablesIdentity(mode, codebooks), mode.SamplingRateCode, mode.BitratePerChannel,
                      mode.Channels, static_cast<int>(search)};
  state.copies = Held().Acquire(key, [&](bool &) -> std::shared_ptr<const VqCodebookCopies> {
    std::shared_ptr<VqCodebookCopies> built = NewCopies();
    if (built != nullptr) BuildCopies(tables, codebooks, search, *built);
    return built;
  });
  if (state.copies == nullptr) return false;
  state.fixed_form = FastestFixedPointForm();
  state.float_form = FastestFloatSumForm();
  state.partner_form = FastestPartnerForm();
  state.clock = WallClockSeconds;
  state.clock_context = nullptr;
  return true;
}

int HeldVqCodebookCopies() { return Held().Held(); }

void sencode(const Status &status, const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
             bool simd, const VqFrameInput &input, VqState &state, FrameIndices &indices) {
  const int window_type = indices.WindowType;
  if (!IsWindowType(window_type)) {
    Trace(status, "sencode(): %d: Window mode error.\n", window_type);
    return;
  }
  const FamilyLayout layout = LayoutOf(mode, tables, codebooks, FamilyOf(window_type));
  StartGainSums(layout, input.block_gains, ThreadVqScratch());
  SeedDraws(state.clock(state.clock_context), state.draws);
  CodeShapes(mode, layout, simd, input, state, indices);
  RequantizeLevels(mode, layout, state, indices);
  if (mode.choices.gains != GainChoice::kOnce)
    SearchAgainAtRequantizedGains(mode, layout, simd, input, state, indices);
}

}  // namespace vqf
