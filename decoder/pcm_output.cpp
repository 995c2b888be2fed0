#include "decoder/pcm_output.h"

#include "base/cpu_features.h"
#include "decoder/pcm_output_internal.h"

namespace vqf {
namespace {

float Left(float sum, float difference) {
  return static_cast<float>((static_cast<double>(sum) + difference) * kInverseSqrt2);
}
float Right(float sum, float difference) {
  return static_cast<float>((static_cast<double>(sum) - difference) * kInverseSqrt2);
}

// The first sample the scalar code is left: what the SSE2 lanes did not do.
template <typename Sample>
int InterleaveLanes(int n, const float *coder, Sample *out, int channels) {
#if defined(__x86_64__)
  if (Simd().sse2) return InterleaveLanesSse2(n, coder, out, channels);
#else
  (void)n, (void)coder, (void)out, (void)channels;
#endif
  return 0;
}


float AsFloat(float v) { return v; }

// The samples from `first` on, one at a time.
template <typename Sample, typename Convert>
void InterleaveTail(int n, int first, int channels, const float *coder, Sample *out, Convert convert) {
  for (int i = first; i < n; ++i) {
    if (channels == 1) {
      out[i] = convert(coder[i]);
    } else {
      out[2 * i] = convert(Left(coder[i], coder[n + i]));
      out[2 * i + 1] = convert(Right(coder[i], coder[n + i]));
    }
  }
}

}  // namespace

short RoundToPcm16(float value) {
  // In double, value +- 0.5 is exact for every float, so truncating it
  // rounds as lround does, without the library call.
  if (!(value == value)) return 0;
  if (value >= 32767.f) return 32767;
  if (value <= -32768.f) return -32768;
  return static_cast<short>(static_cast<int>(static_cast<double>(value) + (value < 0.f ? -0.5 : 0.5)));
}

void InterleaveChannels(const ModeParameters &mode, const float *coder, float *interleaved) {
  const int n = mode.FrameLength;
  InterleaveTail(n, InterleaveLanes(n, coder, interleaved, mode.Channels), mode.Channels, coder, interleaved, AsFloat);
}

void InterleaveChannels(const ModeParameters &mode, const float *coder, short *interleaved) {
  const int n = mode.FrameLength;
  InterleaveTail(n, InterleaveLanes(n, coder, interleaved, mode.Channels), mode.Channels, coder, interleaved,
                 RoundToPcm16);
}

}  // namespace vqf
