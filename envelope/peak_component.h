// The periodic peak component of long frames. A harmonic signal leaves
// regularly spaced peaks in the flattened spectrum F = X E; this stage finds
// the harmonic spacing ("pitch") whose windows catch the most weighted
// energy, gathers PitchLength bins around its harmonics in every channel,
// codes their level (mu-law) and shape (a conjugate codebook pair per
// interleaved sub-vector), and rebuilds the quantized component Y. Y is in
// the flattened scale of X E: the bark stage subtracts it there, and a
// decoder adds it back before undoing the LPC envelope.
//
// Spectra are Channels x N floats, channel after channel. Short and medium
// frames have no peak component: Y is zero and no field is written.
#pragma once

#include <cstdint>

#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "stream/frame_indices.h"
#include "vq/codebook_search.h"
#include "vq/level_quantizer.h"

namespace vqf {

constexpr int kMaxPitchCandidates = 512;  // 2^PitchBits
constexpr int kMaxPitchLength = 60;       // PitchLength
constexpr int kSpacingGrid = 400;         // spacings are multiples of 1/400 bin
constexpr float kPitchTiltExponent = -0.1f;    // of the search weights' (E + guard)^-0.1
constexpr float kPitchEnvelopeGuard = 0.001f;  // keeps (E + guard)^-0.1 and 1 / (E + guard) finite
constexpr int kMaxScoredRuns = kMaxPitchCandidates * (kMaxPitchLength - 1);
constexpr int kScoreLanes = 8;  // spacings whose scores are summed side by side
constexpr int kMaxScoreGroups = kMaxPitchCandidates / kScoreLanes;
constexpr int kLanesPerWord = 4;  // 16-bit piece indices in a 64-bit word
constexpr int kWordsPerStep = kScoreLanes / kLanesPerWord;
constexpr int kMaxPieceSlots = 2 * kMaxScoredRuns + 1;  // below 2^16: a slot fits its 16 bits
constexpr int kMaxHeadRuns = 8;                          // leading runs summed once for the spacings sharing them
constexpr int kMaxHeadNodes = kMaxPitchCandidates * kMaxHeadRuns;

// The spacing search range of a mode, from the window duration
// T = 2N / (1000 SamplingRateCode) s, on the 1/400-bin grid.
struct PitchSearchRange {
  int min_spacing_q400;  // round(400 x 100 T): 100 Hz
  int max_spacing_q400;  // round(400 x 600 T): 600 Hz
  int width_factor;      // c: harmonic window width per unit of PitchLength x spacing / N
};
PitchSearchRange PitchRangeOf(const ModeParameters &mode);

// Spacing P(t) of pitch index t (0 .. PitchMax) in 1/400 bin:
// round(400 (Pmin + t (Pmax - Pmin) / PitchMax)), exactly, in integers.
int PitchSpacingQ400(const ModeParameters &mode, const PitchSearchRange &range, int t);

// Width w of the window around each harmonic of spacing P (1/400 bin):
// trunc(PitchLength c P / N), or at 22/32 trunc((1 + 2/P) PitchLength c P / N
// + 0.5). At least 1 for every spacing of every mode.
int HarmonicWindowWidth(const ModeParameters &mode, const PitchSearchRange &range, int spacing_q400);

struct PeakState {
  FloatSumForm search_form;  // of the shape search's sums; all give the same doubles
  bool tilts_avx2;           // PitchTiltsAvx2 in place of std::pow; the same floats
  bool sse2;                 // the SSE2 forms of the score differences and maxima; the same values
  int pitch_length;        // PitchLength
  int candidates;          // 2^PitchBits
  int scored_bins;         // the search reads a[k] only for k below this
  LevelRange level_range;  // 25000, PitchGainStep, PitchGainParam
  // gathered[j][t]: bin of the j-th gathered position of pitch index t
  // (j < PitchLength): 0 .. h-1 first (h = w / 2), then harmonic i's bins
  // round(i P) - h .. round(i P) - h + w - 1, i = 1, 2, ... Strictly
  // increasing and below N. Indexed [j][t] so that the search reads the
  // j-th bin of neighbouring spacings from one run.
  int16_t gathered[kMaxPitchLength][kMaxPitchCandidates];
  // The scored bins of pitch index t (the first PitchLength - 1 gathered
  // ones) are runs of consecutive bins, each the piece of its bins.
  // Neighbouring spacings share most of their runs (at 22/32 some 9000
  // runs are 950 pieces), and each piece is summed once per search, into
  // its slot of piece_sum. Slot 0 is the empty piece, bins [0, 0).
  //
  // The slots come in segments of one width: segment g holds the sums of
  // the bins [b, b + segment_width[g]) for b = segment_start[g], +1, ...
  // in slots segment_slot[g] .. segment_slot[g + 1] - 1, so that a segment
  // is a difference of two stretches of running sums. Where the pieces of
  // a width start at no more than half of the bins between their first
  // and last start they keep a segment each run of consecutive starts;
  // otherwise one segment spans them all, and its slots of starts that no
  // piece has cost less than loading each piece's bins would. Hence at
  // most two slots a piece.
  //
  // The runs are laid out kScoreLanes spacings side by side: group g
  // (spacings kScoreLanes g ..) has the steps group_step[g] ..
  // group_step[g + 1] - 1, and step s holds the slot of the s-th run of
  // the spacing in lane i (bin order) in bits 16 (i % 4) .. 16 (i % 4) + 15
  // of lane_word[s kWordsPerStep + i / 4]: one load brings four indices,
  // where a load per index kept the loads the score's limit.
  // A spacing with fewer runs than the most of its group, and a lane past
  // the last spacing, takes the empty piece for the rest: adding its sum 0
  // leaves a score as it was, since a score starts at +0 and never turns -0.
  //
  // The first head_runs runs of each spacing (fewer if it has fewer) are
  // its head, left out of the groups: neighbouring spacings start with the
  // same runs, so the sums of the heads, ((0 + s1) + s2) + ..., form a
  // tree whose nodes are each one addition. Node n (1 .. head_nodes, by
  // depth) adds the slot head_slot[n] to node head_parent[n] (0 the root,
  // +0), into head_sum[n]; a lane starts from head_sum[lane_head[t]] and
  // adds the rest of its runs in order, so its score is the same double.
  // head_runs is the number that leaves the least work at start time.
  int head_runs;
  int head_nodes;
  int16_t head_parent[kMaxHeadNodes + 1];
  uint16_t head_slot[kMaxHeadNodes + 1];
  int16_t lane_head[kMaxScoreGroups * kScoreLanes];
  int group_step[kMaxScoreGroups + 1];
  uint64_t lane_word[kMaxScoredRuns / kLanesPerWord];
  int segments;
  int32_t segment_slot[kMaxScoredRuns + 2];
  int16_t segment_start[kMaxScoredRuns + 1];
  int16_t segment_width[kMaxScoredRuns + 1];

