#include "session/frame_driver.h"

#include <memory>
#include <new>

#include "stream/frame_packer.h"
#include "vqf/vqfenc.h"

namespace vqf {
namespace {

// This thread's frame arrays, made at its first frame.
EnvelopeArrays &ThreadEnvelopeArrays() {
  thread_local std::unique_ptr<EnvelopeArrays> arrays(new EnvelopeArrays());
  return *arrays;
}

// The frame pipeline on the current block, with the newest as look-ahead.
void AnalyseFrame(EncoderState &state) {
  const ModeParameters &mode = state.mode;
  state.arrays = &ThreadEnvelopeArrays();
  const float *current = SampleSlot(state.samples, mode, 1);
  state.flags = DecideWindowType(current, mode, state.fft, state.status, state.window_decision, state.indices);
  const int window_type = state.indices.WindowType;
  MdctStage(state.status, mode, state.tables, state.fft, state.mdct, current, window_type, state.arrays->spectrum);
  RunEnvelopeStage(mode, state.tables, state.fft, state.codebooks, current, window_type, state.flags, state.envelope,
                   *state.arrays, state.indices);
  const VqFrameInput target{state.arrays->flat, state.arrays->weights, state.arrays->block_gains};
  sencode(state.status, mode, state.tables, state.codebooks, state.fixed_point_simd, target, state.vq, state.indices);
}

}  // namespace

int RunFrame(EncoderState &state, const short *samples, int count) {
  const ModeParameters &mode = state.mode;
  ConvertBlock(mode, samples, count, state.samples);
  const int consumed = count / state.InputChannels;
  if (state.status.ErrorFlag) return VQF_ERR_INPUT;

  // A thread's frame scratch is made at its first frame; no memory for it
  // fails the frame (the exception goes no further).
  try {
    AnalyseFrame(state);
  } catch (const std::bad_alloc &) {
    Report(state.status, "no memory for this thread's frame scratch");
    return VQF_ERR_ANALYSIS;
  }
  if (state.status.ErrorFlag) return VQF_ERR_ANALYSIS;

  wr_istrm(state.status, mode, state.tables, state.indices, state.writer);
  if (state.status.ErrorFlag) {
    SetMessage(state.status, "\nFile write error.");
    return VQF_ERR_WRITE;
  }
  SlideSampleBuffer(mode, state.samples);
  return consumed * state.InputChannels;
}

}  // namespace vqf
