#include "envelope/bark_envelope.h"

#include <algorithm>
#include <cmath>

#include "base/cpu_features.h"
#include "envelope/bark_envelope_internal.h"

namespace vqf {
namespace {

constexpr float kMemoryStart = 0.1f;
// Band values below this floor would let the level stage divide by ~0.
constexpr float kEnvelopeFloor = 0.1f;

// The constants of each family, in BlockFamily order. Only the prediction
// weight reaches a decoder; the rest steers the encoder's search.
struct FamilyConstants {
  float prediction;              // a: weight of the memory in the predicted band value
  double weight_exponent;        // of the band weight u_b R
  double band_sum_start;         // R before the band values are added
  int predicting_previous_type;  // block 0 may predict only after this type (long: -1, not used)
};
constexpr FamilyConstants kFamilyConstants[kBarkFamilies] = {
    {0.28f, 0.4, 0.0, -1},  // long
    {0.4f, 0.5, 1e-15, 2},  // short
    {0.35f, 0.5, 0.0, 8},   // medium
};

// What coding one family of the mode needs.
struct FamilyLayout {
  const BarkBandTable *bands;
  const float *codebook;
  int row_stride;
  int entries;  // codewords in use: 2^index bits
  int splits;   // interleaved sub-vectors; sub-vector s holds bands s, s + splits, ...
  int blocks;   // per channel
  int block_length;
  FamilyConstants constants;
};

FamilyLayout LayoutOf(const ModeParameters &m, const Codebooks &c, const BarkEnvelopeState &s, BlockFamily family) {
  const int i = static_cast<int>(family);
  const BarkBandTable *bands = s.bands[i];
  const FamilyConstants &k = kFamilyConstants[i];
  if (family == BlockFamily::kShort)
    return {bands, c.bark_short, kBarkShortRowStride, m.FW_CB_SIZE_S, m.FwSplitsS, m.ShortBlocks, m.ShortLength, k};
  if (family == BlockFamily::kMedium)
    return {bands, c.bark_medium, kBarkMediumRowStride, m.FW_CB_SIZE_M, m.FwSplitsM, m.MediumBlocks, m.MediumLength, k};
  return {bands, c.bark_long, kBarkLongRowStride, m.FW_CB_SIZE, m.FwSplits, 1, m.FrameLength, k};
}

// Per band of one block: the target t_b (band level relative to the mean
// band level, less 1) and the search weight v_b = (u_b R)^exponent.
struct BandTargets {
  float target[kMaxBarkBands];
  float weight[kMaxBarkBands];
};

// Over bins start .. end - 1 of each of Blocks blocks: energy, the sum of
// (gain x flat)^2, and sum, the sum of the amplitude envelope, in double,
// bin after bin.
template <int Blocks>
void BandSums(bool sse2, const float *const *flat, const float *gain, const float *const *amplitude, int start,
              int end, double *energy, double *sum) {
#if defined(__x86_64__)
  if constexpr (Blocks == 2) {
    if (sse2) return BandSumsPairSse2(flat, gain, amplitude, start, end, energy, sum);
  }
#else
  (void)sse2;
#endif
  for (int i = 0; i < Blocks; ++i) energy[i] = sum[i] = 0;
  for (int k = start; k < end; ++k) {
    for (int i = 0; i < Blocks; ++i) {
      const float scaled = gain[i] * flat[i][k];
      energy[i] += static_cast<double>(scaled) * scaled;
      sum[i] += amplitude[i][k];
    }
  }
}

// BandSums of one block over two neighbouring bands, start .. middle - 1
// and middle .. end - 1: their chains of additions in the two lanes of one
// register while both last, the longer band's rest then alone; each band's
// sums in bin order, so the doubles are BandSums'.
void NeighbourBandSums(bool sse2, const float *flat, float gain, const float *amplitude, int start, int middle,
                       int end, double *energy, double *sum) {
#if defined(__x86_64__)
  if (sse2) return NeighbourBandSumsSse2(flat, gain, amplitude, start, middle, end, energy, sum);
#endif
  BandSums<1>(false, &flat, &gain, &amplitude, start, middle, energy, sum);
  BandSums<1>(false, &flat, &gain, &amplitude, middle, end, energy + 1, sum + 1);
}

// r_b = rms of gain x flat over the band + 0.1 (so a silent band gives 0.1
// and t_b = 0), u_b = sum of the amplitude envelope over the band,
// R = start + sum r_b; t_b = (B / R) r_b - 1, v_b = (u_b R)^exponent.
// Blocks blocks at once: each block's sums in the order of one block's,
// the blocks' chains of dependent additions over a band side by side.
template <int Blocks>
void MeasureBarkBands(const BarkBandTable &bands, double band_sum_start, double weight_exponent,
                      const float *const *flat, const float *gain, const float *const *amplitude, float *const *target,
                      float *const *weight) {
  float level[Blocks][kMaxBarkBands];
  double amplitude_sum[Blocks][kMaxBarkBands];
  double level_sum[Blocks];
  for (int i = 0; i < Blocks; ++i) level_sum[i] = band_sum_start;
  const bool sse2 = Simd().sse2;
  int start = 0;
  for (int b = 0; b < bands.bands;) {
    // One block: two neighbouring bands at a time, side by side.
    if (Blocks == 1 && b + 1 < bands.bands) {
      const int middle = bands.edge[b], end = bands.edge[b + 1];
      double energy[2], sum[2];
      NeighbourBandSums(sse2, flat[0], gain[0], amplitude[0], start, middle, end, energy, sum);
      const int begin[2] = {start, middle}, past[2] = {middle, end};
      for (int band = 0; band < 2; ++band) {
        level[0][b + band] = static_cast<float>(std::sqrt(energy[band] / (past[band] - begin[band])) + 0.1);
        amplitude_sum[0][b + band] = sum[band];
        level_sum[0] += level[0][b + band];
      }
      start = end;
      b += 2;
      continue;
    }
    const int end = bands.edge[b];
    double energy[Blocks], sum[Blocks];
    BandSums<Blocks>(sse2, flat, gain, amplitude, start, end, energy, sum);
    for (int i = 0; i < Blocks; ++i) {
      level[i][b] = static_cast<float>(std::sqrt(energy[i] / (end - start)) + 0.1);
      amplitude_sum[i][b] = sum[i];
      level_sum[i] += level[i][b];
    }
    start = end;
    ++b;
  }
  for (int i = 0; i < Blocks; ++i) {
    const double relative = bands.bands / level_sum[i];
    for (int b = 0; b < bands.bands; ++b) {
      target[i][b] = static_cast<float>(relative * level[i][b] - 1.0);
      weight[i][b] = static_cast<float>(std::pow(amplitude_sum[i][b] * level_sum[i], weight_exponent));
    }
  }
}

void MeasureBarkBands(const BarkBandTable &bands, double band_sum_start, double weight_exponent, const float *flat,
                      float gain, const float *amplitude, float *target, float *weight) {
  MeasureBarkBands<1>(bands, band_sum_start, weight_exponent, &flat, &gain, &amplitude, &target, &weight);
}

void MeasureBands(const FamilyLayout &f, const float *flat, float gain, const float *amplitude, BandTargets &out) {
  MeasureBarkBands(*f.bands, f.constants.band_sum_start, f.constants.weight_exponent, flat, gain, amplitude,
                   out.target, out.weight);
}

// Codeword element j of the family being searched, over all codewords,
// and whether the SSE2 and AVX2 sums may run.
struct FamilySearch {
  const double (*by_element)[kCodebookEntries];
  bool sse2, avx2;
};

// sum_j (t_j - cb_e[j])^2 w_j of codewords e = first .. first +
// kEntryBlock - 1, in double, element after element.
void BlockDistortions(const double (*by_element)[kCodebookEntries], int first, const double *target,
                      const float *weight, int length, double *distortion) {
  for (int l = 0; l < kEntryBlock; ++l) distortion[l] = 0.0;
  for (int j = 0; j < length; ++j) {
    const double *element = by_element[j] + first;
    for (int l = 0; l < kEntryBlock; ++l) {
      const double d = target[j] - element[l];
      distortion[l] += d * d * weight[j];
    }
  }
}

// The distortions of the blocks of codewords from 0 on that hold entries
// 0 .. entries - 1, in the form the search may run.
void Distortions(const FamilySearch &search, int entries, const double *target, const float *weight, int length,
                 double *distortion) {
#if defined(__x86_64__)
  if (search.avx2) return DistortionsAvx2(search.by_element, entries, target, weight, length, distortion);
  if (search.sse2) return DistortionsSse2(search.by_element, entries, target, weight, length, distortion);
#endif
  for (int first = 0; first < entries; first += kEntryBlock)
    BlockDistortions(search.by_element, first, target, weight, length, distortion + first);
}

// Weighted squared distance of the best codeword for sub-vector split of
// target (band order); the first best wins. The distortions of a block of
// codewords advance by one element at a time, each still summed in element
// order; past the codebook's entries a block's sums are not looked at.
double SearchSplit(const FamilyLayout &f, const FamilySearch &search, const float *target, const float *weight,
                   int split, int32_t &index) {
  const int length = f.bands->bands / f.splits;
  double split_target[kMaxBarkBands];
  float split_weight[kMaxBarkBands];
  for (int j = 0; j < length; ++j) {
    split_target[j] = target[split + j * f.splits];
    split_weight[j] = weight[split + j * f.splits];
  }
  double distortion[kCodebookEntries];
  Distortions(search, f.entries, split_target, split_weight, length, distortion);
  double best = 0;
  for (int e = 0; e < f.entries; ++e) {
    if (e == 0 || distortion[e] < best) {
      best = distortion[e];
      index = e;
    }
  }
  return best;
}

// Codes (t - a m) / (1 - a), the part of the target the prediction from
// memory m does not explain; returns the summed distortion.
double SearchCodewords(const FamilyLayout &f, const FamilySearch &search, const BandTargets &bands, float a,
                       const float *memory, int32_t *index) {
  float target[kMaxBarkBands];
  for (int b = 0; b < f.bands->bands; ++b) target[b] = (bands.target[b] - a * memory[b]) / (1.f - a);
  double total = 0;
  for (int s = 0; s < f.splits; ++s) total += SearchSplit(f, search, target, bands.weight, s, index[s]);
  return total;
}

// Chooses between coding without and with prediction and writes the chosen
// indices; returns the prediction flag. The predicted trial's distortion is
// scaled by (1 - a)^2 to the units of the target, and prediction keeps
// every tie of the truncated distortions.
int32_t ChooseCodewords(const FamilyLayout &f, const FamilySearch &search, const BandTargets &bands, bool may_predict,
                        const float *memory, int32_t *index) {
  int32_t plain[kMaxBarkBands];
  const double plain_distortion = SearchCodewords(f, search, bands, 0.f, memory, plain);
  if (may_predict) {
    int32_t predicted[kMaxBarkBands];
    const double a = f.constants.prediction;
    const double predicted_distortion =
        SearchCodewords(f, search, bands, f.constants.prediction, memory, predicted) * (1 - a) * (1 - a);
    if (!(std::trunc(plain_distortion) < std::trunc(predicted_distortion))) {
      for (int s = 0; s < f.splits; ++s) index[s] = predicted[s];
      return 1;
    }
  }
  for (int s = 0; s < f.splits; ++s) index[s] = plain[s];
  return 0;
}

// The block's envelope from its indices, shared by encoder and decoder:
// q_b = max((1 - a') Q_b + a' m_b + 1, 0.1) with a' = a when predicting,
// else 0, spread over the band; then m = Q. Indices and flag are taken
// modulo their field widths, as the stream carries them.
void RebuildBlock(const FamilyLayout &f, const int32_t *index, int32_t flag, float *memory, float *envelope) {
  const float a = (flag & 1) ? f.constants.prediction : 0.f;
  int start = 0;
  for (int b = 0; b < f.bands->bands; ++b) {
    const int s = b % f.splits;
    const float codeword = f.codebook[(index[s] & (f.entries - 1)) * f.row_stride + b / f.splits];
    float q = (1.f - a) * codeword + a * memory[b] + 1.f;
    if (q < kEnvelopeFloor) q = kEnvelopeFloor;
    const int end = f.bands->edge[b];
    for (int k = start; k < end; ++k) envelope[k] = q;
    memory[b] = codeword;
    start = end;
  }
}

int ForwardWord(const FamilyLayout &f, int channel, int block) { return (channel * f.blocks + block) * f.splits; }

int FlagWord(const FamilyLayout &f, int channel, int block) { return channel * f.blocks + block; }

// Long frame, one channel: F = X E - Y, and the amplitude envelope 1 / E.
void FlattenLongChannel(int n, const BarkStageArrays &a, int offset) {
  for (int k = offset; k < offset + n; ++k) {
    a.flat[k] = a.spectrum[k] * a.inverse_envelope[k] - a.peak[k];
    a.amplitude[k] = 1.f / a.inverse_envelope[k];
  }
}

// Codes the measured bands of a long frame's channel.
void CodeLongChannel(const FamilyLayout &f, const FamilySearch &search, int window_type, float *memory,
                     const BandTargets &bands, const BarkStageArrays &a, int offset, FrameIndices &indices,
                     int channel) {
  int32_t *index = indices.forward + ForwardWord(f, channel, 0);
  const bool may_predict = window_type != 3 && window_type != 5;
  const int32_t flag = ChooseCodewords(f, search, bands, may_predict, memory, index);
  indices.forwardAR[FlagWord(f, channel, 0)] = flag;
  RebuildBlock(f, index, flag, memory, a.bark_envelope + offset);
}

// Long frame, one channel: F = X E - Y is measured as it is.
void QuantizeLongChannel(const FamilyLayout &f, const FamilySearch &search, int window_type, float *memory,
                         const BarkStageArrays &a, int offset, FrameIndices &indices, int channel) {
  FlattenLongChannel(f.block_length, a, offset);
  BandTargets bands;
  MeasureBands(f, a.flat + offset, 1.f, a.amplitude + offset, bands);
  CodeLongChannel(f, search, window_type, memory, bands, a, offset, indices, channel);
}

// QuantizeLongChannel of channels 0 and 1, their bands measured side by side
// (each channel's coding depends only on its own memory).
void QuantizeLongPair(const FamilyLayout &f, const FamilySearch &search, int window_type, float *const *memory,
                      const BarkStageArrays &a, int frame_length, FrameIndices &indices) {
  const int n = f.block_length;
  FlattenLongChannel(n, a, 0);
  FlattenLongChannel(n, a, frame_length);
  BandTargets bands[2];
  const float *const flat[2] = {a.flat, a.flat + frame_length};
  const float *const amplitude[2] = {a.amplitude, a.amplitude + frame_length};
  const float gain[2] = {1.f, 1.f};
  float *const target[2] = {bands[0].target, bands[1].target};
  float *const weight[2] = {bands[0].weight, bands[1].weight};
  MeasureBarkBands<2>(*f.bands, f.constants.band_sum_start, f.constants.weight_exponent, flat, gain, amplitude, target,
                      weight);
  for (int ch = 0; ch < 2; ++ch)
    CodeLongChannel(f, search, window_type, memory[ch], bands[ch], a, ch * frame_length, indices, ch);
}

// 1 / rms of the channel's flattened spectrum over all its blocks, so that
// the band levels of every block are measured on a common scale.
float ChannelNormaliser(const float *flat, int n) {
  double energy = 0;
  for (int k = 0; k < n; ++k) energy += static_cast<double>(flat[k]) * flat[k];
  return static_cast<float>(1.0 / std::sqrt((energy + 0.001) / n));
}

// Short or medium frame, one channel. The amplitude envelope of the first
// block serves every block.
void QuantizeBlockChannel(const FamilyLayout &f, const FamilySearch &search, int previous_type, float *memory,
                          const BarkStageArrays &a, int offset, FrameIndices &indices, int channel) {
  const int m = f.block_length;
  const int n = m * f.blocks;
  for (int k = offset; k < offset + n; ++k) a.flat[k] = a.spectrum[k] * a.inverse_envelope[k];
  for (int k = 0; k < m; ++k) a.amplitude[offset + k] = 1.f / a.inverse_envelope[offset + k];
  for (int j = 1; j < f.blocks; ++j)
    for (int k = 0; k < m; ++k) a.amplitude[offset + j * m + k] = a.amplitude[offset + k];
  const float gain = ChannelNormaliser(a.flat + offset, n);
  for (int j = 0; j < f.blocks; ++j) {
    const int block = offset + j * m;
    BandTargets bands;
    MeasureBands(f, a.flat + block, gain, a.amplitude + block, bands);
    int32_t *index = indices.forward + ForwardWord(f, channel, j);
    const bool may_predict = j > 0 || previous_type == f.constants.predicting_previous_type;
    const int32_t flag = ChooseCodewords(f, search, bands, may_predict, memory, index);
    indices.forwardAR[FlagWord(f, channel, j)] = flag;
    RebuildBlock(f, index, flag, memory, a.bark_envelope + block);
  }
}

}  // namespace

float BarkPredictionWeight(BlockFamily family) { return kFamilyConstants[static_cast<int>(family)].prediction; }

void MeasureBarkBlock(BlockFamily family, const BarkBandTable &bands, const float *flat, float gain,
                      const float *amplitude, float *target, float *weight) {
  const FamilyConstants &k = kFamilyConstants[static_cast<int>(family)];
  MeasureBarkBands(bands, k.band_sum_start, k.weight_exponent, flat, gain, amplitude, target, weight);
}

bool StartBarkEnvelope(const ModeParameters &mode, BarkEnvelopeState &state) {
  const int lengths[kBarkFamilies] = {mode.FrameLength, mode.ShortLength, mode.MediumLength};  // BlockFamily order
  for (int i = 0; i < kBarkFamilies; ++i)
    state.bands[i] = SelectBarkBands(static_cast<BlockFamily>(i), mode.SamplingRateCode, lengths[i]);
  for (auto &family : state.memory.band)
    for (auto &channel : family)
      for (float &value : channel) value = kMemoryStart;
  state.previous_window_type = 0;
  for (const BarkBandTable *table : state.bands)
    if (table == nullptr) return false;
  return true;
}

void BuildBarkSearchTables(const Codebooks &codebooks, BarkSearchTables &search) {
  const struct {
    BlockFamily family;
    const float *rows;
    int stride;
  } books[kBarkFamilies] = {{BlockFamily::kLong, codebooks.bark_long, kBarkLongRowStride},
                            {BlockFamily::kShort, codebooks.bark_short, kBarkShortRowStride},
                            {BlockFamily::kMedium, codebooks.bark_medium, kBarkMediumRowStride}};
  search.sse2 = Simd().sse2;
  search.avx2 = Simd().avx2;
  for (const auto &book : books)
    for (int e = 0; e < kCodebookEntries; ++e)
      for (int j = 0; j < book.stride; ++j)
        search.by_element[static_cast<int>(book.family)][j][e] = book.rows[e * book.stride + j];
}

void QuantizeBarkEnvelope(const ModeParameters &mode, const Codebooks &codebooks, const BarkSearchTables &search,
                          BarkEnvelopeState &state, int window_type, const BarkStageArrays &arrays,
                          FrameIndices &indices) {
  const BlockFamily family = FamilyOf(window_type);
  const FamilyLayout f = LayoutOf(mode, codebooks, state, family);
  const FamilySearch family_search{search.by_element[static_cast<int>(family)], search.sse2, search.avx2};
  if (family == BlockFamily::kLong && mode.Channels == 2) {
    const int long_family = static_cast<int>(BlockFamily::kLong);
    float *const memory[2] = {state.memory.band[long_family][0], state.memory.band[long_family][1]};
    QuantizeLongPair(f, family_search, window_type, memory, arrays, mode.FrameLength, indices);
    state.previous_window_type = window_type;
    return;
  }
  for (int ch = 0; ch < mode.Channels; ++ch) {
    float *memory = state.memory.band[static_cast<int>(family)][ch];
    const int offset = ch * mode.FrameLength;
    if (family == BlockFamily::kLong)
      QuantizeLongChannel(f, family_search, window_type, memory, arrays, offset, indices, ch);
    else
      QuantizeBlockChannel(f, family_search, state.previous_window_type, memory, arrays, offset, indices, ch);
  }
  state.previous_window_type = window_type;
}

void DecodeBarkEnvelope(const ModeParameters &mode, const Codebooks &codebooks, BarkEnvelopeState &state,
                        const FrameIndices &indices, float *bark_envelope) {
  const BlockFamily family = FamilyOf(indices.WindowType);
  const FamilyLayout f = LayoutOf(mode, codebooks, state, family);
  for (int ch = 0; ch < mode.Channels; ++ch) {
    float *memory = state.memory.band[static_cast<int>(family)][ch];
    for (int j = 0; j < f.blocks; ++j) {
      const int block = ch * mode.FrameLength + j * f.block_length;
      RebuildBlock(f, indices.forward + ForwardWord(f, ch, j), indices.forwardAR[FlagWord(f, ch, j)], memory,
                   bark_envelope + block);
    }
  }
  state.previous_window_type = indices.WindowType;
}

}  // namespace vqf
