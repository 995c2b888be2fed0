// Input conditioning: interleaved 16-bit PCM into the float sample buffer.
#pragma once

#include <cmath>

#include "modes/mode_params.h"

namespace vqf {

// Three blocks of TotalFrameLength floats: previous, current (being coded),
// newest (look-ahead). Within a block, channel c holds the N floats from
// c x N. In stereo channel 0 is (L + R) / sqrt 2, channel 1 (L - R) / sqrt 2.
// Samples are not scaled: full scale is +-32768.
struct alignas(kStatePageSize) SampleBuffer {
  float samples[3 * kMaxTotalFrameLength];
};

// The start of block `slot` (0 previous, 1 current, 2 newest).
inline float *SampleSlot(SampleBuffer &buffer, const ModeParameters &mode, int slot) {
  return buffer.samples + slot * mode.TotalFrameLength;
}

// Converts count interleaved values into the newest block; an odd trailing
// value of a stereo block is ignored and the rest of the block is zeroed.
// The caller guarantees count <= TotalFrameLength.
void ConvertBlock(const ModeParameters &mode, const short *samples, int count, SampleBuffer &buffer);

// A float sample, full scale at +-1.0, as a 16-bit value: times 32768,
// rounded to nearest, clipped to -32768 .. 32767; NaN gives 0. Inline: the
// command-line tools convert their float input with it too.
inline short SampleFromFloat(float value) {
  const float scaled = value * 32768.0f;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<short>(std::lrint(scaled));
}

// Zeroes the previous and current blocks (the history at session start).
void ClearSampleHistory(const ModeParameters &mode, SampleBuffer &buffer);

// Moves current and newest down to previous and current after a frame.
void SlideSampleBuffer(const ModeParameters &mode, SampleBuffer &buffer);

}  // namespace vqf
