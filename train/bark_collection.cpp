/*
 * Rebuilds, after a frame is coded, the vectors that the bark-envelope search chose codewords for,
 * and appends them to the set of the frame's block family. For each channel it flattens the
 * spectrum, measures targets and weights block by block, takes the prediction out and splits the
 * bands into interleaved vectors. The predictor memory is a local copy per channel that starts
 * from the state before the frame and moves on with each block, so the blocks have to be visited
 * in order.
 */
#include "train/bark_collection.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vqf::train {
namespace {

struct BarkFamily {
  const BarkBandTable *bands;
  const float *codebook;
  int row_stride;
  int splits;
  int blocks;  // per channel
  int block_length;
  BlockFamily family;
};

BarkFamily BarkFamilyOf(const EncoderState &state, BlockFamily family) {
  const ModeParameters &m = state.mode;
  const int i = static_cast<int>(family);
  const BarkBandTable *bands = state.envelope.bark.bands[i];
  const Codebooks &c = state.codebooks;
  if (family == BlockFamily::kShort)
    return {bands, c.bark_short, kBarkShortRowStride, m.FwSplitsS, m.ShortBlocks, m.ShortLength, family};
  if (family == BlockFamily::kMedium)
    return {bands, c.bark_medium, kBarkMediumRowStride, m.FwSplitsM, m.MediumBlocks, m.MediumLength, family};
  return {bands, c.bark_long, kBarkLongRowStride, m.FwSplits, 1, m.FrameLength, family};
}

// The flattened values of one channel as the envelope stage measured them,
// and the gain it measured them with.
float FlattenedChannel(const EncoderState &state, const BarkFamily &f, BlockFamily family, int offset, float *flat) {
  const EnvelopeArrays &a = *state.arrays;
  const int n = f.block_length * f.blocks;
  for (int k = 0; k < n; ++k) {
    flat[k] = a.spectrum[offset + k] * a.inverse_envelope[offset + k];
    if (family == BlockFamily::kLong) flat[k] -= a.peak[offset + k];
  }
  if (family == BlockFamily::kLong) return 1.f;
  double energy = 0;
  for (int k = 0; k < n; ++k) energy += static_cast<double>(flat[k]) * flat[k];
  // One gain serves all blocks of the channel, since the energy runs over all n = block_length *
  // blocks values. The 0.001 keeps an all-zero channel from dividing by zero.
  return static_cast<float>(1.0 / std::sqrt((energy + 0.001) / n));
}

// Codes of one block: the split vectors of t', then the memory moves on to
// the chosen codewords.
void AppendBlock(const BarkFamily &f, const float *target, const float *weight, int32_t flag, const int32_t *index,
                 float *memory, BarkVectors &set) {
  const float a = flag != 0 ? BarkPredictionWeight(f.family) : 0.f;
  const int bands = f.bands->bands;
  float coded[kMaxBarkBands];
  for (int b = 0; b < bands; ++b) coded[b] = (target[b] - a * memory[b]) / (1.f - a);
  const int length = bands / f.splits;
  for (int s = 0; s < f.splits; ++s) {
    float t[kMaxBarkBands], v[kMaxBarkBands];
    for (int j = 0; j < length; ++j) {
      t[j] = coded[s + j * f.splits];
      v[j] = weight[s + j * f.splits];
    }
    AddBarkVector(set, t, v, index[s]);
  }
  // Band b sits in split b % splits at element b / splits, the inverse of the gathering above:
  // with 2 splits, band 5 is element 2 of split 1. This comes after the targets, which need the
  // old memory, and runs with the flag clear too, since the next block may predict from it.
  for (int b = 0; b < bands; ++b) memory[b] = f.codebook[index[b % f.splits] * f.row_stride + b / f.splits];
}

}  // namespace

void AppendFrameBarkVectors(const EncoderState &state, const BarkPredictorMemory &memory_before,
                            BarkVectors sets[kFamilies]) {
  const BlockFamily family = FamilyOf(state.indices.WindowType);
  const int i = static_cast<int>(family);
  const BarkFamily f = BarkFamilyOf(state, family);
  BarkVectors &set = sets[i];
  // AddBarkVector copies set.length values per vector, so the length has to be set before the
  // first block is appended.
  set.length = f.bands->bands / f.splits;
  std::vector<float> flat(static_cast<std::size_t>(state.mode.FrameLength));
  for (int ch = 0; ch < state.mode.Channels; ++ch) {
    float memory[kMaxBarkBands];
    std::copy(memory_before.band[i][ch], memory_before.band[i][ch] + kMaxBarkBands, memory);
    const int offset = ch * state.mode.FrameLength;
    const float gain = FlattenedChannel(state, f, family, offset, flat.data());
    for (int j = 0; j < f.blocks; ++j) {
      float target[kMaxBarkBands], weight[kMaxBarkBands];
      const int block = j * f.block_length;
      MeasureBarkBlock(family, *f.bands, flat.data() + block, gain, state.arrays->amplitude + offset + block, target,
                       weight);
      const int word = ch * f.blocks + j;
      AppendBlock(f, target, weight, state.indices.forwardAR[word], state.indices.forward + word * f.splits, memory,
                  set);
    }
  }
}

}  // namespace vqf::train