  // Scratch of one frame.
  double search_weight[kMaxFrameLength];  // a[k] of the last searched channel
  // Running sums of a: prefix[k] = a[0] + ... + a[k - 1]. A run's sum is a
  // difference of two; in double its error stays some 1e-12 of the score,
  // far below the float the score is kept in.
  double prefix[kMaxFrameLength + 1];
  double piece_sum[kMaxPieceSlots];       // by slots: prefix[b + width] - prefix[b]
  double head_sum[kMaxHeadNodes + 1];     // by head nodes
  float score[kMaxPitchCandidates];       // S(t) of the last searched channel
  float flat[kMaxPeakElements];           // phi = X E at the gathered bins, at ch x PitchLength + j
  float error_scale[kMaxPeakElements];    // sqrt of the error weight at the gathered bins, same layout
  float level[kMaxChannels];              // decoded first level of each channel
};

// Builds the start-time tables of the mode. Nothing in the state depends on
// earlier frames, so an encoder and a decoder started alike agree.
void StartPeakComponent(const ModeParameters &mode, PeakState &state);

// a[k] = (E[k] + 0.001)^-0.1 (X[k] E[k])^2 of one channel, k < scored_bins,
// computed in single precision and held widened, so that the score loop
// adds without converting; and their running sums in state.prefix (see
// there), in the same pass, where the chain of additions overlaps the
// work on the weights.
void PitchSearchWeights(PeakState &state, const float *spectrum, const float *inverse_envelope, double *a);

// tilt[k] = std::pow(x[k], kPitchTiltExponent), k < count, the same floats
// from a kernel for AVX2 and FMA (peak_component_avx2.cpp); only on x86-64
// where Simd().avx2 and Simd().fma.
void PitchTiltsAvx2(const float *x, int count, float *tilt);
// PitchSearchWeights by that kernel for the bins below the largest
// multiple of 8 under scored_bins; returns that multiple.
int PitchSearchWeightsAvx2(PeakState &state, const float *spectrum, const float *inverse_envelope, double *a);

// S(t) for every pitch index: the sum of a over the first PitchLength - 1
// gathered bins of t (the bin that would complete PitchLength is left out),
// summed run by run from running sums in double, stored as float. Uses the
// state's running-sum scratch.
void ScorePitchCandidates(PeakState &state, const double *a, float *score);

// The scores of ScorePitchCandidates from the running sums already in
// state.prefix (as PitchSearchWeights leaves them).
void ScoreFromRunningSums(PeakState &state, float *score);

// The index of the largest score; a later index must be strictly larger.
int32_t BestPitchIndex(const PeakState &state, const float *score);

// The pitch search of one channel (N values of X and E): fills
// search_weight and score of state and returns the chosen index.
int32_t SearchPitch(PeakState &state, const float *spectrum, const float *inverse_envelope);

// Decoded level of an index: expand((index + 0.5) step, 25000, mu), in the
// flattened scale (the top index decodes to 25000).
float PeakLevel(const LevelRange &range, int32_t index);

// What the shape search of a long frame codes at gathered element q
// (channel q / PitchLength): the target x = phi / L, with L the channel's
// first level, under the weight w = L e, e the square root of the error
// weight. w^2 (x - r)^2 is then e^2 (phi - L r)^2, the error that shape r
// at level L leaves. Valid after QuantizePeakComponent until the next frame.
struct PeakSearchValue {
  float x;
  float w;
};
PeakSearchValue PeakSearchValueOf(const PeakState &state, int q);

// Sums of one channel that the level refit minimises over. With v the
// per-bin error weight, phi the flattened values and r the decoded shape:
// correlation C = sum v phi r, energy R = sum v r^2, target_energy S = sum v phi^2.
struct PeakLevelFit {
  double correlation;
  double energy;
  double target_energy;
};

// E(L) = S - 2 L C + L^2 R: the weighted error that level L leaves.
double PeakLevelError(const PeakLevelFit &fit, double level);

// The index of the refitted level C / (R + 1e-10) (a negative ratio counts
// as 0); when that index is above 0 and the next lower level leaves a
// strictly smaller E(L), the lower index.
int32_t RequantizePeakLevel(const LevelRange &range, const PeakLevelFit &fit);

// Spectrum arrays of the stage, each Channels x N floats.
struct PeakStageArrays {
  const float *spectrum;          // X
  const float *inverse_envelope;  // E = InverseEnvelope
  float *peak;                    // out: Y, flattened scale
};

// Codes the peak component of a frame of window_type. Long frames fill
// index_pitch, index_pgain (per channel), codebook0_pit and codebook1_pit
// (per sub-vector) and write the Y that DecodePeakComponent rebuilds from
// them; other frames write Y = 0 and leave the fields as they were.
void QuantizePeakComponent(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
                           PeakState &state, int window_type, const PeakStageArrays &arrays, FrameIndices &indices);

// The decoding side: Y (Channels x N) of the frame whose type is
// indices.WindowType, from index_pitch, index_pgain, codebook0_pit and
// codebook1_pit alone (each within its field width). Reads only the
// start-time tables of state.
void DecodePeakComponent(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
                         const PeakState &state, const FrameIndices &indices, float *peak);

}  // namespace vqf
