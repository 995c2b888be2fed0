// FrameIndices: every quantizer output of one frame, the contract between
// the quantizing stages (which fill it) and the frame packer (which writes
// it) or the frame reader (which fills it from a stream).
#pragma once

#include <cstdint>

#include "modes/mode_params.h"

namespace vqf {

constexpr int kMaxForwardWords = 32;  // bark indices of all channels and blocks
constexpr int kMaxPowerWords = 34;    // 2 x (16 sub-blocks + 1 frame power)
constexpr int kLspWords = 23;         // per channel: mode, first stage, up to 21 second stage

struct FrameIndices {
  // Conjugate codebook index words of interleaved sub-vector i: entry in
  // bits 0-5, bit 6 set for negative polarity.
  int32_t shape0[kMaxSubVectors];
  int32_t shape1[kMaxSubVectors];
  // Bark-envelope indices at (ch x B + block) x splits + split, with B the
  // blocks per channel of the family (1 for long frames).
  int32_t forward[kMaxForwardWords];
  // Bark-envelope prediction switch at ch x B + block.
  int32_t forwardAR[kMaxForwardWords];
  // Long frames: gain_l of channel ch at ch. Short and medium: at
  // ch x (B + 1) the frame power, then its B sub-block powers.
  int32_t power[kMaxPowerWords];
  // Per channel: lsp0 (prediction mode), lsp1 (first stage), lsp2[split].
  int32_t lsp[kMaxChannels][kLspWords];
  int32_t index_pitch[kMaxChannels];
  int32_t codebook0_pit[kMaxPeakSubVectors];
  int32_t codebook1_pit[kMaxPeakSubVectors];
  int32_t index_pgain[kMaxChannels];
  int32_t selection_flag;  // copy of the frame's selection flag; not in the stream
  int32_t WindowType;      // 0 .. 8
};

}  // namespace vqf
