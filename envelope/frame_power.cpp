#include "envelope/frame_power.h"

#include <cmath>

#include "base/cpu_features.h"
#include "envelope/frame_power_internal.h"
#include "vq/level_quantizer.h"

namespace vqf {
namespace {

// Blocks per channel of the frame's family.
int BlocksOf(const ModeParameters &mode, int window_type) {
  switch (FamilyOf(window_type)) {
    case BlockFamily::kShort:
      return mode.ShortBlocks;
    case BlockFamily::kMedium:
      return mode.MediumBlocks;
    default:
      return 1;
  }
}

void SetLevel(FramePowerLevels &levels, int word, const QuantizedLevel &q) {
  levels.level[word] = q.decoded;
  levels.scale[word] = q.scale;
}

void Store(FramePowerLevels &levels, FrameIndices &indices, int word, const QuantizedLevel &q) {
  indices.power[word] = q.index;
  SetLevel(levels, word, q);
}


// x /= by element by element; returns the sum of the quotients' squares in
// double, in order.
double DivideAndSumSquares(float *x, const float *by, int n) {
  double energy = 0;
  int k = 0;
#if defined(__x86_64__)
  if (Simd().avx2) energy = DivideAndSumSquaresAvx(x, by, n, k);
#endif
  for (; k < n; ++k) {
    x[k] /= by[k];
    energy += static_cast<double>(x[k]) * x[k];
  }
  return energy;
}

// DivideAndSumSquares of two channels: each channel's additions in its
// own order, the two chains side by side instead of one after the other.
void DivideAndSumSquaresPair(float *x0, const float *by0, float *x1, const float *by1, int n, double *energy) {
  int k = 0;
  energy[0] = energy[1] = 0;
#if defined(__x86_64__)
  if (Simd().avx2) DivideAndSumSquaresPairAvx(x0, by0, x1, by1, n, energy, k);
#endif
  for (; k < n; ++k) {
    x0[k] /= by0[k];
    x1[k] /= by1[k];
    energy[0] += static_cast<double>(x0[k]) * x0[k];
    energy[1] += static_cast<double>(x1[k]) * x1[k];
  }
}

void Scale(float *x, float factor, int n) {
  for (int k = 0; k < n; ++k) x[k] *= factor;
}

// Long frame, one channel whose coefficients have been divided by the
// envelope, their squares summing to energy: the rms over all N
// coefficients is the level.
void CodeLongChannel(const ModeParameters &mode, double energy, float *flat, int ch, FrameIndices &indices,
                     FramePowerLevels &levels) {
  const int n = mode.FrameLength;
  const QuantizedLevel q = QuantizeLevel(std::sqrt(energy / n), FrameLevelRange(mode), NegativeLevel::kRaiseToZero);
  Store(levels, indices, ch, q);
  levels.normaliser[ch] = q.scale;
  Scale(flat, q.scale, n);
}

// Short or medium frame, one channel of blocks of length m. The frame level
// is the rms of the block energies; each block's level is coded relative to
// it (measured after the frame scale). The 0.1 added to every block energy
// and to the sum keeps a silent block's level above 0.
void QuantizeBlockChannel(const ModeParameters &mode, int blocks, const float *envelope, float *flat, int ch,
                          FrameIndices &indices, FramePowerLevels &levels) {
  const int m = mode.FrameLength / blocks;
  float block_rms[kMaxShortBlocksTotal];
  float energy_sum = 0.1f;
  for (int j = 0; j < blocks; ++j) {
    const double energy = DivideAndSumSquares(flat + j * m, envelope + j * m, m);
    const float mean = static_cast<float>((energy + 0.1) / m);
    energy_sum += mean;
    block_rms[j] = std::sqrt(mean);
  }
  const int base = ch * (blocks + 1);
  const QuantizedLevel frame =
      QuantizeLevel(std::sqrt(energy_sum / blocks), FrameLevelRange(mode), NegativeLevel::kRaiseToZero);
  Store(levels, indices, base, frame);
  for (int j = 0; j < blocks; ++j) {
    const QuantizedLevel block =
        QuantizeLevel(static_cast<double>(frame.scale) * block_rms[j], SubLevelRange(mode), NegativeLevel::kKeep);
    Store(levels, indices, base + 1 + j, block);
    levels.normaliser[ch * blocks + j] = frame.scale * block.scale;
    Scale(flat + j * m, levels.normaliser[ch * blocks + j], m);
  }
}

}  // namespace

void QuantizeFramePower(const ModeParameters &mode, int window_type, const float *bark_envelope, float *flat,
                        FrameIndices &indices, FramePowerLevels &levels) {
  const int blocks = BlocksOf(mode, window_type);
  const int n = mode.FrameLength;
  if (FamilyOf(window_type) == BlockFamily::kLong && mode.Channels == 2) {
    double energy[2];
    DivideAndSumSquaresPair(flat, bark_envelope, flat + n, bark_envelope + n, n, energy);
    for (int ch = 0; ch < 2; ++ch) CodeLongChannel(mode, energy[ch], flat + ch * n, ch, indices, levels);
    return;
  }
  for (int ch = 0; ch < mode.Channels; ++ch) {
    const int offset = ch * n;
    if (FamilyOf(window_type) == BlockFamily::kLong)
      CodeLongChannel(mode, DivideAndSumSquares(flat + offset, bark_envelope + offset, n), flat + offset, ch, indices,
                      levels);
    else
      QuantizeBlockChannel(mode, blocks, bark_envelope + offset, flat + offset, ch, indices, levels);
  }
}

void DecodeFramePower(const ModeParameters &mode, int window_type, const FrameIndices &indices,
                      FramePowerLevels &levels) {
  const int blocks = BlocksOf(mode, window_type);
  const bool long_frame = FamilyOf(window_type) == BlockFamily::kLong;
  for (int ch = 0; ch < mode.Channels; ++ch) {
    const int base = long_frame ? ch : ch * (blocks + 1);
    const QuantizedLevel frame = DecodeLevel(indices.power[base], FrameLevelRange(mode));
    SetLevel(levels, base, frame);
    if (long_frame) {
      levels.normaliser[ch] = frame.scale;
      continue;
    }
    for (int j = 0; j < blocks; ++j) {
      const QuantizedLevel block = DecodeLevel(indices.power[base + 1 + j], SubLevelRange(mode));
      SetLevel(levels, base + 1 + j, block);
      levels.normaliser[ch * blocks + j] = frame.scale * block.scale;
    }
  }
}

}  // namespace vqf
