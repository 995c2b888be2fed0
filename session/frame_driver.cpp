#include "session/frame_driver.h"

#include "stream/frame_packer.h"

namespace vqf {

int RunFrame(EncoderState &state, const short *samples, int count) {
  const ModeParameters &mode = state.mode;
  ConvertBlock(mode, samples, count, state.samples);
  const int consumed = count / state.InputChannels;
  if (state.status.ErrorFlag) return -411;

  wr_istrm(state.status, mode, state.tables, state.indices, *state.writer);
  if (state.status.ErrorFlag) {
    SetMessage(state.status, "\nFile write error.");
    return -413;
  }
  SlideSampleBuffer(mode, state.samples);
  return consumed * state.InputChannels;
}

}  // namespace vqf
