/*
 * Turns interleaved PCM into per-channel floats in a sliding window of three blocks. Each
 * conversion overwrites the whole newest block, so the window must slide first or look-ahead
 * samples are lost.
 */
#include "input/sample_conversion.h"

#include <cstring>

namespace vqf {
namespace {

constexpr double kInverseSqrt2 = 0.7071067811865476;

}  // namespace

void ConvertBlock(const ModeParameters &mode, const short *samples, int count, SampleBuffer &buffer) {
  const int n_frame = mode.FrameLength;
  const int n = count / mode.Channels;
  float *newest = SampleSlot(buffer, mode, 2);
  if (mode.Channels == 1) {
    for (int i = 0; i < n; ++i) newest[i] = samples[i];
    std::memset(newest + n, 0, sizeof(float) * (n_frame - n));
    return;
  }
  float *sum = newest;
  float *difference = newest + n_frame;
  for (int i = 0; i < n; ++i) {
    // int arithmetic: 32767 + 32767 must not wrap.
    const int left = samples[2 * i];
    const int right = samples[2 * i + 1];
    // This scaling preserves energy across the pair. Two samples of 32767 give a sum near 46340,
    // beyond 16 bits, and a difference of 0.
    sum[i] = static_cast<float>((left + right) * kInverseSqrt2);
    difference[i] = static_cast<float>((left - right) * kInverseSqrt2);
  }
  std::memset(sum + n, 0, sizeof(float) * (n_frame - n));
  std::memset(difference + n, 0, sizeof(float) * (n_frame - n));
}

void ClearSampleHistory(const ModeParameters &mode, SampleBuffer &buffer) {
  std::memset(buffer.samples, 0, sizeof(float) * 2 * mode.TotalFrameLength);
}

void SlideSampleBuffer(const ModeParameters &mode, SampleBuffer &buffer) {
  // The ranges overlap by one block, which memcpy does not allow. The newest block keeps stale
  // samples until the next ConvertBlock.
  std::memmove(buffer.samples, buffer.samples + mode.TotalFrameLength, sizeof(float) * 2 * mode.TotalFrameLength);
}

}  // namespace vqf
