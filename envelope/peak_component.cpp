#include "envelope/peak_component.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/cpu_features.h"
#include "envelope/peak_component_internal.h"
#include "vq/codebook_search.h"

namespace vqf {

// What the shape search and the level refit minimise.
//
// The decoder adds Y = L r (L the decoded level, r the decoded shape) to the
// flattened spectrum at the gathered bins and then divides by E, so the
// error the peak component leaves in the transform spectrum at gathered bin
// j is (phi_j - L r_j) / E_j. Both the shape search and the level refit
// minimise the sum of its squares:
//   D = sum_j ((phi_j - L r_j) / E_j)^2 = sum_j v_j (phi_j - L r_j)^2.
// The shape search codes the target x_j = phi_j / L with the weight
// u_j = L^2 v_j (the same D, since L^2 (x_j - r_j)^2 = (phi_j - L r_j)^2);
// L enters the weight per channel because the sub-vectors mix the bins of
// both channels. The refit of L then minimises the same D over L:
// C = sum v phi r, R = sum v r^2, S = sum v phi^2 over the channel's bins,
// E(L) = S - 2 L C + L^2 R = D, best at C / R.
//
// v_j = (e_min / (E_j + 0.001))^2 with e_min the least E + 0.001 over the
// gathered bins of all channels: a positive factor changes neither choice,
// and it keeps v within (0, 1], so R stays far above the 1e-10 guard of the
// refit even where E is large. The 0.001 is the guard that the search
// weights use against E = 0. The tuned choices may weigh the error by
// v_j = e_min / (E_j + 0.001) instead (PeakWeightChoice): the same D with
// the weight halfway to that of the flattened spectrum.
namespace {

constexpr float kLevelLimit = 25000.f;    // compressed range of the level quantizer
constexpr float kTargetGuard = 0.00001f;  // keeps 1 / L finite
constexpr double kRefitGuard = 1e-10;     // keeps C / R finite
constexpr int kEntryBits = 6;             // entry bits of a peak index word
constexpr int16_t kEmptyPiece = 0;        // bins [0, 0): its sum is +0

// round(i P) for P in 1/400 bin (add 0.5 and truncate).
int HarmonicCentre(int harmonic, int spacing_q400) {
  return (harmonic * spacing_q400 + kSpacingGrid / 2) / kSpacingGrid;
}

bool IsWideWindowMode(const ModeParameters &mode) {
  return mode.SamplingRateCode == 22 && mode.BitratePerChannel == 32;
}

int HarmonicWidthFactor(const ModeParameters &mode) {
  switch (mode.SamplingRateCode) {
    case 8:
      return 2;
    case 11:
    case 16:
      return 3;
    case 22:
      return IsWideWindowMode(mode) ? 2 : 4;
    default:
      return 8;
  }
}

// round(numerator / denominator) for non-negative values.
int RoundedQuotient(long long numerator, long long denominator) {
  return static_cast<int>((2 * numerator + denominator) / (2 * denominator));
}

// The gathered bins of pitch index t, written down column t of the table.
void GatherBins(const ModeParameters &mode, const PitchSearchRange &range, int t, PeakState &state) {
  const int spacing = PitchSpacingQ400(mode, range, t);
  const int width = HarmonicWindowWidth(mode, range, spacing);
  const int half = width / 2;
  int j = 0;
  for (; j < half; ++j) state.gathered[j][t] = static_cast<int16_t>(j);
  for (int harmonic = 1; j < state.pitch_length; ++harmonic) {
    const int first = HarmonicCentre(harmonic, spacing) - half;
    for (int m = 0; m < width && j < state.pitch_length; ++m, ++j)
      state.gathered[j][t] = static_cast<int16_t>(first + m);
  }
}

// The start-time lookup of pieces by their bins: the pieces whose range
// hashes to h form a chain first[h] -> next[piece] -> ..., ending at -1.
// With more buckets than pieces the chains stay a piece or two long.
// Beside it the pieces found so far, the pieces of each spacing's runs in
// bin order, and the slot of each piece, before the runs are laid out by
// groups.
constexpr int kPieceBuckets = 4096;
constexpr int kHeadBuckets = 4 * kMaxHeadNodes;  // a power of two
struct StartScratch {
  int16_t first[kPieceBuckets];
  int16_t next[kMaxScoredRuns + 1];
  int pieces;
  int16_t piece_start[kMaxScoredRuns + 1];
  int16_t piece_end[kMaxScoredRuns + 1];
  uint16_t slot[kMaxScoredRuns + 1];
  uint64_t order[kMaxScoredRuns + 1];
  int16_t run_piece[kMaxPitchCandidates][kMaxPitchLength - 1];
  int runs[kMaxPitchCandidates];
  // The head tree: node[d][t] is the node of spacing t's first d runs,
  // found by (parent, slot) in an open-addressed table.
  int16_t node[kMaxHeadRuns + 1][kMaxPitchCandidates];
  int depth_nodes[kMaxHeadRuns + 1];  // nodes of depth at most d
  uint32_t node_key[kHeadBuckets];
  int16_t node_of_key[kHeadBuckets];
};

unsigned PieceBucket(int start, int end) {
  return static_cast<unsigned>(start * kMaxPitchLength + (end - start)) % kPieceBuckets;
}

// The piece of bins [start, end); a range not seen before becomes a new one.
int16_t PieceOf(int start, int end, StartScratch &scratch) {
  int16_t &first = scratch.first[PieceBucket(start, end)];
  for (int16_t piece = first; piece >= 0; piece = scratch.next[piece])
    if (scratch.piece_start[piece] == start && scratch.piece_end[piece] == end) return piece;
  const int16_t piece = static_cast<int16_t>(scratch.pieces++);
  scratch.piece_start[piece] = static_cast<int16_t>(start);
  scratch.piece_end[piece] = static_cast<int16_t>(end);
  scratch.next[piece] = first;
  first = piece;
  return piece;
}

// The runs of consecutive bins among the scored gathered bins of t.
void BuildScoredRuns(int t, const PeakState &state, StartScratch &scratch) {
  int runs = 0;
  for (int j = 0; j < state.pitch_length - 1;) {
    const int start = state.gathered[j][t];
    int end = start + 1;
    for (++j; j < state.pitch_length - 1 && state.gathered[j][t] == end; ++j) ++end;
    scratch.run_piece[t][runs++] = PieceOf(start, end, scratch);
  }
  scratch.runs[t] = runs;
}

// Appends the segment of width bins from start on, count slots long.
void AddSegment(int start, int width, int count, PeakState &state) {
  const int g = state.segments++;
  state.segment_start[g] = static_cast<int16_t>(start);
  state.segment_width[g] = static_cast<int16_t>(width);
  state.segment_slot[g + 1] = state.segment_slot[g] + count;
}

// The segments of the pieces, width by width in the order of their starts,
// and the slot of every piece. The empty piece (the least width) comes
// first, in slot 0.
void AssignSlots(StartScratch &scratch, PeakState &state) {
  constexpr int kPieceBits = 16, kStartBits = 16;
  for (int p = 0; p < scratch.pieces; ++p) {
    const uint64_t width = static_cast<uint64_t>(scratch.piece_end[p] - scratch.piece_start[p]);
    const uint64_t start = static_cast<uint64_t>(scratch.piece_start[p]);
    scratch.order[p] = (width << (kStartBits + kPieceBits)) | (start << kPieceBits) | static_cast<uint64_t>(p);
  }
  std::sort(scratch.order, scratch.order + scratch.pieces);
  const auto piece_at = [&](int i) { return static_cast<int>(scratch.order[i] & 0xffff); };
  state.segments = 0;
  state.segment_slot[0] = 0;
  for (int first = 0; first < scratch.pieces;) {
    const int width = scratch.piece_end[piece_at(first)] - scratch.piece_start[piece_at(first)];
    int last = first;
    while (last + 1 < scratch.pieces &&
           scratch.piece_end[piece_at(last + 1)] - scratch.piece_start[piece_at(last + 1)] == width)
      ++last;
    const int low = scratch.piece_start[piece_at(first)], high = scratch.piece_start[piece_at(last)];
    const bool spanned = high - low + 1 <= 2 * (last - first + 1);
    for (int i = first; i <= last; ++i) {
      const int start = scratch.piece_start[piece_at(i)];
      const bool new_segment = i == first || (!spanned && start != scratch.piece_start[piece_at(i - 1)] + 1);
      if (new_segment) AddSegment(start, width, 0, state);
      const int g = state.segments - 1;
      scratch.slot[piece_at(i)] = static_cast<uint16_t>(state.segment_slot[g] + start - state.segment_start[g]);
      state.segment_slot[g + 1] = scratch.slot[piece_at(i)] + 1;
    }
    first = last + 1;
  }
}

// The head node of parent and slot; a pair not seen before becomes node n.
int HeadNode(int parent, int slot, PeakState &state, StartScratch &scratch) {
  const uint32_t key = static_cast<uint32_t>(parent) << 16 | static_cast<uint32_t>(slot);
  for (uint32_t bucket = key * 2654435761u % kHeadBuckets;; bucket = (bucket + 1) % kHeadBuckets) {
    if (scratch.node_of_key[bucket] == 0) {
      const int n = ++state.head_nodes;
      state.head_parent[n] = static_cast<int16_t>(parent);
      state.head_slot[n] = static_cast<uint16_t>(slot);
      scratch.node_key[bucket] = key;
      scratch.node_of_key[bucket] = static_cast<int16_t>(n);
      return n;
    }
    if (scratch.node_key[bucket] == key) return scratch.node_of_key[bucket];
  }
}

// The head tree to depth kMaxHeadRuns, depth by depth, then the depth that
// costs least: a node (two loads, one of them waiting on the store of its
// parent, an addition and a store) counts as three runs of a group (a load
// and an addition; weights of 1 and 2 measured slower), and a group is as
// long as its spacing with the most runs past the heads.
void BuildHeads(PeakState &state, StartScratch &scratch) {
  for (int16_t &n : scratch.node_of_key) n = 0;
  state.head_nodes = 0;
  scratch.depth_nodes[0] = 0;
  for (int t = 0; t < state.candidates; ++t) scratch.node[0][t] = 0;
  for (int d = 1; d <= kMaxHeadRuns; ++d) {
    for (int t = 0; t < state.candidates; ++t) {
      const int parent = scratch.node[d - 1][t];
      scratch.node[d][t] = static_cast<int16_t>(
          d <= scratch.runs[t] ? HeadNode(parent, scratch.slot[scratch.run_piece[t][d - 1]], state, scratch) : parent);
    }
    scratch.depth_nodes[d] = state.head_nodes;
  }
  int best = 0;
  long least_cost = 0;
  for (int d = 0; d <= kMaxHeadRuns; ++d) {
    long cost = 3L * scratch.depth_nodes[d];
    for (int first = 0; first < state.candidates; first += kScoreLanes) {
      int steps = 0;
      for (int t = first; t < first + kScoreLanes && t < state.candidates; ++t)
        steps = scratch.runs[t] - d > steps ? scratch.runs[t] - d : steps;
      cost += static_cast<long>(kScoreLanes) * steps;
    }
    if (d == 0 || cost < least_cost) {
      best = d;
      least_cost = cost;
    }
  }
  state.head_runs = best;
  state.head_nodes = scratch.depth_nodes[best];
  const int lanes = (state.candidates + kScoreLanes - 1) / kScoreLanes * kScoreLanes;
  for (int t = 0; t < lanes; ++t) state.lane_head[t] = t < state.candidates ? scratch.node[best][t] : 0;
}

// The runs of every spacing past its head, group by group, each group as
// long as its spacing with the most runs.
void LayOutGroups(const StartScratch &scratch, PeakState &state) {
  const int groups = (state.candidates + kScoreLanes - 1) / kScoreLanes;
  int step = 0;
  state.group_step[0] = 0;
  for (int g = 0; g < groups; ++g) {
    const int first = g * kScoreLanes;
    int steps = 0;
    for (int t = first; t < first + kScoreLanes && t < state.candidates; ++t)
      steps = scratch.runs[t] - state.head_runs > steps ? scratch.runs[t] - state.head_runs : steps;
    for (int s = state.head_runs; s < state.head_runs + steps; ++s, ++step) {
      uint64_t *word = state.lane_word + step * kWordsPerStep;
      for (int w = 0; w < kWordsPerStep; ++w) word[w] = 0;
      for (int i = 0; i < kScoreLanes; ++i) {
        const int t = first + i;
        const bool run = t < state.candidates && s < scratch.runs[t];
        const uint64_t slot = scratch.slot[run ? scratch.run_piece[t][s] : kEmptyPiece];
        word[i / kLanesPerWord] |= slot << (16 * (i % kLanesPerWord));
      }
    }
    state.group_step[g + 1] = step;
  }
}

// Every segment's piece sums: differences of running sums, the same
// doubles in every form.
void PieceSums(PeakState &state) {
#if defined(__x86_64__)
  if (state.sse2) return PieceSumsSse2(state);
#endif
  for (int g = 0; g < state.segments; ++g) {
    const double *low = state.prefix + state.segment_start[g];
    const double *high = low + state.segment_width[g];
    double *out = state.piece_sum + state.segment_slot[g];
    const int count = state.segment_slot[g + 1] - state.segment_slot[g];
    for (int i = 0; i < count; ++i) out[i] = high[i] - low[i];
  }
}

bool IsLongFrame(int window_type) { return FamilyOf(window_type) == BlockFamily::kLong; }

void ClearPeak(const ModeParameters &mode, float *peak) {
  for (int k = 0; k < mode.TotalFrameLength; ++k) peak[k] = 0.f;
}

// phi (X E) and E + 0.001 at the gathered bins of one channel, into its
// PitchLength slots of the scratch.
void GatherChannel(PeakState &state, int channel, int32_t pitch, const float *spectrum, const float *inverse_envelope) {
  float *flat = state.flat + channel * state.pitch_length;
  float *envelope = state.error_scale + channel * state.pitch_length;
  for (int j = 0; j < state.pitch_length; ++j) {
    const int bin = state.gathered[j][pitch];
    flat[j] = spectrum[bin] * inverse_envelope[bin];
    envelope[j] = inverse_envelope[bin] + kPitchEnvelopeGuard;
  }
}

// The first level of a channel: sqrt((sum phi^2 + 0.001) / PitchLength), quantized.
int32_t InitialLevelIndex(const PeakState &state, int channel) {
  const float *flat = state.flat + channel * state.pitch_length;
  double energy = 0.0;
  for (int j = 0; j < state.pitch_length; ++j) energy += static_cast<double>(flat[j]) * flat[j];
  const double rms = std::sqrt((energy + 0.001) / state.pitch_length);
  return QuantizeLevel(rms, state.level_range, NegativeLevel::kRaiseToZero).index;
}

// Turns the gathered E + 0.001 into e_min / (E + 0.001), the square root of
// the error weight v; under the halfway weights into its square root
// (v = e_min / (E + 0.001)), under a tenth of the way into its 0.9th power
// (v = (e_min / (E + 0.001))^1.8; see PeakWeightChoice).
void ErrorScales(PeakState &state, int elements, PeakWeightChoice choice) {
  float least = state.error_scale[0];
  for (int q = 1; q < elements; ++q)
    if (state.error_scale[q] < least) least = state.error_scale[q];
  for (int q = 0; q < elements; ++q) state.error_scale[q] = least / state.error_scale[q];
  if (choice == PeakWeightChoice::kHalfwayToFlattened)
    for (int q = 0; q < elements; ++q) state.error_scale[q] = std::sqrt(state.error_scale[q]);
  if (choice == PeakWeightChoice::kTenthTowardFlattened)
    for (int q = 0; q < elements; ++q) state.error_scale[q] = std::pow(state.error_scale[q], 0.9f);
}

CodebookRef PeakCodebook(const Codebooks &codebooks, int book, int width) {
  return {codebooks.peak + book * kCodebookEntries * kPeakRowStride, kPeakRowStride, nullptr, width - kEntryBits};
}

// The words of one coding of the peak component: a codebook pair per
// sub-vector and a level per channel.
struct PeakWords {
  int32_t word0[kMaxPeakSubVectors];
  int32_t word1[kMaxPeakSubVectors];
  int32_t level[kMaxChannels];
};

// Codes sub-vector i of the gathered bins of all channels and adds its
// share to each channel's fit.
void CodePeakSubVector(const ModeParameters &mode, const VqFamily &family, const Codebooks &codebooks,
                       const PeakState &state, int i, PeakWords &words, PeakLevelFit *fit) {
  const int length = family.length[i];
  const int16_t *element = family.interleave + family.offset[i];
  float target[kPeakRowStride], weight[kPeakRowStride], shape[kPeakRowStride];
  for (int k = 0; k < length; ++k) {
    const PeakSearchValue value = PeakSearchValueOf(state, element[k]);
    weight[k] = value.w * value.w;
    target[k] = value.w * (value.w * value.x);
  }
  const CodebookRef book0 = PeakCodebook(codebooks, 0, family.width0[i]);
  const CodebookRef book1 = PeakCodebook(codebooks, 1, family.width1[i]);
  FloatCandidates list0, list1;
  PreselectFloat(length, mode.PitchParam, target, weight, book0, list0, state.search_form);
  PreselectFloat(length, mode.PitchParam, target, weight, book1, list1, state.search_form);
  SearchBestPairFloat(length, weight, book0, list0, book1, list1, words.word0[i], words.word1[i], shape,
                      state.search_form);
  for (int k = 0; k < length; ++k) {
    const int q = element[k];
    const double v = static_cast<double>(state.error_scale[q]) * state.error_scale[q];
    const double phi = state.flat[q], r = shape[k];
    PeakLevelFit &f = fit[q / state.pitch_length];
    f.correlation += v * phi * r;
    f.energy += v * r * r;
    f.target_energy += v * phi * phi;
  }
}

// Codes the shapes of every sub-vector at the first levels in
// state.level, then refits each channel's level; returns the weighted
// error D (see the top of the file) that the coding leaves, summed over
// the channels.
double CodePeakShapes(const ModeParameters &mode, const VqFamily &family, const Codebooks &codebooks,
                      const PeakState &state, PeakWords &words) {
  PeakLevelFit fit[kMaxChannels] = {};
  for (int i = 0; i < family.count; ++i) CodePeakSubVector(mode, family, codebooks, state, i, words, fit);
  double error = 0.0;
  for (int ch = 0; ch < mode.Channels; ++ch) {
    words.level[ch] = RequantizePeakLevel(state.level_range, fit[ch]);
    error += PeakLevelError(fit[ch], PeakLevel(state.level_range, words.level[ch]));
  }
  return error;
}

// A lone quiet partial (PeakLevelChoice::kLonePartials): the first level
// in one of the level quantizer's two lowest cells, whose decoded levels
// lie 9.7 and 4.6 dB apart (further than the shapes can make up), and one
// gathered bin holding at least half of the channel's gathered energy (in
// speech and music the harmonics share it).
constexpr int32_t kHighestBottomCell = 1;
constexpr double kLoneShare = 0.5;
// The error weight of such a channel's gathered bin of power p rises by
// (p_max / (p + 1e-4 p_max))^(1/2): up to 100x where the input is empty.
constexpr double kEmptyFloor = 1e-4;

bool IsLoneQuietPartial(const PeakState &state, int channel, int32_t rms_cell) {
  if (rms_cell > kHighestBottomCell) return false;
  const float *flat = state.flat + channel * state.pitch_length;
  double largest = 0.0, energy = 0.0;
  for (int j = 0; j < state.pitch_length; ++j) {
    const double p = static_cast<double>(flat[j]) * flat[j];
    largest = std::max(largest, p);
    energy += p;
  }
  return energy > 0.0 && largest >= kLoneShare * energy;
}

// Raises the error scales (square roots of the weights) of the channel's
// gathered bins by the fourth root of p_max / (p + 1e-4 p_max).
void RaiseEmptyBinWeights(PeakState &state, int channel) {
  const float *flat = state.flat + channel * state.pitch_length;
  float *scale = state.error_scale + channel * state.pitch_length;
  double largest = 0.0;
  for (int j = 0; j < state.pitch_length; ++j) largest = std::max(largest, static_cast<double>(flat[j]) * flat[j]);
  for (int j = 0; j < state.pitch_length; ++j) {
    const double ratio = largest / (static_cast<double>(flat[j]) * flat[j] + kEmptyFloor * largest);
    scale[j] *= static_cast<float>(std::sqrt(std::sqrt(ratio)));
  }
}

// The peak component's words: the shapes searched at each channel's rms
// cell and, under kLonePartials where a channel holds a lone quiet
// partial, with that channel's empty bins weighted up, and searched once
// more with it one cell up; the coding that leaves the smaller error is
// kept (the first on a tie), and state.level holds the first levels its
// shapes were searched at.
void ChoosePeakWords(const ModeParameters &mode, const VqFamily &family, const Codebooks &codebooks,
                     PeakState &state, const int32_t *rms_cell, PeakWords &chosen) {
  bool lone[kMaxChannels] = {};
  bool any = false;
  if (mode.choices.peak_levels == PeakLevelChoice::kLonePartials) {
    for (int ch = 0; ch < mode.Channels; ++ch) {
      lone[ch] = IsLoneQuietPartial(state, ch, rms_cell[ch]);
      if (lone[ch]) RaiseEmptyBinWeights(state, ch);
      any = any || lone[ch];
    }
  }
  for (int ch = 0; ch < mode.Channels; ++ch) state.level[ch] = PeakLevel(state.level_range, rms_cell[ch]);
  const double error = CodePeakShapes(mode, family, codebooks, state, chosen);
  if (!any) return;
  for (int ch = 0; ch < mode.Channels; ++ch)
    if (lone[ch]) state.level[ch] = PeakLevel(state.level_range, rms_cell[ch] + 1);
  PeakWords raised{};
  if (CodePeakShapes(mode, family, codebooks, state, raised) < error) {
    chosen = raised;
    return;
  }
  for (int ch = 0; ch < mode.Channels; ++ch) state.level[ch] = PeakLevel(state.level_range, rms_cell[ch]);
}

// (s0 y0[k] + s1 y1[k]) / 2 of sub-vector i's two index words, in the
// order and precision of the codebook search's own reconstruction.
void DecodePeakShape(const Codebooks &codebooks, int32_t word0, int32_t word1, int length, float *shape) {
  const float *y0 = codebooks.peak + (word0 & (kCodebookEntries - 1)) * kPeakRowStride;
  const float *y1 = codebooks.peak + (kCodebookEntries + (word1 & (kCodebookEntries - 1))) * kPeakRowStride;
  const float s0 = (word0 & kPolarityBit) ? -1.f : 1.f;
  const float s1 = (word1 & kPolarityBit) ? -1.f : 1.f;
  for (int k = 0; k < length; ++k) shape[k] = (s1 * y1[k] + s0 * y0[k]) * 0.5f;
}

// Y from the fields at the gathered bins; Y must be zero elsewhere.
void PlacePeakShapes(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
                     const PeakState &state, const FrameIndices &indices, float *peak) {
  float level[kMaxChannels];
  for (int ch = 0; ch < mode.Channels; ++ch) level[ch] = PeakLevel(state.level_range, indices.index_pgain[ch]);
  const VqFamily &family = tables.peak_family;
  for (int i = 0; i < family.count; ++i) {
    float shape[kPeakRowStride];
    DecodePeakShape(codebooks, indices.codebook0_pit[i], indices.codebook1_pit[i], family.length[i], shape);
    const int16_t *element = family.interleave + family.offset[i];
    for (int k = 0; k < family.length[i]; ++k) {
      const int ch = element[k] / state.pitch_length;
      const int bin = state.gathered[element[k] % state.pitch_length][indices.index_pitch[ch]];
      peak[ch * mode.FrameLength + bin] = level[ch] * shape[k];
    }
  }
}

// The scores of group g, lane by lane in step order; kScoreLanes chains
// of additions side by side keep the adder busy.
void ScoreGroup(const PeakState &state, int g, float *score) {
  const int16_t *head = state.lane_head + g * kScoreLanes;
  double sum[kScoreLanes];
  for (int i = 0; i < kScoreLanes; ++i) sum[i] = state.head_sum[head[i]];
  for (int s = state.group_step[g]; s < state.group_step[g + 1]; ++s) {
    const uint64_t *word = state.lane_word + s * kWordsPerStep;
    for (int i = 0; i < kScoreLanes; ++i)
      sum[i] += state.piece_sum[(word[i / kLanesPerWord] >> (16 * (i % kLanesPerWord))) & 0xffff];
  }
  const int first = g * kScoreLanes;
  for (int i = 0; i < kScoreLanes && first + i < state.candidates; ++i) score[first + i] = static_cast<float>(sum[i]);
}

constexpr float kScoreFloor = -1e30f;

// max(floor, the scores), NaN scores left out; max is exact, so any
// grouping gives the same value.
float LargestScoreAbove(bool sse2, const float *score, int count, float floor) {
  int t = 0;
  float largest = floor;
#if defined(__x86_64__)
  if (sse2) t = LargestScoreLanesSse2(score, count, largest);
#else
  (void)sse2;
#endif
  for (; t < count; ++t) largest = score[t] > largest ? score[t] : largest;
  return largest;
}

}  // namespace

PitchSearchRange PitchRangeOf(const ModeParameters &mode) {
  // 400 x 100 Hz x T = 80 N / rate code, and 600 Hz gives 480 N / rate code.
  const long long n = mode.FrameLength, rate = mode.SamplingRateCode;
  return {RoundedQuotient(80 * n, rate), RoundedQuotient(480 * n, rate), HarmonicWidthFactor(mode)};
}

int PitchSpacingQ400(const ModeParameters &mode, const PitchSearchRange &range, int t) {
  const long long steps = mode.PitchMax;
  const long long span = range.max_spacing_q400 - range.min_spacing_q400;
  return RoundedQuotient(range.min_spacing_q400 * steps + t * span, steps);
}

int HarmonicWindowWidth(const ModeParameters &mode, const PitchSearchRange &range, int spacing_q400) {
  const long long scale = static_cast<long long>(mode.PitchLength) * range.width_factor;
  const long long denominator = static_cast<long long>(kSpacingGrid) * mode.FrameLength;
  // (1 + 2/P) P = P + 2 bins, i.e. spacing + 800 on the grid.
  if (IsWideWindowMode(mode)) return RoundedQuotient((spacing_q400 + 2LL * kSpacingGrid) * scale, denominator);
  return static_cast<int>(spacing_q400 * scale / denominator);
}

void StartPeakComponent(const ModeParameters &mode, PeakState &state) {
  state.search_form = FastestFloatSumForm();
  state.sse2 = Simd().sse2;
  state.tilts_avx2 = Simd().avx2 && Simd().fma;
  state.pitch_length = mode.PitchLength;
  state.candidates = mode.PitchMax + 1;
  state.level_range = {kLevelLimit, mode.PitchGainStep, mode.PitchGainParam};
  const PitchSearchRange range = PitchRangeOf(mode);
  state.scored_bins = 0;
  // On the heap rather than the stack (650 KiB); next[], the pieces and
  // the runs are written before they are read, so only first[] is set.
  const std::unique_ptr<StartScratch> scratch(new StartScratch);
  for (int16_t &first : scratch->first) first = -1;
  scratch->piece_start[kEmptyPiece] = 0;
  scratch->piece_end[kEmptyPiece] = 0;
  scratch->pieces = 1;
  for (int t = 0; t < state.candidates; ++t) {
    GatherBins(mode, range, t, state);
    BuildScoredRuns(t, state, *scratch);
    const int last_scored = state.gathered[state.pitch_length - 2][t];
    if (last_scored >= state.scored_bins) state.scored_bins = last_scored + 1;
  }
  AssignSlots(*scratch, state);
  BuildHeads(state, *scratch);
  LayOutGroups(*scratch, state);
}

void PitchSearchWeights(PeakState &state, const float *spectrum, const float *inverse_envelope, double *a) {
  int k = 0;
  state.prefix[0] = 0;
#if defined(__x86_64__)
  if (state.tilts_avx2) k = PitchSearchWeightsAvx2(state, spectrum, inverse_envelope, a);
#endif
  for (; k < state.scored_bins; ++k) {
    const float f = spectrum[k] * inverse_envelope[k];
    const float tilt = std::pow(inverse_envelope[k] + kPitchEnvelopeGuard, kPitchTiltExponent);
    a[k] = tilt * (f * f);
    state.prefix[k + 1] = state.prefix[k] + a[k];
  }
}

void ScorePitchCandidates(PeakState &state, const double *a, float *score) {
  double *prefix = state.prefix;
  prefix[0] = 0;
  for (int k = 0; k < state.scored_bins; ++k) prefix[k + 1] = prefix[k] + a[k];
  ScoreFromRunningSums(state, score);
}

void ScoreFromRunningSums(PeakState &state, float *score) {
  // Each spacing's bins come in runs of w around its harmonics: a run costs
  // one difference of running sums instead of w additions, and a piece
  // that several spacings share is differenced once.
  PieceSums(state);
  state.head_sum[0] = 0;
  for (int n = 1; n <= state.head_nodes; ++n)
    state.head_sum[n] = state.head_sum[state.head_parent[n]] + state.piece_sum[state.head_slot[n]];
  for (int g = 0; g * kScoreLanes < state.candidates; ++g) ScoreGroup(state, g, score);
}

int32_t BestPitchIndex(const PeakState &state, const float *score) {
  // The walk keeps the first score above every earlier one, starting from
  // kScoreFloor: the first index of the largest score above the floor (NaN
  // never wins), or 0 when there is none. Found as that largest score, then
  // its first index, so that the search for it needs no chain of choices.
  const float largest = LargestScoreAbove(state.sse2, score, state.candidates, kScoreFloor);
  if (!(largest > kScoreFloor)) return 0;
  int32_t t = 0;
#if defined(__x86_64__)
  if (state.sse2) return FirstEqualScoreSse2(score, state.candidates, largest);
#endif
  while (score[t] != largest) ++t;
  return t;
}

int32_t SearchPitch(PeakState &state, const float *spectrum, const float *inverse_envelope) {
  PitchSearchWeights(state, spectrum, inverse_envelope, state.search_weight);
  ScoreFromRunningSums(state, state.score);
  return BestPitchIndex(state, state.score);
}

PeakSearchValue PeakSearchValueOf(const PeakState &state, int q) {
  const float level = state.level[q / state.pitch_length];
  return {state.flat[q] / (level + kTargetGuard), level * state.error_scale[q]};
}

float PeakLevel(const LevelRange &range, int32_t index) {
  return static_cast<float>(MuLawExpand((index + 0.5) * static_cast<double>(range.step), range.limit, range.mu));
}

double PeakLevelError(const PeakLevelFit &fit, double level) {
  return fit.target_energy - 2.0 * level * fit.correlation + level * level * fit.energy;
}

int32_t RequantizePeakLevel(const LevelRange &range, const PeakLevelFit &fit) {
  const double refit = fit.correlation / (fit.energy + kRefitGuard);
  const int32_t index = QuantizeLevel(refit, range, NegativeLevel::kRaiseToZero).index;
  if (index > 0 && PeakLevelError(fit, PeakLevel(range, index - 1)) < PeakLevelError(fit, PeakLevel(range, index)))
    return index - 1;
  return index;
}

void QuantizePeakComponent(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
                           PeakState &state, int window_type, const PeakStageArrays &arrays, FrameIndices &indices) {
  ClearPeak(mode, arrays.peak);
  if (!IsLongFrame(window_type)) return;
  const int n = mode.FrameLength;
  int32_t rms_cell[kMaxChannels];
  for (int ch = 0; ch < mode.Channels; ++ch) {
    const float *x = arrays.spectrum + ch * n;
    const float *e = arrays.inverse_envelope + ch * n;
    indices.index_pitch[ch] = SearchPitch(state, x, e);
    GatherChannel(state, ch, indices.index_pitch[ch], x, e);
    rms_cell[ch] = InitialLevelIndex(state, ch);
  }
  ErrorScales(state, mode.Channels * state.pitch_length, mode.choices.peak_weights);
  const VqFamily &family = tables.peak_family;
  PeakWords words{};
  ChoosePeakWords(mode, family, codebooks, state, rms_cell, words);
  for (int i = 0; i < family.count; ++i) {
    indices.codebook0_pit[i] = words.word0[i];
    indices.codebook1_pit[i] = words.word1[i];
  }
  for (int ch = 0; ch < mode.Channels; ++ch) indices.index_pgain[ch] = words.level[ch];
  PlacePeakShapes(mode, tables, codebooks, state, indices, arrays.peak);
}

void DecodePeakComponent(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
                         const PeakState &state, const FrameIndices &indices, float *peak) {
  ClearPeak(mode, peak);
  if (IsLongFrame(indices.WindowType)) PlacePeakShapes(mode, tables, codebooks, state, indices, peak);
}

}  // namespace vqf
