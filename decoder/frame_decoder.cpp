#include "decoder/frame_decoder.h"

#include <cmath>

#include "decoder/coefficient_rebuild.h"
#include "vq/interleaved_vq_decode.h"

namespace vqf {
namespace {

// The candidate count only steers the encoder's search.
constexpr int kUnusedCandidateCount = 8;
constexpr double kInverseSqrt2 = 0.70710678118654752440;

// Half away from zero, saturated; NaN gives 0. In double, value +- 0.5 is
// exact for every float, so truncating it rounds as lround does, without
// the library call.
short RoundToPcm16(float value) {
  if (!(value == value)) return 0;
  if (value >= 32767.f) return 32767;
  if (value <= -32768.f) return -32768;
  return static_cast<short>(static_cast<int>(static_cast<double>(value) + (value < 0.f ? -0.5 : 0.5)));
}

template <typename Sample, typename Convert>
void Interleave(const ModeParameters &mode, const float *coder, Sample *out, Convert convert) {
  const int n = mode.FrameLength;
  if (mode.Channels == 1) {
    for (int i = 0; i < n; ++i) out[i] = convert(coder[i]);
    return;
  }
  for (int i = 0; i < n; ++i) {
    const double sum = coder[i], difference = coder[n + i];
    out[2 * i] = convert(static_cast<float>((sum + difference) * kInverseSqrt2));
    out[2 * i + 1] = convert(static_cast<float>((sum - difference) * kInverseSqrt2));
  }
}

void StartStages(Status &status, FrameDecoder &d) {
  BuildCosineTable(d.mode.FrameLength, d.fft);
  BuildTwiddleTable(d.fft);
  BuildLspTables(status, d.mode, d.lsp_tables);
  ResetLspState(d.lsp);
  StartPeakComponent(d.mode, d.peak);
  if (!StartBarkEnvelope(d.mode, d.bark)) Report(status, "no bark band table for this mode");
  BuildImdctState(d.mode, d.imdct);
  ClearSynthesis(d.synthesis);
  d.frames_synthesized = 0;
}

}  // namespace

DecoderStart StartFrameDecoder(Status &status, int channel_mode, int rate_code, int bitrate, const char *codebook_path,
                               FrameDecoder &d) {
  DeriveModeParameters(status, channel_mode, rate_code, bitrate, kUnusedCandidateCount, d.mode);
  if (status.ErrorFlag) return DecoderStart::kModeConstant;
  ModeKey fresh;
  UpdateModeTables(d.mode, fresh, d.tables);
  if (!LoadCodebooks(status, codebook_path, d.mode, d.codebooks) || status.ErrorFlag) {
    Report(status,
           "codebook database '%s': no complete tables for %d kHz at %d kbit/s per channel (not a codebook "
           "database, cut short, or made for other modes)",
           codebook_path, d.mode.SamplingRateCode, d.mode.BitratePerChannel);
    return DecoderStart::kCodebooks;
  }
  StartStages(status, d);
  return status.ErrorFlag ? DecoderStart::kStageTables : DecoderStart::kStarted;
}

void DecodeFrameSpectrum(FrameDecoder &d, const FrameIndices &indices) {
  DecodedFrameArrays &a = d.arrays;
  DecodeLspStage(d.mode, d.fft, d.codebooks, d.lsp_tables, indices, d.lsp, a.inverse_envelope);
  DecodeBarkEnvelope(d.mode, d.codebooks, d.bark, indices, a.bark_envelope);
  DecodePeakComponent(d.mode, d.tables, d.codebooks, d.peak, indices, a.peak);
  DecodeInterleavedVq(d.mode, d.tables, d.codebooks, indices, d.vq);
  DecodedSpectrum(LayoutOf(d.mode, d.tables, d.codebooks, FamilyOf(indices.WindowType)), d.vq, a.normalised);
  RebuildSpectrum(d.mode.TotalFrameLength, SpectrumParts{a.normalised, a.bark_envelope, a.peak, a.inverse_envelope},
                  a.spectrum);
}

bool SynthesizeDecodedFrame(Status &status, FrameDecoder &d, int window_type) {
  SynthesizeFrame(status, d.mode, d.tables, d.fft, d.imdct, d.synthesis, d.arrays.spectrum, window_type,
                  d.arrays.samples);
  return ++d.frames_synthesized > kSynthesisDelayFrames;
}

void InterleaveChannels(const ModeParameters &mode, const float *coder, float *interleaved) {
  Interleave(mode, coder, interleaved, [](float v) { return v; });
}

void InterleaveChannels(const ModeParameters &mode, const float *coder, short *interleaved) {
  Interleave(mode, coder, interleaved, RoundToPcm16);
}

}  // namespace vqf
